/*
 * Checks what the AVCHD reader learns from a camera's stream file and from the clip information
 * file beside it. Helpers build clip information and date blocks byte by byte, the fixture lays
 * out the BDMV folders under a temporary directory, and ffmpeg makes real streams where the
 * library has to read them. Duration, picture size and rate are expected from the clip
 * information, the recording date from a date block near the start of the stream, and the file's
 * modification date where no date block gives one. The duration and rate also set how far the date
 * search goes, so they must be known before it starts.
 */
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "VideoInfo/AvchdVideoFileInfo.h"
#include "VideoInfo/FfmpegStreamInfo.h"
#include "VideoInfo/VideoFileInfoFactory.h"
#include "support/MediaFixtures.h"
#include "support/ServiceTestSupport.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

using Date = DefaultVideoFileInfo::Date;
using Bytes = std::vector<uint8_t>;

// Writes the value high byte first, so 0x01020304 becomes 01 02 03 04, and grows the buffer with
// zeros when it is too short.
void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

struct Stream {
    uint8_t codingType;
    Bytes coding;  // the coding information after the type byte
};

// A clip information file: type and version, the sequence information with the
// presentation times, the program information block with its stream entries.
Bytes clipInfo(const std::string& version, uint32_t start, uint32_t end, const std::vector<Stream>& streams,
               int entryCount = -1) {
    Bytes b(version.begin(), version.end());
    // The version takes the first 8 bytes. The offsets of the two sections follow at 8 and 12, and
    // the first section starts at 40.
    b.resize(40);
    const uint32_t S = 40;
    put32(b, 8, S);
    put32(b, S + 18, start);
    put32(b, S + 22, end);
    // The end time fills bytes 62 to 65, so the program block starts at 66.
    const uint32_t P = uint32_t(b.size());
    put32(b, 12, P);
    Bytes block(10, 0);
    // A count of -1 means the true number of entries; other values let a test claim more entries
    // than it writes.
    block[8] = uint8_t(entryCount >= 0 ? entryCount : int(streams.size()));
    for (const auto& s : streams) {
        block.push_back(0x10), block.push_back(0x11);  // packet identifier
        // The length covers the type byte and the coding bytes, but neither itself nor the
        // identifier: three coding bytes give 4.
        block.push_back(uint8_t(1 + s.coding.size()));
        block.push_back(s.codingType);
        block.insert(block.end(), s.coding.begin(), s.coding.end());
    }
    // The block's length does not include its own four bytes, so the block itself starts at 70 and
    // the first entry at 80.
    put32(b, P, uint32_t(block.size()));
    b.insert(b.end(), block.begin(), block.end());
    return b;
}

const Bytes kFirstMarker = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9, 0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C};
// The first two bytes finish the 16-byte identifier begun in kFirstMarker, and the letters follow
// it. Keeping the parts separate lets a test plant them apart.
const Bytes kSecondMarker = {0x9A, 0x66, 'M', 'D', 'P', 'M'};

// The count is written as given and need not agree with the tags, which is how the broken blocks
// are made.
Bytes dateBlock(uint8_t count, const Bytes& tags) {
    Bytes b = kFirstMarker;
    b.insert(b.end(), kSecondMarker.begin(), kSecondMarker.end());
    b.push_back(count);
    b.insert(b.end(), tags.begin(), tags.end());
    return b;
}
// Each tag is one byte followed by four value bytes whose hex digits read as decimal. Tag 0x18 has
// an unused byte, then 20 13 07 for July 2013; tag 0x19 has 04 15 30 45 for the 4th at 15:30:45.
const Bytes kJuly4Tags = {0x18, 0x00, 0x20, 0x13, 0x07, 0x19, 0x04, 0x15, 0x30, 0x45};

// Overwrites the bytes in place, growing the stream only if the piece would run past its end.
void plant(Bytes& stream, size_t at, const Bytes& what) {
    if (stream.size() < at + what.size()) stream.resize(at + what.size());
    std::copy(what.begin(), what.end(), stream.begin() + long(at));
}

class AvchdVideoFileInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "BDMV/STREAM");
        fs::create_directories(dir_.path() / "BDMV/CLIPINF");
    }
    // The default names share the stem 00001, which is how the reader pairs a stream with its clip
    // information.
    std::string stream(const std::string& name = "00001.MTS") const { return dir_ / ("BDMV/STREAM/" + name); }
    std::string clipInfoFile(const std::string& name = "00001.CPI") const { return dir_ / ("BDMV/CLIPINF/" + name); }
    static Date local(int y, int mo, int d, int h, int mi, int s) {
        std::tm tm{};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
        // Lets mktime work out whether daylight saving applies; the dates used here fall in both
        // July and December.
        tm.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(mktime(&tm));
    }
    // Gives the file a fixed time in whole seconds, so the comparison does not depend on how
    // finely the file system stores times. Call it after the last write, since writing changes the
    // time again.
    static Date setModified(const std::string& path) {
        struct timespec times[2];
        times[0] = times[1] = {1600000000, 0};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        return std::chrono::system_clock::from_time_t(1600000000);
    }
    // The camera's date is local time without a zone, so a fixed zone makes the results the same
    // on every machine.
    MediaScopedTimeZone zone_{"America/New_York"};
    MediaTempDir dir_{"korvel-avchd"};
};

TEST_F(AvchdVideoFileInfoTest, ClipInformationFiles) {
    struct Case {
        const char* name;
        Bytes file;
        // The difference of the two times divided by 45,000: from 45,000 to 495,000 makes 10
        // seconds.
        double duration;
        bool video, audio;
        // The high digit of the first coding byte picks the size and the low digit the rate: 0x63
        // gives 1920 by 1080 at 25, 0x34 gives 852 by 480 at 29.97.
        uint32_t width, height;
        // A video entry with no known rate gets 30, while a file without video keeps 0. The second
        // coding byte picks the aspect: 0x30 gives 1.78 and 0x20 gives 1.33.
        double frameRate, aspect;
    } cases[] = {
        {"1080p25 16:9 with audio", clipInfo("HDMV0200", 45000, 45000 * 11, {{0x1B, {0x63, 0x30, 0}}, {0x81, {0x61}}}),
         10, true, true, 1920, 1080, 25.0, 1.78},
        {"MPEG-2 480 at 29.97, 4:3", clipInfo("HDMV0100", 0, 90000, {{0x02, {0x34, 0x20, 0}}}), 2, true, false, 852,
         480, 29.97, 1.33},
        {"a later video entry wins", clipInfo("HDMV0200", 0, 45000, {{0x1B, {0x63, 0x30, 0}}, {0xEA, {0x51, 0x20, 0}}}),
         1, true, false, 1280, 720, 23.976, 1.33},
        {"unknown codes keep what was there; no rate is the default rate",
         clipInfo("HDMV0200", 0, 45000, {{0x1B, {0x85, 0x40, 0}}}), 1, true, false, 0, 0, 30.0, 0},
        {"unknown version", clipInfo("HDMV0300", 0, 45000, {{0x1B, {0x63, 0x30, 0}}}), 0, false, false, 0, 0, 0, 0},
        {"audio only", clipInfo("HDMV0200", 0, 45000 * 3, {{0x80, {0x61}}, {0xA2, {0x61}}, {0x90, {0}}}), 3, false,
         true, 0, 0, 0, 0},
        {"count promises more entries than the block holds",
         clipInfo("HDMV0200", 0, 45000, {{0x1B, {0x63, 0x30, 0}}}, 200), 1, true, false, 1920, 1080, 25.0, 1.78},
        {"entry too short for its video bytes", clipInfo("HDMV0200", 0, 45000, {{0x1B, {}}}), 1, true, false, 0, 0,
         30.0, 0},
    };
    for (const auto& c : cases) {
        MediaWriteFile(clipInfoFile(), c.file);
        // A fresh reader for each case, because unknown codes leave earlier values in place and
        // would otherwise show the previous case's facts.
        AvchdVideoFileInfo info;
        info.readAvchdClipInfoFile(clipInfoFile());
        EXPECT_NEAR(info.duration(), c.duration, 1e-9) << c.name;
        EXPECT_EQ(info.hasVideo(), c.video) << c.name;
        EXPECT_EQ(info.hasAudio(), c.audio) << c.name;
        EXPECT_EQ(info.width(), c.width) << c.name;
        EXPECT_EQ(info.height(), c.height) << c.name;
        EXPECT_DOUBLE_EQ(info.frameRate(), c.frameRate) << c.name;
        EXPECT_DOUBLE_EQ(info.aspectRatio(), c.aspect) << c.name;
    }

    // Every cut of a valid file reads without harm and without facts from the missing part.
    Bytes full = clipInfo("HDMV0200", 45000, 45000 * 11, {{0x1B, {0x63, 0x30, 0}}, {0x81, {0x61}}});
    for (size_t size = 0; size < full.size(); ++size) {
        MediaWriteFile(clipInfoFile(), Bytes(full.begin(), full.begin() + long(size)));
        AvchdVideoFileInfo info;
        info.readAvchdClipInfoFile(clipInfoFile());
        // The end time's last byte is at offset 65, so a shorter file cannot yield a duration.
        if (size < 66) { EXPECT_EQ(info.duration(), 0) << size; }
        // The video entry's type byte is at 83 and its coding bytes at 84 to 86. A file cut to 84
        // bytes has the type but no size, and must then report no video rather than video without
        // a width.
        if (info.hasVideo()) { EXPECT_EQ(info.width(), 1920u) << size; }
    }
}

