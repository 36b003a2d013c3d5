// The upload of one published file to S3.
#include "Publish/UploadOperation.h"

#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/PublishedFile.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Platform/Dispatch.h"
#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Platform/SigV4.h"
#include "Publish/EncodeOperation.h"
#include "Publish/PublishFiles.h"
#include "Publish/PublishNotices.h"
#include "Publish/PublishQueues.h"
#include "Publish/PublishSession.h"
#include "Publish/ThumbnailOperation.h"
#include "Utils/ApplicationHelper.h"
#include "Utils/KorvelClient.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

namespace {

// Guards the config override, which the test setter writes and handOver() reads on the main queue.
Mutex configMutex;
std::optional<S3ClientConfig>& configSeam() REQUIRES(configMutex) {
    static std::optional<S3ClientConfig> c;
    return c;
}

std::optional<std::string> textOf(const Dict& d, const char* key) {
    const Value* v = d.find(key);
    if (!v) return std::nullopt;
    return v->asString();
}

// Walks file, clip, project and settings, and gives null as soon as one link is missing. It reads
// store objects, so callers run it inside performAndWait.
std::shared_ptr<PublishSettings> settingsOf(const std::shared_ptr<PublishedFile>& file) {
    if (!file) return nullptr;
    auto clip = file->clip();
    auto project = clip ? clip->project() : nullptr;
    return project ? project->publishSettings() : nullptr;
}

}  // namespace

// Passing nullopt removes the override, and later uploads take their config from the environment
// again.
void UploadOperation::setClientConfigForTesting(std::optional<S3ClientConfig> config) {
    MutexLock lock(configMutex);
    configSeam() = std::move(config);
}

UploadOperation::UploadOperation(ObjectId fileId, KorvelContextPtr context)
    : fileId_(fileId), context_(std::move(context)) {}

// Builds the operation in two steps because the observers need a weak pointer to it, which exists
// only once make_shared has returned. Weak, so that neither the settings nor the network monitor
// keeps a finished upload alive.
std::shared_ptr<UploadOperation> UploadOperation::initWithPublishedFile(ObjectId fileId,
                                                                        const KorvelContextPtr& context) {
    auto op = std::make_shared<UploadOperation>(fileId, context);
    std::weak_ptr<UploadOperation> weak = op;
    op->setName(fmt::format("Upload {}", fileId));
    context->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context->existingObjectWithId(fileId));
        op->hasFile_ = file != nullptr;
        if (!file) return;
        op->filePath_ = file->fileName().value_or("");
        // Kept on the operation as a fallback for when the record's credentials carry no session
        // identifier later.
        if (auto c = file->uploadInfo()) op->sessionIdentifier_ = c->sessionIdentifier();
        // Only an encoded video gets its clip's duration here; it is passed along with the
        // progress notices.
        if (std::dynamic_pointer_cast<EncodedVideo>(file)) {
            auto clip = file->clip();
            op->fileDuration_ = clip ? clip->duration() : 0.0;
        }
        if (auto settings = settingsOf(file)) {
            op->settingsId_ = settings->objectId();
            op->schoolIdPresent_ = settings->schoolId().has_value();
            op->settingsToken_ = settings->addObserver("schoolId", [weak](const std::string&) {
                if (auto self = weak.lock()) self->updateReadiness();
            });
            op->publishSettingsObserverAdded_ = true;
        }
    });
    op->networkToken_ =
        NetworkMonitor::sharedInstance().addObserver(NetworkMonitor::kIsNetworkReachable, [weak](const std::string&) {
            if (auto self = weak.lock()) self->updateReadiness();
        });
    // Computed last, once the school id has been read and both observers are in place.
    op->ready_ = op->computeReady();
    return op;
}

UploadOperation::~UploadOperation() {
    NetworkMonitor::sharedInstance().removeObserver(networkToken_);
    stopObservingSettings();
}

// The exchange lets a single caller remove the observer, although both cancel() and the destructor
// come here.
void UploadOperation::stopObservingSettings() {
    if (!publishSettingsObserverAdded_.exchange(false)) return;
    Observable::Token token = settingsToken_;
    auto id = settingsId_;
    auto context = context_;
    // Captures copies and not the operation itself, because the closure may run on the context's
    // queue after the destructor has finished.
    auto remove = [context, id, token] {
        if (!id) return;
        if (auto settings = context->existingObjectWithId(*id)) settings->removeObserver(token);
    };
    if (context->queue()->isCurrent())
        remove();
    else
        context->perform(remove);  // never wait here: the destructor may run anywhere
}

