// The scene scan's quality on a labelled set of generated clips: for each scene threshold,
// the true cuts found (hits), the true cuts missed and the cuts made where there is none,
// with the shortest-scene rule and without it. The table goes to standard error; the
// counters of the tuned setting go to the benchmark's report.
//
// Each clip is 25 fps and a few seconds long, made with ffmpeg's lavfi sources:
//   hard cuts between different shots, hard cuts between similar shots (the same scene
//   with another colour balance or framing), whip pans, fades and dissolves, flashes,
//   camera shake and slow pans. Cuts are labelled as frame ranges: a hard cut is its one
//   frame, a gradual transition its whole length; a change found within two frames of a
//   range is a hit, any other change a false cut.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "Pipeline/Ffmpeg.h"
#include "Pipeline/SceneCuts.h"
#include "Platform/ChildProcess.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

constexpr double kRate = 25;

struct Labelled {
    std::string name;
    std::string graph;  // a filter_complex whose output is [v]
    std::vector<std::string> inputs;
    std::vector<std::pair<int, int>> cuts;  // frame ranges of true scene changes
    double seconds;
};

std::string src(const std::string& source, double seconds, const std::string& size = "640x360") {
    return fmt::format("{}{}size={}:rate=25,trim=duration={},setpts=PTS-STARTPTS", source,
                       source.find('=') == std::string::npos ? "=" : ":", size, seconds);
}

// A still, large picture to pan or shake over: mandelbrot's first frame, 1920x1080.
const char* kWide =
    "mandelbrot=size=1920x1080:rate=25,trim=end_frame=1,loop=loop=-1:size=1,setpts=N/25/TB,trim=duration=";

std::vector<Labelled> labelledSet() {
    std::vector<Labelled> set;
    // Hard cuts between different shots, 2 s each.
    set.push_back({"hard cuts, different shots",
                   "[0][1][2][3]concat=n=4[v]",
                   {src("testsrc2", 2), src("mandelbrot", 2), src("smptebars", 2), src("cellauto", 2)},
                   {{50, 50}, {100, 100}, {150, 150}},
                   8});
    // Hard cuts between similar shots: one scene, then the same with shifted colours, then
    // the same reframed (cropped and scaled), then back.
    set.push_back({"hard cuts, similar shots",
                   "[0]split=4[a][b][c][d];[b]hue=h=25:s=1.2[b2];[c]crop=560:315:40:20,scale=640:360,setsar=1[c2];"
                   "[d]eq=brightness=0.08:contrast=1.15[d2];[a][b2][c2][d2]concat=n=4[v]",
                   {src("testsrc2", 2)},
                   {{50, 50}, {100, 100}, {150, 150}},
                   8});
    set.push_back({"hard cuts, similar shots (moving scene)",
                   "[0]split=3[a][b][c];[b]hflip[b2];[c]hue=h=-20,eq=gamma=1.2[c2];[a][b2][c2]concat=n=3[v]",
                   {src("mandelbrot", 2)},
                   {{50, 50}, {100, 100}},
                   6});
    // A whip pan over a still picture (6 frames across 1200 pixels), then a cut.
    set.push_back({"whip pan, then a hard cut",
                   fmt::format("[0]crop=640:360:'if(lt(n,40),0,if(lt(n,46),(n-40)*200,1200))':300[p];"
                               "[p][1]concat=n=2[v]"),
                   {std::string(kWide) + "3", src("testsrc2", 2)},
                   {{75, 75}},
                   5});
    // A fade through black and a dissolve.
    set.push_back({"fade through black, dissolve",
                   "[0][1]xfade=transition=fadeblack:duration=1:offset=2[ab];"
                   "[ab][2]xfade=transition=dissolve:duration=1:offset=4[v]",
                   {src("testsrc2", 3), src("mandelbrot", 3), src("smptebars", 3)},
                   {{50, 75}, {100, 125}},
                   7});
    // Two flashes of two frames (a camera flash, a reflection) within one scene, then a cut.
    set.push_back({"flashes, then a hard cut",
                   "[0]eq=brightness='if(between(n,30,31)+between(n,70,71),0.9,0)':eval=frame[f];"
                   "[f][1]concat=n=2[v]",
                   {src("testsrc2", 4), src("mandelbrot", 2)},
                   {{100, 100}},
                   6});
    // Camera shake over a still picture, then a slow pan; no cut at all.
    set.push_back({"camera shake, slow pan",
                   "[0]crop=640:360:'600+40*sin(n*2.1)+25*sin(n*5.3)':'300+30*sin(n*1.7+1)':exact=1[s];"
                   "[1]crop=640:360:'n*6':200[p];[s][p]concat=n=2[v]",
                   {std::string(kWide) + "3", std::string(kWide) + "3"},
                   {},
                   6});
    // A cut right after a cut (a one-frame insert): one true change, the second too close.
    set.push_back({"cut, then a one-frame insert",
                   "[0][1][2][3]concat=n=4[v]",
                   {src("testsrc2", 2), src("smptebars", 0.04), src("mandelbrot", 2), src("cellauto", 2)},
                   {{50, 50}, {101, 101}},
                   6.04});
    return set;
}