TEST_F(AvchdVideoFileInfoTest, RealStreamWithADateBlockAndItsClipInformation) {
    // The camera's date block as an unregistered-user-data SEI of a real H.264 stream in a
    // 192-byte-packet transport stream. The first value byte of the date tag is unused (it
    // is 01 here because a child's argument cannot hold a zero byte).
    const std::string payload = "MDPM\x02\x18\x01\x20\x13\x07\x19\x04\x15\x30\x45";
    // The filter first drops the SEI units the encoder wrote (type 6), then adds one made of the
    // identifier and the payload: the letters, a count of 2 and the two tags.
    std::string error;
    ASSERT_TRUE(
        MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264", "-bsf:v",
                        "filter_units=remove_types=6,h264_metadata=sei_user_data=17ee8c60-f84d-11d9-8cd6-"
                        "0800200c9a66+" +
                            payload,
                        "-f", "mpegts", "-mpegts_m2ts_mode", "1", "file:" + stream()},
                       &error))
        << error;
    // Far from the date in the block, so the checks below can tell which of the two was used.
    Date modified = setModified(stream());

    // Without a clip information file: the library's facts, the stream's date.
    {
        auto reader = makeVideoFileInfo(stream());
        EXPECT_STREQ(reader->readerName(), "AvchdVideoFileInfo");
        ASSERT_TRUE(reader->readFile(stream()));
        EXPECT_EQ(reader->recordingDate(), local(2013, 7, 4, 15, 30, 45));
        EXPECT_FALSE(reader->usedFileDate());
        EXPECT_EQ(reader->width(), 320u);
    }
    // With one: its facts, the stream's size and modification date, the date block's date.
    MediaWriteFile(clipInfoFile(), clipInfo("HDMV0200", 0, 90000, {{0x1B, {0x63, 0x30, 0}}}));
    // The clip information says 1920 wide while the stream is 320, so the width shows which source
    // was used. The duration is 90,000 / 45,000 = 2 seconds.
    AvchdVideoFileInfo info;
    ASSERT_TRUE(info.readFile(stream()));
    EXPECT_EQ(info.fullName(), stream());
    EXPECT_EQ(info.width(), 1920u);
    EXPECT_DOUBLE_EQ(info.duration(), 2.0);
    EXPECT_EQ(info.fileSize(), fs::file_size(stream()));
    EXPECT_EQ(info.fileModifiedDate(), modified);
    EXPECT_EQ(info.recordingDate(), local(2013, 7, 4, 15, 30, 45));
    EXPECT_FALSE(info.usedFileDate());

    // A stream without a date block and without a clip information file: the library's
    // facts, and the modification date itself (nothing subtracted) as the recording date.
    {
        const std::string plain = stream("00002.MTS");
        ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-c:v", "libx264",
                                    "-f", "mpegts", "-mpegts_m2ts_mode", "1", "file:" + plain},
                                   &error))
            << error;
        Date plainModified = setModified(plain);
        AvchdVideoFileInfo reader;
        ASSERT_TRUE(reader.readFile(plain));
        // Measured by the library from the stream itself, hence the tolerance; the clip
        // information's duration above is compared exactly.
        EXPECT_NEAR(reader.duration(), 2.0, 0.1);
        EXPECT_EQ(reader.fileModifiedDate(), plainModified);
        EXPECT_EQ(reader.recordingDate(), plainModified);
        EXPECT_TRUE(reader.usedFileDate());
    }

    // The same stream named in lower case is the default reader's: the clip information
    // file is never looked at.
    fs::copy_file(stream(), stream("00001.mts"));
    auto lower = makeVideoFileInfo(stream("00001.mts"));
    ASSERT_TRUE(lower->readFile(stream("00001.mts")));
    // The matching 00001.CPI is still there, so a width of 1920 would mean it had been read.
    EXPECT_EQ(lower->width(), 320u);
}

