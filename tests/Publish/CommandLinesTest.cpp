// The encoder's and the still's command lines, the frame-size and quality rules, the
// thumbnail time alignment, and the checks that decide whether an output is valid.
#include <algorithm>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Pipeline/Ffmpeg.h"
#include "Publish/EncodeOperation.h"
#include "Publish/FfmpegEncoder.h"
#include "Publish/PublishFiles.h"
#include "Publish/ThumbnailOperation.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

using Args = std::vector<std::string>;

// The arguments from the first "-i" up to "-y" and what comes before "-i".
struct Trim {
    // ffmpeg applies options placed before "-i" to the input, so a "-ss" here jumps close to the
    // spot without decoding all that precedes it.
    Args beforeInput;
    // Here "-ss" decodes and discards frames up to the exact time, and "-t" limits the length of
    // the output.
    Args afterSource;
};

Trim trimOf(const Args& args) {
    Trim t;
    size_t i = 2;  // after -nostdin -hide_banner
    while (i < args.size() && args[i] != "-i") t.beforeInput.push_back(args[i++]);
    // Steps over "-i" and the source path, which would otherwise be counted as trim options.
    i += 2;
    while (i < args.size() && args[i] != "-y") t.afterSource.push_back(args[i++]);
    return t;
}

struct TrimCase {
    const char* name;
    double markIn, duration;
    bool fullFile;
    Trim expected;
};
// Makes googletest name the case in a failure instead of dumping the struct's bytes.
void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }

class EncoderTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(EncoderTrim, SeeksAndLength) {
    const auto& c = GetParam();
    EncodeJob job{"/videos/a.mts", c.markIn, c.duration, c.fullFile, true, 25, 7};
    // The frame size, quality and audio options come after "-y", where trimOf stops, so they
    // cannot influence these cases.
    Trim t = trimOf(FfmpegEncoder::passOneArguments(job, 852, 480));
    EXPECT_EQ(t.beforeInput, c.expected.beforeInput);
    EXPECT_EQ(t.afterSource, c.expected.afterSource);
}

