#pragma once
// Making clips of one video file in a stage's store context: a dated span, and the split
// of clips longer than the maximum clip length.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Data/KorvelCoreData.h"
#include "Platform/Store/ObjectModel.h"

namespace korvel {

class VideoClip;
class VideoFile;

namespace ClipMaking {

// The date plus seconds; nothing without a date.
std::optional<Date> dateAfter(const std::optional<Date>& date, double seconds);

// A clip of the file from markIn to markOut, dated from the file's recording date, with the
// source type when given (else the stored default).
std::shared_ptr<VideoClip> makeSpan(const KorvelContextPtr& context, const std::shared_ptr<VideoFile>& file,
                                    double markIn, double markOut, std::optional<int16_t> sourceType);
// A clip of the whole file.
std::shared_ptr<VideoClip> makeWholeFile(const KorvelContextPtr& context, const std::shared_ptr<VideoFile>& file,
                                         std::optional<int16_t> sourceType);

// Splits every clip longer than the maximum in place (the step is one frame of the first
// clip's file); new pieces follow the clip they came from and get the source type when
// given.
void enforceMaximumLength(std::vector<std::shared_ptr<VideoClip>>& clips, const KorvelContextPtr& context,
                          std::optional<int16_t> pieceSourceType);

}  // namespace ClipMaking

}  // namespace korvel
