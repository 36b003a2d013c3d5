// The clip-angle call of one clip.
#include "Publish/SetClipAngleContentOperation.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishQueues.h"
#include "Publish/PublishSession.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

// Gives an empty string when the file, its upload info or the key is missing; start() takes an
// empty video key as a reason to retry.
std::string keyOf(const std::shared_ptr<PublishedFile>& file) {
    if (!file) return "";
    auto c = file->uploadInfo();
    auto key = c ? c->fileKey() : std::nullopt;
    return key.value_or("");
}

std::string orNull(const std::optional<std::string>& s) { return s && !s->empty() ? *s : "(null)"; }

}  // namespace

SetClipAngleContentOperation::SetClipAngleContentOperation(ObjectId clipId, std::function<void()> copyCompletion,
                                                           std::shared_ptr<PublishQueues> queues)
    : clipId_(clipId), copyCompletion_(std::move(copyCompletion)), queues_(std::move(queues)) {}

// Set-up happens here and not in the constructor because the observers need a weak pointer to an
// operation that a shared_ptr already owns. Being weak, they do not keep the operation alive.
std::shared_ptr<SetClipAngleContentOperation>
SetClipAngleContentOperation::initWithVideoClipId(ObjectId clipId, std::function<void()> copyCompletion,
                                                  std::shared_ptr<PublishQueues> queues) {
    if (!queues) queues = PublishQueues::sharedInstance();
    auto op = std::make_shared<SetClipAngleContentOperation>(clipId, std::move(copyCompletion), std::move(queues));
    op->setName(fmt::format("Clip angle {}", clipId));
    op->context_ = KorvelCoreData::mainContext();
    std::weak_ptr<SetClipAngleContentOperation> weak = op;
    if (op->context_) {
        // The clip is read and observed on its context's queue; waiting for the block means the
        // fields it sets are ready for computeReady() below.
        op->context_->performAndWait([&] {
            auto clip = VideoClip::existingObjectWithId(clipId, op->context_);
            op->hasClip_ = clip != nullptr;
            if (!clip) return;
            op->clipIdPresent_ = clip->korvelClipId().has_value();
            op->clipToken_ = clip->addObserver("korvelClipId", [weak](const std::string&) {
                if (auto self = weak.lock()) self->updateReadiness();
            });
            op->observingClip_ = true;
        });
    }
    op->networkToken_ =
        NetworkMonitor::sharedInstance().addObserver(NetworkMonitor::kIsNetworkReachable, [weak](const std::string&) {
            if (auto self = weak.lock()) self->updateReadiness();
        });
    // A plain store without readinessChanged(), since no queue has been given the operation yet.
    op->internalReady_ = op->computeReady();
    return op;
}

SetClipAngleContentOperation::~SetClipAngleContentOperation() {
    NetworkMonitor::sharedInstance().removeObserver(networkToken_);
    stopObservingClip();
}

void SetClipAngleContentOperation::stopObservingClip() {
    // Both start() and the destructor come here; the exchange lets only the first of them remove
    // the observer.
    if (!observingClip_.exchange(false)) return;
    // The block captures copies and not this, because it may run after the destructor has ended.
    auto context = context_;
    auto id = clipId_;
    auto token = clipToken_;
    auto remove = [context, id, token] {
        if (auto clip = context->existingObjectWithId(id)) clip->removeObserver(token);
    };
    if (context->queue()->isCurrent())
        remove();
    else
        context->perform(remove);  // never wait: the last owner may be any thread
}

bool SetClipAngleContentOperation::computeReady() const {
    return NetworkMonitor::sharedInstance().isNetworkReachable() && clipIdPresent_.load();
}

// A cancelled operation counts as ready, so that its queue can start it and start() can finish it.
// Otherwise one cancelled while offline would stay in the queue and hold up its dependants.
bool SetClipAngleContentOperation::isReady() const { return isCancelled() || internalReady_.load(); }

// Runs for a change of the clip id and for a change of the network. The second may come on another
// thread, where the clip must not be read, so the last stored clipIdPresent_ is used there.
void SetClipAngleContentOperation::updateReadiness() {
    // The clip id changes on the main context's queue, where this observer then runs.
    if (context_ && context_->queue()->isCurrent()) {
        auto clip = VideoClip::existingObjectWithId(clipId_, context_);
        clipIdPresent_ = clip && clip->korvelClipId().has_value();
    }
    bool now = computeReady();
    // The exchange reports the previous value, so the queue hears of real changes only.
    if (internalReady_.exchange(now) != now) readinessChanged();
}

void SetClipAngleContentOperation::cancel() {
    if (isCancelled()) return;
    Operation::cancel();
    // Cancelling changes the answer of isReady(), and the queue has to be told to ask again.
    readinessChanged();
}

std::shared_ptr<OperationQueue> SetClipAngleContentOperation::contentQueue() const { return queues_->contentQueue(); }

