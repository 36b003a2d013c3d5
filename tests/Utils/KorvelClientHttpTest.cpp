// The HTTP layer under the service client: concurrent use from several threads with
// cancels, and a body streamed from a file with progress.
#include <atomic>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/RunLoop.h"
#include "Utils/KorvelClient.h"
#include "support/FakeVideoService.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;

using namespace std::chrono_literals;

TEST(KorvelClientHttp, FileBodyIsStreamedWithProgress) {
    FakeVideoService service;
    service.setReply("PUT", "/upload/*", FakeVideoService::Reply::empty(200));
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-body-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX, so it needs the string's own writable buffer.
    std::filesystem::path dir = mkdtemp(tmpl.data());
    std::string content(3 << 20, '\0');
    // The letters repeat every 26 bytes, and no power of two is a multiple of 26, so a block of
    // such a size in the wrong place would show: 16384 bytes shift the pattern by 4 letters.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is uploaded.
    std::ofstream(dir / "clip.mp4", std::ios::binary) << content;

    HttpClientConfig config;
    config.caFile = service.caFile();
    HttpClient http(config);
    struct Case {
        std::string file;
        bool succeeds;
    } cases[] = {{"clip.mp4", true}, {"missing.mp4", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::pair<int64_t, int64_t>> progress;
        std::mutex progressMutex;
        HttpRequest r;
        r.method = "PUT";
        r.url = service.baseURL() + "/upload/" + c.file;
        r.headers = {{"Content-Type", "video/mp4"}};
        r.bodyFile = dir / c.file;
        r.uploadProgress = [&](int64_t sent, int64_t total) {
            std::lock_guard lock(progressMutex);
            progress.emplace_back(sent, total);
        };
        std::optional<HttpResponse> response;
        std::optional<Error> error;
        bool done = false;
        // The handler runs on the main thread, so nothing it sets changes until the loop below
        // runs, and a plain bool is enough for done.
        http.start(r, [&](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& resp,
                          const std::optional<Error>& e) {
            response = resp;
            error = e;
            done = true;
        });
        ASSERT_TRUE(RunLoop::runUntil([&] { return done; }, 20s));
        if (c.succeeds) {
            ASSERT_TRUE(response) << error->text();
            EXPECT_EQ(response->status, 200);
            auto sent = service.requests("PUT", "/upload/clip.mp4");
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].header("content-type"), "video/mp4");
            // Compared inside EXPECT_TRUE, so that a mismatch does not print two bodies of 3 MiB.
            EXPECT_TRUE(sent[0].body == content);
            std::lock_guard lock(progressMutex);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), std::make_pair(int64_t(content.size()), int64_t(content.size())));
            // Reports may repeat a count but must not go back; the last one has sent equal to
            // total.
            for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, HttpClientError::CannotReadFile) << error->text();
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(KorvelClientHttp, ConcurrentRequestsAndCancelsEachEndExactlyOnce) {
    FakeVideoService service;
    service.setReply("GET", "/fast", FakeVideoService::Reply::json(Dict{{"ok", true}}));
    // Held far longer than any wait below (the service's stop interrupts it): a slow request
    // ends only by its cancel, however loaded the machine is.
    service.failNext("GET", "/slow", FakeVideoService::Fault::delayed(std::chrono::minutes(30)), 1000);
    // Odd turns are slow and even ones fast, so the 16 started requests split into 8 and 8; the 4
    // blocking calls come on top and are counted apart.
    constexpr int kThreads = 4, kPerThread = 4;
    HttpClientConfig config;
    config.caFile = service.caFile();
    // Every slow request holds a connection until it is cancelled.
    config.maxConnectionsPerHost = config.maxConnections = kThreads * kPerThread;
    auto http = std::make_unique<HttpClient>(config);

    std::atomic<int> completions{0}, fastOk{0}, slowCancelled{0}, blockingOk{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                HttpRequest r;
                r.url = service.baseURL() + ((i % 2) ? "/slow" : "/fast");
                bool slow = i % 2;
                // slow is captured by value, as it belongs to one turn of the worker's loop and is
                // gone when the handler runs. The counters are locals of the test and are captured
                // by reference.
                http->start(r, [&, slow](const std::shared_ptr<HttpTask>& task, const std::optional<HttpResponse>& resp,
                                         const std::optional<Error>& e) {
                    EXPECT_TRUE(isMainThread());
                    ++completions;
                    if (!slow && resp && resp->status == 200)
                        ++fastOk;
                    else if (!slow)
                        ADD_FAILURE() << (e ? e->text() : std::to_string(resp->status));
                    if (slow && e && e->code == HttpClientError::Cancelled && task->isCancelled()) ++slowCancelled;
                });
            }
            HttpRequest r;
            r.url = service.baseURL() + "/fast";
            auto result = http->perform(r);
            if (result.response && result.response->status == 200 && result.response->body == R"({"ok":true})")
                ++blockingOk;
            else
                ADD_FAILURE() << (result.error ? result.error->text() : std::to_string(result.response->status));
        });
    }
    // The main thread stands still in join and runs no handlers, so perform in the workers must
    // finish without the main loop.
    for (auto& th : threads) th.join();
    // Every fast request ends on its own; then the slow ones are cancelled together.
    ASSERT_TRUE(RunLoop::runUntil([&] { return fastOk == kThreads * kPerThread / 2; }, 20s))
        << "fast " << fastOk << " completions " << completions << " seen " << service.requests().size();
    // Waits until the service has seen all 8 slow requests, so the cancel meets requests under way
    // and not ones still queued.
    ASSERT_TRUE(
        RunLoop::runUntil([&] { return service.requests("GET", "/slow").size() == kThreads * kPerThread / 2; }, 20s));
    http->cancelAll();
    ASSERT_TRUE(RunLoop::runUntil([&] { return completions == kThreads * kPerThread; }, 20s));
    EXPECT_EQ(slowCancelled, kThreads * kPerThread / 2);
    EXPECT_EQ(blockingOk, kThreads);
    EXPECT_TRUE(RunLoop::runUntil([&] { return http->requestsInFlight() == 0; }, 20s));

    // A request in flight when the client goes away ends as cancelled, once.
    int late = 0;
    HttpRequest r;
    r.url = service.baseURL() + "/slow";
    auto task = http->start(r, [&](auto&&, auto&&, const std::optional<Error>& e) {
        EXPECT_TRUE(e && e->code == HttpClientError::Cancelled);
        ++late;
    });
    // The task outlives the client through its own shared_ptr, which is what makes the cancel
    // after this possible.
    http.reset();
    task->cancel();  // harmless after the client is gone
    RunLoop::runUntil([&] { return late == 1; }, 10s);
    // Running the loop until it is idle gives a second completion the chance to show up, in late
    // or in completions.
    RunLoop::runUntilIdle();
    EXPECT_EQ(late, 1);
    EXPECT_EQ(completions, kThreads * kPerThread);
}

