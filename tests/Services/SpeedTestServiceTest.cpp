// The upload speed test: its steps and early stop with a fake timer, its failures, and one
// real run through the fake video service's credentials into moto.
#include <gtest/gtest.h>

#include <regex>

#include "Platform/Dispatch.h"
#include "Platform/RunLoop.h"
#include "Services/SpeedTestService.h"
#include "support/FakeVideoService.h"
#include "support/MotoServer.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

// What one run reported. Both mean and failed stay unset until a callback arrives, and
// onMainThread starts true and is only ever and-ed, so a single callback on another thread leaves
// it false.
struct Outcome {
    std::optional<double> mean;
    bool failed = false;
    bool onMainThread = true;
};

// Replaces the shared client, the scheduler and the transfer function with test versions, so a run
// talks to the local fake service, uploads nothing and measures time on a clock the test moves.
// These are process-wide settings, so TearDown clears each of them before the next test.
class SpeedTestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread running the test counts as the main thread, which is what isMainThread
        // compares against in the callbacks.
        setMainThreadToCurrent();
        service.seedStandardData();
        KorvelClient::setSharedInstanceForTesting(makeClientFor(service));
        clock = std::make_shared<VirtualScheduler>();
        Scheduler::setSharedInstanceForTesting(clock);
    }
    void TearDown() override {
        // The installed function may hold this fixture's address, so it is dropped before the
        // fixture is destroyed.
        SpeedTestService::setTransferForTesting(nullptr);
        SpeedTestService::setClientConfigForTesting(std::nullopt);
        Scheduler::setSharedInstanceForTesting(nullptr);
        KorvelClient::setSharedInstanceForTesting(nullptr);
    }

    // Each step takes the time that gives its speed (kbit/s); 0 fails that step's transfer.
    void stepSpeeds(std::vector<double> speeds) {
        // The speeds are captured by copy, because the function is called long after stepSpeeds
        // has returned.
        SpeedTestService::setTransferForTesting([this, speeds](const S3Client&, const S3PutObjectRequest& r) {
            double megabytes = double(r.data->size()) / 1048576.0;
            // The count before this transfer is its zero-based step and picks its speed. A step
            // past the end of the list fails like a speed of 0.
            size_t step = transfers++;
            sizes.push_back(r.data->size());
            if (step >= speeds.size() || speeds[step] == 0)
                return S3Outcome{Error(S3ClientError::Domain, S3ClientError::ServiceError, "refused"), {}};
            // Size in kilobits divided by speed gives seconds: 1 MiB at 800 is 1 * 1024 * 8 / 800
            // = 10.24 s. The service then measures exactly the wanted speed.
            clock->advanceSeconds(megabytes * 1024 * 8 / speeds[step]);
            return S3Outcome{std::nullopt, "etag"};
        });
    }

    Outcome run() {
        Outcome out;
        SpeedTestService::performS3UploadSpeedTest(
            SpeedTestRequiredInfo::initWithSchoolId("s1", "t1", "run-1"),
            [&](const SpeedTestResults& r) {
                out.mean = r.averageSpeedKbps;
                out.onMainThread = out.onMainThread && isMainThread();
            },
            [&](const Error* e) {
                // The failure callback is expected to carry no error object; the step that failed
                // can be told from the log line.
                EXPECT_EQ(e, nullptr);
                out.failed = true;
                out.onMainThread = out.onMainThread && isMainThread();
            });
        // Runs the loop on this thread until either callback has come. The limit of 60 seconds
        // keeps a run that never reports from hanging the test.
        EXPECT_TRUE(RunLoop::runUntil([&] { return out.mean || out.failed; }, 60s));
        // Lets work still queued finish while the outcome the callbacks refer to is alive.
        RunLoop::runUntilIdle();
        return out;
    }

    FakeVideoService service;
    std::shared_ptr<VirtualScheduler> clock;
    std::atomic<size_t> transfers{0};
    std::vector<size_t> sizes;
};

}  // namespace

