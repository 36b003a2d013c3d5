/*
 * Opens the store file and builds the contexts over it: a master that writes the file, with the
 * main context and the background children beneath it. A save in a child goes up to the master;
 * the SaveRules observer then queues its changes to the main context in slices and schedules the
 * master's write. An unreadable store file is renamed and a new one started; after any other open
 * failure the object has no contexts, and callers get null ones. One shared instance, guarded by a
 * mutex, serves the static helpers.
 */
#include "Data/KorvelCoreData.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "Data/KorvelModel.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Platform/PrivateFiles.h"
#include "Platform/Store/SQLiteStore.h"
#include "Utils/ApplicationHelper.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {
Mutex gSharedMutex;
std::shared_ptr<KorvelCoreData> gShared GUARDED_BY(gSharedMutex);

// UTC time to the second, always 16 characters, free of colons and spaces so that it can end a
// file name.
std::string utcStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Moves an unreadable store file and its -wal and -shm files out of the way.
std::optional<Error> moveAside(const fs::path& store) {
    std::string broken = store.string() + ".broken-" + utcStamp();
    std::error_code ec;
    fs::rename(store, broken, ec);
    if (ec) return Error(ErrorDomain::Posix, ec.value(), ec.message());
    // SQLite finds these files by the store's name plus suffix. Left behind, they would be taken
    // for the new store's own; renamed alike, they still belong to the broken one.
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path side = store.string() + suffix;
        if (fs::exists(fs::symlink_status(side, ec))) fs::rename(side, broken + suffix, ec);
    }
    return std::nullopt;
}
}  // namespace

// A context without changes succeeds even when it has no coordinator; one with changes and no
// coordinator fails without filling in the error.
bool KorvelManagedObjectContext::save(Error* error) {
    if (!hasChanges()) return true;
    if (!persistentStoreCoordinator()) return false;
    return ManagedObjectContext::save(error);
}

// The did-save rules, registered with the main context and every child. Nothing is needed
// before a save: ids are permanent from creation.
struct KorvelCoreData::SaveRules : ContextSaveObserver, std::enable_shared_from_this<KorvelCoreData::SaveRules> {
    explicit SaveRules(KorvelCoreData* o) : owner(o) {}
    Mutex mutex;
    KorvelCoreData* owner GUARDED_BY(mutex);  // cleared when the stack goes
    // Weak, so that the rules never keep a context alive; each use locks them and gives up when
    // the context is gone.
    std::weak_ptr<KorvelManagedObjectContext> master, main;

    void contextDidSave(ManagedObjectContext& context, const std::shared_ptr<const ChangeSet>& changes) override {
        auto m = master.lock();
        // Lets through only direct children of the master, the main context among them. The
        // master's own save stops here and so does not schedule another.
        if (!m || context.parentContext() != m) return;
        auto mainContext = main.lock();
        // The main context already holds what it saved itself, so only the other children's
        // changes are merged into it.
        if (mainContext && &context != mainContext.get()) {
            std::weak_ptr<KorvelManagedObjectContext> weakMain = mainContext;
            for (auto& slice : mergeSlices(changes)) {
                mainContext->perform([weakMain, slice = std::move(slice)] {
                    if (auto c = weakMain.lock()) c->mergeChangesFromContextDidSave(*slice);
                });
            }
        }
        // Needed after a save of the main context too: a child's save only reaches the master's
        // memory, not the file.
        saveMaster();
    }

    void saveMaster() {
        auto m = master.lock();
        if (!m) return;
        std::weak_ptr<KorvelManagedObjectContext> weakMaster = m;
        // Holding self keeps the rules and their mutex alive for a block that runs after the stack
        // is gone.
        m->perform([weakMaster, self = shared_from_this()] {
            auto masterContext = weakMaster.lock();
            // Several saves may queue several of these blocks; the first writes all that has
            // gathered, and the later ones end here without telling the delegate.
            if (!masterContext || !masterContext->hasChanges()) return;
            Error error;
            bool ok = masterContext->save(&error);
            if (!ok) KLOG_ERROR("error saving the project store: {}", error.text());
            // Held through the delegate call: the destructor takes the same mutex to clear owner,
            // so the stack cannot go away while its delegate is being told.
            MutexLock g(self->mutex);
            if (!self->owner) return;
            if (auto d = self->owner->delegate()) d->coreDataDidSaveWithError(*self->owner, ok ? nullptr : &error);
        });
    }
};

