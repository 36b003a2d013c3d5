// The upload operation against the fake video service (credentials) and the fake S3 or
// moto (the transfer), in virtual time for its waits and its retry.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "Data/EncodedVideo.h"
#include "Data/KorvelCoreData.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/PublishedFile.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Platform/Dispatch.h"
#include "Platform/Reachability.h"
#include "Platform/RunLoop.h"
#include "Platform/S3Client.h"
#include "Publish/PublishHarness.h"
#include "Publish/PublishNotices.h"
#include "Publish/UploadOperation.h"
#include "Utils/NetworkMonitor.h"
#include "Utils/Notifications.h"
#include "support/FakeS3.h"
#include "support/FakeVideoService.h"
#include "support/MediaFixtures.h"
#include "support/MotoServer.h"
#include "support/ScopedLoginWorld.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace korvel::test;
using namespace std::chrono_literals;

namespace {

// Reports a reachable network and never calls the handler it is given, so the machine's own
// network does not matter and reachability changes when a test sets it on the monitor.
class AlwaysReachable : public Reachability {
public:
    uint32_t currentFlags() override { return ReachabilityFlagReachable; }
    void start(FlagsHandler) override {}
    void stop() override {}
};

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937. Each char keeps the low eight bits of one number.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = char(rng());
    return s;
}

// The upload notices in the order they were posted.
class UploadNotices {
public:
    // progress stays at -1 for a notice that carries none.
    struct Entry {
        std::string name;
        double progress = -1;
    };
    UploadNotices() {
        for (const char* name : {Notice::ClipUploadingStarted, Notice::ClipUploadingProgress,
                                 Notice::ClipUploadingFinished, Notice::ClipDidErrorUploading}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(name, [this](const Notification& n) {
                // The entry is filled before the lock is taken, so the lock covers nothing but the
                // append.
                Entry e{n.name};
                if (auto p = PublishNotices::readClipUploadingProgress(n)) e.progress = p->progressPercentage;
                std::lock_guard lock(mutex_);
                entries_.push_back(e);
            }));
        }
    }
    // The handlers capture this, so they are removed here, before the mutex and the entries they
    // use are destroyed.
    ~UploadNotices() {
        for (auto t : tokens_) NotificationCenter::defaultCenter().removeObserver(t);
    }
    // Returns a copy made under the lock, so callers can walk it while further notices arrive.
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Goes through entries() and takes no lock itself: the mutex is not recursive, so holding it
    // here would block on the second lock. Each comparison adds 0 or 1.
    size_t count(const std::string& name) const {
        size_t n = 0;
        for (const auto& e : entries()) n += e.name == name;
        return n;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::vector<NotificationCenter::Token> tokens_;
};