TEST(KorvelClientHttp, OversizedReplyEndsTheTransfer) {
    FakeVideoService service;
    FakeVideoService::Reply big;
    // With its brackets the body is 20002 bytes, over the 4096 allowed first and under the 1 MiB
    // allowed later.
    big.body = "[" + std::string(20000, ' ') + "]";
    service.setReply("GET", "/big", big);
    HttpClientConfig config;
    config.caFile = service.caFile();
    config.maxResponseBytes = 4096;
    HttpClient http(config);
    HttpRequest r;
    r.url = service.baseURL() + "/big";
    auto result = http.perform(r);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, HttpClientError::ResponseTooLarge);
    config.maxResponseBytes = 1 << 20;
    HttpClient roomy(config);
    auto fits = roomy.perform(r);
    ASSERT_TRUE(fits.response);
    EXPECT_EQ(fits.response->body.size(), 20002u);
}

TEST(KorvelClientHttp, AcceptLanguageFollowsTheLocaleSettings) {
    // LANGUAGE takes precedence over LANG and may list several languages. Encoding suffixes are
    // dropped, underscores become hyphens, C becomes en, and repeats are left out without using up
    // a step: "sv:sv:en" gives en 0.9, not 0.8. Quality falls by 0.1 per language.
    struct Case {
        const char* language;
        const char* lang;
        const char* expected;
    } cases[] = {
        {"", "C", "en;q=1"},
        {"", "de_DE.UTF-8", "de-DE;q=1"},
        {"fr_FR:en_GB:de", "de_DE.UTF-8", "fr-FR;q=1, en-GB;q=0.9, de;q=0.8"},
        {"a:b:c:d:e:f:g:h", "C", "a;q=1, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5"},  // stops at 0.5
        {"sv:sv:en", "C", "sv;q=1, en;q=0.9"},
    };
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // An empty optional records that the variable was not set, which differs from set to an empty
    // text, so the end can restore either state.
    std::optional<std::string> saved[4];
    for (int i = 0; i < 4; ++i)
        if (const char* v = std::getenv(names[i])) saved[i] = v;
    // Either of these would override LANG, so they must be out of the way for the table to decide.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        setenv("LANGUAGE", c.language, 1);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(KorvelClient::acceptLanguage(), c.expected) << c.language << " / " << c.lang;
    }
    for (int i = 0; i < 4; ++i) {
        if (saved[i])
            setenv(names[i], saved[i]->c_str(), 1);
        else
            unsetenv(names[i]);
    }
}

