// The cost of looking at a volume: walking a drive full of non-video files with the
// whole-volume rule, against the camera-folder rule on a card (which never walks the rest of
// the card), and parsing a busy mount table, which every mount notice and volume listing does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "Platform/MountTable.h"
#include "VideoInfo/DriveSearchRule.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// A volume with `folders` folders of `files` photos each and an AVCHD stream folder of 20 clips.
struct CardTree {
    CardTree(int folders, int files) {
        std::random_device rd;
        root = fs::temp_directory_path() / fmt::format("korvel-drivebench-{}", rd());
        for (int f = 0; f < folders; ++f) {
            fs::path dir = root / "DCIM" / fmt::format("{:03}CANON", 100 + f);
            fs::create_directories(dir);
            for (int i = 0; i < files; ++i) std::ofstream(dir / fmt::format("IMG_{:04}.JPG", i)) << "x";
        }
        fs::create_directories(root / "AVCHD/BDMV/STREAM");
        for (int i = 0; i < 20; ++i) std::ofstream(root / fmt::format("AVCHD/BDMV/STREAM/{:05}.MTS", i)) << "x";
    }
    ~CardTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path root;
};

void BM_WholeVolumeWalk(benchmark::State& state) {
    CardTree tree(int(state.range(0)), 100);
    DriveSearchRule rule(std::nullopt, {"MOV", "MP4", "MTS"}, 1);
    size_t found = 0;
    for (auto _ : state) {
        rule.searchVolume(
            tree.root.string(), [&](const std::string&) { ++found; }, [] { return true; });
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations() * state.range(0) * 100);
}
BENCHMARK(BM_WholeVolumeWalk)->Arg(10)->Arg(50);

void BM_CameraFolderWalk(benchmark::State& state) {
    CardTree tree(int(state.range(0)), 100);
    DriveSearchRule rule(std::string("AVCHD/BDMV/STREAM"), {"MTS", "M2T", "M2TS"}, 2);
    size_t found = 0;
    for (auto _ : state) {
        rule.searchVolume(
            tree.root.string(), [&](const std::string&) { ++found; }, [] { return true; });
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_CameraFolderWalk)->Arg(10)->Arg(50);

void BM_ParseMountInfo(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < state.range(0); ++i)
        text +=
            fmt::format("{} 28 8:{} / /run/media/coach/Card\\040{} rw,nosuid shared:{} - vfat /dev/sd{}1 rw,uid=1000\n",
                        40 + i, i % 250, i, i, char('a' + i % 26));
    for (auto _ : state) benchmark::DoNotOptimize(parseMountInfo(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseMountInfo)->Arg(50)->Arg(500);

}  // namespace
