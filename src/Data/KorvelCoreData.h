#pragma once
// The process-wide project store: one store file in the application folder, one object
// model, and three tiers of contexts: the master owns the file on its own serial queue,
// the main context serves the screens on the main queue, and every unit of background work
// gets a fresh child context on a queue of its own. Main context and children are siblings
// under the master: a child's save reaches the master at once, is merged into the main
// context asynchronously on the main queue, and the master writes the file asynchronously.
// Objects never cross contexts; callers hand on object ids.
//
// Guarantees of the merge into the main context (ManagedObjectContext.h has the rules):
// - Once the main queue has run the merges queued so far, the main context shows what the
//   store holds, whatever the order in which children and the main context saved: a merge
//   takes the store's current values, so one that runs after a later save cannot undo it.
// - Values the main context changed and has not saved win, property by property, and
//   hasChanges() stays true for them. An unsaved reorder of a list (the review screen's
//   clips) keeps its order; members another context added meanwhile come in after the
//   member that precedes them there, or at the end when they were appended.
// - Sibling contexts learn nothing until they save: a child holds what it read until then.
//   Its save joins its list edits with the stored lists the same way, and tells it which of
//   its objects a delete saved meanwhile took (clips saved into a deleted project go with it).
// - A big save is merged in slices of at most kMergeSliceObjects objects, one main-queue task
//   each, all queued together when the child saves and in the order one merge would take
//   them: the screens never wait for the whole of an import's save, and whatever is queued
//   after the save still runs after all of its slices.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/KorvelCoreDataDelegate.h"
#include "Data/KorvelManagedObjectContext.h"
#include "Platform/Mutex.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

class KorvelCoreData : public std::enable_shared_from_this<KorvelCoreData> {
public:
    using ContextBlock = std::function<void(const KorvelContextPtr& context)>;

    static constexpr const char* kStoreFilename = "KorvelVelmoor.storedata";
    static constexpr const char* kModelName = "Korvel";
    static constexpr const char* kStoreType = "SQLite";
    static constexpr const char* kMigrateAutomaticallyOption = "MigratePersistentStoresAutomaticallyOption";
    static constexpr const char* kInferMappingOption = "InferMappingModelAutomaticallyOption";
    static constexpr const char* kErrorDomain = "KorvelCoreDataError";
    // Objects of a save merged into the main context in one main-queue task: a few
    // milliseconds of the main thread even when every one of them is on a screen.
    static constexpr size_t kMergeSliceObjects = 1000;

    // ---- class level

    // The one stack, made on the first call (safely under concurrent first calls).
    static std::shared_ptr<KorvelCoreData> sharedInstance();
    // The main context of the shared stack; none when the stack has no store.
    static KorvelContextPtr mainContext();
    // A new child context (its own queue, parent the master); every call makes a new one.
    static KorvelContextPtr backgroundContext();
    // Runs the block with a new child context on that context's queue; waits unless async.
    static void executeReadWriteOperation(ContextBlock block, bool async = false);
    static void executeReadOnlyOperation(ContextBlock block, bool async = false);
    // Runs the block with the main context on the main queue, waiting.
    static void executeUIOperation(ContextBlock block);
    // Runs the block with the context on its queue; when waiting, an exception of the block
    // is raised again in the caller.
    static void performOperation(const ContextBlock& block, const KorvelContextPtr& context, bool async);

    // A stack whose store file lies in folder (tests, tools).
    static std::shared_ptr<KorvelCoreData> createInDirectory(const std::filesystem::path& folder,
                                                             const std::string& storeFilename = kStoreFilename);
    // Replaces the shared stack (tests); none makes the next sharedInstance call build a new one.
    static void setSharedInstanceForTesting(std::shared_ptr<KorvelCoreData> coreData);

    // The change set cut into consecutive slices of at most maxObjects changes (inserted,
    // then updated, then deleted, in their order), which merged one after the other do what
    // one merge of the whole would do: a merge treats each object on its own. A set within
    // the limit is its own one slice; an empty one gives none.
    static std::vector<std::shared_ptr<const ChangeSet>> mergeSlices(const std::shared_ptr<const ChangeSet>& changes,
                                                                     size_t maxObjects = kMergeSliceObjects);

    // ---- the initialiser chain; each fills in one default and hands on.
    KorvelCoreData();
    explicit KorvelCoreData(const std::string& storeFilename);
    KorvelCoreData(const std::string& storeFilename, bool migratesAutomatically);
    KorvelCoreData(const std::string& storeFilename, bool migratesAutomatically,
                   const std::optional<std::string>& modelName);
    KorvelCoreData(const std::string& storeFilename, bool migratesAutomatically,
                   const std::optional<std::string>& modelName, const std::string& storeType);
    KorvelCoreData(const std::string& storeFilename, const std::optional<std::string>& modelName,
                   const std::string& storeType, const Dict& storeOptions);
    // The designated initialiser: the model is the compiled-in model of that name (none:
    // the program's one model). Opens the store.
    KorvelCoreData(const std::filesystem::path& storeURL, const std::string& storeType, const Dict& storeOptions,
                   const std::optional<std::string>& modelConfiguration, const std::optional<std::string>& modelName);
    ~KorvelCoreData();
    KorvelCoreData(const KorvelCoreData&) = delete;
    KorvelCoreData& operator=(const KorvelCoreData&) = delete;

    // ---- instance level
    const KorvelContextPtr& privateMasterManagedObjectContext() const { return master_; }
    const KorvelContextPtr& mainQueueManagedObjectContext() const { return main_; }
    const std::filesystem::path& storeURL() const { return storeURL_; }
    const std::string& storeType() const { return storeType_; }
    const Dict& storeOptions() const { return storeOptions_; }
    const std::optional<std::string>& modelConfiguration() const { return modelConfiguration_; }
    const ObjectModel* model() const { return model_; }
    std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator() const { return coordinator_; }
    // False when the store could not be opened: the process then runs without one.
    bool hasStore() const { return master_ != nullptr; }

    KorvelContextPtr childContextWithConcurrencyType(ManagedObjectContext::ConcurrencyType type);
    // Registers the stack for the context's will-save and did-save.
    void setupNotificationForContext(const KorvelContextPtr& context);
    // Schedules a save of the master on its queue and returns at once.
    void saveMasterContext();
    // The synchronous save at quit: the main context's pending changes, then the master.
    // True when nothing failed; the error says what did.
    bool saveContextChanges(Error* error = nullptr);
    // Saves the context (on its queue, waiting) and writes the store file before it returns:
    // what the context holds is on disk then, one write after the call. For what a kill must
    // not lose (the service's ids, an upload's end). The master's queue only writes, so the
    // wait is for the writes scheduled before this one and this one. Not on the master's queue.
    bool saveToDisk(const KorvelContextPtr& context, Error* error = nullptr);

    std::shared_ptr<KorvelCoreDataDelegate> delegate() const;
    void setDelegate(std::weak_ptr<KorvelCoreDataDelegate> delegate);

private:
    struct SaveRules;
    void makeStack();
    bool openStore(Error* error);

    std::filesystem::path storeURL_;
    std::string storeType_;
    Dict storeOptions_;
    std::optional<std::string> modelConfiguration_;
    const ObjectModel* model_ = nullptr;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    KorvelContextPtr master_;
    KorvelContextPtr main_;
    std::shared_ptr<SaveRules> rules_;
    mutable Mutex delegateMutex_;
    std::weak_ptr<KorvelCoreDataDelegate> delegate_ GUARDED_BY(delegateMutex_);
};

}  // namespace korvel
