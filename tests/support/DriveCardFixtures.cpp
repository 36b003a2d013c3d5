/*
 * Builds the files of a camera's card by hand or with ffmpeg, inside a temporary folder that
 * stands for the volume. The AVCHD and MOI writers lay out just the header fields given here at
 * fixed offsets and leave the rest as filler, so their output has no playable picture; makeClip
 * produces real video. Each writer creates the folders it needs, so they can be called in any
 * order.
 */
#include "support/DriveCardFixtures.h"

#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "VideoInfo/LocalDate.h"
#include "support/MediaFixtures.h"

namespace korvel {

namespace fs = std::filesystem;

namespace drivefixtures {

namespace {

// Writes the highest byte first, so 0x01020304 is stored as 01 02 03 04. A buffer that is too
// short grows, with zeros in the gap.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Packs two decimal digits into one byte, so 45 becomes 0x45. Higher digits are dropped, which is
// why a year is passed in two halves: 2013 gives 0x20 and 0x13.
uint8_t bcd(int v) { return uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

}  // namespace

// Fields that make no date give time_t(-1) instead of an exception.
time_t localTime(const CameraTime& t) {
    auto date = localdate::make({t.year, t.month, t.day, t.hour, t.minute, t.second, 0});
    return date ? std::chrono::system_clock::to_time_t(*date) : time_t(-1);
}

void writeAvchdClip(const fs::path& bdmv, const std::string& number, double seconds, std::optional<CameraTime> when,
                    const std::string& extension) {
    // Clip information: sequence information at 40, program information at 80.
    std::vector<uint8_t> cpi(128, 0);
    const char* magic = "HDMV0200";
    for (int i = 0; i < 8; ++i) cpi[size_t(i)] = uint8_t(magic[i]);
    const uint32_t S = 40, P = 80;
    put32(cpi, 8, S);
    put32(cpi, 12, P);
    put32(cpi, S + 18, 0);
    // Stored in units of 1/45000 second: a clip of 10 seconds gives 450000.
    put32(cpi, S + 22, uint32_t(seconds * 45000));
    put32(cpi, P, 32);  // length of the block that follows
    const size_t B = P + 4;
    cpi[B + 8] = 2;  // two streams
    // video: pid, K=5, coding 0x1B (H.264), format 4 (1080) / frame rate 3 (25), aspect 3 (16:9)
    const uint8_t video[] = {0x10, 0x11, 5, 0x1B, 0x43, 0x30, 0, 0};
    // audio: pid, K=5, coding 0x81 (AC-3)
    const uint8_t audio[] = {0x11, 0x00, 5, 0x81, 0x31, 0x00, 0, 0};
    size_t i = B + 10;
    for (uint8_t v : video) cpi[i++] = v;
    // The video entry is two pid bytes, a length byte and the five bytes it counts, so it fills 94
    // to 101 and the audio entry starts at 102.
    i = B + 10 + 3 + 5;
    for (uint8_t a : audio) cpi[i++] = a;
    fs::create_directories(bdmv / "CLIPINF");
    MediaWriteFile((bdmv / "CLIPINF" / (number + ".CPI")).string(), cpi);

    // Stream: the date block first, then padding, so the block lies within the first frames.
    std::vector<uint8_t> mts;
    // Without a time the stream is padding alone and carries no date block.
    if (when) {
        const uint8_t id[] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11, 0xD9,
                              0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
        mts.assign(std::begin(id), std::end(id));
        for (char c : std::string("MDPM")) mts.push_back(uint8_t(c));
        // Must match the number of five-byte entries that follow, each a tag and four bytes of
        // value.
        mts.push_back(3);                                       // tags
        mts.insert(mts.end(), {0x13, 0x00, 0x00, 0x00, 0x00});  // a tag the reader skips
        mts.insert(mts.end(), {0x18, 0x00, bcd(when->year / 100), bcd(when->year % 100), bcd(when->month)});
        mts.insert(mts.end(), {0x19, bcd(when->day), bcd(when->hour), bcd(when->minute), bcd(when->second)});
    }
    // The date block takes 36 bytes, so this always lengthens the stream and never cuts the block.
    mts.resize(64 * 1024, 0x47);
    fs::create_directories(bdmv / "STREAM");
    MediaWriteFile((bdmv / "STREAM" / (number + "." + extension)).string(), mts);
}

void writeMoi(const fs::path& path, const CameraTime& when, int aspectCode) {
    std::vector<uint8_t> moi(256, 0);
    moi[0] = 'V';
    moi[1] = '6';
    put16(moi, 6, uint16_t(when.year));
    moi[8] = uint8_t(when.month);
    moi[9] = uint8_t(when.day);
    moi[10] = uint8_t(when.hour);
    moi[11] = uint8_t(when.minute);
    // Seconds are kept as milliseconds in 16 bits: 59 gives 59000, which fits, while 66 or more
    // would wrap.
    put16(moi, 12, uint16_t(when.second * 1000));
    moi[128] = uint8_t(aspectCode & 0x0F);
    fs::create_directories(path.parent_path());
    MediaWriteFile(path.string(), moi);
}

// Any format other than "vob" gives a MOV file.
bool makeClip(const fs::path& path, const std::string& format, double seconds) {
    fs::create_directories(path.parent_path());
    std::vector<std::string> args = {"-f", "lavfi", "-i",
                                     fmt::format("testsrc=duration={}:size=160x120:rate=25", seconds)};
    if (format == "vob")
        args.insert(args.end(), {"-c:v", "mpeg2video", "-f", "vob"});
    else
        args.insert(args.end(), {"-c:v", "mpeg4", "-f", "mov"});
    // The prefix keeps ffmpeg from taking a colon in the path for a protocol name.
    args.push_back("file:" + path.string());
    // The size is asked for only after ffmpeg succeeds, as file_size throws when the file does not
    // exist.
    return MediaRunFfmpeg(args) && fs::file_size(path) > 0;
}

// path_ is built from folder_, so folder_ has to be declared first in the class.
TemporaryVolume::TemporaryVolume(const std::string& name) : folder_("korvel-card"), path_(folder_.path() / name) {
    fs::create_directories(path_);
}

// Replaces a file already there. The path must be relative, since joining an absolute one would
// discard the volume's own path.
void TemporaryVolume::touch(const fs::path& relative, const std::string& content) {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative) << content;
}

}  // namespace drivefixtures

}  // namespace korvel