TEST_F(AvchdVideoFileInfoTest, DateSearchOutcomes) {
    // Clip information: 10 s at 25 frames per second. A 25000-byte stream then has a
    // search limit of 25000 / 250 × 10 = 1000 bytes.
    const Bytes cpi = clipInfo("HDMV0200", 0, 450000, {{0x1B, {0x63, 0x30, 0}}});
    struct Case {
        const char* name;
        std::function<void(Bytes&)> plantIn;
        bool ok;
        std::optional<Date> recording;  // empty: the file's modification date
        // Marks a reading that ends with no recording date at all, which an empty recording field
        // cannot express because that means the modification date.
        bool noDate = false;
    } cases[] = {
        {"date block right at the start", [](Bytes& s) { plant(s, 0, dateBlock(2, kJuly4Tags)); }, true,
         local(2013, 7, 4, 15, 30, 45)},
        {"first marker starting just inside the limit", [](Bytes& s) { plant(s, 999, dateBlock(2, kJuly4Tags)); }, true,
         local(2013, 7, 4, 15, 30, 45)},
        {"first marker starting at the limit", [](Bytes& s) { plant(s, 1000, dateBlock(2, kJuly4Tags)); }, true,
         std::nullopt},
        {"second marker at the limit",
         [](Bytes& s) {
             // A whole block at 999 has its second marker at 1013, past the limit, and still
             // counts. Here the two are apart, and a second marker at 1000 is refused.
             plant(s, 100, kFirstMarker);
             Bytes rest = kSecondMarker;
             rest.push_back(2);
             rest.insert(rest.end(), kJuly4Tags.begin(), kJuly4Tags.end());
             plant(s, 1000, rest);
         },
         true, std::nullopt},
        {"false starts before the block",
         [](Bytes& s) {
             // Nine of the fourteen marker bytes are planted at 3, 40, 77 and so on up to 595. The
             // search must recover from each partial match and still find the block at 700.
             for (size_t at = 3; at < 600; at += 37)
                 plant(s, at, Bytes(kFirstMarker.begin(), kFirstMarker.begin() + 9));
             plant(s, 700, dateBlock(2, kJuly4Tags));
         },
         true, local(2013, 7, 4, 15, 30, 45)},
        {"other tags first and the time before the date",
         [](Bytes& s) {
             // The unknown tags 0x13 and 0x70 are stepped over with their four value bytes. The
             // day comes with the time and the month with the date, so 31 23 59 58 and 19 99 12
             // have to be combined whichever comes first.
             plant(s, 50, dateBlock(4, {0x13, 1, 2, 3, 4, 0x19, 0x31, 0x23, 0x59, 0x58,
                                        0x70, 9, 9, 9, 9, 0x18, 0,    0x19, 0x99, 0x12}));
         },
         true, local(1999, 12, 31, 23, 59, 58)},
        {"month 13: success without a date",
         [](Bytes& s) {
             // The month byte reads as 13. The block is complete, so the reading succeeds, but the
             // date stays empty instead of falling back to the modification date.
             plant(s, 0, dateBlock(2, {0x18, 0, 0x20, 0x13, 0x13, 0x19, 0x04, 0x15, 0x30, 0x45}));
         },
         true, std::nullopt, true},
        {"no tags", [](Bytes& s) { plant(s, 0, dateBlock(0, {})); }, true, std::nullopt},
        {"no date and time tags",
         [](Bytes& s) {
             // Both tags are well formed but neither holds a date or time, so the modification
             // date is used, just as when no block is found.
             plant(s, 0, dateBlock(2, {0x13, 1, 2, 3, 4, 0x14, 1, 2, 3, 4}));
         },
         true, std::nullopt},
    };
    for (const auto& c : cases) {
        // The size matters as much as the content: 25,000 bytes over 250 frames is 100 bytes a
        // frame, and the limit is ten frames' worth.
        Bytes s(25000, 0);
        c.plantIn(s);
        MediaWriteFile(stream(), s);
        MediaWriteFile(clipInfoFile(), cpi);
        Date modified = setModified(stream());
        AvchdVideoFileInfo info;
        EXPECT_EQ(info.readFile(stream()), c.ok) << c.name;
        if (c.noDate) {
            EXPECT_FALSE(info.recordingDate()) << c.name;
        } else {
            EXPECT_EQ(info.recordingDate(), c.recording ? *c.recording : modified) << c.name;
        }
        // Stays false even where the recording date equals the modification date. Only the reading
        // without clip information, in the test above, reports true.
        EXPECT_FALSE(info.usedFileDate()) << c.name;
    }
}

