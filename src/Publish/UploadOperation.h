#pragma once
// The operation that puts one published file (an encoded video or a thumbnail) into S3 with
// temporary credentials from the video service. Queued on the "Uploading Queue" (five at a
// time) behind the operation that makes its file.
//
// Guarantees:
// - Ready exactly when cancelled, or when the network is reachable, the dependencies have
//   finished and the project's settings hold a school id. A change is announced to the
//   queue only when the answer changes.
// - Every credentials request of the upload and of its copies names the session identifier
//   the file's record held when the first operation was made.
// - Credentials: valid ones already on the file are used without a request. Otherwise one
//   request after another until they arrive or the operation is cancelled; after any
//   reply that leaves the file without usable credentials it waits kCredentialsRetry
//   seconds, after a 401 (token cleared, one login started or joined) kLoginWait seconds only. Every
//   wait runs on Scheduler::shared() and ends early on cancel.
// - The file's MD5 is computed on the operation's own thread, streaming, before the transfer
//   is handed to the main queue; the main thread never reads the file. The body is signed
//   as UNSIGNED-PAYLOAD (HTTPS only; S3 checks the body against Content-MD5).
// - The record's publishState moves only to 2 (uploaded), only after a successful transfer,
//   and is written to the store file with the file's key before the completion is announced.
// - A failed transfer or a failed preparation posts QZClipDidErrorUploading and retries
//   (a new credentials record, QZClipUploadingFinishedNotification, a copy 15 s later).
//   "UploadFailed" carries the error's description and S3's Status, Code, Message and
//   RequestId, never the reply body or a header value.
// - Cancel in any state finishes the operation at once (a running transfer is stopped
//   without blocking; callbacks that arrive later are dropped; no notice, no change of the
//   record). A file gone from the store at start, or from disk with its project's folder,
//   cancels the operation.
// - A file gone from disk while its project's folder is there was made and then lost (a
//   crash, a cleaned folder): it goes back to publishState 0, its encode or thumbnail is
//   queued again, and a copy of this upload waits for it (every dependant of this upload
//   waits for the copy).
// - A fileName outside the application folder, or reached through a link, is never read
//   or sent: refused (logged), QZClipDidErrorUploading, retried as a failed preparation.
// - The operation finishes exactly once.
//
// Threading: start, the credentials loop and the preparation run on an upload-queue
// thread; every store access goes through the main context's queue, waiting, so the main
// thread must never wait for an upload. The transfer's callbacks run on the main queue.
// cancel() may be called from any thread. Objects of the main context are touched only on
// its queue.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>

#include "Data/KorvelCoreData.h"
#include "Platform/Mutex.h"
#include "Platform/Observable.h"
#include "Platform/Operation.h"
#include "Platform/S3Client.h"
#include "Platform/Store/ObjectModel.h"
#include "Publish/Retry.h"

namespace korvel {

class UploadOperation : public Operation, public Retry {
public:
    static constexpr double kCredentialsRetry = 10.0;
    static constexpr double kLoginWait = 3.0;
    static constexpr double kStartDelay = 1.0;

    // Reads the record and its settings in the context (waiting) and observes the network
    // and the settings' schoolId.
    static std::shared_ptr<UploadOperation> initWithPublishedFile(ObjectId fileId, const KorvelContextPtr& context);
    ~UploadOperation() override;

    bool isReady() const override;
    void start() override;
    void cancel() override;

    ObjectId fileId() const { return fileId_; }
    const std::string& filePath() const { return filePath_; }

    // Now plus one calendar day.
    static Date getTimeoutDate();

    std::shared_ptr<Operation> recreate() override;
    void retry(const std::shared_ptr<OperationQueue>& queue) override;

    // The S3 client settings of every upload (none: from the environment).
    static void setClientConfigForTesting(std::optional<S3ClientConfig> config);

    UploadOperation(ObjectId fileId, KorvelContextPtr context);

private:
    enum class CredentialsReply { Usable, Unauthorized, NotUsable };
    CredentialsReply getUploadInfo();
    bool fileHasCredentials();
    void completeOperation();
    void updateReadiness();
    bool computeReady() const;
    // Waits on the shared scheduler's clock; false when cancelled first.
    bool waitSeconds(double seconds);
    void prepareFailed();
    // The file is recorded as made but gone from disk: back to publishState 0, its maker queued
    // again, and a copy of this upload queued behind it.
    void remakeMissingFile();
    void handOver(S3PutObjectRequest request, S3Credentials credentials);
    void transferProgress(int64_t sent, int64_t total);
    void transferCompleted();
    void transferFailed(const Error& error);
    void stopObservingSettings();
    std::shared_ptr<UploadOperation> self() { return std::static_pointer_cast<UploadOperation>(shared_from_this()); }

    const ObjectId fileId_;
    const KorvelContextPtr context_;
    bool hasFile_ = false;
    std::string filePath_;
    double fileDuration_ = 1.0;
    std::optional<ObjectId> settingsId_;
    // The run's identifier, from the file's credentials record when the operation is made and
    // handed on to every copy: each request of this upload names it, whatever became of the
    // record meanwhile.
    std::optional<std::string> sessionIdentifier_;

    std::atomic<bool> schoolIdPresent_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> completed_{false};
    Observable::Token networkToken_{};
    Observable::Token settingsToken_{};
    std::atomic<bool> publishSettingsObserverAdded_{false};

    Mutex mutex_;  // also orders the waits
    std::condition_variable_any wake_;
    std::shared_ptr<S3Transfer> transfer_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point startDate_ GUARDED_BY(mutex_);
};

}  // namespace korvel
