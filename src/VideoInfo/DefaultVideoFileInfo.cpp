/*
 * Gathers a video file's facts from the texts a MediaInfoSource returns and fills gaps from ffmpeg
 * and the file system. readFile opens the library and hands it to readFileWithSource, which sets
 * the duration first, because both the frame rate and the recording date may be derived from it.
 * The number parsers turn text without a leading number into 0 and the date parser turns malformed
 * text into nothing, so the calling steps can detect a gap and choose the fallback.
 */
#include "VideoInfo/DefaultVideoFileInfo.h"

#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>

#include "VideoInfo/FfmpegStreamInfo.h"
#include "VideoInfo/LocalDate.h"

namespace korvel {

namespace {

// Seconds and nanoseconds are added before the cast, so the fraction of a second survives as far
// as the clock's own tick allows.
std::chrono::system_clock::time_point fromStatx(const struct statx_timestamp& ts) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// stat follows links, so a link to a regular file passes; a path that cannot be examined counts as
// not regular.
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The leading run of decimal digits of text as an integer, 0 when there is none; held to
// what 32 bits can carry.
uint32_t leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // value is at most UINT32_MAX before this step, so ten times it plus a digit fits in 64
        // bits and the test below sees the true result.
        value = value * 10 + uint64_t(text[i] - '0');
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return uint32_t(value);
}

// Reads exactly width digits starting at the given index, so signs and blanks are refused. On
// failure out keeps its old value. With width 3, "045" gives 45.
bool twoDigits(std::string_view s, size_t at, int* out, size_t width = 2) {
    if (at + width > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + width; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

bool DefaultVideoFileInfo::readFile(const std::string& path) {
    fullName_ = path;
    // Only a regular file is read: the library would walk a folder's whole content.
    if (!isRegularFile(path)) return false;
    // An exception from the library or the ffmpeg probe turns the result into false, but members
    // filled before it keep their values.
    try {
        MediaInfoLibrary library;
        // A file the library cannot read gives empty texts below and still counts as read.
        library.open(path);
        const bool read = readFileWithSource(path, library);
        // The library gave no rate (an MPEG transport stream, say): the stream's own, as
        // ffmpeg reads it, before the fallback.
        if (hasVideo_ && frameRateIsFallback_) {
            // When ffmpeg has no rate either, frameRate_ stays at kDefaultFrameRate and the
            // fallback flag stays set.
            if (auto fps = FfmpegStreamInfo::frameRateOf(path)) {
                frameRate_ = *fps;
                frameRateIsFallback_ = false;
            }
        }
        return read;
    } catch (const std::exception&) { return false; }
}

bool DefaultVideoFileInfo::readFileWithSource(const std::string& path, MediaInfoSource& source) {
    fullName_ = path;
    // The library's text is in milliseconds and the member in seconds: "12500" becomes 12.5. This
    // must precede the steps below, since libraryFPS divides by it and parseVideoDates subtracts
    // it.
    duration_ = charToDouble(source.get(MediaStreamKind::General, "Duration")) / 1000.0;
    hasAudio_ = source.count(MediaStreamKind::Audio) != 0;
    hasVideo_ = source.count(MediaStreamKind::Video) != 0;
    // Without a video stream the picture size, aspect ratio and frame rate keep the values they
    // had, 0 in a fresh reader.
    if (hasVideo_) parsePlaybackAttributes(source);
    parseVideoDates(source, path);
    parseFileSize(path);
    return true;
}

void DefaultVideoFileInfo::parsePlaybackAttributes(MediaInfoSource& source) {
    width_ = leadingInteger(source.get(MediaStreamKind::Video, "Width"));
    height_ = leadingInteger(source.get(MediaStreamKind::Video, "Height"));
    // A ratio of "1.778" is stored as 1.78.
    aspectRatio_ = roundToHundredths(charToDouble(source.get(MediaStreamKind::Video, "AspectRatio")));
    auto fps = libraryFPS(source);
    frameRate_ = fps.value_or(kDefaultFrameRate);
    frameRateIsFallback_ = !fps;
}

// Gives the default rate without touching the fallback flag, so a caller that must tell a real
// rate from the default uses libraryFPS.
double DefaultVideoFileInfo::getFPS(MediaInfoSource& source) const {
    return libraryFPS(source).value_or(kDefaultFrameRate);
}

// Tries the candidates in order, the video stream before the container for each name, and returns
// the first plausible one. Frames over duration is the last resort and needs duration_ to be set
// already.
std::optional<double> DefaultVideoFileInfo::libraryFPS(MediaInfoSource& source) const {
    static const std::pair<MediaStreamKind, const char*> kCandidates[] = {
        {MediaStreamKind::Video, "FrameRate"},          {MediaStreamKind::General, "FrameRate"},
        {MediaStreamKind::Video, "FrameRate_Nominal"},  {MediaStreamKind::General, "FrameRate_Nominal"},
        {MediaStreamKind::Video, "FrameRate_Original"}, {MediaStreamKind::General, "FrameRate_Original"},
    };
    for (const auto& [kind, name] : kCandidates) {
        double fps = charToDouble(source.get(kind, name));
        // A rate above 300 is a broken header, not a frame rate: look further.
        if (fps > 1.0 && isUsableFrameRate(fps)) return fps;
    }
    double frameCount = charToDouble(source.get(MediaStreamKind::Video, "FrameCount"));
    if (frameCount > 0 && duration_ > 0) {
        // 1500 frames over 60 seconds give 25. Here a rate of 1 or less is accepted, unlike for
        // the candidates above.
        double fps = frameCount / duration_;
        if (isUsableFrameRate(fps)) return fps;
    }
    return std::nullopt;
}

void DefaultVideoFileInfo::parseVideoDates(MediaInfoSource& source, const std::string& path) {
    std::string recorded = source.get(MediaStreamKind::General, "Recorded_Date");
    if (!recorded.empty()) {
        // A valid recorded date ends the step here, leaving usedFileDate_ and fileModifiedDate_
        // untouched. Text that does not parse falls through to the file's dates.
        if (auto date = parseRecordedDate(recorded)) {
            recordingDate_ = date;
            return;
        }
    }
    usedFileDate_ = true;
    auto attributes = fileAttributes(path);
    if (!attributes) return;
    if (attributes->modified) {
        fileModifiedDate_ = attributes->modified;
        // The modification time is taken as the end of the recording, so the duration is
        // subtracted to reach its start: modified at 12:00:30 with 30 seconds of video gives
        // 12:00:00. The creation time below is used unshifted.
        recordingDate_ = *attributes->modified - localdate::clampedSeconds(duration_);
    } else if (attributes->created) {
        fileModifiedDate_ = attributes->created;
        recordingDate_ = attributes->created;
    }
}

// Asks for the attributes itself, because parseVideoDates returns before doing so when the library
// supplied a date.
void DefaultVideoFileInfo::parseFileSize(const std::string& path) {
    auto attributes = fileAttributes(path);
    fileSize_ = attributes ? attributes->size : 0;
}

// Copies the leading number into a plain form and converts that with from_chars, which ignores the
// process's locale. A second point or any other character ends the number, so "29,970 fps" gives
// 29.97.
double DefaultVideoFileInfo::charToDouble(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) s += text[i++];
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            s += c;
            digits = true;
        } else if ((c == '.' || c == ',') && !point) {
            s += '.';
            point = true;
        } else {
            break;
        }
    }
    if (!digits) return 0;
    const char* begin = s.data();
    // from_chars accepts a leading minus but not a plus.
    if (*begin == '+') ++begin;
    double value = 0;
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), value, std::chars_format::fixed);
    // A number outside the range of double is reported as an error and counts as 0.
    if (ec != std::errc() || !std::isfinite(value)) return 0;
    return value;
}