// A clip whose video and first thumbnail are already on disk and recorded as made, a fake service
// that hands out credentials and a fake S3 that takes the files. Tests create operations with
// make(), put them on the upload queue and let drive() run the main queue and the virtual clock.
class UploadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        NetworkMonitor::setSharedSourceFactory([] { return std::make_unique<AlwaysReachable>(); });
    }
    void SetUp() override {
        setMainThreadToCurrent();
        // What the client remembers about buckets outlives a single client, so it is cleared to
        // keep one test from shaping the next.
        S3Client::resetBucketMemoryForTesting();
        NetworkMonitor::sharedInstance().setIsNetworkReachable(true);
        service.seedStandardData();
        KorvelClient::setSharedInstanceForTesting(makeClientFor(service));
        S3ClientConfig config;
        config.endpoint = *S3Endpoint::parse(s3.endpointURL());
        config.caFile = service.caFile();
        // Longer than the 30 s stall in the cancel test, so there the cancel ends the transfer and
        // not this limit.
        config.stallTimeout = std::chrono::seconds(60);
        UploadOperation::setClientConfigForTesting(config);
        clip = harness.addClip(publishSources().standard43, 0, 1.0);
        // 716800 bytes for the video and 20480 for the thumbnail, from different seeds, so the one
        // cannot pass for the other.
        videoBytes = randomBytes(700 * 1024, 1);
        thumbBytes = randomBytes(20 * 1024, 2);
        makeFile(clip.video, videoBytes);
        makeFile(clip.thumbnails.at(0), thumbBytes);
        KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
            auto project = Project::existingObjectWithId(harness.projectId(), ctx);
            auto settings = PublishSettings::create(ctx);
            settings->setTeamId(std::string("t1"));
            project->setPublishSettings(settings);
            ctx->save();
        });
        // The settings were saved in another context. The main context has to learn of them before
        // setSchoolId reaches through the project to its settings.
        harness.store().settle();
        RunLoop::runUntilIdle();
        setSchoolId(std::string("s1"));
    }
    // Cancels everything first and waits second, so operations that are still running wind down
    // together. The fakes and the harness must outlive them.
    void TearDown() override {
        for (auto& op : made)
            if (!op->isFinished()) op->cancel();
        // An operation that never joined a queue is not waited for, since nothing would run it to
        // its end.
        for (auto& op : made)
            if (op->queue()) RunLoop::runUntil([&] { return op->isFinished(); }, 30s);
        RunLoop::runUntilIdle();
        // These overrides belong to the process and not to the fixture, so they are taken back
        // before the fakes they point to are destroyed.
        UploadOperation::setClientConfigForTesting(std::nullopt);
        KorvelClient::setSharedInstanceForTesting(nullptr);
        S3SingleFileCredentials::setClockForTesting(nullptr);
    }

    // Puts the bytes under the record's own file name and then marks the record as made. The
    // temporary stream closes at the end of its statement, so the file is complete before the
    // record says so.
    void makeFile(ObjectId file, const std::string& bytes) {
        std::string path = harness.fileName(file);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
        KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
            auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(file));
            f->setPublishState(PublishStateMade);
            ctx->save();
        });
    }

    // Changes a file's record in a context of its own and lets the main context learn of it.
    void changeFile(ObjectId file, const std::function<void(PublishedFile&)>& change) {
        KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
            change(*std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(file)));
            ctx->save();
        });
        harness.store().settle();
        RunLoop::runUntilIdle();
    }

    // Sets the value in the main context without a save. The operations are created on that
    // context, so their readiness follows at once, and nullopt makes them wait.
    void setSchoolId(std::optional<std::string> school) {
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] {
            auto project = Project::existingObjectWithId(harness.projectId(), ctx);
            project->publishSettings()->setSchoolId(school);
        });
    }

    // Every operation made here is remembered, so TearDown can stop it even when an assertion ends
    // the test early. Copies made for a retry are not in this list.
    std::shared_ptr<UploadOperation> make(ObjectId file) {
        auto op = UploadOperation::initWithPublishedFile(file, KorvelCoreData::mainContext());
        made.push_back(op);
        return op;
    }

    // Runs the main queue and moves virtual time to each wait's end until done() holds;
    // returns the virtual seconds that passed.
    double drive(const std::function<bool()>& done, double limitSeconds = 600) {
        // The sum of virtual steps and not real time: a transfer that takes real time adds nothing
        // to it.
        double passed = 0;
        auto& scheduler = *harness.scheduler();
        RunLoop::runUntil(
            [&] {
                // Checked before the clock moves, so a condition that already holds costs no
                // virtual time. Tests rely on this to find a new wait still unspent.
                if (done()) return true;
                // The limit is compared before a step and does not shorten it: with a limit of 2
                // and the next wait 15 s away, passed goes from 0 to 15 and then stays. With
                // nothing pending, the loop just goes on serving the main queue.
                if (scheduler.pendingCount() > 0 && passed < limitSeconds) {
                    double step = std::chrono::duration<double>(scheduler.nextDue()).count();
                    // A wait that is already overdue gives a negative time. It is run with a step
                    // of 0, so the clock does not go back.
                    if (step < 0) step = 0;
                    passed += step;
                    harness.advance(step);
                }
                return done();
            },
            60s);
        // Also reached when the 60 s of real time run out, with no sign of it in the result, so
        // callers check the state they waited for.
        return passed;
    }

    // The values are copied out on the context's own queue, so the caller can compare them without
    // touching the managed objects. A missing bucket becomes a null value.
    Dict settingsValues() {
        Dict out;
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] {
            auto s = Project::existingObjectWithId(harness.projectId(), ctx)->publishSettings();
            out.set("bucket", s->bucket() ? Value(*s->bucket()) : Value());
            out.set("contentServerId", long(s->contentServerId()));
        });
        return out;
    }

    // Hands back the record itself, or null when the file has none.
    std::shared_ptr<S3SingleFileCredentials> credentialsOf(ObjectId file) {
        std::shared_ptr<S3SingleFileCredentials> c;
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] {
            auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(file));
            c = f->uploadInfo();
        });
        return c;
    }

    double uploadingTime() {
        double t = 0;
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] { t = Project::existingObjectWithId(harness.projectId(), ctx)->uploadingTime(); });
        return t;
    }

    // As the main context holds it (the upload does not save).
    int publishState(ObjectId file) {
        // Stays -1 when the record no longer exists, which equals none of the states the tests
        // compare with.
        int state = -1;
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] {
            if (auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(file)))
                state = f->publishState();
        });
        return state;
    }

    // Counts since the last clearRequests(), which the table tests call at the start of each case.
    size_t credentialRequests() { return service.requests("POST", "/api/v2/upload-requests/move").size(); }

    // The order of these members matters: s3 is built from the service's certificates, so the
    // service has to come first and is destroyed after it.
    FakeVideoService service;
    FakeS3 s3{service.certificates()};
    PublishHarness harness;
    PreparedClip clip;
    std::string videoBytes, thumbBytes;
    // Declared after the harness, so the operations are released while its queues and store still
    // exist.
    std::vector<std::shared_ptr<UploadOperation>> made;
    UploadNotices notices;
};

}  // namespace

