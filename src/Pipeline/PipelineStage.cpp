#include "Pipeline/PipelineStage.h"

#include <fmt/format.h>

#include "Pipeline/ImportNotices.h"
#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"

PipelineStage::PipelineStage() : userData_(std::make_shared<Dict>()) {}

PipelineStage::PipelineStage(std::shared_ptr<Dict> userData)
    : userData_(userData ? std::move(userData) : std::make_shared<Dict>()) {}

bool PipelineStage::checkCancelled() {
    if (userData_->containsKey(kIsCancelledKey) && !isCancelled()) cancel();
    if (isCancelled()) userData_->set(kIsCancelledKey, true);
    return isCancelled();
}

void PipelineStage::start() {
    // A stage cancelled before it ran still tells its dependants.
    if (isCancelled()) userData_->set(kIsCancelledKey, true);
    KorvelCoreDataOperation::start();
}

void PipelineStage::mergeDependencyContexts() {
    for (const auto& dependency : dependencies()) {
        auto stage = std::dynamic_pointer_cast<PipelineStage>(dependency);
        if (!stage || std::string(stage->stageName()) == stageName()) continue;
        userData_->merge(stage->userData());
    }
}

void PipelineStage::performOperation(const KorvelContextPtr& context) {
    try {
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

void PipelineStage::failStage() {
    if (!isCancelled()) ImportNotices::post(ImportNotices::PreparationDidError{});
    cancel();
    userData_->set(kIsCancelledKey, true);
}

bool PipelineStage::saveOrFail(const KorvelContextPtr& context) {
    Error error;
    if (context && context->save(&error)) return true;
    KLOG_ERROR("{}", logVideoPipeline("Failed to save import stage",
                                      Dict{{"Stage", stageName()}, {"Error", error.text()}}));
    failStage();
    return false;
}

std::optional<ObjectId> PipelineStage::objectIdForKey(const Dict& d, const std::string& key) {
    const Value* v = d.find(key);
    if (!v) return std::nullopt;
    auto id = v->asInt();
    if (!id || *id <= 0) return std::nullopt;
    return ObjectId(*id);
}

bool PipelineStage::isFileKey(const std::string& key) {
    if (key.size() <= 4 || key.compare(0, 4, "file") != 0) return false;
    for (size_t i = 4; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9') return false;
    return true;
}

std::string PipelineStage::fileKey(int64_t fileNum) { return fmt::format("file{}", fileNum); }