bool UploadOperation::computeReady() const {
    return NetworkMonitor::sharedInstance().isNetworkReachable() && schoolIdPresent_.load();
}

// A cancelled operation counts as ready so that its queue starts it and start() can finish it.
bool UploadOperation::isReady() const { return isCancelled() || ready_.load(); }

void UploadOperation::updateReadiness() {
    if (settingsId_) {
        // Called where schoolId was set (its context's queue) or where reachability changed.
        auto context = context_;
        auto id = *settingsId_;
        auto read = [&] {
            auto settings = std::dynamic_pointer_cast<PublishSettings>(context->existingObjectWithId(id));
            schoolIdPresent_ = settings && settings->schoolId().has_value();
        };
        // Off the context's queue the settings are not read; a reachability change then combines
        // with the last known school id.
        if (context->queue()->isCurrent()) read();
    }
    bool now = computeReady();
    // exchange returns the previous answer, so the queue is told only when the answer differs from
    // it.
    if (ready_.exchange(now) != now) readinessChanged();
}

// Gives the time at which freshly issued credentials are recorded as expiring.
Date UploadOperation::getTimeoutDate() {
    // One calendar day: the same wall-clock time tomorrow (a day with a clock change is
    // 23 or 25 hours long).
    time_t t = std::chrono::system_clock::to_time_t(S3SingleFileCredentials::now());
    struct tm tm {};
    localtime_r(&t, &tm);
    // mktime normalises the overflow, so day 32 of January becomes 1 February. tm_isdst is set to
    // -1 so that it works out daylight saving for the new day and does not reuse today's.
    tm.tm_mday += 1;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
}

// Sleeps on the upload's own thread until the time is up or cancel() wakes it; false means
// cancelled. The alarm is shared, so it stays valid if the timer fires after this call has
// returned.
bool UploadOperation::waitSeconds(double seconds) {
    struct Alarm {
        std::atomic<bool> fired{false};
    };
    auto alarm = std::make_shared<Alarm>();
    std::weak_ptr<UploadOperation> weak = self();
    Scheduler::shared()->schedule(std::chrono::nanoseconds(int64_t(seconds * 1e9)), DispatchQueue::global(),
                                  [alarm, weak] {
                                      alarm->fired = true;
                                      if (auto op = weak.lock()) {
                                          // The flag is set before the lock is taken, so a waiter
                                          // either sees it before going to sleep or is already
                                          // waiting when the notification comes.
                                          MutexLock lock(op->mutex_);
                                          op->wake_.notify_all();
                                      }
                                  });
    UniqueMutexLock lock(mutex_);
    wake_.wait(lock, [&] { return alarm->fired.load() || isCancelled(); });
    return !isCancelled();
}

bool UploadOperation::fileHasCredentials() {
    bool has = false;
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        has = file && file->hasAmazonCredentials();
    });
    return has;
}