TEST_F(UploadTest, FileGoesUpWithItsNoticesLinesAndRecordedBucket) {
    auto op = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(op);
    drive([&] { return op->isFinished(); });
    ASSERT_TRUE(op->isFinished());
    EXPECT_EQ(publishState(clip.video), PublishStateUploaded);
    std::string key = std::filesystem::path(harness.fileName(clip.video)).filename().string();
    auto stored = s3.object("korvel-test-bucket", key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, videoBytes);
    EXPECT_EQ(stored->acl, "public-read");
    EXPECT_EQ(stored->contentType, "video/mp4");
    // The bucket and the server id arrive with the credentials and are recorded in the project's
    // settings by the upload.
    EXPECT_EQ(settingsValues()["bucket"].stringOr(), "korvel-test-bucket");
    EXPECT_EQ(settingsValues()["contentServerId"].intOr(), 3);
    EXPECT_GT(uploadingTime(), 0);

    auto entries = notices.entries();
    std::vector<std::string> names;
    for (const auto& e : entries)
        if (e.name.find("Upload") != std::string::npos) names.push_back(e.name);
    // front() and back() need at least one entry, and a start and an end need two.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), Notice::ClipUploadingStarted);
    EXPECT_EQ(names.back(), Notice::ClipUploadingFinished);
    // Progress is a fraction that stays below 1. The end is told by the finished notice and not by
    // a progress of 1.
    for (const auto& e : entries)
        if (e.name == Notice::ClipUploadingProgress) { EXPECT_LT(e.progress, 1.0); }
    EXPECT_EQ(notices.count(Notice::ClipDidErrorUploading), 0u);
    // Lines may still be on their way to the log, so it is flushed before it is read.
    Logger::shared().flush();
    EXPECT_TRUE(harness.log().contains("Uploading"));
    EXPECT_TRUE(harness.log().contains("UploadSuccess"));
    EXPECT_TRUE(harness.log().contains("Order=1"));
    for (const auto& line : harness.log().lines()) {
        // The log must show neither the secret key nor the session token, whatever else a line
        // reports about the upload.
        EXPECT_EQ(line.find("fake-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("fake-session-token"), std::string::npos) << line;
    }

    // A thumbnail adds no uploading time.
    double before = uploadingTime();
    auto thumb = make(clip.thumbnails.at(0));
    harness.queues()->uploadQueue()->addOperation(thumb);
    drive([&] { return thumb->isFinished(); });
    EXPECT_EQ(publishState(clip.thumbnails.at(0)), PublishStateUploaded);
    // Exact equality is right here: the sum must not have been touched at all, however short the
    // thumbnail's transfer was.
    EXPECT_EQ(uploadingTime(), before);
}

TEST_F(UploadTest, CredentialsAreAskedOnlyWhenMissingAndSpacedAfterBadReplies) {
    // Credentials already on the file: used when valid, asked anew when expired or when
    // their secrets are gone (they never reach the store, so a restart loses them).
    struct OnFile {
        // A record as it may lie on the file before the upload, with its expiry counted from now,
        // and the number of requests the service should then see.
        const char* name;
        double expiresInHours;
        bool secrets;
        size_t requests;
    } onFile[] = {
        {"valid", 24, true, 0},
        {"expired", -1, true, 1},
        {"secrets gone after a restart", 24, false, 1},
    };
    for (const auto& c : onFile) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        auto ctx = KorvelCoreData::mainContext();
        ctx->performAndWait([&] {
            auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(clip.video));
            // The same video is sent in every case, and the case before left it uploaded, so it
            // has to be made again first.
            f->setPublishState(PublishStateMade);
            auto cr = S3SingleFileCredentials::create(ctx);
            cr->setAccessKey(std::string("AK"));
            // Without secrets the record still has its access key, file key and a future expiry,
            // so the missing secrets alone must cause the new request.
            if (c.secrets) {
                cr->setSecretKey(std::string("SK"));
                cr->setSessionToken(std::string("ST"));
            }
            cr->setFileKey(std::string("given.mp4"));
            // 24 hours gives 86400 s from now, and -1 gives a time one hour in the past.
            cr->setTimeout(std::chrono::system_clock::now() + std::chrono::seconds(int64_t(c.expiresInHours * 3600)));
            f->setUploadInfo(cr);
            // With valid credentials no reply arrives to name a bucket, so the upload has to find
            // it in the settings.
            Project::existingObjectWithId(harness.projectId(), ctx)
                ->publishSettings()
                ->setBucket(std::string("korvel-b"));
        });
        auto op = make(clip.video);
        harness.queues()->uploadQueue()->addOperation(op);
        drive([&] { return op->isFinished(); });
        EXPECT_EQ(credentialRequests(), c.requests);
        EXPECT_EQ(publishState(clip.video), PublishStateUploaded);
    }
    // The object lies under the given key in the given bucket, so the valid record was used as it
    // stood.
    EXPECT_TRUE(s3.object("korvel-b", "given.mp4"));

    // One bad answer to the credentials request and the wait that must follow it. The 401 has a
    // wait of its own, because a login has to come first, and the other two share the plain retry
    // wait.
    struct Case {
        const char* name;
        std::function<void()> fault;
        double minimumWait;
    } cases[] = {
        {"401",
         [&] { service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::withStatus(401)); },
         UploadOperation::kLoginWait},
        {"empty 2xx",
         [&] { service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::emptySuccess()); },
         UploadOperation::kCredentialsRetry},
        {"success without a secret",
         [&] {
             // This reply holds for later requests too, unlike failNext, so the loop replaces it
             // further down while the upload is waiting.
             service.setReply("POST", "/api/v2/upload-requests/move",
                              FakeVideoService::Reply::json(Dict{{"success", true}, {"accessKey", "AK"}}));
         },
         UploadOperation::kCredentialsRetry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        service.clearFaults();
        // The 401 case clears the token, so each case sets it again.
        KorvelClient::sharedInstance()->setAccessToken(std::string("token-1"));
        c.fault();
        auto thumb = make(clip.thumbnails.at(0));
        harness.queues()->uploadQueue()->addOperation(thumb);
        // Only the bad reply, then one wait: no second request before it has passed.
        drive([&] { return credentialRequests() >= 1 && harness.scheduler()->pendingCount() > 0; });
        EXPECT_EQ(credentialRequests(), 1u);
        if (std::string(c.name) == "401") { EXPECT_FALSE(KorvelClient::sharedInstance()->accessToken()); }
        // drive() stopped as soon as the wait was pending and spent none of it, so the time to the
        // next due item is the whole wait. The tolerance is 0.01 s.
        double wait = std::chrono::duration<double>(harness.scheduler()->nextDue()).count();
        EXPECT_NEAR(wait, c.minimumWait, 0.01);
        if (std::string(c.name) == "success without a secret")
            service.setReply("POST", "/api/v2/upload-requests/move",
                             FakeVideoService::Reply::json(Dict{{"success", true},
                                                                {"accessKey", "AK"},
                                                                {"secretKey", "SK"},
                                                                {"sessionToken", "ST"},
                                                                {"destinationKey", "t.jpg"},
                                                                {"destinationBucket", "korvel-test-bucket"},
                                                                {"contentServerId", 3}}));
        drive([&] { return thumb->isFinished(); });
        // One refused request and one good one: the same operation asks again after its wait,
        // without a copy.
        EXPECT_EQ(credentialRequests(), 2u);
        EXPECT_EQ(publishState(clip.thumbnails.at(0)), PublishStateUploaded);
        makeFile(clip.thumbnails.at(0), thumbBytes);  // back to "made" for the next case
        // Replaces the credentials this case has just obtained with an empty record. Otherwise the
        // next case would find valid ones and send no request.
        KorvelCoreData::mainContext()->performAndWait([&] {
            auto ctx = KorvelCoreData::mainContext();
            std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(clip.thumbnails.at(0)))
                ->setUploadInfo(S3SingleFileCredentials::create(ctx));
        });
    }
}