TEST_F(SpeedTestTest, StepsStopEarlyOnASlowConnection) {
    // A speed of 800 ends the run after the first step and 1500 does not; 2100 ends it after the
    // second and 2600 does not. The mean is the plain average of the steps, not weighted by size:
    // (1500 + 2600 + 4000) / 3 = 2700.
    struct Case {
        std::vector<double> speeds;
        size_t steps;
        double mean;
    } cases[] = {
        {{800}, 1, 800},
        {{1500, 2100}, 2, 1800},
        {{1500, 2600, 4000}, 3, 2700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speeds.size());
        // The cases share one fixture, and the count also selects the speed, so it must start from
        // 0 again.
        transfers = 0;
        sizes.clear();
        service.clearRequests();
        stepSpeeds(c.speeds);
        Outcome out = run();
        ASSERT_TRUE(out.mean);
        EXPECT_NEAR(*out.mean, c.mean, 1e-6);
        EXPECT_TRUE(out.onMainThread);
        EXPECT_EQ(transfers.load(), c.steps);
        const size_t mib = 1048576;
        std::vector<size_t> expected = {mib, 5 * mib, 10 * mib};
        // Cuts the full list down to the steps taken; two steps leave 1 MiB and 5 MiB.
        expected.resize(c.steps);
        EXPECT_EQ(sizes, expected);
        // One request for credentials per step, so an early stop also asks for no further ones.
        EXPECT_EQ(service.requests("POST", "/api/v2/upload-requests/move").size(), c.steps);
    }
}

TEST_F(SpeedTestTest, EachStepAsksForItsOwnCredentialsWithANewKey) {
    stepSpeeds({1500, 2600, 4000});
    std::vector<std::string> keys;
    SpeedTestService::setTransferForTesting([&](const S3Client&, const S3PutObjectRequest& r) {
        keys.push_back(r.key);
        EXPECT_EQ(r.bucket, "korvel-test-bucket");
        EXPECT_EQ(r.cannedAcl, "public-read");
        EXPECT_EQ(r.contentType, "application/octet-stream");
        // Half a second for 1 MiB is 16384 kbit/s, fast enough that all three steps run.
        clock->advanceSeconds(0.5);
        return S3Outcome{std::nullopt, "etag"};
    });
    ASSERT_TRUE(run().mean);
    auto sent = service.requests("POST", "/api/v2/upload-requests/move");
    ASSERT_EQ(sent.size(), 3u);
    // A version 4 UUID in upper case: the third group starts with 4 and the fourth with 8, 9, A or
    // B.
    std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> distinct;
    for (size_t i = 0; i < sent.size(); ++i) {
        // A body that is not an object gives an empty value here, so the assertion below fails
        // instead of a null pointer being followed.
        Value options = sent[i].json().asDict() ? (*sent[i].json().asDict())["options"] : Value();
        const Dict* o = options.asDict();
        ASSERT_TRUE(o);
        EXPECT_EQ((*o)["schoolId"].stringOr(), "s1");
        EXPECT_EQ((*o)["teamId"].stringOr(), "t1");
        EXPECT_EQ((*o)["sessionIdentifier"].stringOr(), "run-1");
        std::string key = (*o)["fileDestinationKey"].stringOr();
        EXPECT_TRUE(std::regex_match(key, uuid)) << key;
        EXPECT_EQ(keys[i], key);  // the fake service hands it back as destinationKey
        distinct.insert(key);
    }
    // The set drops duplicates, so three entries mean that no key was used twice.
    EXPECT_EQ(distinct.size(), 3u);
}

TEST_F(SpeedTestTest, FailuresEndTheTestWithTheFailedLine) {
    struct Case {
        const char* name;
        std::function<void(FakeVideoService&)> arrange;
        const char* fileSize;
    } cases[] = {
        {"credentials refused at the 5 MiB step",
         [&](FakeVideoService& fresh) {
             SpeedTestService::setTransferForTesting([&](const S3Client&, const S3PutObjectRequest&) {
                 // Set from inside the first transfer, when the first credentials have already
                 // been handed out, so the refusal meets the second step. The HTTP status is 200;
                 // the refusal is in the body's success member.
                 fresh.setReply("POST", "/api/v2/upload-requests/move",
                                FakeVideoService::Reply::json(Dict{{"success", false}, {"statusCode", "500"}}, 200));
                 clock->advanceSeconds(0.5);
                 return S3Outcome{std::nullopt, "etag"};
             });
         },
         "FileSize=5MB"},
        {"transfer fails at the 5 MiB step",
         [&](FakeVideoService&) {
             stepSpeeds({1500, 0});
         },
         "FileSize=5MB"},
        {"service error at the first step",
         [&](FakeVideoService& fresh) {
             stepSpeeds({1500});
             fresh.failNext("POST", "/api/v2/upload-requests/move", FakeVideoService::Fault::withStatus(500));
         },
         "FileSize=1MB"},
        {"success without the secret key",
         [&](FakeVideoService& fresh) {
             stepSpeeds({1500});
             // The other credential members stay, so the reply still reports success but lacks one
             // value.
             fresh.withState([](FakeVideoService::State& s) { s.storageCredentials.remove("secretKey"); });
         },
         "FileSize=1MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeVideoService fresh;  // a replaced reply stays: a fresh service per case
        fresh.seedStandardData();
        KorvelClient::setSharedInstanceForTesting(makeClientFor(fresh));
        c.arrange(fresh);
        ScopedLogCapture log;
        Outcome out = run();
        EXPECT_TRUE(out.failed);
        EXPECT_FALSE(out.mean);
        EXPECT_TRUE(out.onMainThread);
        auto failed = log.sink().containing("Failed SpeedTest");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].find(c.fileSize), std::string::npos) << failed[0];
        // The client belongs to this case's service, which is destroyed at the end of the loop
        // body.
        KorvelClient::setSharedInstanceForTesting(nullptr);
    }
}