// Runs the blocking part of the upload: checks the record and the file, obtains credentials,
// computes the digests, then hands the request to the main queue. It returns while the transfer is
// still to come; the operation ends later through completeOperation(), which every early exit here
// also calls.
void UploadOperation::start() {
    if (isCancelled()) return completeOperation();
    int16_t state = 0;
    bool gone = false;
    std::optional<std::string> localName;
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        auto clip = file ? file->clip() : nullptr;
        if (!file || !clip || !clip->project()) {
            gone = true;
            return;
        }
        state = file->publishState();
        localName = file->fileName();
    });
    // A given-up file may lack a name, since it is never opened. Past this point and the next
    // test, localName is known to be set.
    if (gone || (state != PublishStateGivenUp && !localName)) {
        cancel();
        return completeOperation();
    }
    // Nothing to send and nothing to retry, so the upload simply finishes and does not hold up
    // what waits for it.
    if (state == PublishStateGivenUp) return completeOperation();
    // Only a file inside the application folder, reached without a link, is ever read and sent.
    if (ApplicationHelper::checkInsideApplicationFolder(*localName)) return prepareFailed();
    // Recorded as made but gone from disk: it is made again and sent then.
    if (madeFileIsMissing(*localName)) return remakeMissingFile();
    std::error_code missing;
    // A file gone from disk with its project (a removed project) has nothing to send: no
    // credentials asked.
    if (!std::filesystem::is_regular_file(*localName, missing)) {
        cancel();
        return completeOperation();
    }

    // The loop tests the stored record, not the reply: a reply marked successful but lacking a key
    // still leads to another request. Credentials left from an earlier request are used as they
    // are.
    while (!fileHasCredentials() && !isCancelled()) {
        CredentialsReply reply = getUploadInfo();
        bool exists = false;
        // The request may have taken long enough for the file's record to be deleted, so its
        // existence is checked again.
        context_->performAndWait([&] { exists = context_->existingObjectWithId(fileId_) != nullptr; });
        if (!exists || isCancelled()) return completeOperation();
        // A 401 has waited its own delay; any other reply that left the file without usable
        // credentials waits before the next request, so that five uploads never hammer the
        // service in a tight loop.
        if (reply != CredentialsReply::Unauthorized && !fileHasCredentials() && !waitSeconds(kCredentialsRetry))
            return completeOperation();
    }
    if (isCancelled()) return completeOperation();

    // Copied out of the store in one visit to its queue, because the rest of this method runs off
    // that queue.
    std::optional<std::string> bucket, fileKey, accessKey, secretKey, sessionToken, fileName, contentType;
    std::string clipNumber = "(null)";
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        if (!file) return;
        if (auto settings = settingsOf(file)) bucket = settings->bucket();
        if (auto c = file->uploadInfo()) {
            fileKey = c->fileKey();
            accessKey = c->accessKey();
            secretKey = c->secretKey();
            sessionToken = c->sessionToken();
        }
        fileName = file->fileName();
        contentType = file->contentType();
        if (auto clip = file->clip()) clipNumber = clip->clipNumber();
    });
    // The name was read again after a wait of unknown length, so the folder and existence checks
    // are repeated on the value that is actually opened.
    if (fileName && ApplicationHelper::checkInsideApplicationFolder(*fileName)) return prepareFailed();
    std::error_code ec;
    if (!fileName || !std::filesystem::is_regular_file(*fileName, ec)) {
        // Nothing to read: the project's files are gone (a cancelled project).
        cancel();
        return completeOperation();
    }

    PublishNotices::post(PublishNotices::ClipUploadingStarted{filePath_});
    KLOG_INFO("{}", logNetwork("Uploading", Dict{{"File", *fileName}, {"Order", clipNumber}}));
    // A cancel during this delay ends the upload before the file is read for its digests.
    if (!waitSeconds(kStartDelay)) return completeOperation();

    // Preparing: names checked, size and digests read here, on the upload's own thread.
    if (!bucket || !isValidBucketName(*bucket) || !fileKey || fileKey->empty() || !accessKey || !secretKey ||
        !sessionToken)
        return prepareFailed();
    // The body goes as UNSIGNED-PAYLOAD over HTTPS: TLS guards it on the way and S3 checks
    // it against Content-MD5, so a second hash of the whole file would only cost time.
    auto digests = Digest::ofFile(*fileName, 0, -1, false);
    if (!digests.digests) return prepareFailed();
    S3PutObjectRequest request;
    request.bucket = *bucket;
    request.key = *fileKey;
    request.contentType = contentType.value_or("application/octet-stream");
    request.cannedAcl = "public-read";
    request.file = std::filesystem::path(*fileName);
    // Length and MD5 come from the same reading of the file, so the two describe the same bytes.
    request.contentLength = digests.digests->length;
    request.contentMD5 = digests.digests->md5Base64;
    if (request.contentLength > S3Client::kMaxSinglePut) return prepareFailed();

    auto weak = std::weak_ptr<UploadOperation>(self());
    S3Credentials credentials{*accessKey, *secretKey, *sessionToken};
    // Only a weak pointer travels with the request: if the operation is gone by the time the main
    // queue gets to it, nothing is sent.
    DispatchQueue::main()->async([weak, request = std::move(request), credentials]() mutable {
        if (auto op = weak.lock()) op->handOver(std::move(request), std::move(credentials));
    });
}

