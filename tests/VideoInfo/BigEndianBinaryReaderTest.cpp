/*
 * Checks the big-endian reader on small files with known bytes: number and string reads, the
 * pattern test used to search a stream, reads larger than the read-ahead window, and failing
 * reads. Reading past the end gives zeros or short strings and sets a flag that stays set until
 * cleared, whereas a read the system refuses throws. The position moves with each read, so the
 * order of calls within a test matters.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "VideoInfo/BigEndianBinaryReader.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

// The name is fixed, so a second call with the same directory overwrites the first file.
std::string fileWith(const MediaTempDir& dir, const std::vector<uint8_t>& bytes) {
    std::string path = dir / "data.bin";
    MediaWriteFile(path, bytes);
    return path;
}

TEST(BigEndianBinaryReaderTest, FixedWidthReadsAreBigEndianAndStopAtTheEnd) {
    MediaTempDir dir;
    BigEndianBinaryReader r(fileWith(dir, {0xFE, 0xDC, 0xBA, 0x98, 0x80, 0x01, 0x7F, 0xFF, 0xFF, 0xAB}));
    ASSERT_TRUE(r.isOpen());
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(r.readUnsignedInt32(), 0xFEDCBA98u);
    r.seek(0);
    EXPECT_EQ(r.readInt32(), int32_t(0xFEDCBA98u));
    EXPECT_EQ(r.readUnsignedInt16(), 0x8001u);
    r.seek(4);
    // 0x8001 is 32,769 unsigned, and less 65,536 it is -32,767.
    EXPECT_EQ(r.readInt16(), int16_t(-32767));
    EXPECT_EQ(r.readByte(), 0x7F);
    EXPECT_FALSE(r.shortRead());
    // Three bytes left: a 32-bit read gets too few, answers 0 and uses none of them.
    EXPECT_EQ(r.readUnsignedInt32(), 0u);
    EXPECT_TRUE(r.shortRead());
    // Cleared before each further check, otherwise the next one would pass on the old flag.
    r.clearShortRead();
    r.seek(9);
    EXPECT_EQ(r.readUnsignedInt16(), 0u);
    EXPECT_TRUE(r.shortRead());
    r.clearShortRead();
    r.seek(uint64_t(1) << 62);  // far past the end: nothing, no wrap-around
    EXPECT_EQ(r.readByte(), 0u);
    EXPECT_TRUE(r.shortRead());
    // Adding this to a position that is already large would wrap round, so the position has to
    // stop at the highest value.
    r.skip(UINT64_MAX);
    EXPECT_EQ(r.position(), UINT64_MAX);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(BigEndianBinaryReaderTest, StringsEndAtZeroOrAtTheEndOfTheFile) {
    MediaTempDir dir;
    BigEndianBinaryReader r(fileWith(dir, {'H', 'D', 'M', 'V', 0, 'X', 'Y'}));
    // The text ends at the zero, but all six bytes are consumed, so the next read starts at Y.
    EXPECT_EQ(r.readStringOfLength(6), "HDMV");
    EXPECT_EQ(r.position(), 6u);
    EXPECT_EQ(r.readStringOfLength(1000000000), "Y");  // the file decides what is allocated
    EXPECT_EQ(r.readStringOfLength(4), "");
}

TEST(BigEndianBinaryReaderTest, PatternTestGivesTheResynchronisingOffset) {
    const std::vector<uint8_t> pattern = {0x17, 0xEE, 0x8C, 0x60};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool matches;
        // How far a search may move on: the full length after a match, otherwise the earliest
        // later byte equal to the pattern's first, otherwise the bytes that were read. It is at
        // least 1 even with nothing left, so a search loop cannot stand still.
        uint64_t seekOffset;
    } cases[] = {
        {"match", {0x17, 0xEE, 0x8C, 0x60, 0x00}, true, 4},
        {"no candidate", {0x00, 0x01, 0x02, 0x03}, false, 4},
        {"first byte only at 0", {0x17, 0x00, 0x00, 0x00}, false, 4},
        {"candidate at 2", {0x00, 0x01, 0x17, 0xEE}, false, 2},
        {"earliest of two candidates", {0x00, 0x17, 0x17, 0x17}, false, 1},
        {"end of file before the length", {0x17, 0xEE}, false, 2},
        {"short with candidate", {0x00, 0x17}, false, 1},
        {"nothing left", {}, false, 1},
    };
    for (const auto& c : cases) {
        MediaTempDir dir;
        BigEndianBinaryReader r(fileWith(dir, c.bytes));
        // A value no case expects, so an offset that was not written shows up.
        uint64_t offset = 99;
        EXPECT_EQ(r.matchesPattern(pattern.data(), pattern.size(), &offset), c.matches) << c.name;
        EXPECT_EQ(offset, c.seekOffset) << c.name;
    }
}

TEST(BigEndianBinaryReaderTest, ReadsAcrossTheReadAheadWindowAndFailedReadsThrow) {
    MediaTempDir dir;
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
    BigEndianBinaryReader r(fileWith(dir, bytes));
    // Two of the four bytes lie on each side of offset 65,536.
    r.seek(65534);  // a 32-bit value across the 64 KiB window's edge
    EXPECT_EQ(r.readUnsignedInt32(), (uint32_t(bytes[65534]) << 24) | (uint32_t(bytes[65535]) << 16) |
                                         (uint32_t(bytes[65536]) << 8) | bytes[65537]);
    r.seek(10);
    // Longer than two windows, so one call has to gather several of them.
    EXPECT_EQ(r.readBytes(150000), std::vector<uint8_t>(bytes.begin() + 10, bytes.begin() + 150010));

    EXPECT_FALSE(BigEndianBinaryReader(dir / "missing").isOpen());
    EXPECT_FALSE(BigEndianBinaryReader(dir.path().string()).isOpen());  // a folder is no file
    // A descriptor whose reads fail (a folder's) stands in for a failing disc.
    int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    BigEndianBinaryReader failing(fd, true);
    // Some file systems report a folder's size as 0. The reader would then see the end of the file
    // and not attempt a read, so nothing could throw.
    if (failing.size() > 0) { EXPECT_THROW(failing.readByte(), BinaryReadError); }
}

}  // namespace
