/*
 * Feeds literal text, settings and folders to the ffmpeg helpers and compares the results, without
 * starting a process. The splitter and the progress reader get chunks that break in the middle of
 * a word, so what they carry over from one feed to the next is part of the check. The throttle
 * test replaces the process-wide scheduler with a virtual clock and puts it back at its end. The
 * lookup test works with real files, in a temporary folder and in a folder under the working
 * directory.
 */
#include "Pipeline/Ffmpeg.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Dispatch.h"

using namespace korvel;

namespace fs = std::filesystem;

// Hours may have more than two digits: 100 hours give 360000, and 01:02:03.04 gives 3600 + 120 +
// 3.04 = 3723.04. Malformed, empty and negative text gives 0, so a caller cannot tell these from a
// real zero.
TEST(FfmpegTest, ClockTimes) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"00:10:00.50", 600.5},
        {"01:02:03.04", 3723.04},
        {"100:00:00.00", 360000},
        {"00:00:00.00", 0},
        {"N/A", 0},
        {"-00:00:00.04", 0},
        {"00:00", 0},
        {"", 0},
        {"aa:bb:cc.dd", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_DOUBLE_EQ(Ffmpeg::parseClockTime(c.text), c.seconds);
    }
}

// An empty optional means that the line carries no usable duration field, while 0.0 means that the
// field was there but held no time. For "N/A, start: ..." the 11 characters taken are "N/A,
// start:", which parse to 0.
TEST(FfmpegTest, DurationLines) {
    struct Case {
        const char* line;
        std::optional<double> duration;
    } cases[] = {
        {"  Duration: 00:10:00.50, start: 0.000000, bitrate: 9000 kb/s", 600.5},
        // The 11 characters must be followed by more text.
        {"  Duration: 00:10:00.50", std::nullopt},
        {"  Duration: 00:10:00.50,", 600.5},
        {"  Duration: N/A, start: 0.000000, bitrate: N/A", 0.0},
        {"  Stream #0:0: Video: mpeg2video", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Ffmpeg::durationFromLine(c.line), c.duration);
    }
}

// Only a line that begins with "frame=" in its first column counts, so the indented one yields
// nothing. A time of N/A or below zero still yields a value, 0.0.
TEST(FfmpegTest, FrameLines) {
    struct Case {
        const char* line;
        std::optional<double> time;
    } cases[] = {
        {"frame=  150 fps=0.0 q=-0.0 Lsize=   16884kB time=00:00:06.00 bitrate=23052.5kbits/s speed= 145x", 6.0},
        {"frame=    1 fps=0.0 q=0.0 size=       6kB time=00:05:00.25 bitrate=N/A", 300.25},
        {"frame=    0 fps=0.0 q=0.0 size=       0kB time=N/A bitrate=N/A", 0.0},
        {"frame=    3 fps=0.0 q=0.0 size=       0kB time=-00:00:00.08 bitrate=N/A", 0.0},
        // Cut off before the token after "time": skipped, the run goes on.
        {"frame=   12 fps=0.0 q=0.0 size=       6kB time", std::nullopt},
        {"frame=   12 fps=0.0", std::nullopt},
        {"  frame=  1 time=00:00:01.00", std::nullopt},
        {"video:16875kB audio:0kB subtitle:0kB", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Ffmpeg::frameTimeFromLine(c.line), c.time);
    }
}

TEST(FfmpegTest, LinesSplitAtBothEndingsAndKeepTheTail) {
    std::vector<std::string> lines;
    Ffmpeg::LineSplitter splitter([&](std::string_view l) { lines.emplace_back(l); });
    splitter.feed("  Duration: 00:00:0");
    splitter.feed("6.00, start: 0\nframe=  1 time=00:00:00.04\rframe=  2 ti");
    // The unfinished "frame=  2 ti" is held back until its ending arrives in the next chunk.
    EXPECT_EQ(lines, (std::vector<std::string>{"  Duration: 00:00:06.00, start: 0", "frame=  1 time=00:00:00.04"}));
    // The two characters end one line each, so this chunk completes frame 2 and then adds an empty
    // line.
    splitter.feed("me=00:00:00.08\r\n");
    splitter.feed("tail without end");
    // Text without a line ending is delivered only here, as the fifth line.
    splitter.finish();
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "frame=  2 time=00:00:00.08");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "tail without end");
}

TEST(FfmpegTest, ProgressReaderSeesDurationThenTimes) {
    std::vector<std::pair<double, double>> seen;
    Ffmpeg::ProgressReader reader([&](double t, double d) { seen.emplace_back(t, d); });
    // A frame that comes before the Duration line is reported with a duration of 0, so the
    // callback has to cope with an unknown total.
    reader.feed("frame=    1 time=00:00:01.00 bitrate=N/A\r");
    reader.feed("Input #0, mpeg, from 'file:/x.vob':\n  Duration: 00:10:00.50, start: 0.5\n");
    reader.feed("frame=  100 fps=0.0 time=00:05:00.25 bitrate=N/A\rframe=  10");
    // The Duration line itself makes no call, and the cut-off "frame=  10" is still waiting for
    // its ending.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(1.0, 0.0));
    EXPECT_EQ(seen[1], std::make_pair(300.25, 600.5));
    EXPECT_DOUBLE_EQ(reader.duration(), 600.5);
}