// A mark-in above one second is split: 12.5 seeks the input to 11.5, then the output by exactly 1.
// At 1.0 or less only the output seek is used, and at 0 it is left out. The whole-file case
// ignores both the mark-in and the duration. The tiny numbers must appear in full because the
// arguments carry no exponents.
INSTANTIATE_TEST_SUITE_P(
    Publish, EncoderTrim,
    ::testing::Values(TrimCase{"fastSeekPastOneSecond", 12.5, 40, false, {{"-ss", "11.5"}, {"-ss", "1", "-t", "40"}}},
                      TrimCase{"outputSeekWithinFirstSecond", 0.4, 3.25, false, {{}, {"-ss", "0.4", "-t", "3.25"}}},
                      TrimCase{"exactlyOneSecond", 1.0, 2, false, {{}, {"-ss", "1", "-t", "2"}}},
                      TrimCase{"fromTheStart", 0, 4, false, {{}, {"-t", "4"}}},
                      TrimCase{"tinyNumbersWithoutExponent",
                               1.0000000000065512e-05,
                               1.0000000000065512e-05,
                               false,
                               {{}, {"-ss", "0.000010000000000065512", "-t", "0.000010000000000065512"}}},
                      TrimCase{"wholeFile", 12.5, 40, true, {{}, {}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EncoderArguments, PassOneAndPassTwo) {
    // The space and the "%d" in the name must reach ffmpeg unchanged; the arguments form a list,
    // so nothing is quoted or escaped.
    EncodeJob job{"/videos/a b%d.mpg", 0, 2, false, true, 50, 7};
    Args one = FfmpegEncoder::passOneArguments(job, 1280, 720);
    // Quality 50 selects 3000k. Pass one only gathers rate statistics, so its video goes to
    // /dev/null. With "-nostdin" ffmpeg cannot ask before overwriting, which is why "-y" has to
    // answer in advance.
    const Args expectedTail = {"-y",       "-v",       "info",  "-vcodec",  "libx264", "-vpre",    "medium_firstpass",
                               "-vpre",    "baseline", "-pass", "1",        "-f",      "mp4",      "-r",
                               "29.97",    "-vf",      "yadif", "-threads", "0",       "-g",       "15",
                               "-b",       "3000k",    "-bt",   "3000k",    "-s",      "1280x720", "-acodec",
                               "aac",      "-ab",      "64k",   "-ac",      "2",       "-ar",      "44100",
                               "/dev/null"};
    // Without this guard a shorter list would put the iterator below before begin().
    ASSERT_GE(one.size(), expectedTail.size());
    EXPECT_EQ(Args(one.end() - long(expectedTail.size()), one.end()), expectedTail);
    EXPECT_EQ(one[0], "-nostdin");
    EXPECT_EQ(one[2], "-i");
    EXPECT_EQ(one[3], "file:/videos/a b%d.mpg");

    // Pass two is derived from the arguments of pass one, so trim, filters, size and bit rate stay
    // identical and the statistics of the first pass still describe the same frames. Only the
    // preset, the pass number and the output differ.
    Args two = FfmpegEncoder::passTwoArguments(one, "/p/Publish/encoding.mp4");
    Args expectedTwo = one;
    expectedTwo.pop_back();
    for (auto& a : expectedTwo)
        if (a == "medium_firstpass") a = "medium";
    // Finds the "-pass" flag and changes the element after it, so no other "1" in the list can be
    // hit.
    expectedTwo[std::find(expectedTwo.begin(), expectedTwo.end(), "-pass") - expectedTwo.begin() + 1] = "2";
    expectedTwo.push_back("file:/p/Publish/encoding.mp4");
    EXPECT_EQ(two, expectedTwo);
}

TEST(EncoderArguments, WithoutAudioAndStandardQuality) {
    // The whole-file flag is set, so the duration of 2 must not produce a "-t". The audio flag is
    // off, so "-an" replaces the audio codec options. Quality 25 selects 1100k.
    EncodeJob job{"/v.mpg", 0, 2, true, false, 25, std::nullopt};
    Args one = FfmpegEncoder::passOneArguments(job, 852, 480);
    EXPECT_NE(std::find(one.begin(), one.end(), "-an"), one.end());
    EXPECT_EQ(std::find(one.begin(), one.end(), "-acodec"), one.end());
    EXPECT_EQ(std::find(one.begin(), one.end(), "-ss"), one.end());
    EXPECT_EQ(std::find(one.begin(), one.end(), "-t"), one.end());
    EXPECT_NE(std::find(one.begin(), one.end(), "1100k"), one.end());
    EXPECT_EQ(one.back(), "/dev/null");
}

// ffmpeg resolves "-vpre medium" for libx264 to a file called libx264-medium.ffpreset. These are
// the three presets that the two passes name, and an encode cannot start if one of them is absent.
TEST(EncoderArguments, PresetFilesShipWithTheProgram) {
    for (const char* name :
         {"libx264-medium_firstpass.ffpreset", "libx264-medium.ffpreset", "libx264-baseline.ffpreset"})
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(FfmpegEncoder::presetDirectory()) / name))
            << name;
}

TEST(EncoderProgress, FractionPerPass) {
    FfmpegEncoder encoder;
    // Duration not known yet: 0, never NaN or 0.5.
    EXPECT_EQ(encoder.progressForTime(3.0), 0.0);
    // A NaN can also arrive as the time itself, and it must not pass through to whoever shows the
    // progress.
    EXPECT_FALSE(std::isnan(encoder.progressForTime(std::numeric_limits<double>::quiet_NaN())));
}

struct FrameCase {
    int quality;
    double aspect;
    FrameSize expected;
};

TEST(EncodeFrameSize, Table) {
    // The aspect decides first: 1.33 and narrower give 640x480 at either quality. From the wide
    // cases on, quality chooses between 1280x720 and 852x480. 1.33 and 1.34 sit on either side of
    // the limit, so a changed threshold shows up here.
    const FrameCase cases[] = {{50, 1.7778, {1280, 720}}, {25, 1.7778, {852, 480}}, {50, 1.33, {640, 480}},
                               {25, 1.33, {640, 480}},    {50, 1.0, {640, 480}},    {25, 1.34, {852, 480}}};
    for (const auto& c : cases)
        EXPECT_EQ(EncodeOperation::frameSizeFor(c.quality, c.aspect), c.expected) << c.quality << " " << c.aspect;
}

struct QualityCase {
    int quality, height;
    bool hd;
    int expected;
};

TEST(EncodeQuality, FollowsTheHdPreferenceAbove480Lines) {
    // Above 480 lines the preference overrides the stored quality in both directions: 25 rises to
    // 50 with HD on, 50 drops to 25 with it off. At 480 lines the stored quality stands, even 50
    // with HD off. In the last case 40000 wraps to 40000 - 65536 = -25536, which is below the
    // limit.
    const QualityCase cases[] = {{50, 1080, true, 50},
                                 {50, 1080, false, 25},
                                 {25, 1080, true, 50},
                                 {25, 1080, false, 25},
                                 {25, 480, true, 25},
                                 {50, 480, false, 50},
                                 // A height that overflows 16 bits reads as negative: not HD.
                                 {25, 40000, true, 25}};
    for (const auto& c : cases)
        EXPECT_EQ(EncodeOperation::checkedQuality(c.quality, c.height, c.hd), c.expected)
            << c.quality << " " << c.height << " " << c.hd;
}

struct AlignCase {
    double time, rate, expected;
};

TEST(ThumbnailTime, AlignsDownToFifteenFrames) {
    // The time is turned into a frame number, lowered to a multiple of 15 and turned back. For
    // 10.3 s at 29.97, frame 308 drops to 300, and 300 / 29.97 is 10.01001. For 7 s at 25, frame
    // 175 drops to 165, which is 6.6 s. A rate that is zero, negative or not finite, or an
    // infinite time, gives 0 instead of a seek position that ffmpeg cannot use.
    const AlignCase cases[] = {{10.3, 29.97, 10.01001001001001},
                               {7.0, 25, 6.6},
                               {4.9, 30, 4.5},
                               {16.0, 0, 0},
                               {16.0, -25, 0},
                               {16.0, std::numeric_limits<double>::quiet_NaN(), 0},
                               {16.0, std::numeric_limits<double>::infinity(), 0},
                               {std::numeric_limits<double>::infinity(), 25, 0}};
    for (const auto& c : cases)
        EXPECT_NEAR(ThumbnailOperation::alignedTime(c.time, c.rate), c.expected, 1e-9) << c.time << " @ " << c.rate;
}

TEST(ThumbnailArguments, SeekFirstOutputLastAfterUpdate) {
    // The output folder contains a percent sign on purpose. ffmpeg's image writer treats a name as
    // a numbering pattern unless "-update 1" is given, and as an output option it has to stand
    // before the output name.
    Args args = ThumbnailOperation::arguments(10.01001001001001, "/v/a.mpg", 320, 240, "/p/50% x/Publish/a_L.jpg");
    const Args expected = {"-nostdin",
                           "-hide_banner",
                           "-ss",
                           "10.01001001001001",
                           "-i",
                           "file:/v/a.mpg",
                           "-y",
                           "-v",
                           "info",
                           "-r",
                           "1",
                           "-vframes",
                           "1",
                           "-an",
                           "-s",
                           "320x240",
                           "-update",
                           "1",
                           "file:/p/50% x/Publish/a_L.jpg"};
    EXPECT_EQ(args, expected);

    // The accurate form differs only in the seek coming after the input.
    Args accurate = expected;
    // Elements 2 and 3 are "-ss" and its time, 4 and 5 are "-i" and the source. Rotating that
    // range by two swaps the pairs, which turns the fast input seek into an exact but slower
    // output seek.
    std::rotate(accurate.begin() + 2, accurate.begin() + 4, accurate.begin() + 6);
    EXPECT_EQ(
        ThumbnailOperation::accurateArguments(10.01001001001001, "/v/a.mpg", 320, 240, "/p/50% x/Publish/a_L.jpg"),
        accurate);
}

TEST(DecimalText, LocaleFreeFixedNotation) {
    // These texts become ffmpeg arguments, so a decimal comma from the user's locale would break
    // them. Negative zero loses its sign, and 1e-5 and 1e21 are values that default formatting
    // would write with an exponent.
    const std::pair<double, const char*> cases[] = {{3.5, "3.5"},
                                                    {4.0, "4"},
                                                    {0, "0"},
                                                    {-0.0, "0"},
                                                    {11.5, "11.5"},
                                                    {1e-5, "0.00001"},
                                                    {1e21, "1000000000000000000000"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(decimalText(value), text) << value;
}

// MP4 boxes: size (4 bytes, big-endian), type, body.
std::vector<uint8_t> box(const char* type, size_t bodySize) {
    std::vector<uint8_t> b(8 + bodySize, 0);
    // The size field counts its own 8-byte header: a body of 16 gives 24, stored as 0, 0, 0, 24.
    uint32_t size = uint32_t(b.size());
    b[0] = uint8_t(size >> 24), b[1] = uint8_t(size >> 16), b[2] = uint8_t(size >> 8), b[3] = uint8_t(size);
    // Copies exactly four characters, leaving out the terminating zero of the literal.
    std::copy(type, type + 4, b.begin() + 4);
    return b;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    // The boxes must touch, because a reader finds the next header by adding the size of the
    // current box.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(OutputChecks, Mp4NeedsItsIndexBeforeItsMedia) {
    MediaTempDir dir("korvel-mp4check");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool fastStart;
    };
    auto truncated = concat({box("ftyp", 8), box("moov", 16), box("mdat", 64)});
    // The mdat box still declares 72 bytes but only 62 remain, as after an interrupted write.
    // Looking at the order of the boxes alone would accept this file.
    truncated.resize(truncated.size() - 10);
    // A player can start before the whole file has arrived only if moov precedes mdat. That order
    // is not enough without a leading ftyp, as "noFileType" shows. In "junk" the first four bytes
    // read as a size far beyond the 100 bytes present.
    const Case cases[] = {
        {"fastStart", concat({box("ftyp", 8), box("moov", 16), box("free", 0), box("mdat", 64)}), true},
        {"indexLast", concat({box("ftyp", 8), box("free", 0), box("mdat", 64), box("moov", 16)}), false},
        {"noIndex", concat({box("ftyp", 8), box("mdat", 64)}), false},
        {"noFileType", concat({box("moov", 16), box("mdat", 64)}), false},
        {"mediaCutShort", truncated, false},
        {"empty", {}, false},
        {"junk", std::vector<uint8_t>(100, 'x'), false},
    };
    for (const auto& c : cases) {
        MediaWriteFile(dir / c.name, c.bytes);
        EXPECT_EQ(isFastStartMp4(dir / c.name), c.fastStart) << c.name;
    }
    // A missing file counts as a failed check and must not throw.
    EXPECT_FALSE(isFastStartMp4(dir / "missing"));
}

TEST(OutputChecks, JpegMagic) {
    MediaTempDir dir("korvel-jpegcheck");
    MediaWriteFile(dir / "a.jpg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 0});
    // A PNG signature under a .jpg name: the content decides, not the extension.
    MediaWriteFile(dir / "b.jpg", {0x89, 'P', 'N', 'G'});
    MediaWriteFile(dir / "c.jpg", {});
    EXPECT_TRUE(isJpeg(dir / "a.jpg"));
    EXPECT_FALSE(isJpeg(dir / "b.jpg"));
    EXPECT_FALSE(isJpeg(dir / "c.jpg"));
    EXPECT_FALSE(isJpeg(dir / "none.jpg"));
}

TEST(OutputChecks, LogTailKeepsTheEndAndWholeCharacters) {
    std::string text(5000, 'a');
    text += "\xC3\xA9 error: the end";
    std::string tail = logTail(text, 2048);
    // The limit applies to the text that is kept; the leading "..." may add three bytes.
    EXPECT_LE(tail.size(), 2048u + 3);
    EXPECT_EQ(tail.substr(0, 3), "...");
    EXPECT_NE(tail.find("error: the end"), std::string::npos);
    EXPECT_EQ(logTail("short", 2048), "short");
    // A cut inside a two-byte character drops its second half instead of splitting it.
    std::string cut = logTail("\xC3\xA9xyz", 4);
    // The text has 5 bytes, so a limit of 4 cuts between C3 and A9. The orphaned A9 is dropped
    // too, leaving only "xyz" behind the dots.
    EXPECT_EQ(cut, "...xyz");
}

TEST(OutputChecks, PublishFolderOnlyInsideAnExistingProject) {
    MediaTempDir dir("korvel-folders");
    std::optional<Error> error;
    // Only the last folder may be created. Creating the missing parents as well would bring back a
    // project that the user has deleted.
    EXPECT_EQ(preparePublishFolder(dir.path() / "gone project" / "Publish", &error), PublishFolderState::ProjectGone);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gone project"));
    std::filesystem::create_directory(dir.path() / "project");
    EXPECT_EQ(preparePublishFolder(dir.path() / "project" / "Publish", &error), PublishFolderState::Ready);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "project" / "Publish"));
    // A file where the folder should be.
    MediaWriteFile(dir / "project/Blocked", {1});
    // A file already holding the name is reported as a failure with an error, distinct from a
    // project that is gone.
    EXPECT_EQ(preparePublishFolder(dir.path() / "project" / "Blocked", &error), PublishFolderState::Failed);
    EXPECT_TRUE(error.has_value());
}

TEST(OutputChecks, PrivateFileIsCreatedExclusively) {
    MediaTempDir dir("korvel-private");
    const auto path = dir.path() / "ffmpeg_x.log";
    ASSERT_TRUE(writeNewPrivateFile(path, "args\nerr"));
    // Masking with perms::all leaves just the permission bits, which must be read and write for
    // the owner and nothing for anyone else.
    EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(writeNewPrivateFile(path, "again")) << "never overwrites";
    // The link dangles, so a check that follows links would find no file and consider the name
    // free. The last expectation proves that nothing was written through it.
    std::filesystem::create_symlink(dir.path() / "target", dir.path() / "link.log");
    EXPECT_FALSE(writeNewPrivateFile(dir.path() / "link.log", "x")) << "never follows a link";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "target"));
}

}  // namespace