std::string SetClipAngleContentOperation::mediaTime(const std::optional<Date>& date) {
    if (!date) return kNoRecordingDate;
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(date->time_since_epoch()).count();
    // Division truncates toward zero, so a time before 1970 leaves negative milliseconds and one
    // second is borrowed. For -1500 ms, -1 and -500 become -2 and 500, printed as
    // 1969-12-31T23:59:58.500Z.
    int64_t seconds = ms / 1000;
    int64_t millis = ms % 1000;
    if (millis < 0) {
        millis += 1000;
        seconds -= 1;
    }
    time_t t = time_t(seconds);
    struct tm tm {};
    // gmtime_r fills the caller's struct and not a shared one, so this can run on several threads
    // at once. It returns null for a year it cannot represent.
    if (!gmtime_r(&t, &tm)) return kNoRecordingDate;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

// Builds the angle from the clip's first encoded video and its two narrowest thumbnails. It reads
// live records, so call it on the context's queue, as start() does.
Dict SetClipAngleContentOperation::angleObject(const VideoClip& clip) {
    auto project = clip.project();
    auto settings = project ? project->publishSettings() : nullptr;
    auto videos = clip.encodedVideos();
    Dict file;
    if (!videos.empty()) {
        const auto& v = videos.front();
        file = Dict{{"fileName", keyOf(v)},
                    {"fileSize", int64_t(v->fileSize())},
                    {"hasAudio", v->hasAudio()},
                    {"quality", int64_t(v->quality())},
                    {"status", int64_t(1)}};
    }
    auto thumbnails = clip.thumbnails();
    // Sorted by width so that index 0 is the small picture and index 1 the large one; thumbnails
    // of equal width keep their order.
    std::stable_sort(thumbnails.begin(), thumbnails.end(),
                     [](const auto& a, const auto& b) { return a->width() < b->width(); });
    // A missing or given-up thumbnail yields an empty name but keeps its place. With widths 320
    // (given up) and 1280, the small name is empty and the large one is the key of the 1280
    // picture.
    auto thumbnailKey = [&](size_t i) -> std::string {
        if (i >= thumbnails.size()) return "";
        if (thumbnails[i]->publishState() == PublishStateGivenUp) return "";
        return keyOf(thumbnails[i]);
    };
    // A team without angle names gets the default name (it is not stored).
    auto angleName = settings ? settings->angleName() : std::nullopt;
    if (!angleName || angleName->empty()) angleName = "Angle 1";
    return Dict{{"angleName", *angleName},
                {"contentServerId", int64_t(settings ? settings->contentServerId() : 0)},
                {"duration", clip.duration()},
                {"files", Array{Value(file)}},
                {"thumbnailFileName", thumbnailKey(0)},
                {"largeThumbnailFileName", thumbnailKey(1)},
                {"order", int64_t(0)},
                {"mediaTime", mediaTime(clip.recordingDate())}};
}

// Reads the records in one block on the context's queue and notes in next what to do; completing,
// retrying and sending follow outside that block. Each path but Send completes the operation
// before start() returns.
void SetClipAngleContentOperation::start() {
    // The clip observer serves readiness only, which no longer matters once the operation has
    // started.
    stopObservingClip();
    if (isCancelled()) return completeOperation(false);
    // Finish is the preset value, so the bare return for a clip without videos ends the operation
    // without success.
    enum class Next { Send, Finish, CancelAndFinish, Retry } next = Next::Finish;
    std::optional<std::string> playlistId, korvelClipId;
    Dict angle;
    if (!context_) return completeOperation(false);
    context_->performAndWait([&] {
        auto clip = VideoClip::existingObjectWithId(clipId_, context_);
        // With the clip or its project gone, a retry could never succeed, so the operation is
        // marked cancelled and makes no copy.
        if (!clip || !clip->project()) {
            next = Next::CancelAndFinish;
            return;
        }
        auto videos = clip->encodedVideos();
        if (videos.empty()) return;  // nothing to attach: finished without success, no copy
        auto video = EncodedVideo::existingObjectWithId(videos.front()->objectId(), context_);
        // Without a file key the service could not be told which file to attach, so a copy tries
        // again after the delay.
        if (!video || keyOf(video).empty()) {
            next = Next::Retry;
            return;
        }
        setExecuting(true);
        angle = angleObject(*clip);
        auto settings = clip->project()->publishSettings();
        playlistId = settings ? settings->playlistId() : std::nullopt;
        korvelClipId = clip->korvelClipId();
        KLOG_INFO("{}", logVideoPipeline("Setting clip angle content",
                                         Dict{{"Playlist", orNull(playlistId)}, {"Clip", orNull(korvelClipId)}}));
        next = Next::Send;
    });
    switch (next) {
    case Next::Finish: return completeOperation(false);
    // Calls the base directly: the operation has already started, so the readiness signal of its
    // own cancel() is not needed.
    case Next::CancelAndFinish: Operation::cancel(); return completeOperation(false);
    case Next::Retry: requeueCopy(*this, *this, contentQueue(), *queues_); return completeOperation(false);
    case Next::Send: break;
    }
    const std::string path =
        KorvelClient::formatPath("/api/v2/playlists/%@/clips/%@/angles", {playlistId, korvelClipId});
    Dict body{{"angle", angle}};
    auto weak = std::weak_ptr<SetClipAngleContentOperation>(self());
    // The operation stays executing (and holds its slot) until a reply; the client holds the
    // handlers, and with them the operation, until then.
    auto strong = self();
    DispatchQueue::main()->async([strong, path, body] {
        // Checked again because a cancel can arrive between start() and this block's turn on the
        // main queue.
        if (strong->isCancelled()) return strong->completeOperation(false);
        auto client = KorvelClient::sharedInstance();
        client->POST(
            path, &body,
            [strong, path, body](const KorvelClient::TaskPtr&, const std::optional<Value>& reply) {
                std::optional<std::string> id;
                if (reply && reply->asDict())
                    if (const Value* v = reply->asDict()->find("clipAngleId")) {
                        // The id is accepted as a string or as a whole number: both "42" and 42
                        // end up as the text 42.
                        id = v->asString();
                        if (!id)
                            if (auto n = v->asInt()) id = std::to_string(*n);
                    }
                // A clip published with no angle would show nothing: a reply without an id
                // is retried as any failed call is.
                if (!id || id->empty())
                    return strong->failed(Error(KorvelClientError::Domain, KorvelClientError::UnexpectedReply,
                                                "The reply's clipAngleId is missing or empty."),
                                          path, body);
                strong->succeeded(*id);
            },
            [strong, path, body](const KorvelClient::TaskPtr&, const Error& error) {
                strong->failed(error, path, body);
            });
    });
}

void SetClipAngleContentOperation::succeeded(const std::string& clipAngleId) {
    // If cancelled during the call, nothing is written to the records even though the service
    // accepted the angle.
    if (isCancelled()) return completeOperation(false);
    context_->performAndWait([&] {
        auto clip = VideoClip::existingObjectWithId(clipId_, context_);
        if (!clip) return;
        clip->setKorvelClipAngleId(clipAngleId);
        // updateProject: the angle id is saved with the files' new state, never alone, and
        // written before the completion check can run.
        for (const auto& v : clip->encodedVideos()) v->setPublishState(PublishStateAttached);
        // Every thumbnail moves to attached, including one that was given up and sent with an
        // empty name.
        for (const auto& t : clip->thumbnails()) t->setPublishState(PublishStateAttached);
        KorvelCoreData::sharedInstance()->saveToDisk(context_);
    });
    // Comes after the blocking save, so whoever receives ClipDidComplete finds the new states
    // already stored.
    completeOperation(true);
}

// Each failure of an operation that is not cancelled leads to a copy; the cases differ in what is
// reported. A 401 asks for a new session and posts no error, a failure with the network up is
// logged and posted, and one while offline stays silent. In that last case the copy joins the
// queue after the delay but is not ready until the network is back.
void SetClipAngleContentOperation::failed(const Error& error, const std::string& path, const Dict& body) {
    if (isCancelled()) return completeOperation(false);
    if (PublishSession::isUnauthorized(error)) {
        PublishSession::renewAfterUnauthorized();
    } else if (NetworkMonitor::sharedInstance().isNetworkReachable()) {
        KLOG_ERROR("{}", logNetwork("Failed to set clip angle content",
                                    Dict{{"URL", path},
                                         {"Error", error.text()},
                                         {"Params", QZLogFormatter::stringForLogging(body)}}));
        PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    }
    // Must precede completeOperation(): finishing first could release the dependants before they
    // wait for the copy.
    requeueCopy(*this, *this, contentQueue(), *queues_);
    completeOperation(false);
}

// The callback is given to the copy twice: as its completion block, and as a stored value from
// which the copy can equip its own successor. The same queues are passed on, so a chain of retries
// stays on one set.
std::shared_ptr<Operation> SetClipAngleContentOperation::recreate() {
    auto copy = initWithVideoClipId(clipId_, copyCompletion_, queues_);
    if (copyCompletion_) copy->setCompletionBlock(copyCompletion_);
    return copy;
}

void SetClipAngleContentOperation::completeOperation(bool success) {
    // Several paths can end here; the exchange makes the notice and finish() happen once.
    if (completed_.exchange(true)) return;
    setExecuting(false);
    // Posted for success only, and before finish(), so the notice goes out while the operation is
    // still unfinished.
    if (success) PublishNotices::post(PublishNotices::ClipDidComplete{});
    finish();
}

}  // namespace korvel