TEST(FfmpegTest, ProgressThrottleByTheSchedulerClock) {
    auto clock = std::make_shared<VirtualScheduler>();
    Scheduler::setSharedInstanceForTesting(clock);
    Ffmpeg::ProgressThrottle throttle;
    EXPECT_TRUE(throttle.shouldPost());
    EXPECT_FALSE(throttle.shouldPost());
    clock->advanceSeconds(0.049);
    EXPECT_FALSE(throttle.shouldPost());
    clock->advanceSeconds(0.002);
    // 0.051 seconds have passed since the accepted post but only 0.002 since the refused one, so a
    // refusal must not restart the interval.
    EXPECT_TRUE(throttle.shouldPost());
    EXPECT_FALSE(throttle.shouldPost());
    // The instance is shared by the whole process, and later tests must not run on a clock that
    // moves only when told to.
    Scheduler::setSharedInstanceForTesting(nullptr);
}

TEST(FfmpegTest, CommandLines) {
    EXPECT_EQ(Ffmpeg::remuxArguments("/dvd/VIDEO_TS/VTS_01_1.VOB", "/p/Video/Title Set 01.m2v", 1.7778),
              (std::vector<std::string>{"-nostdin", "-hide_banner", "-v", "info", "-xerror", "-i",
                                        "file:/dvd/VIDEO_TS/VTS_01_1.VOB", "-y", "-vcodec", "copy", "-an", "-f", "vob",
                                        "-bsf:v", "mpeg2_metadata=display_aspect_ratio=16/9",
                                        "file:/p/Video/Title Set 01.m2v"}));
    // Extra arguments go directly before the output, because ffmpeg applies options to the next
    // file named after them.
    auto narrow = Ffmpeg::remuxArguments("/a.VOB", "/b.m2v", 1.33, {"-t", "10"});
    EXPECT_EQ(narrow[14], "mpeg2_metadata=display_aspect_ratio=4/3");
    EXPECT_EQ(narrow[15], "-t");
    EXPECT_EQ(narrow.back(), "file:/b.m2v");

    // The "file:" prefix keeps the colon in "game:1.mp4" from being read as the end of a protocol
    // name. The filter's own colon needs two backslashes, since the text is unescaped twice, once
    // for the graph and once for the filter's options.
    EXPECT_EQ(Ffmpeg::scanArguments("/p/Video/game:1.mp4"),
              (std::vector<std::string>{
                  "-nostdin", "-hide_banner", "-v", "info", "-i", "file:/p/Video/game:1.mp4", "-an", "-vf",
                  "scdet=threshold=8,metadata=mode=print:key=lavfi.scd.time:file=pipe\\\\:1", "-f", "null", "-"}));
}

TEST(FfmpegTest, ExecutablesFromResourcesThenSystem) {
    fs::path res = fs::temp_directory_path() / ("korvel-res-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process ID may have left.
    fs::remove_all(res);
    fs::create_directories(res);
    std::ofstream(res / "ffmpeg") << "#!/bin/sh\n";
    ::chmod((res / "ffmpeg").c_str(), 0755);
    std::ofstream(res / "qt-faststart") << "not executable";

    EXPECT_EQ(Ffmpeg::executablePath("ffmpeg", res.string()), (res / "ffmpeg").string());
    // A resource that cannot be run falls back to Debian's copy.
    EXPECT_EQ(Ffmpeg::executablePath("qt-faststart", res.string()), "/usr/bin/qt-faststart");
    EXPECT_EQ(Ffmpeg::executablePath("ffmpeg", ""), "/usr/bin/ffmpeg");
    EXPECT_EQ(Ffmpeg::executablePath("korvel-no-such-tool", res.string()), "");

    // Then the folders of PATH, in order; relative and empty entries are never searched.
    fs::path first = res / "first", second = res / "second";
    fs::create_directories(first);
    fs::create_directories(second);
    std::ofstream(second / "korvel-tool") << "#!/bin/sh\n";
    ::chmod((second / "korvel-tool").c_str(), 0755);
    // The list starts with two empty entries, and its last folder ends in a slash that must not
    // show up doubled in the result.
    const std::string path = "::relative:" + first.string() + ":" + second.string() + "/";
    EXPECT_EQ(Ffmpeg::executablePath("korvel-tool", "", path.c_str()), (second / "korvel-tool").string());
    EXPECT_EQ(Ffmpeg::executablePath("qt-faststart", res.string(), path.c_str()), "/usr/bin/qt-faststart");
    EXPECT_EQ(Ffmpeg::executablePath("korvel-tool", "", nullptr), "");
    fs::create_directories("relative");
    // The copy keeps its execute permission, so only the rule about relative entries can make the
    // lookup below fail.
    fs::copy_file(second / "korvel-tool", "relative/korvel-tool", fs::copy_options::overwrite_existing);
    EXPECT_EQ(Ffmpeg::executablePath("korvel-tool", "", "relative"), "");
    fs::remove_all("relative");
    fs::remove_all(res);
}
