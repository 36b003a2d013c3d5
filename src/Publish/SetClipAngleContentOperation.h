#pragma once
// The last operation of a clip's publish graph: once the clip's uploads have finished, the
// network is up and the service has created the clip (its korvelClipId is set), it posts the
// clip's angle (the encoded video's storage key and the two thumbnails') to the service. On
// success it stores the angle id and marks every file of the clip attached (publishState 3)
// in one save, and posts QZClipDidComplete. Queued on the "Content Queue" (one at a time).
//
// Guarantees:
// - Ready exactly when cancelled, or when the network is reachable and the clip has a
//   korvelClipId (the queue adds: every dependency finished). A change is announced only
//   when the answer changes; losing the network makes a waiting operation not ready again.
// - A cancelled operation finishes at once without a request; a reply after a cancel stores
//   nothing.
// - The clip gone or without a project: the operation cancels itself, no copy. No encoded
//   video: finished without success, no copy. The encoded video not found again, or its
//   storage key empty: a copy 15 s later.
// - A 2xx reply without a usable "clipAngleId" (missing, empty, or not a text or number) is a
//   failure like any other: a clip with no angle id would be published with no angle.
// - A 401 clears the token and starts one login (PublishSession.h); any other failure while
//   the network is up logs "Failed to set clip angle content" and posts
//   QZClipDidErrorUploading; every failure queues a copy 15 s later on the content queue.
// - Records change only on success; the operation finishes exactly once.
//
// Threading: isReady and start run on queue threads and do their store work on the main
// context's queue, waiting (so the main thread never waits for this operation); the replies
// arrive on the main thread. cancel() from any thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Data/KorvelCoreData.h"
#include "Platform/Observable.h"
#include "Platform/Operation.h"
#include "Platform/Store/ObjectModel.h"
#include "Platform/Value.h"
#include "Publish/Retry.h"

namespace korvel {

class PublishQueues;
class VideoClip;

class SetClipAngleContentOperation : public Operation, public Retry {
public:
    static constexpr const char* kNoRecordingDate = "0001-01-01T00:00:00.000Z";

    // Looks the clip up in the main context (waiting) and observes the network and the clip's
    // korvelClipId. copyCompletion is the completion handler every copy made by recreate gets
    // (the coordinator's completion check).
    static std::shared_ptr<SetClipAngleContentOperation>
    initWithVideoClipId(ObjectId clipId, std::function<void()> copyCompletion = {},
                        std::shared_ptr<PublishQueues> queues = nullptr);
    SetClipAngleContentOperation(ObjectId clipId, std::function<void()> copyCompletion,
                                 std::shared_ptr<PublishQueues> queues);
    ~SetClipAngleContentOperation() override;

    ObjectId clipId() const { return clipId_; }

    bool isReady() const override;
    void start() override;
    void cancel() override;

    std::shared_ptr<Operation> recreate() override;

    // The body's "angle" object for the clip (called on the main context's queue): the fields
    // in the service's order; "" for a thumbnail that is missing, given up or without a key.
    static Dict angleObject(const VideoClip& clip);
    // "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in UTC; kNoRecordingDate without a date.
    static std::string mediaTime(const std::optional<Date>& date);

private:
    void completeOperation(bool success);
    void updateReadiness();
    bool computeReady() const;
    void stopObservingClip();
    void succeeded(const std::string& clipAngleId);
    void failed(const Error& error, const std::string& path, const Dict& body);
    std::shared_ptr<OperationQueue> contentQueue() const;
    std::shared_ptr<SetClipAngleContentOperation> self() {
        return std::static_pointer_cast<SetClipAngleContentOperation>(shared_from_this());
    }

    const ObjectId clipId_;
    const std::function<void()> copyCompletion_;
    const std::shared_ptr<PublishQueues> queues_;
    KorvelContextPtr context_;
    bool hasClip_ = false;
    std::atomic<bool> clipIdPresent_{false};
    std::atomic<bool> internalReady_{false};
    std::atomic<bool> completed_{false};
    std::atomic<bool> observingClip_{false};
    Observable::Token networkToken_{};
    Observable::Token clipToken_{};
};

}  // namespace korvel