TEST_F(UploadTest, FiveUploadsRefusedTogetherStartOneLogin) {
    // The application's session over stored credentials whose lookup waits for the test, so
    // the first refusal's login is still under way when the other four come.
    ScopedLoginWorld login;
    login.storeCoachCredentials();
    // The second clip brings the files to five: three from the first clip and two from this one.
    // Its files and the first clip's second thumbnail still have to be written, because SetUp made
    // only two.
    auto second = harness.addClip(publishSources().standard43, 0, 1.0);
    makeFile(clip.thumbnails.at(1), thumbBytes);
    makeFile(second.video, videoBytes);
    makeFile(second.thumbnails.at(0), thumbBytes);
    const ObjectId files[] = {clip.video, clip.thumbnails.at(0), clip.thumbnails.at(1), second.video,
                              second.thumbnails.at(0)};
    // The count of 5 gives each upload one refusal, and the requests after those are answered
    // normally.
    service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::withStatus(401), 5);
    std::vector<std::shared_ptr<UploadOperation>> uploads;
    for (ObjectId file : files) {
        uploads.push_back(make(file));
        harness.queues()->uploadQueue()->addOperation(uploads.back());
    }
    // Each refused upload has asked for its renewal once it waits out its pause.
    ASSERT_TRUE(RunLoop::runUntil([&] { return harness.scheduler()->pendingCount() >= 5; }, 30s));
    EXPECT_EQ(credentialRequests(), 5u);
    // The held lookup now returns and the one login can complete. Until here the other four
    // refusals could only join it.
    login.keychain->release();
    drive([&] {
        for (const auto& op : uploads)
            if (!op->isFinished()) return false;
        return true;
    });
    for (ObjectId file : files) EXPECT_EQ(publishState(file), PublishStateUploaded);
    // One login request and one lookup for five refusals. A second of either would mean that an
    // upload had started a login of its own.
    EXPECT_EQ(service.requests("POST", "/api/v2/login").size(), 1u);
    EXPECT_EQ(login.keychain->lookups, 1);
}