// Starts the transfer on the main queue. From here on the callbacks drive the operation, and the
// first one to complete, fail or notice a cancel finishes it.
void UploadOperation::handOver(S3PutObjectRequest request, S3Credentials credentials) {
    if (isCancelled()) return completeOperation();
    std::optional<S3ClientConfig> config;
    {
        // The override is copied under its lock, which is released before the client is built.
        MutexLock lock(configMutex);
        config = configSeam();
    }
    S3Client client(std::move(credentials), config.value_or(S3ClientConfig::fromEnvironment()));
    // The operation owns the transfer, so callbacks holding a strong pointer back would form a
    // cycle.
    std::weak_ptr<UploadOperation> weak = self();
    S3Client::Callbacks callbacks;
    callbacks.progress = [weak](int64_t sent, int64_t total) {
        if (auto op = weak.lock()) op->transferProgress(sent, total);
    };
    callbacks.completed = [weak](const S3Outcome&) {
        if (auto op = weak.lock()) op->transferCompleted();
    };
    callbacks.failed = [weak](const Error& error) {
        if (auto op = weak.lock()) op->transferFailed(error);
    };
    {
        // Checked again under the lock that cancel() takes to find the transfer: a cancel
        // either sees the transfer and stops it, or is seen here and nothing starts.
        MutexLock lock(mutex_);
        if (!isCancelled()) {
            startDate_ = std::chrono::steady_clock::now();
            setExecuting(true);
            transfer_ = client.startPutObject(std::move(request), std::move(callbacks));
            return;
        }
    }
    // Reached only when a cancel came first. It stands outside the block because
    // completeOperation() takes the same mutex.
    completeOperation();
}

// Common end for anything that goes wrong before a transfer exists. The retry is queued first,
// because completing releases whatever depends on this operation.
void UploadOperation::prepareFailed() {
    PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    retry(PublishQueues::sharedInstance()->uploadQueue());
    completeOperation();
}

// Queues a new encode or thumbnail, then a copy of this upload that depends on it. The current
// upload finishes without sending anything.
void UploadOperation::remakeMissingFile() {
    std::shared_ptr<Operation> maker;
    std::shared_ptr<OperationQueue> makerQueue;
    auto queues = PublishQueues::sharedInstance();
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        auto clip = file ? file->clip() : nullptr;
        if (!file || !clip) return;
        KLOG_ERROR("{}", logVideoPipeline("PublishedFileMissing", Dict{{"File", file->fileName().value_or("(null)")},
                                                                       {"Order", clip->clipNumber()}}));
        // Saved along with the block below, so the store no longer claims that the file has been
        // made.
        file->setPublishState(PublishStateToBeMade);
        if (std::dynamic_pointer_cast<EncodedVideo>(file)) {
            auto encode = EncodeOperation::create(fileId_);
            encode->setCompletionBlock([] {});
            maker = encode;
            makerQueue = queues->encodeQueue();
        } else {
            // The still is taken from the middle of the clip: with markIn 20 and a duration of 8,
            // that is 20 + 4 = 24 s.
            maker = ThumbnailOperation::create(fileId_, clip->markIn() + 0.5 * clip->duration());
            makerQueue = queues->thumbnailQueue();
        }
        context_->save();
    });
    // No maker means that the record or its clip disappeared after start() had checked them.
    if (!maker) {
        cancel();
        return completeOperation();
    }
    makerQueue->addOperation(maker);
    // The copy waits for the new file; whatever waited for this upload waits for the copy.
    PublishNotices::post(PublishNotices::ClipUploadingFinished{filePath_});
    if (auto copy = requeueCopy(*this, *this, queues->uploadQueue(), *queues)) copy->addDependency(maker);
    completeOperation();
}

// Also acts as a late stop: a cancelled upload whose transfer still reports progress is stopped
// here.
void UploadOperation::transferProgress(int64_t sent, int64_t total) {
    if (isCancelled()) {
        std::shared_ptr<S3Transfer> transfer;
        {
            MutexLock lock(mutex_);
            transfer = transfer_;
        }
        if (transfer) transfer->cancel();
        return completeOperation();
    }
    // An unknown or empty total would make the division below meaningless.
    if (total <= 0) return;
    double p = double(sent) / double(total);
    // 3 MB of 12 MB posts 0.25. The full 1.0 is not posted, as the end is announced by
    // ClipUploadingFinished once the state has been saved.
    if (p < 1) PublishNotices::post(PublishNotices::ClipUploadingProgress{filePath_, p, fileDuration_});
}