std::vector<std::shared_ptr<const ChangeSet>>
KorvelCoreData::mergeSlices(const std::shared_ptr<const ChangeSet>& changes, size_t maxObjects) {
    std::vector<std::shared_ptr<const ChangeSet>> slices;
    if (!changes || changes->empty()) return slices;
    // A limit of 0 becomes 1, which also keeps the division below defined.
    maxObjects = std::max<size_t>(maxObjects, 1);
    const size_t total = changes->inserted.size() + changes->updated.size() + changes->deleted.size();
    if (total <= maxObjects) {
        slices.push_back(changes);
        return slices;
    }
    // Rounds up: 2500 changes at a limit of 1000 give (2500 + 999) / 1000 = 3 slices, of 1000,
    // 1000 and 500.
    slices.reserve((total + maxObjects - 1) / maxObjects);
    std::shared_ptr<ChangeSet> slice;
    size_t inSlice = 0;
    // The current slice and its count carry over between the three calls, so one slice can hold
    // the last inserted and the first updated objects.
    auto take = [&](const std::vector<ObjectChange>& from, std::vector<ObjectChange> ChangeSet::*into) {
        for (const auto& change : from) {
            if (!slice || inSlice == maxObjects) {
                // Moving from the pointer leaves it null until the next line makes a new slice.
                if (slice) slices.push_back(std::move(slice));
                slice = std::make_shared<ChangeSet>();
                inSlice = 0;
            }
            ((*slice).*into).push_back(change);
            ++inSlice;
        }
    };
    take(changes->inserted, &ChangeSet::inserted);
    take(changes->updated, &ChangeSet::updated);
    take(changes->deleted, &ChangeSet::deleted);
    // The last slice, full or not, is still open when the lists end.
    if (slice) slices.push_back(std::move(slice));
    return slices;
}

// ---- initialiser chain

KorvelCoreData::KorvelCoreData() : KorvelCoreData(std::string(kStoreFilename)) {}

KorvelCoreData::KorvelCoreData(const std::string& storeFilename) : KorvelCoreData(storeFilename, true) {}

KorvelCoreData::KorvelCoreData(const std::string& storeFilename, bool migratesAutomatically)
    : KorvelCoreData(storeFilename, migratesAutomatically, std::optional<std::string>(kModelName)) {}

KorvelCoreData::KorvelCoreData(const std::string& storeFilename, bool migratesAutomatically,
                               const std::optional<std::string>& modelName)
    : KorvelCoreData(storeFilename, migratesAutomatically, modelName, std::string(kStoreType)) {}

// The one flag sets both options, migrating and inferring the mapping.
KorvelCoreData::KorvelCoreData(const std::string& storeFilename, bool migratesAutomatically,
                               const std::optional<std::string>& modelName, const std::string& storeType)
    : KorvelCoreData(
          storeFilename, modelName, storeType,
          Dict{{kMigrateAutomaticallyOption, migratesAutomatically}, {kInferMappingOption, migratesAutomatically}}) {}

// A relative file name lands in the application folder; an absolute one replaces it, as the path
// operator / does.
KorvelCoreData::KorvelCoreData(const std::string& storeFilename, const std::optional<std::string>& modelName,
                               const std::string& storeType, const Dict& storeOptions)
    : KorvelCoreData(ApplicationHelper::applicationFilesDirectory() / storeFilename, storeType, storeOptions,
                     std::nullopt, modelName) {}

KorvelCoreData::KorvelCoreData(const fs::path& storeURL, const std::string& storeType, const Dict& storeOptions,
                               const std::optional<std::string>& modelConfiguration,
                               const std::optional<std::string>& modelName)
    : storeURL_(storeURL), storeType_(storeType), storeOptions_(storeOptions), modelConfiguration_(modelConfiguration) {
    model_ = modelName ? KorvelModel::modelNamed(&*modelName) : KorvelModel::modelNamed(nullptr);
    // A failed open does not throw from here; it shows as hasStore() being false.
    makeStack();
}

// Clearing owner comes first, so a save that runs from now on writes but no longer calls the
// delegate. The empty block then waits behind the work already on the master's queue; on that
// queue itself the wait is skipped, since it would wait for itself.
KorvelCoreData::~KorvelCoreData() {
    if (rules_) {
        MutexLock g(rules_->mutex);
        rules_->owner = nullptr;
    }
    // Let a master save already scheduled finish before the store closes.
    if (master_ && !master_->queue()->isCurrent()) master_->queue()->sync([] {});
}