TEST_F(UploadTest, ReadinessFollowsSchoolIdAndNetworkAnnouncedOnChangeOnly) {
    setSchoolId(std::nullopt);
    auto op = make(clip.video);
    EXPECT_FALSE(op->isReady());
    // An operation that is not ready may be queued. The queue holds it, so neither a start nor a
    // request is seen.
    harness.queues()->uploadQueue()->addOperation(op);
    RunLoop::runUntilIdle();
    EXPECT_FALSE(op->isExecuting());
    EXPECT_EQ(credentialRequests(), 0u);
    setSchoolId(std::string("s1"));
    EXPECT_TRUE(op->isReady());
    setSchoolId(std::string("s2"));  // still ready: no second announcement needed
    EXPECT_TRUE(op->isReady());

    // Never queued, so its readiness can be read without it starting. TearDown cancels it but does
    // not wait for it.
    auto waiting = make(clip.thumbnails.at(0));
    NetworkMonitor::sharedInstance().setIsNetworkReachable(false);
    EXPECT_FALSE(waiting->isReady());
    NetworkMonitor::sharedInstance().setIsNetworkReachable(true);
    EXPECT_TRUE(waiting->isReady());
    drive([&] { return op->isFinished(); });
    EXPECT_EQ(publishState(clip.video), PublishStateUploaded);
}

TEST_F(UploadTest, RefusedTransferRetriesWithNewCredentials) {
    // The credentials request succeeds and S3 refuses the transfer, so the failure falls after the
    // notice that the upload has started.
    s3.addFault(FakeS3::Fault::error(403, "AccessDenied", "Access Denied"));
    auto op = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(op);
    // Ends when op finishes, before the 15 s of its copy are spent, so the checks below see the
    // state between the two attempts.
    drive([&] { return op->isFinished(); }, 2);
    ASSERT_TRUE(op->isFinished());
    EXPECT_EQ(publishState(clip.video), PublishStateMade);
    EXPECT_EQ(notices.count(Notice::ClipDidErrorUploading), 1u);
    // A failed transfer posts the finished notice as well as the error, so finished alone does not
    // mean success.
    EXPECT_EQ(notices.count(Notice::ClipUploadingFinished), 1u);
    Logger::shared().flush();
    // Without this flag the loop would pass when no failure line was written at all.
    bool found = false;
    for (const auto& line : harness.log().lines()) {
        if (line.find("UploadFailed") == std::string::npos) continue;
        found = true;
        EXPECT_NE(line.find("Status=403"), std::string::npos) << line;
        EXPECT_NE(line.find("Code=AccessDenied"), std::string::npos) << line;
        EXPECT_NE(line.find("RequestId="), std::string::npos) << line;
        EXPECT_EQ(line.find("fake-session-token"), std::string::npos) << line;
        // The status, code and request id are taken out of S3's answer, and its XML body stays out
        // of the log.
        EXPECT_EQ(line.find("<Error>"), std::string::npos) << line;
    }
    EXPECT_TRUE(found);
    auto fresh = credentialsOf(clip.video);
    ASSERT_TRUE(fresh);
    // The refused credentials have been replaced by a record without an access key, which makes
    // the copy ask for new ones.
    EXPECT_FALSE(fresh->accessKey());
    ASSERT_EQ(harness.queues()->waitingCopies().size(), 1u);

    // The copy joins 15 s later, asks again and succeeds.
    auto copy = harness.queues()->waitingCopies().front();
    drive([&] { return copy->isFinished(); });
    EXPECT_EQ(publishState(clip.video), PublishStateUploaded);
    // One request from the first attempt and one from the copy.
    EXPECT_EQ(credentialRequests(), 2u);
}

