// ffmpeg's standard error as it arrives in pieces (the Duration and frame= lines the
// progress reads) and the scene scan's output lines. The first byte picks where the input
// is cut into pieces and the frame rate the scan's lines are read at.
#include <string_view>

#include "Pipeline/Ffmpeg.h"
#include "Pipeline/SceneCuts.h"

using namespace korvel;
using namespace korvel::Ffmpeg;
using namespace korvel::SceneCuts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = size_t(data[0] % 64) + 1;
    const double frameRate = data[0] & 0x80 ? 25.0 : 30000.0 / 1001.0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    ProgressReader reader([](double time, double duration) { (void)(time + duration); });
    for (size_t at = 0; at < text.size(); at += step) reader.feed(text.substr(at, step));
    LineSplitter lines([](std::string_view line) {
        (void)durationFromLine(line);
        (void)frameTimeFromLine(line);
        (void)parseClockTime(line);
    });
    lines.feed(text);
    lines.finish();

    auto boundaries = withoutShortScenes(boundariesFromScanOutput(text), frameRate, reader.duration());
    (void)spansBetweenBoundaries(boundaries, reader.duration());
    return 0;
}