bool KorvelCoreData::openStore(Error* error) {
    // Only kStoreType can be opened; another type gives error 101 before the file is touched.
    if (storeType_ != kStoreType) {
        if (error) *error = Error(kErrorDomain, 101, "unknown store type " + storeType_);
        return false;
    }
    bool migrate = storeOptions_[kMigrateAutomaticallyOption].boolOr(false);
    auto store = SQLiteStore::open(storeURL_, *model_, migrate, error);
    if (!store) return false;
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(*model_);
    if (coordinator_->addStore(std::move(store), error)) return true;
    // Keeps coordinator_ null after a failure, so a second try starts from nothing.
    coordinator_.reset();
    return false;
}

// The order matters: folder, store, rules, master, main. Each early return leaves master_, main_
// and rules_ null, the state the other methods test for.
void KorvelCoreData::makeStack() {
    std::error_code ec;
    fs::path folder = storeURL_.parent_path();
    // The folder of the store and the projects is the user's alone, made with its missing
    // parents (a fresh account may have no ~/.local/share yet). A folder that cannot be made
    // shows at the open; one that is a link (a coach who keeps the videos on another disk)
    // is the user's own arrangement and is used as it is, only said in the log.
    if (!folder.empty())
        if (auto refused = PrivateFiles::makeFolders(folder.parent_path(), folder))
            KLOG_INFO("the application folder is left as it is: {}", refused->description);
    // Checked before the open, which may create the file and hide that this is a first start.
    if (!storeURL_.empty() && !fs::exists(storeURL_, ec)) KLOG_INFO("AppInstalled Func=Installed Op=App");
    if (!model_) {
        KLOG_ERROR("error creating core data stack: no object model");
        return;
    }
    Error error;
    if (!openStore(&error)) {
        KLOG_ERROR("error creating core data stack: {}", error.text());
        if (!SQLiteStore::isUnreadableFileError(error)) return;  // lock, disk, permission, newer version: left as it is
        // The unreadable file must be gone from storeURL_ before the second try, or that would
        // meet the same file again. If it cannot be moved, nothing is opened.
        if (auto failure = moveAside(storeURL_)) {
            KLOG_ERROR("error moving the unreadable store aside: {}", failure->description);
            return;
        }
        KLOG_ERROR("the unreadable store was moved aside; starting with an empty store");
        Error again;
        if (!openStore(&again)) {
            KLOG_ERROR("error creating core data stack again: {}", again.text());
            return;
        }
    }
    rules_ = std::make_shared<SaveRules>(this);

    master_ = std::make_shared<KorvelManagedObjectContext>(ManagedObjectContext::ConcurrencyType::PrivateQueue);
    master_->setPersistentStoreCoordinator(coordinator_);
    // The master's user info is set on its own queue, as the context belongs to that queue.
    master_->perform(
        [m = master_.get()] { m->setUserInfoValue(KorvelManagedObjectContext::kIdentifierKey, "Private Queue"); });

    main_ = std::make_shared<KorvelManagedObjectContext>(ManagedObjectContext::ConcurrencyType::MainQueue);
    main_->setParentContext(master_);
    main_->setUserInfoValue(KorvelManagedObjectContext::kIdentifierKey, "Main Thread");
    // Set before the main context is registered below, since the rules ignore a save while they
    // have no master.
    rules_->master = master_;
    rules_->main = main_;
    setupNotificationForContext(main_);
}

// Null without a store. The caller owns the child: the stack keeps no reference to it, and only
// its save passes changes on.
KorvelContextPtr KorvelCoreData::childContextWithConcurrencyType(ManagedObjectContext::ConcurrencyType type) {
    if (!master_) return nullptr;
    auto child = std::make_shared<KorvelManagedObjectContext>(type);
    child->setParentContext(master_);
    if (type == ManagedObjectContext::ConcurrencyType::MainQueue)
        child->setUserInfoValue(KorvelManagedObjectContext::kIdentifierKey, "Child Context");
    else
        child->perform(
            [c = child.get()] { c->setUserInfoValue(KorvelManagedObjectContext::kIdentifierKey, "Child Context"); });
    setupNotificationForContext(child);
    return child;
}

// All contexts share the one rules object; without a store there is none and nothing is
// registered.
void KorvelCoreData::setupNotificationForContext(const KorvelContextPtr& context) {
    if (context && rules_) context->addSaveObserver(rules_);
}

