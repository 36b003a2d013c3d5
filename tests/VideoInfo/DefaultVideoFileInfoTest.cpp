/*
 * Checks how DefaultVideoFileInfo turns the media library's text answers and the file's own facts
 * into rates, sizes and dates, and which reader a path gets. Most tests fill a map-backed fake
 * source and hand it to the reader, so each answer is known exactly; two go through readFile with
 * real files instead. Recorded dates are read as local time, so the fixture pins one zone while
 * the expected instants are built from UTC. Files are written into temporary folders, with the
 * modification time set where a test compares it.
 */
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "VideoInfo/DefaultVideoFileInfo.h"
#include "VideoInfo/VideoFileInfoFactory.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

using Date = DefaultVideoFileInfo::Date;

// The library's answers, as a test wants them.
class FakeMediaInfo : public MediaInfoSource {
public:
    // The stream kind is part of the key because Video and General may answer the same parameter
    // differently.
    std::map<std::pair<MediaStreamKind, std::string>, std::string> texts;
    // A test without a picture has to set videoStreams to 0 itself; leaving out the Video texts is
    // not enough.
    size_t videoStreams = 1, audioStreams = 1;
    std::string get(MediaStreamKind kind, const std::string& parameter) override {
        // A parameter the test did not set answers with an empty string, so a reader sees "no
        // answer" as text and not as an error.
        auto it = texts.find({kind, parameter});
        return it == texts.end() ? std::string() : it->second;
    }
    size_t count(MediaStreamKind kind) override {
        return kind == MediaStreamKind::Video ? videoStreams : kind == MediaStreamKind::Audio ? audioStreams : 1;
    }
};

