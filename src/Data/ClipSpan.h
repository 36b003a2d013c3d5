#pragma once
// The one rule of where a clip lies in its file: a whole-file clip covers its file from 0 to
// the file's duration whatever its marks hold, any other clip runs from markIn to markOut.
// The review screen plays and edits this span, the clip edits cut it and the encode
// operation encodes it.
//
// Thread-safety: the functions keep no state; a clip is read on its context's thread.
#include <optional>

namespace korvel {

class VideoClip;
class VideoFile;

struct ClipSpan {
    double start = 0;
    double end = 0;

    double length() const { return end - start; }
    bool operator==(const ClipSpan&) const = default;
    // Some stretch of time lies in both; spans that only meet at an instant (one clip ends
    // where the next begins) do not overlap.
    bool overlaps(const ClipSpan& other) const { return start < other.end && other.start < end; }
};

// The clip's span in its file; a whole-file clip without a file covers nothing.
ClipSpan clipSpan(const VideoClip& clip);

// One frame of the file (1 / frame rate); none when the file has no usable frame rate.
std::optional<double> frameLength(const VideoFile& file);

// Where a split of a span may fall: at t the first piece ends, and the second starts one
// frame later; each piece keeps at least one frame. None when t is outside that range.
struct SplitPieces {
    ClipSpan first;
    ClipSpan second;
};
std::optional<SplitPieces> splitPieces(const ClipSpan& span, double frame, double t);

// A span from 0 to exactly the file's duration is the whole file again.
bool coversWholeFile(const ClipSpan& span, double fileDuration);

}  // namespace korvel