TEST_F(SpeedTestTest, FinishedLineCarriesTheStepsSpeedAndZeroTimeIsClamped) {
    ScopedLogCapture log;
    SpeedTestService::setTransferForTesting([&](const S3Client&, const S3PutObjectRequest& r) {
        // The first step gets 1 * 1024 * 8 / 2 = 4096 kbit/s. The later ones take no time at all,
        // which would make the speed a division by zero without a lower bound on the duration.
        clock->advanceSeconds(r.data->size() == 1048576 ? 2.0 : 0.0);
        return S3Outcome{std::nullopt, "etag"};
    });
    Outcome out = run();
    ASSERT_TRUE(out.mean);
    EXPECT_TRUE(std::isfinite(*out.mean));
    auto lines = log.sink().containing("Finished SpeedTest");
    // Steps that took no time count as fast, so all three are run and logged.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("AverageSpeed=4096.00kbps"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("UploadDuration=2"), std::string::npos) << lines[0];
    EXPECT_EQ(log.sink().containing("Running SpeedTest").size(), 1u);
}

TEST(SpeedTestMoto, RealRunPutsThePayloadsIntoS3) {
    if (!MotoServer::installed()) GTEST_SKIP() << "moto_server is not installed (scripts/setup says how)";
    setMainThreadToCurrent();
    TestCertificateAuthority ca;
    MotoServer moto(ca);
    auto creds = moto.prepare("korvel-speed");
    FakeVideoService service;
    service.seedStandardData();
    // The fake service hands out the credentials and bucket of the moto server, so the uploader
    // reaches real S3 calls by the same path as in the other tests.
    service.withState([&](FakeVideoService::State& s) {
        s.storageCredentials = Dict{{"accessKey", creds.accessKey},
                                    {"secretKey", creds.secretKey},
                                    {"sessionToken", creds.sessionToken},
                                    {"destinationBucket", "korvel-speed"},
                                    {"contentServerId", 3}};
    });
    KorvelClient::setSharedInstanceForTesting(makeClientFor(service));
    // Moto presents a certificate from the test's own authority, so the client needs both the
    // endpoint and that authority's file.
    S3ClientConfig config;
    config.endpoint = *S3Endpoint::parse(moto.endpointURL());
    config.caFile = ca.caFile();
    SpeedTestService::setClientConfigForTesting(config);
    ScopedLogCapture log;

    std::optional<double> mean;
    bool failed = false;
    SpeedTestService::performS3UploadSpeedTest(
        SpeedTestRequiredInfo::initWithSchoolId("s1", "t1", "run-1"),
        [&](const SpeedTestResults& r) { mean = r.averageSpeedKbps; }, [&](const Error*) { failed = true; });
    ASSERT_TRUE(RunLoop::runUntil([&] { return mean || failed; }, 120s));
    SpeedTestService::setClientConfigForTesting(std::nullopt);
    KorvelClient::setSharedInstanceForTesting(nullptr);
    ASSERT_TRUE(mean);
    EXPECT_GT(*mean, 0);
    auto sent = service.requests("POST", "/api/v2/upload-requests/move");
    // Real time is measured here, so the number of steps depends on the machine and only the first
    // is certain.
    ASSERT_FALSE(sent.empty());
    for (const auto& r : sent) {
        std::string key = (*(*r.json().asDict())["options"].asDict())["fileDestinationKey"].stringOr();
        auto stored = moto.object("korvel-speed", key);
        ASSERT_TRUE(stored) << key;
        EXPECT_TRUE(stored->publicRead);
        // Of the three sizes only 10 MiB is above this limit. An S3 ETag ending in -2 marks an
        // upload made in two parts.
        if (stored->size > 5 * 1048576) { EXPECT_NE(stored->etag.find("-2"), std::string::npos); }
    }
    // Neither the secret key nor the session token may appear in a logged message, whatever the
    // steps wrote.
    for (const auto& m : log.sink().messages()) {
        EXPECT_EQ(m.message.find(creds.secretKey), std::string::npos);
        EXPECT_EQ(m.message.find(creds.sessionToken), std::string::npos);
    }
}
