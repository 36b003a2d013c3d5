// The HTTP layer under the service client: a body streamed from a file with progress.
#include <fstream>

#include <gtest/gtest.h>

#include "Platform/HttpClient.h"
#include "Platform/RunLoop.h"
#include "support/FakeVideoService.h"

using namespace std::chrono_literals;

TEST(KorvelClientHttp, FileBodyIsStreamedWithProgress) {
    FakeVideoService service;
    service.setReply("PUT", "/upload/*", FakeVideoService::Reply::empty(200));
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-body-XXXXXX").string();
    std::filesystem::path dir = mkdtemp(tmpl.data());
    std::string content(3 << 20, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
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
        http.start(r, [&](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& resp, const std::optional<Error>& e) {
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
            EXPECT_TRUE(sent[0].body == content);
            std::lock_guard lock(progressMutex);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), std::make_pair(int64_t(content.size()), int64_t(content.size())));
            for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, HttpClientError::CannotReadFile) << error->text();
        }
    }
    std::filesystem::remove_all(dir);
}