// Stores the uploaded state before it posts the notice and finishes, so that whatever reacts to
// either already finds it in the store. A record deleted in the meantime skips the store work, but
// the operation still finishes.
void UploadOperation::transferCompleted() {
    if (isCancelled()) return completeOperation();
    double seconds;
    {
        // startDate_ is written under this mutex in handOver(), so it is read under it too.
        MutexLock lock(mutex_);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startDate_).count();
    }
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        if (!file) return;
        file->setPublishState(PublishStateUploaded);
        auto clip = file->clip();
        // Only encoded videos add to the project's uploading time; thumbnails leave it alone.
        if (std::dynamic_pointer_cast<EncodedVideo>(file) && clip && clip->project())
            clip->project()->setUploadingTime(clip->project()->uploadingTime() + seconds);
        KLOG_INFO("{}", logNetwork("UploadSuccess", Dict{{"File", file->fileName().value_or("(null)")},
                                                         {"Order", clip ? clip->clipNumber() : "(null)"}}));
        // The state and the key it went up under are on disk before anything else happens: a
        // publish resumed after a kill names this object and never sends the file again.
        KorvelCoreData::sharedInstance()->saveToDisk(context_);
    });
    PublishNotices::post(PublishNotices::ClipUploadingFinished{filePath_});
    completeOperation();
}

void UploadOperation::transferFailed(const Error& error) {
    if (isCancelled()) return completeOperation();  // a cancel is silent
    Dict details;
    // A key the error lacks is logged as "(null)", so each failure line shows the same four
    // fields.
    for (const char* key : {S3ErrorKey::Status, S3ErrorKey::Code, S3ErrorKey::Message, S3ErrorKey::RequestId}) {
        const Value* v = error.userInfo.find(key);
        details.set(key, v ? *v : Value("(null)"));
    }
    KLOG_ERROR("{}", logNetwork("UploadFailed", Dict{{"Error", error.description},
                                                     {"Details", QZLogFormatter::stringForLogging(details)}}));
    PublishNotices::post(PublishNotices::ClipDidErrorUploading{});
    // Gives the file's record empty credentials and queues a copy, so the next attempt asks for
    // new keys. As in prepareFailed(), it comes before completing.
    retry(PublishQueues::sharedInstance()->uploadQueue());
    completeOperation();
}

// Makes one blocking request for credentials and stores the answer. Usable means only that the
// service reported success; the caller still checks the record with fileHasCredentials().
UploadOperation::CredentialsReply UploadOperation::getUploadInfo() {
    std::optional<std::string> schoolId, teamId, sessionIdentifier, destination;
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        if (!file) return;
        if (auto settings = settingsOf(file)) {
            schoolId = settings->schoolId();
            teamId = settings->teamId();
        }
        auto c = file->uploadInfo();
        // The record's session wins over the one remembered by the operation, which fills in when
        // the record has none.
        sessionIdentifier = c && c->sessionIdentifier() ? c->sessionIdentifier() : sessionIdentifier_;
        if (auto name = file->fileName()) destination = std::filesystem::path(*name).filename().string();
    });
    auto client = KorvelClient::sharedInstance();
    // Called outside performAndWait, so the context's queue is free while the service is being
    // asked.
    Dict reply = client->requestStorageCredentials(schoolId, teamId, sessionIdentifier, destination);
    const Value* success = reply.find("success");
    if (success && success->asBool() == true) {
        context_->performAndWait([&] {
            auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
            if (!file) return;
            auto c = file->uploadInfo();
            // The credentials record is created on first use and reused afterwards, so a later
            // reply replaces the keys in place.
            if (!c) {
                c = S3SingleFileCredentials::create(context_);
                c->setSessionIdentifier(sessionIdentifier);
                file->setUploadInfo(c);
            }
            // A field missing from the reply clears the stored one, so keys from two different
            // replies are never mixed.
            c->setAccessKey(textOf(reply, "accessKey"));
            c->setSecretKey(textOf(reply, "secretKey"));
            c->setSessionToken(textOf(reply, "sessionToken"));
            c->setFileKey(textOf(reply, "destinationKey"));
            c->setTimeout(getTimeoutDate());
            if (!c->sessionIdentifier()) c->setSessionIdentifier(sessionIdentifier);
            if (auto settings = settingsOf(file)) {
                // Unlike the keys, the bucket belongs to the settings shared by the project's
                // files, and a reply without one leaves it as it is.
                if (auto bucket = textOf(reply, "destinationBucket")) settings->setBucket(bucket);
                const Value* server = reply.find("contentServerId");
                // An id outside the 16-bit range is ignored. Without the check a cast would turn
                // 40000 into -25536 and store a wrong server.
                if (auto id = server ? server->asInt() : std::nullopt; id && *id >= INT16_MIN && *id <= INT16_MAX)
                    settings->setContentServerId(int16_t(*id));
            }
        });
        // The key and the session it was asked under are on disk before the file goes: a run
        // resumed after a kill asks under the same session and sends it to the same object.
        // Written from this upload's thread: the main thread is held only for the save into
        // the store's memory, never for the disk.
        KorvelCoreData::sharedInstance()->saveToDisk(context_);
        return CredentialsReply::Usable;
    }
    if (textOf(reply, "statusCode") == std::string("401")) {
        // One login for every upload refused meanwhile; the next request comes no sooner
        // than the wait, whatever the login's outcome.
        PublishSession::renewAfterUnauthorized();
        // The result is not needed here, because start() checks for a cancel as soon as this
        // method returns.
        waitSeconds(kLoginWait);
        return CredentialsReply::Unauthorized;
    }
    return CredentialsReply::NotUsable;
}