// Calls the date search directly, because readFile gives only success or failure and hides the
// code. The cases show 300 when no marker is found or no search is made, 301 for a tag cut in the
// middle, and 302 when the tags end without both date and time.
TEST_F(AvchdVideoFileInfoTest, DateSearchErrorCodes) {
    struct Case {
        const char* name;
        Bytes stream;
        double duration, frameRate;
        // Zero stands for success, and the error is then not looked at.
        long code;
    } cases[] = {
        {"no frames: no search", dateBlock(2, kJuly4Tags), 0, 25, 300},
        {"tag cut short", dateBlock(2, {0x18, 0x00, 0x20}), 1, 25, 301},
        {"count of zero", dateBlock(0, {}), 1, 25, 302},
        {"block ends before its tags", dateBlock(5, {0x18, 0, 0x20, 0x13, 0x07}), 1, 25, 302},
        {"only a date tag", dateBlock(1, {0x18, 0, 0x20, 0x13, 0x07}), 1, 25, 302},
        {"identifier without the letters", kFirstMarker, 1, 25, 300},
        {"empty stream", {}, 1, 25, 300},
        // A negative duration gives no limit but the end of the file.
        {"negative duration searches to the end",
         [] {
             // With a duration of 1 second the limit would be 5,000 / 25 × 10 = 2,000 bytes and
             // the block at 4,000 would be missed.
             Bytes s(5000, 0);
             plant(s, 4000, dateBlock(2, kJuly4Tags));
             return s;
         }(),
         -1, 25, 0},
    };
    for (const auto& c : cases) {
        MediaWriteFile(stream(), c.stream);
        // The search takes its limit from duration and frame rate, which readFile would normally
        // have filled in. The derived type sets them directly, so no clip information file is
        // needed.
        struct Probe : AvchdVideoFileInfo {
            void set(double d, double f) { duration_ = d, frameRate_ = f; }
        } probe;
        probe.set(c.duration, c.frameRate);
        Error error;
        bool ok = probe.readAvchdRecordingDate(stream(), &error);
        EXPECT_EQ(ok, c.code == 0) << c.name;
        if (c.code) {
            EXPECT_EQ(error.domain, "AvcdVideoFileInfoError") << c.name;
            EXPECT_EQ(error.code, c.code) << c.name;
        }
    }
    // A stream that does not exist gives the same code as one without a marker.
    Error error;
    AvchdVideoFileInfo missing;
    EXPECT_FALSE(missing.readAvchdRecordingDate(dir_ / "none.MTS", &error));
    EXPECT_EQ(error.code, 300);
}