TEST_F(UploadTest, EveryCredentialsRequestOfARetriedUploadCarriesTheRunsSessionIdentifier) {
    auto ctx = KorvelCoreData::mainContext();
    auto refused = [&] { s3.addFault(FakeS3::Fault::error(403, "AccessDenied", "Access Denied")); };
    // The first and third cases fail in the transfer and go on in a copy. The second fails in the
    // credentials request and is asked again by the operation itself. An empty meanwhile means
    // that the record is left alone.
    struct Case {
        const char* name;
        std::function<void()> fault;
        // What happens to the file's record while the copy waits out its delay.
        std::function<void()> meanwhile;
    } cases[] = {
        {"refused transfer", refused, {}},
        {"credentials without a secret",
         [&] { service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::emptySuccess()); },
         {}},
        {"refused transfer, the record gone before the copy asks", refused,
         [&] {
             ctx->performAndWait([&] {
                 std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(clip.video))
                     ->setUploadInfo(nullptr);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        ctx->performAndWait([&] {
            auto f = std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(clip.video));
            f->setPublishState(PublishStateMade);
            // As the coordinator gives it: a record with only the run's identifier.
            auto cr = S3SingleFileCredentials::create(ctx);
            cr->setSessionIdentifier(std::string("RUN-SESSION-1"));
            f->setUploadInfo(cr);
        });
        c.fault();
        auto op = make(clip.video);
        harness.queues()->uploadQueue()->addOperation(op);
        // Stops once the copy exists and before its delay is spent, so the record changes under a
        // copy that is already waiting. With the record gone, the identifier can only come from
        // what the copy itself carries.
        if (c.meanwhile) {
            drive([&] { return !harness.queues()->waitingCopies().empty(); });
            c.meanwhile();
        }
        // Waits for the state of the file and not for op, because in two of the cases a copy does
        // the final upload.
        drive([&] { return publishState(clip.video) == PublishStateUploaded; });
        EXPECT_EQ(publishState(clip.video), PublishStateUploaded);
        auto requests = service.requests("POST", "/api/v2/upload-requests/move");
        // At least two, or there would be no second request to compare and the loop below would
        // prove nothing about a retry.
        ASSERT_GE(requests.size(), 2u);
        for (const auto& r : requests) {
            const Value body = r.json();
            // A body that is not an object gives a null pointer here, and the next check then
            // prints the body instead of reading through it.
            const Dict* options = body.asDict() ? (*body.asDict())["options"].asDict() : nullptr;
            ASSERT_TRUE(options) << r.body;
            EXPECT_EQ((*options)["sessionIdentifier"].stringOr(), "RUN-SESSION-1") << r.body;
        }
    }
}

TEST_F(UploadTest, CancelInEveryStateFinishesAtOnceAndSilently) {
    // While queued (not ready): the queue starts it and it finishes.
    setSchoolId(std::nullopt);
    auto queued = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(queued);
    queued->cancel();
    // A plain runUntil, so the virtual clock stands still and the finish must come from the
    // cancel, not from a wait that ran out.
    EXPECT_TRUE(RunLoop::runUntil([&] { return queued->isFinished(); }, 10s));
    setSchoolId(std::string("s1"));

    // In the credentials loop's wait.
    service.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::emptySuccess());
    auto looping = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(looping);
    // The reply has come and the retry wait is pending, so the cancel hits the loop while it
    // waits.
    drive([&] { return credentialRequests() >= 1 && harness.scheduler()->pendingCount() > 0; });
    looping->cancel();
    EXPECT_TRUE(RunLoop::runUntil([&] { return looping->isFinished(); }, 10s));

    // During a transfer that stalls: it stops at once, nothing is posted or changed.
    s3.addFault(FakeS3::Fault::stallFor(std::chrono::seconds(30)));
    auto sending = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(sending);
    drive([&] { return sending->isExecuting(); }, 14);
    ASSERT_TRUE(sending->isExecuting());
    // Taken after the start, so notices posted up to now are part of the count and anything later
    // shows as a difference.
    size_t before = notices.entries().size();
    sending->cancel();
    // Checked without a turn of the run loop: cancel() itself has to bring the operation to its
    // end.
    EXPECT_TRUE(sending->isFinished());
    // Real time for a late callback of the stopped transfer to arrive. It would show in the checks
    // below as a notice or a changed state.
    RunLoop::runFor(200ms);
    EXPECT_EQ(notices.count(Notice::ClipDidErrorUploading), 0u);
    EXPECT_EQ(notices.entries().size(), before);
    EXPECT_EQ(publishState(clip.video), PublishStateMade);
    EXPECT_TRUE(harness.queues()->waitingCopies().empty());
}

