/*
 * Holds the string constants by which posters and observers of notifications find each other, with
 * the names in one namespace and the user info keys in another. Both sides should use the
 * constant, because a mistyped literal would compile and simply never match. Renaming a constant
 * touches source code only, while changing its string breaks whoever still expects the old one.
 */
#pragma once

namespace korvel {
// The names of the notifications posted on the default notification centre and the keys of
// their user info, each named once here; the wire strings are the ones every peer expects.

namespace Notice {

// From here to ProjectDidCancel and on to FileCopyProgress, the string is the constant's name with
// QZ in front.
inline constexpr const char* AppDidStartWithFiles = "QZAppDidStartWithFiles";
inline constexpr const char* PreparationDidStart = "QZPreparationDidStart";
inline constexpr const char* PreparationDidComplete = "QZPreparationDidComplete";
inline constexpr const char* PreparationDidError = "QZPreparationDidError";
inline constexpr const char* AddVideoDidComplete = "QZAddVideoDidComplete";
inline constexpr const char* ReviewDidComplete = "QZReviewDidComplete";
inline constexpr const char* OrganizeDidGoBack = "QZOrganizeDidGoBack";
inline constexpr const char* OrganizeDidComplete = "QZOrganizeDidComplete";
inline constexpr const char* PublishDidComplete = "QZPublishDidComplete";
inline constexpr const char* DisplayError = "QZDisplayError";
inline constexpr const char* ClipWasDeleted = "QZClipWasDeleted";
inline constexpr const char* ClipWasEdited = "QZClipWasEdited";
inline constexpr const char* ClipDidPlay = "QZClipDidPlay";
inline constexpr const char* ClipDidPause = "QZClipDidPause";
inline constexpr const char* ClipDidBecomeReady = "QZClipDidBecomeReady";
inline constexpr const char* ClipDidComplete = "QZClipDidComplete";
inline constexpr const char* ClipEncodingDidComplete = "QZClipEncodingDidComplete";
inline constexpr const char* ClipEncodingProgress = "QZClipEncodingProgress";
inline constexpr const char* ClipDidErrorEncoding = "QZClipDidErrorEncoding";
inline constexpr const char* ClipDidErrorUploading = "QZClipDidErrorUploading";
inline constexpr const char* ProjectDidStart = "QZProjectDidStart";
inline constexpr const char* ProjectDidComplete = "QZProjectDidComplete";
inline constexpr const char* ProjectDidCancel = "QZProjectDidCancel";
inline constexpr const char* ProjectDidGetUploadInfo = "QZProjectDidGetUploadInfo";
inline constexpr const char* FileCopyProgress = "QZFileCopyProgress";
// From here to TotalEncodingProgress the string also ends in Notification. The forms are not
// interchangeable: ClipEncodingProgress has no such ending while ClipUploadingProgress has it, so
// a string cannot be worked out from the constant's name.
inline constexpr const char* RunSpeedTest = "QZRunSpeedTestNotification";
inline constexpr const char* ViewIsActive = "QZViewIsActiveNotification";
inline constexpr const char* ClipUploadingProgress = "QZClipUploadingProgressNotification";
inline constexpr const char* ClipUploadingStarted = "QZClipUploadingStartedNotification";
inline constexpr const char* ClipUploadingFinished = "QZClipUploadingFinishedNotification";
inline constexpr const char* TotalUploadingProgress = "QZTotalUploadingProgressNotification";
inline constexpr const char* TotalEncodingProgress = "QZTotalEncodingProgressNotification";
// These last two end in Notification but carry no QZ prefix.
inline constexpr const char* LoginServiceUserLoginInfoStored = "LoginServiceUserLoginInfoStoredNotification";
inline constexpr const char* LoginServiceUserLogout = "LoginServiceUserLogoutNotification";

}  // namespace Notice

// Keys of the progress notifications' user info.
namespace NoticeKey {

// Each key is spelled exactly like its constant, without prefix or ending. The constants are plain
// character pointers, so compare them by content, for instance as std::string, and not by address.
inline constexpr const char* progressPercentage = "progressPercentage";
inline constexpr const char* clipDuration = "clipDuration";
inline constexpr const char* encodedClipObjectId = "encodedClipObjectId";
inline constexpr const char* file = "file";
inline constexpr const char* videoFile = "videoFile";
inline constexpr const char* bytesCopied = "bytesCopied";
// Text for the coach: why an import stopped, when the generic message would not say.
inline constexpr const char* failureReason = "failureReason";

}  // namespace NoticeKey

}  // namespace korvel
