#pragma once
// AVCHD streams of camcorders (.MTS, .M2TS, .M2T): the facts come from the stream's clip
// information file (BDMV/CLIPINF/nnnnn.CPI beside BDMV/STREAM/nnnnn.MTS), the recording
// date from the camera's date block near the start of the stream.
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "VideoInfo/DefaultVideoFileInfo.h"

namespace korvel {

class AvchdVideoFileInfo : public DefaultVideoFileInfo {
public:
    // Error domain of the recording-date search (spelled so in logs and reports).
    static constexpr const char* kErrorDomain = "AvcdVideoFileInfoError";
    enum ErrorCode : long {
        MarkerNotFound = 300,  // a marker of the date block is not within the search limit
        TagTruncated = 301,    // a date or time tag's four value bytes are missing
        NoDateAndTime = 302,   // the block ended without both the date and the time tag
        ReadFailed = 303,      // the file system failed a read
    };

    // True after a successful date search (even when its date was out of range and so
    // not kept); false when the search failed with 303 or another failure was logged.
    bool readFile(const std::string& path) override;
    const char* readerName() const override { return "AvchdVideoFileInfo"; }

    // The clip information file of a stream path: every "STREAM" becomes "CLIPINF", the
    // extension becomes "CPI" (both case-sensitive).
    static std::string clipInfoPathForStream(const std::string& streamPath);

    // Reads duration, picture size, frame rate, aspect ratio and stream kinds from a clip
    // information file; a file of unknown version, or one that ends early, sets nothing
    // from the missing part.
    void readAvchdClipInfoFile(const std::string& path);
    // Searches the stream for the camera's date block; on failure fills error.
    bool readAvchdRecordingDate(const std::string& path, Error* error);

    void parseVideoFormat(int code);
    void parseFrameRate(int code);
    void parseAspectRatio(int code);
    static int convertBCDByte(uint8_t byte) { return (byte >> 4) * 10 + (byte & 0x0F); }

    // The offset up to which the date search looks: ten average frames from the start.
    // Nothing when duration × frameRate is 0 (the search then fails at once); the file
    // size when the quotient is not a usable number.
    static std::optional<uint64_t> searchLimit(uint64_t fileSize, double duration, double frameRate);
};

}  // namespace korvel
