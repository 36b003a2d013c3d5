// The AVCHD date search over a stream that holds no date block, bounded only by the end of
// the file: bytes without a candidate start are skipped a whole probe at a time, a stream
// where every byte could start the identifier costs one probe per byte.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "VideoInfo/AvchdVideoFileInfo.h"

using namespace korvel;

namespace {

struct Reader : AvchdVideoFileInfo {
    void unbounded() { duration_ = -1, frameRate_ = 25; }
};

std::string streamFile(uint8_t fill, size_t size) {
    std::string path =
        (std::filesystem::temp_directory_path() / ("korvel-bench-stream-" + std::to_string(fill))).string();
    std::vector<char> bytes(size, char(fill));
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

void dateSearch(benchmark::State& state, uint8_t fill) {
    const size_t size = size_t(state.range(0));
    std::string path = streamFile(fill, size);
    for (auto _ : state) {
        Reader reader;
        reader.unbounded();
        Error error;
        benchmark::DoNotOptimize(reader.readAvchdRecordingDate(path, &error));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    std::filesystem::remove(path);
}

void BM_AvchdDateSearchNoCandidates(benchmark::State& state) { dateSearch(state, 0x00); }
void BM_AvchdDateSearchEveryByteACandidate(benchmark::State& state) { dateSearch(state, 0x17); }

}  // namespace

BENCHMARK(BM_AvchdDateSearchNoCandidates)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AvchdDateSearchEveryByteACandidate)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