namespace {

// A loopback TCP relay to the fake service that holds the first connection's bytes for a
// while before it passes them on both ways, as a slow network or a loaded server holds up
// the TLS handshake.
class SlowHandshakeRelay {
public:
    SlowHandshakeRelay(int targetPort, std::chrono::milliseconds hold) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, so the system picks a free one; getsockname reads it back for
        // port().
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, targetPort, hold] {
            // Accepts one connection and ends with it, so the test below makes a new relay for
            // each row.
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            // By now the client's TCP connection is established and its first TLS bytes go unread,
            // so the hold stretches the handshake and not the TCP connect itself.
            std::this_thread::sleep_for(hold);
            int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in t{};
            t.sin_family = AF_INET;
            t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            t.sin_port = htons(uint16_t(targetPort));
            if (::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
                pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                char buffer[16384];
                // Waking after 100 ms at the latest lets the loop see stop_ when both sides are
                // silent.
                while (!stop_ && ::poll(fds, 2, 100) >= 0) {
                    bool closed = false;
                    for (int i = 0; i < 2 && !closed; ++i) {
                        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                        // What is read from one side goes to the other, 1 - i. End of stream, an
                        // error or a short write ends the relay.
                        closed = n <= 0 || ::write(fds[1 - i].fd, buffer, size_t(n)) != n;
                    }
                    if (closed) break;
                }
            }
            ::close(server);
            ::close(client);
        });
    }
    ~SlowHandshakeRelay() {
        // The order matters: the flag ends the relay loop, the shutdown wakes a thread still
        // waiting in accept, and the listener is closed after the join, when the thread can no
        // longer use it.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }

private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// The stall time-out is the server's silence once the request has gone out: a connection
// whose TLS handshake is slow is bounded by the connect time-out, not given up as stalled.
TEST(KorvelClientHttp, ASlowHandshakeIsNotAStall) {
    FakeVideoService service;
    service.setReply("GET", "/fast", FakeVideoService::Reply::json(Dict{{"ok", true}}));
    const int servicePort = std::stoi(service.host().substr(service.host().rfind(':') + 1));
    // In the first row the 1500 ms hold is longer than the 800 ms stall time-out but within the 10
    // s connect time-out, so the request must succeed. In the second the hold of 3000 ms exceeds
    // the 1000 ms connect time-out.
    struct Case {
        std::chrono::milliseconds hold, connectTimeout;
        bool succeeds;
    } cases[] = {{1500ms, 10s, true}, {3000ms, 1000ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hold.count());
        // Forgets the request of the first row, or the zero expected in the second would not hold.
        service.clearRequests();
        SlowHandshakeRelay relay(servicePort, c.hold);
        HttpClientConfig config;
        config.caFile = service.caFile();
        config.stallTimeout = 800ms;
        config.connectTimeout = c.connectTimeout;
        HttpClient http(config);
        HttpRequest r;
        r.url = "https://127.0.0.1:" + std::to_string(relay.port()) + "/fast";
        std::atomic<bool> done{false};
        std::optional<HttpResponse> response;
        std::optional<Error> error;
        http.start(r, [&](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& resp,
                          const std::optional<Error>& e) {
            response = resp;
            error = e;
            done = true;
        });
        ASSERT_TRUE(RunLoop::runUntil([&] { return done.load(); }, 20s));
        if (c.succeeds) {
            ASSERT_TRUE(response) << error->text();
            EXPECT_EQ(response->status, 200);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(service.requests("GET", "/fast").size(), 0u);
        }
    }
}

// Requests submitted from many threads while others end on the client's own thread: every
// transfer's hold on the connection share is let go, so the client's end frees the share.
TEST(KorvelClientHttp, ManySubmittingThreadsLeaveNoHoldOnTheShare) {
    FakeVideoService service;
    service.setReply("GET", "/fast", FakeVideoService::Reply::json(Dict{{"ok", true}}));
    // Set up before the clients, so it also catches what they log while being destroyed.
    ScopedLogCapture log;
    for (int round = 0; round < 5; ++round) {
        HttpClientConfig config;
        config.caFile = service.caFile();
        auto http = std::make_unique<HttpClient>(config);
        // Each round starts 320 requests, 40 from each of 8 threads, so that submissions can
        // overlap with transfers that are ending.
        constexpr int kThreads = 8, kPerThread = 40;
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kPerThread; ++i) {
                    HttpRequest r;
                    r.url = service.baseURL() + "/fast";
                    http->start(r, [&](auto&&, auto&&, auto&&) { ++done; });
                }
            });
        for (auto& th : threads) th.join();
        ASSERT_TRUE(RunLoop::runUntil([&] { return done == kThreads * kPerThread; }, 60s));
        // Destroyed inside the round, after its handlers have counted, so a leftover hold is
        // logged before the check at the end.
        http.reset();
    }
    EXPECT_TRUE(log.sink().containing("share is still in use").empty());
}