bool run(const std::vector<std::string>& arguments, std::string* out = nullptr) {
    ChildProcess child(Ffmpeg::ffmpegPath(), arguments);
    auto result = child.run();
    if (out) *out = result.standardOutput;
    if (!result.succeeded()) std::fprintf(stderr, "%s\n", result.standardError.c_str());
    return result.succeeded();
}

struct Tally {
    int hits = 0, misses = 0, falseCuts = 0, shortClips = 0;
};

Tally score(const Labelled& clip, const std::vector<double>& boundaries) {
    Tally t;
    std::vector<bool> found(clip.cuts.size(), false);
    double previous = 0;
    for (size_t i = 1; i < boundaries.size(); ++i) {
        const double frame = boundaries[i] * kRate;
        if ((boundaries[i] - previous) * kRate < SceneCuts::kMinimumSceneFrames) ++t.shortClips;
        previous = boundaries[i];
        bool matched = false;
        for (size_t c = 0; c < clip.cuts.size(); ++c) {
            if (frame >= clip.cuts[c].first - 2 && frame <= clip.cuts[c].second + 2) {
                if (!found[c]) {
                    found[c] = true;
                    matched = true;
                }
                // A second change in the same transition counts as a false cut.
                break;
            }
        }
        if (!matched) ++t.falseCuts;
    }
    for (bool f : found) (f ? t.hits : t.misses)++;
    return t;
}

void BM_SceneScanQuality(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-scan-quality-{}", ::getpid());
    fs::create_directories(dir);
    const auto set = labelledSet();
    std::vector<fs::path> files;
    for (size_t i = 0; i < set.size(); ++i) {
        fs::path file = dir / fmt::format("clip{}.mp4", i);
        std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error"};
        for (const auto& input : set[i].inputs) args.insert(args.end(), {"-f", "lavfi", "-i", input});
        args.insert(args.end(), {"-filter_complex", set[i].graph, "-map", "[v]", "-c:v", "libx264", "-preset",
                                 "veryfast", "-pix_fmt", "yuv420p", "-y", "file:" + file.string()});
        if (!run(args)) {
            fs::remove_all(dir);
            return state.SkipWithError(("could not make " + set[i].name).c_str());
        }
        files.push_back(file);
    }
    const int thresholds[] = {4, 6, 8, 10, 12, 14, 17, 20, 25, 30};
    Tally tuned;
    for (auto _ : state) {
        std::fprintf(stderr, "%-40s %9s | %-24s | %-24s\n", "", "threshold", "without the 15-frame rule", "with it");
        for (int threshold : thresholds) {
            Tally before, after;
            for (size_t i = 0; i < set.size(); ++i) {
                std::string out;
                if (!run(Ffmpeg::scanArguments(files[i].string(), threshold), &out)) continue;
                const auto raw = SceneCuts::boundariesFromScanOutput(out);
                const auto kept = SceneCuts::withoutShortScenes(raw, kRate, set[i].seconds);
                auto b = score(set[i], raw), a = score(set[i], kept);
                before.hits += b.hits, before.misses += b.misses, before.falseCuts += b.falseCuts;
                before.shortClips += b.shortClips;
                after.hits += a.hits, after.misses += a.misses, after.falseCuts += a.falseCuts;
                if (std::getenv("KORVEL_SCAN_QUALITY_DETAIL") || threshold == Ffmpeg::kSceneThreshold) {
                    std::fprintf(stderr, "  %-38s %9d | hits %2d miss %2d false %2d | hits %2d miss %2d false %2d\n",
                                 set[i].name.c_str(), threshold, b.hits, b.misses, b.falseCuts, a.hits, a.misses,
                                 a.falseCuts);
                }
            }
            std::fprintf(stderr, "%-40s %9d | hits %2d miss %2d false %2d (short %d) | hits %2d miss %2d false %2d%s\n",
                         "all clips", threshold, before.hits, before.misses, before.falseCuts, before.shortClips,
                         after.hits, after.misses, after.falseCuts,
                         threshold == Ffmpeg::kSceneThreshold ? "  <- the scan's setting" : "");
            if (threshold == Ffmpeg::kSceneThreshold) tuned = after;
        }
    }
    state.counters["hits"] = tuned.hits;
    state.counters["misses"] = tuned.misses;
    state.counters["falseCuts"] = tuned.falseCuts;
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_SceneScanQuality)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
