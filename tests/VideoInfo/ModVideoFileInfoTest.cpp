/*
 * Checks that reading a MOD clip takes the recording date and aspect ratio from the MOI sidecar
 * beside it, and keeps the default reading's values where the sidecar gives none. One generated
 * clip serves all cases: sidecar() builds the bytes, they are written beside the clip, and a new
 * reader reads the clip. A DefaultVideoFileInfo of the same clip supplies the fallback values.
 */
#include <ctime>

#include <gtest/gtest.h>

#include "VideoInfo/ModVideoFileInfo.h"
#include "VideoInfo/VideoFileInfoFactory.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

using Date = DefaultVideoFileInfo::Date;
using Bytes = std::vector<uint8_t>;

// A sidecar: the date fields at 6 to 13, the aspect-ratio code at 128.
Bytes sidecar(int year, int month, int day, int hour, int minute, int millis, uint8_t aspect, size_t size = 256) {
    // Allocates at least 129 bytes so that the write to index 128 is valid, and cuts to the
    // requested size only at the end. That is how the short sidecars arise.
    Bytes b(std::max<size_t>(size, 129), 0);
    b[0] = 'V', b[1] = '6';
    // Big-endian: 2013 is 0x07DD and is stored as 07 DD.
    b[6] = uint8_t(year >> 8), b[7] = uint8_t(year);
    b[8] = uint8_t(month), b[9] = uint8_t(day), b[10] = uint8_t(hour), b[11] = uint8_t(minute);
    // Seconds and milliseconds share one 16-bit field: 45500 stands for 45.5 s.
    b[12] = uint8_t(millis >> 8), b[13] = uint8_t(millis);
    b[128] = aspect;
    b.resize(size);
    return b;
}

Date local(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
    // Lets mktime work out daylight saving time for the date itself.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(mktime(&tm));
}

TEST(ModVideoFileInfoTest, SidecarDateAndAspectRatio) {
    // Set before the table is built, since local() converts through the process's time zone.
    MediaScopedTimeZone zone("Asia/Tokyo");
    MediaTempDir dir;
    std::string clip = dir / "MOV001.MOD";
    std::string error;
    ASSERT_TRUE(MediaMakeMpeg2Clip(clip, {.seconds = 0.5}, &error)) << error;

    // Milliseconds are cut, so 5999 gives 5 s. 65535 gives 65 s, which carries 23:59 on 31
    // December to 00:00:05 on 1 January. The date ends at byte 13, so 100 bytes hold it but not
    // the aspect, and 12 bytes hold neither.
    struct Case {
        const char* name;
        Bytes file;
        std::optional<Date> recording;  // empty: the default reading's file date stays
        double aspect;                  // 0: the default reading's aspect stays
    } cases[] = {
        {"4:3", sidecar(2013, 7, 4, 15, 30, 45500, 0x00), local(2013, 7, 4, 15, 30, 45), 1.33},
        {"code 1 with high bits set", sidecar(2013, 7, 4, 15, 30, 0, 0xF1), local(2013, 7, 4, 15, 30, 0), 1.33},
        {"16:9 (4)", sidecar(2010, 1, 2, 3, 4, 5999, 0x04), local(2010, 1, 2, 3, 4, 5), 1.78},
        {"16:9 (5)", sidecar(2010, 1, 2, 3, 4, 5999, 0x05), local(2010, 1, 2, 3, 4, 5), 1.78},
        {"unknown code 2", sidecar(2010, 1, 2, 3, 4, 0, 0x02), local(2010, 1, 2, 3, 4, 0), 1.0},
        {"month 13 rolls over", sidecar(2012, 13, 1, 0, 0, 0, 0x04), local(2013, 1, 1, 0, 0, 0), 1.78},
        {"milliseconds beyond a minute roll over", sidecar(2012, 12, 31, 23, 59, 65535, 0x04),
         local(2013, 1, 1, 0, 0, 5), 1.78},
        {"too short for the aspect", sidecar(2011, 5, 6, 7, 8, 9000, 0x04, 100), local(2011, 5, 6, 7, 8, 9), 0},
        {"too short for the date", sidecar(2011, 5, 6, 7, 8, 9000, 0x04, 12), std::nullopt, 0},
        {"empty", {}, std::nullopt, 0},
    };
    DefaultVideoFileInfo plain;
    ASSERT_TRUE(plain.readFile(clip));
    for (const auto& c : cases) {
        MediaWriteFile(dir / "MOV001.MOI", c.file);
        auto reader = makeVideoFileInfo(clip);
        ASSERT_STREQ(reader->readerName(), "ModVideoFileInfo");
        // An existing sidecar is enough for true, even when it is empty. Only its absence makes
        // the reading answer false.
        EXPECT_TRUE(reader->readFile(clip)) << c.name;
        EXPECT_TRUE(reader->hasVideo()) << c.name;
        EXPECT_EQ(reader->width(), 720u) << c.name;
        EXPECT_EQ(reader->recordingDate(), c.recording ? *c.recording : plain.recordingDate()) << c.name;
        EXPECT_EQ(reader->usedFileDate(), !c.recording) << c.name;
        EXPECT_DOUBLE_EQ(reader->aspectRatio(), c.aspect ? c.aspect : plain.aspectRatio()) << c.name;
    }

    // A sidecar that exists but cannot be read: the reading answers true with the default
    // reading's facts, and nothing escapes to the caller.
    if (std::string failing = MediaFailingFile(); !failing.empty()) {
        // The link needs a free name, so the last case's sidecar is removed first.
        std::filesystem::remove(dir / "MOV001.MOI");
        std::filesystem::create_symlink(failing, dir / "MOV001.MOI");
        ModVideoFileInfo unreadable;
        EXPECT_TRUE(unreadable.readFile(clip));
        EXPECT_EQ(unreadable.recordingDate(), plain.recordingDate());
        EXPECT_TRUE(unreadable.usedFileDate());
        EXPECT_DOUBLE_EQ(unreadable.aspectRatio(), plain.aspectRatio());
    }

    // Without its sidecar the file is read but the reading answers false.
    std::filesystem::remove(dir / "MOV001.MOI");
    ModVideoFileInfo alone;
    EXPECT_FALSE(alone.readFile(clip));
    EXPECT_TRUE(alone.hasVideo());
    EXPECT_GT(alone.duration(), 0);
    // The folder name contains a dot as well. Only an extension of the last path component may be
    // replaced, and a name without one gets it appended.
    EXPECT_EQ(ModVideoFileInfo::sidecarPathForFile("/a.b/MOV001.MOD"), "/a.b/MOV001.MOI");
    EXPECT_EQ(ModVideoFileInfo::sidecarPathForFile("/a.b/MOV001"), "/a.b/MOV001.MOI");
}

}  // namespace