// Runs the test in a fixed time zone so that local dates are known.
class DefaultVideoFileInfoTest : public ::testing::Test {
protected:
    // Builds the expected instant with timegm, which ignores the local zone, so it can't share a
    // zone mistake with the code under test. Years count from 1900 and months from 0: July 2013 is
    // stored as 113 and 6.
    static Date utc(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
        return std::chrono::system_clock::from_time_t(timegm(&tm));
    }
    // A failed assertion leaves only this helper, not the test that called it; gtest allows ASSERT
    // here because the return type is void.
    static void setModified(const std::string& path, Date when) {
        struct timespec times[2];
        auto secs = std::chrono::system_clock::to_time_t(when);
        // Access and modification time get the same value. The nanoseconds are 0 so that a later
        // comparison with a whole-second instant can be exact.
        times[0] = times[1] = {secs, 0};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // gtest makes a new fixture object for each test, so the zone is pinned before the body
    // starts.
    MediaScopedTimeZone zone_{"Europe/Berlin"};
};

// A candidate counts when its number lies above 1 and not above 300; otherwise the next is tried,
// then frame count over duration, then 30. The 900-frame row gives 900 / 30 s = 30, the same as
// that last resort, so the row with 500 / 10 s = 50 is the one that proves the division.
TEST_F(DefaultVideoFileInfoTest, FrameRateComesFromTheFirstUsableCandidate) {
    using K = MediaStreamKind;
    // The duration is in seconds here and the expected rate in frames per second.
    struct Case {
        const char* name;
        std::map<std::pair<K, std::string>, std::string> texts;
        double duration;
        double expected;
    } cases[] = {
        {"decimal comma", {{{K::Video, "FrameRate"}, "29,970"}}, 10, 29.97},
        {"general before nominal",
         {{{K::General, "FrameRate"}, "25.000"}, {{K::Video, "FrameRate_Nominal"}, "50"}},
         10,
         25},
        {"1.0 is not above 1", {{{K::Video, "FrameRate"}, "1.0"}, {{K::General, "FrameRate_Original"}, "24"}}, 10, 24},
        {"above 300 is not a rate",
         {{{K::Video, "FrameRate"}, "90000"}, {{K::Video, "FrameRate_Nominal"}, "23.976"}},
         10,
         23.976},
        {"frame count over duration", {{{K::Video, "FrameCount"}, "900"}}, 30, 30},
        {"frame count of 50 fps", {{{K::Video, "FrameCount"}, "500"}}, 10, 50},
        {"frame count but no duration", {{{K::Video, "FrameCount"}, "900"}}, 0, 30},
        {"absurd frame count", {{{K::Video, "FrameCount"}, "90000000"}}, 1, 30},
        {"nothing", {}, 10, 30},
        {"text without number", {{{K::Video, "FrameRate"}, "VFR"}}, 10, 30},
    };
    for (const auto& c : cases) {
        FakeMediaInfo source;
        source.texts = c.texts;
        // The library gives the duration as text in whole milliseconds, so 10 s becomes "10000". A
        // duration of 0 is passed as "0", not left out.
        source.texts[{K::General, "Duration"}] = std::to_string(int(c.duration * 1000));
        MediaTempDir dir;
        std::string path = dir / "clip.mp4";
        // One byte will do, since the media facts come from the fake and not from the file's
        // content.
        MediaWriteFile(path, {0});
        DefaultVideoFileInfo info;
        ASSERT_TRUE(info.readFileWithSource(path, source));
        EXPECT_NEAR(info.frameRate(), c.expected, 1e-9) << c.name;
        // 900 frames over 0 s would be infinite if it were divided without a check.
        EXPECT_TRUE(std::isfinite(info.frameRate()));
    }
}

TEST_F(DefaultVideoFileInfoTest, FrameRateCandidatesAreAskedInTheirOrder) {
    using K = MediaStreamKind;
    // Video stands before General for each of the three parameters. With first = 2 both
    // "FrameRate" entries are absent, Video "FrameRate_Nominal" holds 12 and the later ones 13 to
    // 15, so 12 must win.
    const std::pair<K, const char*> order[] = {
        {K::Video, "FrameRate"},           {K::General, "FrameRate"},        {K::Video, "FrameRate_Nominal"},
        {K::General, "FrameRate_Nominal"}, {K::Video, "FrameRate_Original"}, {K::General, "FrameRate_Original"},
    };
    // Every candidate from the first one on holds its own rate (10, 11, ...): the first of
    // them is the frame rate, whichever come later.
    for (size_t first = 0; first < std::size(order); ++first) {
        FakeMediaInfo source;
        // Together with the frame count below, this would give 500 / 10 s = 50. That lies outside
        // the candidates' 10 to 15, so a reader that preferred the count would be noticed.
        source.texts[{K::General, "Duration"}] = "10000";
        source.texts[{K::Video, "FrameCount"}] = "500";
        for (size_t i = first; i < std::size(order); ++i)
            source.texts[{order[i].first, order[i].second}] = std::to_string(10 + i);
        DefaultVideoFileInfo info;
        // No file exists at this path and the return value is not looked at: the rate has to come
        // from the source all the same.
        info.readFileWithSource("/nonexistent/clip.mp4", source);
        EXPECT_DOUBLE_EQ(info.frameRate(), double(10 + first))
            << order[first].second << " of stream kind " << int(order[first].first);
    }
}

TEST_F(DefaultVideoFileInfoTest, LibraryNumbersAndPictureFacts) {
    // A comma counts as the decimal point, leading blanks are skipped, and reading stops at the
    // first character that no longer fits. So "3,5,7" ends at the second comma as 3.5, and "1e3"
    // is 1 because exponents are not read.
    struct Case {
        const char* text;
        double number;
    } numbers[] = {{"29,970", 29.97}, {"1.7777", 1.7777}, {"  12.5 fps", 12.5}, {"abc", 0},
                   {"", 0},           {"3,5,7", 3.5},     {"-2", -2},           {"1e3", 1}};
    for (const auto& n : numbers) EXPECT_DOUBLE_EQ(DefaultVideoFileInfo::charToDouble(n.text), n.number) << n.text;
    // Four hundred nines lie far beyond the largest double, about 1.8e308, and must give 0 instead
    // of infinity.
    EXPECT_EQ(DefaultVideoFileInfo::charToDouble(std::string(400, '9')), 0);  // not a finite number

    using K = MediaStreamKind;
    FakeMediaInfo source;
    source.texts = {{{K::Video, "Width"}, "1920"},
                    {{K::Video, "Height"}, "1080 pixels"},
                    {{K::Video, "AspectRatio"}, "1.7777"},
                    {{K::General, "Duration"}, "12345"}};
    DefaultVideoFileInfo info;
    // Called directly, so these facts are shown to need the source alone and no file.
    info.parsePlaybackAttributes(source);
    EXPECT_EQ(info.width(), 1920u);
    EXPECT_EQ(info.height(), 1080u);
    // 1.7777 * 100 is 177.77, which rounds to 178 and gives 1.78.
    EXPECT_DOUBLE_EQ(info.aspectRatio(), 1.78);
    // A half is rounded away from zero: 133.5 becomes 134, so the result is 1.34. The next check
    // lies just above a half, with 132.5000001 going to 133.
    EXPECT_DOUBLE_EQ(DefaultVideoFileInfo::roundToHundredths(1.335), std::round(133.5) / 100);
    EXPECT_DOUBLE_EQ(DefaultVideoFileInfo::roundToHundredths(1.325 + 1e-9), 1.33);

    // No video stream: no picture facts at all, not even the default rate.
    MediaTempDir dir;
    std::string path = dir / "sound.wav";
    MediaWriteFile(path, {1, 2, 3});
    // The width, height and aspect texts stay in the source, so the zeros below show that the
    // stream count decides and not the texts.
    source.videoStreams = 0;
    DefaultVideoFileInfo audioOnly;
    ASSERT_TRUE(audioOnly.readFileWithSource(path, source));
    EXPECT_FALSE(audioOnly.hasVideo());
    EXPECT_TRUE(audioOnly.hasAudio());
    // The duration comes from the General stream, so it survives without a picture: 12345 ms are
    // 12.345 s.
    EXPECT_DOUBLE_EQ(audioOnly.duration(), 12.345);
    EXPECT_EQ(audioOnly.width(), 0u);
    EXPECT_EQ(audioOnly.frameRate(), 0);
    EXPECT_EQ(audioOnly.fileSize(), 3u);
}

TEST_F(DefaultVideoFileInfoTest, RecordedDateIsParsedStrictlyElseTheFileDateStandsIn) {
    // The accepted rows have 23 characters: date, one blank, time and three digits of
    // milliseconds. The fields must also exist in the calendar and on the clock: 29 February
    // passes in the leap year 2012 but not in 2013, and hour 24 is refused.
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"2013-07-04 15:30:45.123", true},   {"2013-07-04 15:30:45", false},     {"2013-07-04", false},
        {"UTC 2013-07-04 15:30:45", false},  {"2013-13-04 15:30:45.000", false}, {"2013-02-29 10:00:00.000", false},
        {"2012-02-29 10:00:00.000", true},   {"2013-07-04 24:00:00.000", false}, {"2013-07-04T15:30:45.123", false},
        {"2013-07-04 15:30:45.123Z", false}, {"20a3-07-04 15:30:45.123", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DefaultVideoFileInfo::parseRecordedDate(c.text).has_value(), c.parses) << c.text;
    // Local time: Berlin is two hours ahead of UTC in July.
    EXPECT_EQ(*DefaultVideoFileInfo::parseRecordedDate("2013-07-04 15:30:45.000"), utc(2013, 7, 4, 13, 30, 45));

