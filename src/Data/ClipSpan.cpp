/*
 * Works out which seconds of its file a clip covers and where that span can be cut.
 */
#include "Data/ClipSpan.h"

#include <cmath>

#include "Data/VideoClip.h"
#include "Data/VideoFile.h"

namespace korvel {

ClipSpan clipSpan(const VideoClip& clip) {
    if (clip.isFullFile()) {
        auto file = clip.file();
        return ClipSpan{0, file ? file->duration() : 0.0};
    }
    return ClipSpan{clip.markIn(), clip.markOut()};
}

std::optional<double> frameLength(const VideoFile& file) {
    double rate = file.frameRate();
    // NaN, infinite, zero and negative rates all stop here, before the division.
    if (!std::isfinite(rate) || !(rate > 0)) return std::nullopt;
    return 1.0 / rate;
}

std::optional<SplitPieces> splitPieces(const ClipSpan& span, double frame, double t) {
    if (!std::isfinite(t) || !(frame > 0)) return std::nullopt;
    // For a span 0 to 10 and frame 0.04, t runs from 0.04 up to but not including 9.96.
    if (t < span.start + frame || t >= span.end - frame) return std::nullopt;
    return SplitPieces{ClipSpan{span.start, t}, ClipSpan{t + frame, span.end}};
}

bool coversWholeFile(const ClipSpan& span, double fileDuration) { return span.start == 0 && span.end == fileDuration; }

}  // namespace korvel
