#include "VideoInfo/AvchdVideoFileInfo.h"

#include <cmath>
#include <sys/stat.h>

#include "Platform/Log.h"
#include "Utils/QZLogFormatter.h"
#include "VideoInfo/BigEndianBinaryReader.h"
#include "VideoInfo/FfmpegStreamInfo.h"
#include "VideoInfo/LocalDate.h"
#include "VideoInfo/PathText.h"

namespace korvel {

namespace {

// The camera's date block: a 16-byte identifier, then "MDPM". The search looks for the
// first 14 bytes, then for the last two followed by the letters.
constexpr uint8_t kFirstMarker[14] = {0x17, 0xEE, 0x8C, 0x60, 0xF8, 0x4D, 0x11,
                                      0xD9, 0x8C, 0xD6, 0x08, 0x00, 0x20, 0x0C};
constexpr uint8_t kSecondMarker[6] = {0x9A, 0x66, 0x4D, 0x44, 0x50, 0x4D};

constexpr uint8_t kDateTag = 0x18;
constexpr uint8_t kTimeTag = 0x19;

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Error searchError(long code, std::string description, Dict userInfo = {}) {
    return Error(AvchdVideoFileInfo::kErrorDomain, code, std::move(description), std::move(userInfo));
}

// Moves p through the file until pattern matches at p; false when p reaches the limit or
// the end of the file first. Every step moves p on by at least one byte.
bool findPattern(BigEndianBinaryReader& file, const uint8_t* pattern, size_t length, uint64_t* p, uint64_t limit) {
    for (;;) {
        file.seek(*p);
        uint64_t step = 1;
        if (file.matchesPattern(pattern, length, &step)) return true;
        *p += step;
        if (*p >= limit || *p >= file.size()) return false;
    }
}

bool isVideoCoding(uint8_t type) { return type == 0x01 || type == 0x02 || type == 0x1B || type == 0xEA; }
bool isAudioCoding(uint8_t type) {
    return type == 0x03 || type == 0x04 || (type >= 0x80 && type <= 0x86) || type == 0xA1 || type == 0xA2;
}

}  // namespace

std::string AvchdVideoFileInfo::clipInfoPathForStream(const std::string& streamPath) {
    std::string path = streamPath;
    static const std::string kFrom = "STREAM", kTo = "CLIPINF";
    for (size_t at = path.find(kFrom); at != std::string::npos; at = path.find(kFrom, at + kTo.size()))
        path.replace(at, kFrom.size(), kTo);
    return pathtext::deletingExtension(path) + ".CPI";
}

bool AvchdVideoFileInfo::readFile(const std::string& path) {
    try {
        fullName_ = path;
        std::string clipInfo = clipInfoPathForStream(path);
        if (isRegularFile(clipInfo)) {
            readAvchdClipInfoFile(clipInfo);
            if (auto attributes = fileAttributes(path)) {
                fileSize_ = attributes->size;
                fileModifiedDate_ = attributes->modified ? attributes->modified : attributes->created;
            }
        } else {
            DefaultVideoFileInfo::readFile(path);
        }
        // The clip information named no usable rate: the stream's own, as ffmpeg reads it,
        // before the fallback (the library's reading does the same for itself).
        if (hasVideo_ && frameRateIsFallback_) {
            if (auto fps = FfmpegStreamInfo::frameRateOf(path)) {
                frameRate_ = *fps;
                frameRateIsFallback_ = false;
            }
        }
    } catch (const std::exception& e) {
        Dict details{{"File", path}, {"Error", e.what()}, {"Details", "(null)"}};
        KLOG_ERROR("{}", logDiskIO("Failed to read file", details));
        return false;
    }

    Error error;
    if (readAvchdRecordingDate(path, &error)) return true;
    if (error.code == ReadFailed) return false;
    // Without a date block the file's own date stands in. A stream read by the library
    // without a clip information file may have no file date but a recorded date from the
    // library: that date is kept.
    if (fileModifiedDate_) recordingDate_ = fileModifiedDate_;
    return true;
}

void AvchdVideoFileInfo::readAvchdClipInfoFile(const std::string& path) {
    BigEndianBinaryReader file(path);
    if (!file.isOpen()) return;
    std::string type = file.readStringOfLength(8);
    if (type != "HDMV0100" && type != "HDMV0200") return;
    uint64_t sequenceInfo = file.readUnsignedInt32();
    uint64_t programInfo = file.readUnsignedInt32();
    if (file.shortRead()) return;

    if (sequenceInfo + 26 <= file.size()) {
        file.seek(sequenceInfo + 18);
        uint32_t start = file.readUnsignedInt32();
        uint32_t end = file.readUnsignedInt32();
        duration_ = double(end) / 45000.0 - double(start) / 45000.0;
    }

    if (programInfo + 4 > file.size()) return;
    file.seek(programInfo);
    int32_t length = file.readInt32();
    if (length <= 0) return;
    // Only what the file holds is read, whatever the length says.
    std::vector<uint8_t> block = file.readBytes(size_t(std::min<uint64_t>(uint64_t(length), file.remaining())));
    if (block.size() <= 8) return;
    size_t count = block[8];
    size_t i = 10;
    for (size_t n = 0; n < count; ++n) {
        if (i + 3 >= block.size()) break;
        size_t codingLength = block[i + 2];
        uint8_t codingType = block[i + 3];
        // An entry that runs past the block is not there.
        if (i + 3 + codingLength > block.size()) break;
        if (isVideoCoding(codingType)) {
            hasVideo_ = true;
            if (codingLength >= 3) {
                parseVideoFormat(block[i + 4] >> 4);
                parseFrameRate(block[i + 4] & 0x0F);
                parseAspectRatio(block[i + 5] >> 4);
            }
        } else if (isAudioCoding(codingType)) {
            hasAudio_ = true;
        }
        i += 3 + codingLength;
    }
    // A video stream whose frame-rate code names no rate still needs one that later
    // divisions can use.
    if (hasVideo_ && !isUsableFrameRate(frameRate_)) {
        frameRate_ = kDefaultFrameRate;
        frameRateIsFallback_ = true;
    }
}

void AvchdVideoFileInfo::parseVideoFormat(int code) {
    switch (code) {
    case 1:
    case 3: width_ = 852, height_ = 480; break;
    case 2:
    case 7: width_ = 852, height_ = 576; break;
    case 4:
    case 6: width_ = 1920, height_ = 1080; break;
    case 5: width_ = 1280, height_ = 720; break;
    default: break;
    }
}

void AvchdVideoFileInfo::parseFrameRate(int code) {
    switch (code) {
    case 1: frameRate_ = 23.976; break;
    case 2: frameRate_ = 24.0; break;
    case 3: frameRate_ = 25.0; break;
    case 4: frameRate_ = 29.97; break;
    case 6: frameRate_ = 50.0; break;
    case 7: frameRate_ = 59.94; break;
    default: break;
    }
}

void AvchdVideoFileInfo::parseAspectRatio(int code) {
    switch (code) {
    case 2: aspectRatio_ = 1.33; break;
    case 3: aspectRatio_ = 1.78; break;
    default: break;
    }
}

std::optional<uint64_t> AvchdVideoFileInfo::searchLimit(uint64_t fileSize, double duration, double frameRate) {
    double frames = duration * frameRate;
    if (frames == 0) return std::nullopt;
    double limit = double(fileSize) / frames * 10.0;
    if (!(limit >= 0) || !std::isfinite(limit) || limit >= double(fileSize)) return fileSize;
    return uint64_t(limit);
}

bool AvchdVideoFileInfo::readAvchdRecordingDate(const std::string& path, Error* error) {
    auto fail = [&](Error e) {
        if (error) *error = std::move(e);
        return false;
    };
    try {
        BigEndianBinaryReader file(path);
        if (!file.isOpen()) return fail(searchError(MarkerNotFound, "The stream could not be opened"));
        auto limit = searchLimit(file.size(), duration_, frameRate_);
        if (!limit) return fail(searchError(MarkerNotFound, "No frames to bound the search"));

        uint64_t p = 0;
        if (!findPattern(file, kFirstMarker, sizeof kFirstMarker, &p, *limit))
            return fail(searchError(MarkerNotFound, "No date block identifier within the search limit"));
        p += sizeof kFirstMarker;
        if (!findPattern(file, kSecondMarker, sizeof kSecondMarker, &p, *limit))
            return fail(searchError(MarkerNotFound, "No date block marker within the search limit"));

        uint8_t tagCount = file.readByte();
        if (tagCount == 0) return fail(searchError(NoDateAndTime, "The date block holds no tags"));
        std::optional<localdate::Fields> date, time;
        for (int n = 0; n < tagCount; ++n) {
            file.clearShortRead();
            uint8_t tag = file.readByte();
            if (file.shortRead()) break;
            if (tag == kDateTag || tag == kTimeTag) {
                uint8_t v[4];
                if (file.readBytes(4, v) != 4) return fail(searchError(TagTruncated, "A date tag ends early"));
                if (tag == kDateTag) {
                    localdate::Fields f;
                    f.year = convertBCDByte(v[1]) * 100 + convertBCDByte(v[2]);
                    f.month = convertBCDByte(v[3]);
                    date = f;
                } else {
                    localdate::Fields f;
                    f.day = convertBCDByte(v[0]);
                    f.hour = convertBCDByte(v[1]);
                    f.minute = convertBCDByte(v[2]);
                    f.second = convertBCDByte(v[3]);
                    time = f;
                }
            } else {
                file.skip(4);
            }
            if (date && time) {
                localdate::Fields f{date->year, date->month, time->day, time->hour, time->minute, time->second, 0};
                // A field out of range would roll the date over; such a date is not kept.
                auto built = localdate::make(f);
                auto back = built ? localdate::fieldsOf(*built) : std::nullopt;
                if (back && back->year == f.year && back->month == f.month && back->day == f.day) {
                    recordingDate_ = built;
                    usedFileDate_ = false;
                }
                return true;
            }
        }
        return fail(searchError(NoDateAndTime, "The date block has no date and time tags"));
    } catch (const std::exception& e) { return fail(searchError(ReadFailed, e.what(), Dict{{"exception", e.what()}})); }
}

}  // namespace korvel