// Sets the flag first, then wakes a waiting start() and stops a running transfer. If there is no
// transfer yet, finishing is left to start() or handOver(), which test the flag at their next
// step.
void UploadOperation::cancel() {
    if (isCancelled()) return;
    Operation::cancel();
    // isReady() now answers true, and the queue has to hear of it to start an operation that was
    // still waiting.
    readinessChanged();
    {
        MutexLock lock(mutex_);
        wake_.notify_all();
    }
    std::shared_ptr<S3Transfer> transfer;
    {
        // Read after the flag is set and under the mutex handOver() holds while starting, so a
        // transfer cannot slip in between unnoticed.
        MutexLock lock(mutex_);
        transfer = transfer_;
    }
    if (transfer) {
        transfer->cancel();
        completeOperation();
    }
    stopObservingSettings();
}

// Can be reached from start(), the callbacks and cancel(), possibly at the same time; the exchange
// lets only the first caller through, so finish() runs once.
void UploadOperation::completeOperation() {
    if (completed_.exchange(true)) return;
    {
        MutexLock lock(mutex_);
        if (transfer_) transfer_->cancel();  // drops callbacks still queued
    }
    setExecuting(false);
    finish();
}

std::shared_ptr<Operation> UploadOperation::recreate() {
    // The copy reads the main context: made on its queue (waiting) from any thread.
    std::shared_ptr<UploadOperation> copy;
    auto make = [&] {
        copy = initWithPublishedFile(fileId_, context_);
        // The new operation reads its session from the record. If that has none, it inherits this
        // one's, so the next request is made under the same session.
        if (!copy->sessionIdentifier_) copy->sessionIdentifier_ = sessionIdentifier_;
    };
    // Calling sync on the queue that is already running would deadlock, hence the direct call in
    // that case.
    if (context_->queue()->isCurrent())
        make();
    else
        context_->queue()->sync(make);
    return copy;
}

// Replaces the credentials before the copy is made, because recreate() reads the session from the
// record. A cancelled upload gets no copy.
void UploadOperation::retry(const std::shared_ptr<OperationQueue>& queue) {
    if (isCancelled()) return;
    context_->performAndWait([&] {
        auto file = std::dynamic_pointer_cast<PublishedFile>(context_->existingObjectWithId(fileId_));
        if (!file) return;
        auto old = file->uploadInfo();
        // The fresh record carries the session identifier but no keys, so the copy cannot reuse
        // the ones that may have caused the failure and has to ask for new ones.
        auto fresh = S3SingleFileCredentials::create(context_);
        fresh->setSessionIdentifier(old && old->sessionIdentifier() ? old->sessionIdentifier() : sessionIdentifier_);
        file->setUploadInfo(fresh);
    });
    // Closes the progress display of this attempt; the copy announces its own start later.
    PublishNotices::post(PublishNotices::ClipUploadingFinished{filePath_});
    Retry::retry(queue);
}

}  // namespace korvel
