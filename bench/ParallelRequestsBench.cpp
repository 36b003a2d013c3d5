// A burst of small parallel requests to the fake service over TLS: how long 1000 take and
// the peak memory of the process (client and fake service together) while they run. The
// client keeps a few connections per host and reuses them, so the burst costs a few TLS
// handshakes, not one per request.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "support/FakeVideoService.h"

using namespace korvel;

namespace {

double peakResidentMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_ParallelSmallRequests(benchmark::State& state) {
    const int count = int(state.range(0));
    FakeVideoService service;
    service.setReply("GET", "/api/v2/teams/t1/usage",
                     FakeVideoService::Reply::json(Dict{{"current", 1}, {"available", 2}}));
    HttpClientConfig config;
    config.caFile = service.caFile();
    HttpClient http(config);
    int failures = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::condition_variable cv;
        int done = 0;
        for (int i = 0; i < count; ++i) {
            HttpRequest r;
            r.url = service.baseURL() + "/api/v2/teams/t1/usage";
            http.start(
                r,
                [&](const std::shared_ptr<HttpTask>&, const std::optional<HttpResponse>& response,
                    const std::optional<Error>&) {
                    std::lock_guard lock(mutex);
                    if (!response || response->status != 200) ++failures;
                    if (++done == count) cv.notify_one();
                },
                DispatchQueue::global());
        }
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done == count; });
    }
    state.counters["failed"] = failures;
    state.counters["peak_rss_MiB"] = peakResidentMiB();
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ParallelSmallRequests)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
