#pragma once
// The four publish queues: one owner that makes them once with their names and widths and
// hands them out in the order a retry walks them (encode, upload, thumbnail, content).
//
// Thread-safety: the queues are made in the constructor and never replaced, so every
// accessor may be called from any thread. The shared instance is made on first use
// (safe under concurrent first calls); replacing it is for tests only and must not race
// with work that reads it.
#include <memory>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Operation.h"

namespace korvel {

class PublishQueues : public std::enable_shared_from_this<PublishQueues> {
public:
    static constexpr const char* kEncodeQueueName = "Encoding Queue";
    static constexpr const char* kUploadQueueName = "Uploading Queue";
    static constexpr const char* kThumbnailQueueName = "Thumbnail Queue";
    static constexpr const char* kContentQueueName = "Content Queue";
    static constexpr int kEncodeQueueWidth = 1;
    static constexpr int kUploadQueueWidth = 5;
    static constexpr int kThumbnailQueueWidth = 1;
    static constexpr int kContentQueueWidth = 1;

    PublishQueues();
    PublishQueues(const PublishQueues&) = delete;
    PublishQueues& operator=(const PublishQueues&) = delete;

    // The process-wide queues (the publish coordinator's).
    static std::shared_ptr<PublishQueues> sharedInstance();
    // nullptr makes the next sharedInstance() call build fresh queues.
    static void setSharedInstanceForTesting(std::shared_ptr<PublishQueues> queues);

    const std::shared_ptr<OperationQueue>& encodeQueue() const { return encode_; }
    const std::shared_ptr<OperationQueue>& uploadQueue() const { return upload_; }
    const std::shared_ptr<OperationQueue>& thumbnailQueue() const { return thumbnail_; }
    const std::shared_ptr<OperationQueue>& contentQueue() const { return content_; }
    // encode, upload, thumbnail, content: the order a retry re-wires dependants in.
    std::vector<std::shared_ptr<OperationQueue>> publishQueues() const {
        return {encode_, upload_, thumbnail_, content_};
    }

    // Cancels every operation of the content, upload, encode and thumbnail queues, in that
    // order (a project's cancel). Copies still waiting out a retry delay are not touched:
    // they join their queues when the delay ends.
    void cancelAllOperations();

    // Adds the operation to the queue after the delay (seconds), on the main queue; until
    // then it is listed by waitingCopies(), so that a clip's cancel can reach a retry copy
    // that is not yet in any queue (a cancelled copy still joins, and finishes at once).
    void addAfterDelay(std::shared_ptr<Operation> operation, std::shared_ptr<OperationQueue> queue,
                       double delaySeconds);
    std::vector<std::shared_ptr<Operation>> waitingCopies() const;

private:
    std::shared_ptr<OperationQueue> encode_;
    std::shared_ptr<OperationQueue> upload_;
    std::shared_ptr<OperationQueue> thumbnail_;
    std::shared_ptr<OperationQueue> content_;
    mutable Mutex waitingMutex_;
    std::vector<std::shared_ptr<Operation>> waiting_ GUARDED_BY(waitingMutex_);
};

}  // namespace korvel