TEST_F(AvchdVideoFileInfoTest, ReadErrorsOfTheClipInformationAndOfTheStream) {
    const std::string failing = MediaFailingFile();
    if (failing.empty()) GTEST_SKIP() << "no file whose reads fail on this machine";

    // The clip information file fails to read: logged as a disk error, the reading fails.
    {
        Bytes s(25000, 0);
        // The stream is a good one, so the failure can only come from the clip information.
        plant(s, 0, dateBlock(2, kJuly4Tags));
        MediaWriteFile(stream(), s);
        // The link puts the unreadable file where the reader expects its clip information.
        fs::create_symlink(failing, clipInfoFile());
        ScopedLogCapture log;
        AvchdVideoFileInfo info;
        EXPECT_FALSE(info.readFile(stream()));
        // The name is filled in even though the reading failed.
        EXPECT_EQ(info.fullName(), stream());
        auto lines = log.sink().containing("Failed to read file");
        ASSERT_EQ(lines.size(), 1u);
        // The system's error text lies between this beginning and the ending checked next, and it
        // varies, so only the two ends are compared.
        EXPECT_EQ(lines[0].rfind("Type=DiskIO,Message=Failed to read file,Details=[File=" + stream() + ",Error=\"", 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find("\",Details=(null)]"), std::string::npos) << lines[0];
        for (const auto& m : log.sink().messages())
            if (m.message.find("Failed to read file") != std::string::npos) { EXPECT_EQ(m.flag, LogFlagError); }
        // Removes the link and not its target. Without this the next write would go through the
        // link into the failing file.
        fs::remove(clipInfoFile());
    }

    // The stream fails to read during the date search: 303, the reading fails, nothing logged.
    {
        MediaWriteFile(clipInfoFile(), clipInfo("HDMV0200", 0, 450000, {{0x1B, {0x63, 0x30, 0}}}));
        fs::remove(stream());
        fs::create_symlink(failing, stream());
        ScopedLogCapture log;
        AvchdVideoFileInfo info;
        EXPECT_FALSE(info.readFile(stream()));
        // The clip information was read before the stream failed, and its facts are kept.
        EXPECT_TRUE(info.hasVideo());
        // Follows the link, so the expected size is that of the target.
        EXPECT_EQ(info.fileSize(), fs::file_size(failing));
        EXPECT_TRUE(log.sink().messages().empty());

        Error error;
        // Uses the duration and rate left over from the failed reading; without them the search
        // would not start and the code would be 300.
        EXPECT_FALSE(info.readAvchdRecordingDate(stream(), &error));
        EXPECT_EQ(error.domain, "AvcdVideoFileInfoError");
        EXPECT_EQ(error.code, 303);
        EXPECT_TRUE(error.userInfo.containsKey("exception"));
    }
}

TEST(AvchdPathsTest, ClipInformationPathAndSearchLimit) {
    EXPECT_EQ(AvchdVideoFileInfo::clipInfoPathForStream("/media/CAM/PRIVATE/AVCHD/BDMV/STREAM/00001.MTS"),
              "/media/CAM/PRIVATE/AVCHD/BDMV/CLIPINF/00001.CPI");
    // Only upper-case STREAM is replaced, so the folder stays the same, while the extension
    // becomes CPI in each of these cases.
    EXPECT_EQ(AvchdVideoFileInfo::clipInfoPathForStream("/x/stream/00001.M2TS"), "/x/stream/00001.CPI");
    // Every occurrence is replaced, even inside a longer folder name.
    EXPECT_EQ(AvchdVideoFileInfo::clipInfoPathForStream("/STREAMS/STREAM/A.M2T"), "/CLIPINFS/CLIPINF/A.CPI");
    EXPECT_EQ(AvchdVideoFileInfo::searchLimit(25000, 10, 25), 1000u);
    // No frames means no limit can be worked out, and the search is not made. That differs from
    // the next two, where a negative or undefined duration allows the whole file.
    EXPECT_EQ(AvchdVideoFileInfo::searchLimit(25000, 0, 25), std::nullopt);
    EXPECT_EQ(AvchdVideoFileInfo::searchLimit(25000, -10, 25), 25000u);
    EXPECT_EQ(AvchdVideoFileInfo::searchLimit(25000, std::nan(""), 25), 25000u);
    // The quotient is far larger than the file, or any integer type, so it is capped at the file's
    // size.
    EXPECT_EQ(AvchdVideoFileInfo::searchLimit(25000, 1e-300, 1), 25000u);
    // 99 / 250 × 10 is 3.96, which becomes 3.
    EXPECT_EQ(AvchdVideoFileInfo::searchLimit(99, 10, 25), 3u);  // cut to whole bytes
}

}  // namespace

