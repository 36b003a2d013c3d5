#pragma once
// The base of every import stage: a store-backed queue operation whose inputs and outputs
// travel in one dictionary, its context (userData). Before the stage runs, the contexts of
// the stages it depends on (those of another class) are merged into its own, so keys flow
// down the chain; stages hand on object ids, never objects. The keys and their typed
// accessors are in StageContext.h.
//
// Cancellation travels through the context too: a cancelled stage stores the cancel mark,
// and a stage that finds the key merged from a dependency cancels itself at its next
// checkCancelled. A stage whose work fails (a failed run, a failed save, an exception) is
// a failed stage: it posts QZPreparationDidError and cancels itself, so the import stops
// instead of hanging or reporting a partial project as done.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Data/KorvelCoreDataOperation.h"
#include "Pipeline/StageContext.h"
#include "Platform/Store/ObjectModel.h"
#include "Platform/Value.h"

namespace korvel {

class PipelineStage : public KorvelCoreDataOperation {
public:
    // A stage with a new empty context.
    PipelineStage();
    // A stage whose context is the given dictionary itself (not a copy).
    explicit PipelineStage(std::shared_ptr<Dict> userData);

    Dict& userData() { return *userData_; }
    const Dict& userData() const { return *userData_; }
    // Typed access to the context.
    StageContext stageContext() { return StageContext(*userData_); }
    StageContextView stageContext() const { return StageContextView(*userData_); }

    // True when the stage is cancelled; a merged cancel mark cancels it, and a
    // cancelled stage records the key so that its dependants see it.
    bool checkCancelled();

    void start() override;
    void performOperation(const KorvelContextPtr& context) final;
    // The stage's body; the base raises InternalInconsistencyException.
    virtual void performStageWithContext(const KorvelContextPtr& context);
    // The class name, as the logs and the merge rule (same class: no keys) use it.
    virtual const char* stageName() const { return "PipelineStage"; }

    // Adds the contexts of the dependencies of other classes, in the order they were added;
    // later entries replace earlier ones of the same key.
    void mergeDependencyContexts();

protected:
    // Posts QZPreparationDidError (unless the stage is cancelled already) and cancels.
    void failStage(std::optional<std::string> reason = std::nullopt);
    // Saves the context; a failed save fails the stage. Returns whether it saved.
    bool saveOrFail(const KorvelContextPtr& context);

private:
    std::shared_ptr<Dict> userData_;
};

// Creates a stage of class T with an empty context, or with the given entries.
template <class T>
std::shared_ptr<T> makeStage(Dict entries = {}) {
    return std::make_shared<T>(std::make_shared<Dict>(std::move(entries)));
}

}  // namespace korvel