bool DefaultVideoFileInfo::isUsableFrameRate(double fps) { return std::isfinite(fps) && fps > 0 && fps <= 300; }

double DefaultVideoFileInfo::roundToHundredths(double value) {
    if (!std::isfinite(value)) return 0;
    return std::round(value * 100.0) / 100.0;
}

// The length is tested first, because the fixed indexes that follow rely on it.
std::optional<DefaultVideoFileInfo::Date> DefaultVideoFileInfo::parseRecordedDate(std::string_view s) {
    // yyyy-MM-dd HH:mm:ss.SSS: exactly 23 characters.
    if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != '.')
        return std::nullopt;
    localdate::Fields f;
    if (!twoDigits(s, 0, &f.year, 4) || !twoDigits(s, 5, &f.month) || !twoDigits(s, 8, &f.day) ||
        !twoDigits(s, 11, &f.hour) || !twoDigits(s, 14, &f.minute) || !twoDigits(s, 17, &f.second) ||
        !twoDigits(s, 20, &f.millisecond, 3))
        return std::nullopt;
    if (!localdate::inRange(f)) return std::nullopt;
    return localdate::make(f);
}

std::optional<DefaultVideoFileInfo::FileAttributes> DefaultVideoFileInfo::fileAttributes(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &st) != 0) return std::nullopt;
    FileAttributes a;
    // stx_mask tells which fields the file system really supplied. An unsupplied size becomes 0,
    // and an unsupplied date stays empty so that parseVideoDates can move to the next one.
    a.size = (st.stx_mask & STATX_SIZE) ? uint64_t(st.stx_size) : 0;
    if (st.stx_mask & STATX_MTIME) a.modified = fromStatx(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) a.created = fromStatx(st.stx_btime);
    return a;
}

}  // namespace korvel
