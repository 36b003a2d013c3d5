#pragma once
// The notices that the import stages post on their own threads; the import screen moves
// them to the main queue.
#include <string>

#include "Utils/Notifications.h"

namespace ImportNotices {

inline constexpr const char* kFileCopyProgress = Notice::FileCopyProgress;
inline constexpr const char* kPreparationDidError = Notice::PreparationDidError;

// QZFileCopyProgress, no object: "videoFile" keys one file's progress, "bytesCopied" is
// that file's cumulative amount (a floating-point number).
void postFileCopyProgress(const std::string& videoFile, double bytesCopied);
// QZPreparationDidError, no object.
void postPreparationDidError();

}  // namespace ImportNotices
