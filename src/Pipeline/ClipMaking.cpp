/*
 * Builds clips for a video file and cuts long ones into pieces. The split runs on plain Piece
 * records: the clips' marks are copied out, SceneCuts divides them, and the outcome is applied to
 * the clips again. The first piece of a clip reuses its object, while further pieces become new
 * objects made by makeSpan. Nothing is saved here, so the caller saves the context.
 */
#include "Pipeline/ClipMaking.h"

#include <chrono>

#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Pipeline/SceneCuts.h"

namespace korvel {

namespace ClipMaking {

std::optional<Date> dateAfter(const std::optional<Date>& date, double seconds) {
    if (!date) return std::nullopt;
    // The cast drops any fraction finer than Date's own tick.
    return *date + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

std::shared_ptr<VideoClip> makeSpan(const KorvelContextPtr& context, const std::shared_ptr<VideoFile>& file,
                                    double markIn, double markOut, std::optional<int16_t> sourceType) {
    auto clip = VideoClip::create(context);
    clip->setFile(file);
    clip->setMarkIn(markIn);
    clip->setMarkOut(markOut);
    if (sourceType) clip->setSourceType(*sourceType);
    // The clip is dated by its own start: a file recorded at 10:00:00 with markIn 90 gives
    // 10:01:30.
    clip->setRecordingDate(dateAfter(file ? file->recordingDate() : std::nullopt, markIn));
    return clip;
}

std::shared_ptr<VideoClip> makeWholeFile(const KorvelContextPtr& context, const std::shared_ptr<VideoFile>& file,
                                         std::optional<int16_t> sourceType) {
    auto clip = VideoClip::create(context);
    clip->setFile(file);
    clip->setIsFullFile(true);
    if (sourceType) clip->setSourceType(*sourceType);
    clip->setRecordingDate(file ? file->recordingDate() : std::nullopt);
    return clip;
}

void enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips, const KorvelContextPtr& context,
                          std::optional<int16_t> pieceSourceType) {
    if (clips.empty()) return;
    auto file = clips.front()->file();
    if (!file) return;
    // This file's duration and frame rate serve for the whole list, so all clips must belong to
    // one file.
    const double fileDuration = file->duration();
    std::vector<SceneCuts::Piece> pieces;
    for (size_t i = 0; i < clips.size(); ++i)
        pieces.push_back({clips[i]->markIn(), clips[i]->markOut(), clips[i]->isFullFile(), int(i)});
    SceneCuts::splitLongClips(pieces, file->frameRate(), fileDuration);
    // An unchanged count is taken as no split, and the clips stay untouched.
    if (pieces.size() == clips.size()) return;

    std::vector<std::shared_ptr<VideoClip>> result;
    for (const auto& piece : pieces) {
        // A piece with an index continues that existing clip; a negative one marks a new piece.
        if (piece.original >= 0) {
            auto& clip = clips[size_t(piece.original)];
            // A whole-file clip is trimmed whatever its markOut says, since makeWholeFile never
            // sets that mark.
            if (!piece.isFullFile && (clip->isFullFile() || clip->markOut() != piece.markOut))
                clip->trimEndToTime(piece.markOut);
            result.push_back(clip);
        } else {
            result.push_back(makeSpan(context, file, piece.markIn, piece.markOut, pieceSourceType));
        }
    }
    clips = std::move(result);
}

}  // namespace ClipMaking

}  // namespace korvel