void KorvelCoreData::saveMasterContext() {
    if (rules_) rules_->saveMaster();
}

// Without a store there is nothing to write, and that counts as success.
bool KorvelCoreData::saveContextChanges(Error* error) {
    // What the screens and uploads changed last is still in the main context.
    bool ok = !master_ || saveToDisk(main_, error);
    // The application ends soon after this save: the Info lines still queued go out now.
    Logger::shared().flush();
    return ok;
}

// Two steps: the context's save moves its changes into the master, then the master writes the
// file. If the first fails, the second is skipped and the error is the first one's.
bool KorvelCoreData::saveToDisk(const KorvelContextPtr& context, Error* error) {
    if (!master_ || !context) return false;
    Error failure;
    bool ok = true;
    context->performAndWait([&] { ok = context->save(&failure); });
    if (ok)
        master_->performAndWait([&] {
            // A write scheduled earlier may already have taken these changes to the file; then
            // there is nothing left to save.
            if (master_->hasChanges()) ok = master_->save(&failure);
        });
    if (!ok) {
        KLOG_ERROR("error writing the project store: {}", failure.text());
        if (error) *error = failure;
    }
    return ok;
}

// Hands out a strong pointer and drops the lock, so the delegate stays alive during a call and may
// itself call setDelegate.
std::shared_ptr<KorvelCoreDataDelegate> KorvelCoreData::delegate() const {
    MutexLock g(delegateMutex_);
    return delegate_.lock();
}

void KorvelCoreData::setDelegate(std::weak_ptr<KorvelCoreDataDelegate> delegate) {
    MutexLock g(delegateMutex_);
    delegate_ = std::move(delegate);
}

// ---- class level

std::shared_ptr<KorvelCoreData> KorvelCoreData::sharedInstance() {
    // Held while the stack is built, so concurrent first callers wait and all get the same one.
    MutexLock g(gSharedMutex);
    if (!gShared) gShared = std::make_shared<KorvelCoreData>();
    return gShared;
}

void KorvelCoreData::setSharedInstanceForTesting(std::shared_ptr<KorvelCoreData> coreData) {
    // Declared outside the locked block so that the old stack is released after the unlock: its
    // destructor can wait for the master's queue, and work there may need the shared instance.
    std::shared_ptr<KorvelCoreData> old;
    {
        MutexLock g(gSharedMutex);
        old = std::move(gShared);
        gShared = std::move(coreData);
    }
}

std::shared_ptr<KorvelCoreData> KorvelCoreData::createInDirectory(const fs::path& folder,
                                                                  const std::string& storeFilename) {
    return std::make_shared<KorvelCoreData>(folder / storeFilename, std::string(kStoreType),
                                            Dict{{kMigrateAutomaticallyOption, true}, {kInferMappingOption, true}},
                                            std::nullopt, std::optional<std::string>(kModelName));
}

KorvelContextPtr KorvelCoreData::mainContext() { return sharedInstance()->main_; }

KorvelContextPtr KorvelCoreData::backgroundContext() {
    return sharedInstance()->childContextWithConcurrencyType(ManagedObjectContext::ConcurrencyType::PrivateQueue);
}

// Without a context, as when there is no store, the block is silently not run, and the caller gets
// no sign of it.
void KorvelCoreData::performOperation(const ContextBlock& block, const KorvelContextPtr& context, bool async) {
    if (!context || !block) return;
    if (async) {
        // Copies of the block and the context pointer keep both alive until the queue reaches
        // them.
        context->perform([block, context] { block(context); });
        return;
    }
    // The exception is caught on the context's queue, carried over in this pointer and thrown
    // again on the calling thread, so it never unwinds through the queue.
    std::exception_ptr failure;
    context->performAndWait([&] {
        try {
            block(context);
        } catch (...) { failure = std::current_exception(); }
    });
    if (failure) std::rethrow_exception(failure);
}

void KorvelCoreData::executeReadWriteOperation(ContextBlock block, bool async) {
    performOperation(block, backgroundContext(), async);
}

// Takes the same path as the read-write form; neither saves the context, so a block that wants its
// changes kept must save.
void KorvelCoreData::executeReadOnlyOperation(ContextBlock block, bool async) {
    performOperation(block, backgroundContext(), async);
}

void KorvelCoreData::executeUIOperation(ContextBlock block) { performOperation(block, mainContext(), false); }

}  // namespace korvel
