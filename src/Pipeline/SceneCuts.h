#pragma once
// The arithmetic of cutting one video into clips: scene boundaries read from the scan,
// the clips between them, and the split of clips longer than the maximum length.
#include <cstdint>
#include <string_view>
#include <vector>

namespace korvel {

namespace SceneCuts {

// The scene changes the scan printed: every "frame:N pts:P pts_time:T" line gives the
// boundary T in seconds, in the file's order (the time itself, not a frame count of the
// average rate, which drifts from the real cut in a variable-rate file). Other lines are
// skipped. When at least one change is found, the start of the video (0) comes first, so
// that the first scene becomes a clip like the others.
std::vector<double> boundariesFromScanOutput(std::string_view text);

// The shortest scene kept, in frames: a flash, or a frame just after a true cut, would
// otherwise become a clip of its own (an encode, two thumbnails and a playlist entry).
inline constexpr int kMinimumSceneFrames = 15;

// Drops every boundary that lies within kMinimumSceneFrames frames of the boundary kept
// before it or of the end of the video; the first boundary (the start) always stays.
std::vector<double> withoutShortScenes(const std::vector<double>& boundaries, double frameRate, double endTime);

struct Span {
    double markIn = 0;
    double markOut = 0;
};

// The clips between consecutive boundaries (only those of positive length), then the
// tail from the last boundary to the end when it lies before the end. Nothing before the
// first boundary. Empty when no clip results: the caller then makes a whole-file clip.
std::vector<Span> spansBetweenBoundaries(const std::vector<double>& boundaries, double fileDuration);

inline constexpr double kMaximumClipSeconds = 300.0;

// The maximum length: one frame (1 / frameRate) added again and again, in double
// precision, until the sum reaches 300 seconds. So it is a whole number of frames, as
// that sum gives it (7500 at 25 fps, 8992 at 29.97 fps).
double maximumClipLength(double frameRate);

struct Piece {
    double markIn = 0;
    double markOut = 0;
    bool isFullFile = false;
    // Index in the list given to splitLongClips of the clip this came from; -1 for a new piece.
    int original = -1;
    double duration(double fileDuration) const { return isFullFile ? fileDuration : markOut - markIn; }
};

// Splits every clip longer than the maximum in place: the clip ends at markIn + m and a
// new piece starts one frame later and runs to the old end (the file's end for a
// whole-file clip); the walk goes on with the new piece, so it is split again while it
// is too long. Clips that come in carry their index in `original`. A piece shorter than a frame
// (or one that would start at or after its end) is not made.
void splitLongClips(std::vector<Piece>& clips, double frameRate, double fileDuration);

}  // namespace SceneCuts

}  // namespace korvel
