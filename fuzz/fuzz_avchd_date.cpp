// The recording-date search of an AVCHD stream: the input's first 16 bytes are the
// duration and frame rate (two doubles, any bits), the rest is the stream.
#include <cstring>

#include "FuzzFiles.h"
#include "VideoInfo/AvchdVideoFileInfo.h"

using namespace korvel;

namespace {
struct Reader : AvchdVideoFileInfo {
    void set(double duration, double frameRate) { duration_ = duration, frameRate_ = frameRate; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16) return 0;
    double duration, frameRate;
    std::memcpy(&duration, data, 8);
    std::memcpy(&frameRate, data + 8, 8);
    std::string path = fuzzWrite("00001.MTS", data + 16, size - 16);
    Reader reader;
    reader.set(duration, frameRate);
    Error error;
    reader.readAvchdRecordingDate(path, &error);
    return 0;
}