TEST(AvchdStreamRateTest, StreamsWithoutClipInformationGetTheirOwnRate) {
    // The library reads no rate from these streams; the fallback would be 30.
    struct Case {
        const char* name;
        const char* rate;
        double fps;
    } cases[] = {
        {"00001.m2ts", "25", 25.0},
        {"00002.MTS", "60000/1001", 59.94},
    };
    MediaTempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        std::string error;
        ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", fmt::format("testsrc2=d=1:r={}:s=320x240", c.rate), "-c:v",
                                    "libx264", "-f", "mpegts", "file:" + path},
                                   &error))
            << error;
        auto info = makeVideoFileInfo(path);
        ASSERT_TRUE(info->readFile(path));
        EXPECT_TRUE(info->hasVideo());
        // Tight enough to tell 59.94 from 60, and both rates from the fallback of 30.
        EXPECT_NEAR(info->frameRate(), c.fps, 0.01);
    }
}

TEST(AvchdStreamRateTest, RateFromFfmpegsStreamLine) {
    struct Case {
        const char* report;
        // Empty when the report gives no usable rate. The fps figure is taken from the video line,
        // with tbr in its place when fps is missing. A tbr of 90k is refused, and an audio line is
        // ignored even when it mentions fps.
        std::optional<double> fps;
    } cases[] = {
        {"  Stream #0:0[0x1011]: Video: h264 (High) ([27][0][0][0] / 0x001B), yuv420p(progressive), 320x240 [SAR 1:1 "
         "DAR 4:3], 25 fps, 25 tbr, 90k tbn\n",
         25.0},
        {"  Stream #0:0: Audio: ac3, 48000 Hz, stereo\n  Stream #0:1: Video: h264, yuv420p, 1920x1080, 59.94 fps, "
         "59.94 "
         "tbr, 90k tbn\n",
         59.94},
        {"  Stream #0:0: Video: mpeg2video, yuv420p, 720x576, 25 tbr, 90k tbn\n", 25.0},
        {"  Stream #0:0: Video: h264, yuv420p, 1920x1080, 90k tbr, 90k tbn\n", std::nullopt},
        {"  Stream #0:0: Audio: ac3, 48000 Hz, 25 fps\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(FfmpegStreamInfo::frameRateFromReport(c.report), c.fps);
    }
}