// Recorded as made, gone from disk (its project's folder still there): made again, and sent
// once made; whatever waited for the upload waits for its copy.
TEST_F(UploadTest, MadeFileMissingFromDiskIsMadeAgainThenSent) {
    // The video and the thumbnail are made by different operations on different queues, so both
    // ways back are tried.
    for (ObjectId file : {clip.video, clip.thumbnails.at(0)}) {
        SCOPED_TRACE(harness.fileName(file));
        std::filesystem::remove(harness.fileName(file));
        auto op = make(file);
        // Stands for work that must follow the upload, and so shows where the dependency goes when
        // the upload is replaced.
        auto waiter = std::make_shared<BlockOperation>([] {});
        waiter->addDependency(op);
        harness.queues()->contentQueue()->addOperation(waiter);
        // The makers wait while virtual time moves for the upload: a maker started meanwhile
        // would see its silence timer jump to its end.
        harness.queues()->encodeQueue()->setSuspended(true);
        harness.queues()->thumbnailQueue()->setSuspended(true);
        harness.queues()->uploadQueue()->addOperation(op);
        drive([&] { return op->isFinished(); });
        // It finishes in the normal way and leaves the work to a copy. It is not cancelled and
        // posts no error, since the file can be made again.
        EXPECT_FALSE(op->isCancelled());
        EXPECT_EQ(notices.count(Notice::ClipDidErrorUploading), 0u);
        std::shared_ptr<UploadOperation> copy;
        // Other copies may be waiting too, so the one wanted is picked by its type and its file.
        for (const auto& waiting : harness.queues()->waitingCopies())
            if (auto u = std::dynamic_pointer_cast<UploadOperation>(waiting); u && u->fileId() == file) copy = u;
        ASSERT_TRUE(copy);
        // The dependency has moved to the copy. Without that the waiter could run as soon as op
        // finished, before the file was sent.
        EXPECT_TRUE(waiter->hasDependency(copy.get()));
        // A single dependency, which has to be the maker: the copy must not start before the file
        // is back on disk.
        ASSERT_EQ(copy->dependencies().size(), 1u) << "the copy waits for the file's maker";
        auto maker = copy->dependencies().front();
        EXPECT_TRUE(maker->queue() == harness.queues()->encodeQueue() ||
                    maker->queue() == harness.queues()->thumbnailQueue());
        // The maker runs in real time (its silence timer is on virtual time: never jumped here).
        harness.queues()->encodeQueue()->setSuspended(false);
        harness.queues()->thumbnailQueue()->setSuspended(false);
        // Waits in real time with a plain runUntil, because drive() would move the virtual clock.
        // It takes over again below, once the maker is done.
        ASSERT_TRUE(RunLoop::runUntil([&] { return maker->isFinished(); }, 60s));
        drive([&] { return copy->isFinished(); });
        EXPECT_EQ(publishState(file), PublishStateUploaded);
        ASSERT_TRUE(std::filesystem::is_regular_file(harness.fileName(file)));
        auto stored =
            s3.object("korvel-test-bucket", std::filesystem::path(harness.fileName(file)).filename().string());
        ASSERT_TRUE(stored);
        // The file made again holds real media and not the random bytes from SetUp, so the size is
        // compared with what is on disk now.
        EXPECT_EQ(stored->body.size(), std::filesystem::file_size(harness.fileName(file)));
    }
    EXPECT_TRUE(harness.log().contains("PublishedFileMissing"));
}

// A name the store holds outside the data folder, or reached through a link in it, is never
// read or sent: no credentials asked, nothing put, the error posted.
TEST_F(UploadTest, NameOutsideTheDataFolderIsNeverSent) {
    MediaTempDir outside("korvel-secret");
    const std::string secret = outside / "secret.txt";
    std::ofstream(secret) << "not for storage";
    const auto publish = std::filesystem::path(harness.fileName(clip.video)).parent_path();
    // The link has an ordinary name in the publish folder, so nothing but its target gives it
    // away.
    std::filesystem::create_symlink(secret, publish / "linked.jpg");
    const std::string names[] = {
        secret, (publish / "linked.jpg").string(),
        (publish / ".." / ".." / ".." / ".." / ".." / outside.path().relative_path() / "secret.txt").string()};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        changeFile(clip.thumbnails.at(0), [&](PublishedFile& f) { f.setFileName(name); });
        // The notices of the earlier names are still counted, so each round looks for exactly one
        // more.
        const size_t errors = notices.count(Notice::ClipDidErrorUploading);
        auto op = make(clip.thumbnails.at(0));
        harness.queues()->uploadQueue()->addOperation(op);
        drive([&] { return op->isFinished(); }, 1);
        EXPECT_EQ(notices.count(Notice::ClipDidErrorUploading), errors + 1);
        // The refused upload may leave a copy waiting. It is cancelled so that it cannot join the
        // queue during a later round and add an error there.
        for (const auto& copy : harness.queues()->waitingCopies()) copy->cancel();
    }
    // Checked once after the loop, so these counts cover all three names together.
    EXPECT_TRUE(s3.requests().empty());
    EXPECT_EQ(credentialRequests(), 0u);
    EXPECT_EQ(notices.count(Notice::ClipUploadingStarted), 0u);
    EXPECT_TRUE(harness.log().contains("Refused to use \""));
}