    MediaTempDir dir;
    std::string path = dir / "clip.mpg";
    MediaWriteFile(path, std::vector<uint8_t>(100, 0));
    setModified(path, utc(2020, 5, 1, 12, 0, 0));
    using K = MediaStreamKind;
    // No text, a text without seconds and a complete one: the first two must both lead to the
    // file's date.
    for (const char* recorded : {"", "2013-07-04 15:30", "2013-07-04 15:30:45.000"}) {
        FakeMediaInfo source;
        source.texts = {{{K::General, "Duration"}, "60000"}, {{K::General, "Recorded_Date"}, recorded}};
        DefaultVideoFileInfo info;
        ASSERT_TRUE(info.readFileWithSource(path, source));
        // Of the three texts only the complete one has 23 characters.
        if (std::string(recorded).size() == 23) {
            EXPECT_EQ(info.recordingDate(), utc(2013, 7, 4, 13, 30, 45));
            EXPECT_FALSE(info.usedFileDate());
            // The file's date stays unset when the recorded one is used, so a caller can't rely on
            // having both.
            EXPECT_FALSE(info.fileModifiedDate());
        } else {
            EXPECT_TRUE(info.usedFileDate()) << recorded;
            EXPECT_EQ(info.fileModifiedDate(), utc(2020, 5, 1, 12, 0, 0)) << recorded;
            // The modification time is taken as the end of the recording, so the duration is
            // subtracted: 12:00:00 less 60000 ms is 11:59:00.
            EXPECT_EQ(info.recordingDate(), utc(2020, 5, 1, 11, 59, 0)) << recorded;
        }
    }
}

