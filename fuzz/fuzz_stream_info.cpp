// ffmpeg's report on a file it opens (its stream lines), from which the frame rate of a
// file without one of its own is read.
#include <string_view>

#include "VideoInfo/FfmpegStreamInfo.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)FfmpegStreamInfo::frameRateFromReport(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