TEST_F(UploadTest, GivenUpThumbnailAndVanishedFileSendNothing) {
    // The thumbnail has no file to send, so the upload should finish without asking for
    // credentials.
    changeFile(clip.thumbnails.at(1), [](PublishedFile& f) { f.setPublishState(PublishStateGivenUp); });
    auto given = make(clip.thumbnails.at(1));
    harness.queues()->uploadQueue()->addOperation(given);
    drive([&] { return given->isFinished(); });
    // Gone with its project's folder: a removed project, nothing to make again.
    std::filesystem::remove_all(harness.projectFolder());
    // The record still says that the file is made. With the whole folder gone the upload cancels
    // itself, whereas a file missing from a folder that is still there is made again.
    auto vanished = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(vanished);
    drive([&] { return vanished->isFinished(); });
    EXPECT_TRUE(vanished->isCancelled());
    // These checks cover both operations, the given-up thumbnail and the vanished video.
    EXPECT_TRUE(s3.requests().empty());
    EXPECT_EQ(notices.count(Notice::ClipUploadingStarted), 0u);
    EXPECT_EQ(credentialRequests(), 0u);
}

TEST_F(UploadTest, MotoStoresTheFileAndRefusesAWrongSecret) {
    if (!MotoServer::installed()) GTEST_SKIP() << "moto_server is not installed (scripts/setup says how)";
    MotoServer moto(service.certificates());
    auto creds = moto.prepare("korvel-test-bucket");
    // The service hands out a real key id with a wrong secret, so the request is well formed and
    // fails when moto checks its signature.
    service.withState([&](FakeVideoService::State& s) {
        s.storageCredentials = Dict{{"accessKey", creds.accessKey},
                                    {"secretKey", "wrong-" + creds.secretKey},
                                    {"sessionToken", creds.sessionToken},
                                    {"destinationBucket", "korvel-test-bucket"},
                                    {"contentServerId", 7}};
    });
    // Replaces the configuration from SetUp, which points to the fake S3, and has to be set before
    // the upload runs. The same CA file serves because moto was started with the service's
    // certificates.
    S3ClientConfig config;
    config.endpoint = *S3Endpoint::parse(moto.endpointURL());
    config.caFile = service.caFile();
    UploadOperation::setClientConfigForTesting(config);
    auto op = make(clip.video);
    harness.queues()->uploadQueue()->addOperation(op);
    drive([&] { return op->isFinished(); }, 2);
    EXPECT_EQ(notices.count(Notice::ClipDidErrorUploading), 1u);
    ASSERT_EQ(harness.queues()->waitingCopies().size(), 1u);

    // Corrected while the copy waits. The copy asks for credentials again, so it gets the good
    // secret, while one that kept the old ones would be refused again.
    service.withState([&](FakeVideoService::State& s) { s.storageCredentials.set("secretKey", creds.secretKey); });
    auto copy = harness.queues()->waitingCopies().front();
    drive([&] { return copy->isFinished(); });
    EXPECT_EQ(publishState(clip.video), PublishStateUploaded);
    std::string key = std::filesystem::path(harness.fileName(clip.video)).filename().string();
    auto stored = moto.object("korvel-test-bucket", key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size, int64_t(videoBytes.size()));
    // S3 gives the MD5 of the content as the ETag of an object stored by a single plain PUT, but
    // not of one put together from parts, so this shows that the file went up whole.
    EXPECT_EQ(stored->etag, stored->md5);
    EXPECT_TRUE(stored->publicRead);
    // 7 comes from the credentials set in this test. The standard data gives 3, so the value was
    // taken from the reply.
    EXPECT_EQ(settingsValues()["contentServerId"].intOr(), 7);
    Logger::shared().flush();
    for (const auto& line : harness.log().lines()) {
        // The wrong secret contains the right one after its prefix, so this search would find
        // either of them in a line.
        EXPECT_EQ(line.find(creds.secretKey), std::string::npos) << line;
        EXPECT_EQ(line.find(creds.sessionToken), std::string::npos) << line;
    }
}
