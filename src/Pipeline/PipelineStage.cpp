/*
 * Wraps each stage's body in a fixed frame: check for cancellation, merge the dependencies'
 * contexts, run the body, and turn any exception into a failed stage. The operation's own cancel
 * state and the mark in its context are kept in step, because dependants read only the context.
 */
#include "Pipeline/PipelineStage.h"

#include <fmt/format.h>

#include "Pipeline/ImportNotices.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

PipelineStage::PipelineStage() : userData_(std::make_shared<Dict>()) {}

PipelineStage::PipelineStage(std::shared_ptr<Dict> userData)
    : userData_(userData ? std::move(userData) : std::make_shared<Dict>()) {}

bool PipelineStage::checkCancelled() {
    if (stageContext().isCancelled() && !isCancelled()) cancel();
    if (isCancelled()) stageContext().setCancelled();
    return isCancelled();
}

void PipelineStage::start() {
    // A stage cancelled before it ran still tells its dependants.
    if (isCancelled()) stageContext().setCancelled();
    KorvelCoreDataOperation::start();
}

void PipelineStage::mergeDependencyContexts() {
    for (const auto& dependency : dependencies()) {
        auto stage = std::dynamic_pointer_cast<PipelineStage>(dependency);
        // Compares the names as text, since comparing two const char pointers would compare
        // addresses. Dependencies that are not pipeline stages are skipped too.
        if (!stage || std::string(stage->stageName()) == stageName()) continue;
        userData_->merge(stage->userData());
    }
}

void PipelineStage::performOperation(const KorvelContextPtr& context) {
    try {
        // Runs before the merge, so a dependency's mark is not visible yet; a body that should
        // stop for it must call checkCancelled itself.
        if (checkCancelled()) return;
        mergeDependencyContexts();
        performStageWithContext(context);
    } catch (const std::exception& e) {
        Dict details{{"Error", e.what()}, {"Details", "(null)"}};
        KLOG_ERROR("{}", logVideoPipeline("Unknown Failure", details));
        failStage();
    } catch (...) {
        Dict details{{"Error", "unknown exception"}, {"Details", "(null)"}};
        KLOG_ERROR("{}", logVideoPipeline("Unknown Failure", details));
        failStage();
    }
}

void PipelineStage::performStageWithContext(const KorvelContextPtr&) {
    throw InternalInconsistencyException(fmt::format("You must override {} in a subclass", stageName()));
}

void PipelineStage::failStage(std::optional<std::string> reason) {
    // The test comes before cancel(), which would otherwise suppress the notice. A stage that
    // fails twice therefore posts once.
    if (!isCancelled()) ImportNotices::post(ImportNotices::PreparationDidError{std::move(reason)});
    cancel();
    stageContext().setCancelled();
}

bool PipelineStage::saveOrFail(const KorvelContextPtr& context) {
    Error error;
    // A null context counts as a failed save.
    if (context && context->save(&error)) return true;
    KLOG_ERROR("{}",
               logVideoPipeline("Failed to save import stage", Dict{{"Stage", stageName()}, {"Error", error.text()}}));
    failStage();
    return false;
}

}  // namespace korvel