TEST_F(DefaultVideoFileInfoTest, ReadsARealClipWithANonAsciiNameInTheCLocale) {
    MediaTempDir dir;
    std::string made = dir / "made.mpg";
    std::string error;
    // The clip is made once under a plain name and then copied, so the odd names matter to the
    // reader alone.
    ASSERT_TRUE(MediaMakeMpeg2Clip(made, {.seconds = 1.0, .pal = true, .widescreen = true}, &error)) << error;
    // A UTF-8 name, and one in Latin-1 from an old camera or a Windows share, which is no
    // valid UTF-8 at all.
    for (std::string name : {"Spiel_München.mpg", "caf\xe9.mpg"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name;
        std::filesystem::copy_file(made, path);
        // Has to follow the copy, which creates a new file with a modification time of its own.
        setModified(path, utc(2021, 3, 1, 10, 0, 0));
        // The process's locale stays "C"; the reader must still open the file.
        std::string saved = setlocale(LC_ALL, nullptr);
        // The old locale's name was copied into a string first, because the next setlocale call
        // may overwrite the text its pointer leads to.
        setlocale(LC_ALL, "C");
        DefaultVideoFileInfo info;
        bool ok = info.readFile(path);
        // Restored before the assertion, which leaves the test on failure and would otherwise
        // carry the "C" locale into later tests.
        setlocale(LC_ALL, saved.c_str());
        ASSERT_TRUE(ok);
        EXPECT_EQ(info.fullName(), path);
        EXPECT_TRUE(info.hasVideo());
        EXPECT_TRUE(info.hasAudio());
        EXPECT_NEAR(info.duration(), 1.0, 0.1);
        EXPECT_EQ(info.width(), 720u);
        EXPECT_EQ(info.height(), 576u);
        // Widescreen is 16:9, or 1.777..., which rounds to 1.78.
        EXPECT_DOUBLE_EQ(info.aspectRatio(), 1.78);
        EXPECT_DOUBLE_EQ(info.frameRate(), 25.0);
        EXPECT_EQ(info.fileSize(), std::filesystem::file_size(path));
        // The clip gives no usable recorded date, so the modification time set above stands in.
        EXPECT_TRUE(info.usedFileDate());
        EXPECT_EQ(info.fileModifiedDate(), utc(2021, 3, 1, 10, 0, 0));
    }
}

TEST_F(DefaultVideoFileInfoTest, MissingFilesAndFilesTheLibraryCannotRead) {
    MediaTempDir dir;
    DefaultVideoFileInfo missing;
    EXPECT_FALSE(missing.readFile(dir / "gone.mpg"));
    // The path is kept even when reading fails, so a caller can still name the file.
    EXPECT_EQ(missing.fullName(), dir / "gone.mpg");
    EXPECT_FALSE(missing.recordingDate());
    EXPECT_FALSE(missing.usedFileDate());

    // A folder exists on disk but still counts as a failed read.
    DefaultVideoFileInfo folder;
    EXPECT_FALSE(folder.readFile(dir.path().string()));

    std::string junk = dir / "junk.mpg";
    MediaWriteFile(junk, std::vector<uint8_t>(5000, 0x42));
    DefaultVideoFileInfo info;
    // True means that the file was there, not that it holds media. Callers have to ask hasVideo to
    // learn that.
    EXPECT_TRUE(info.readFile(junk));
    EXPECT_FALSE(info.hasVideo());
    EXPECT_EQ(info.duration(), 0);
    EXPECT_TRUE(info.usedFileDate());
    EXPECT_TRUE(info.recordingDate());
    EXPECT_EQ(info.fileSize(), 5000u);
}

// The ending counts only in capitals and only as the last one of the file name. A dot in a folder
// name, a name without a dot and a name that is nothing but ".MTS" all lead to the default reader.
TEST(VideoFileInfoChoiceTest, ExtensionIsComparedExactly) {
    struct Case {
        const char* path;
        VideoFileInfoKind kind;
        const char* reader;
    } cases[] = {
        {"/card/BDMV/STREAM/00001.MTS", VideoFileInfoKind::Avchd, "AvchdVideoFileInfo"},
        {"/card/00001.M2TS", VideoFileInfoKind::Avchd, "AvchdVideoFileInfo"},
        {"/card/00001.M2T", VideoFileInfoKind::Avchd, "AvchdVideoFileInfo"},
        {"/card/00001.mts", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
        {"/card/00001.Mts", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
        {"/card/MOV001.MOD", VideoFileInfoKind::Mod, "ModVideoFileInfo"},
        {"/card/MOV001.mod", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
        {"/card/MOD", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
        {"/card.MTS/clip", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
        {"/card/clip.MTS.mp4", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
        {"/card/.MTS", VideoFileInfoKind::Default, "DefaultVideoFileInfo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(videoFileInfoKindForPath(c.path), c.kind) << c.path;
        // The same path goes through both functions, so the kind and the reader made for it can't
        // drift apart unnoticed. The names are C strings, hence the comparison by characters and
        // not by pointer.
        EXPECT_STREQ(makeVideoFileInfo(c.path)->readerName(), c.reader) << c.path;
    }
}

}  // namespace
