#pragma once
// The names of the notifications posted on the default notification centre. Use these
// constants rather than spelling the names again.

inline constexpr const char* QZAppDidStartWithFiles = "QZAppDidStartWithFiles";
inline constexpr const char* QZPreparationDidStart = "QZPreparationDidStart";
inline constexpr const char* QZPreparationDidComplete = "QZPreparationDidComplete";
inline constexpr const char* QZPreparationDidError = "QZPreparationDidError";
inline constexpr const char* QZAddVideoDidComplete = "QZAddVideoDidComplete";
inline constexpr const char* QZReviewDidComplete = "QZReviewDidComplete";
inline constexpr const char* QZOrganizeDidGoBack = "QZOrganizeDidGoBack";
inline constexpr const char* QZOrganizeDidComplete = "QZOrganizeDidComplete";
inline constexpr const char* QZPublishDidComplete = "QZPublishDidComplete";
inline constexpr const char* QZDisplayError = "QZDisplayError";
inline constexpr const char* QZClipWasDeleted = "QZClipWasDeleted";
inline constexpr const char* QZClipWasEdited = "QZClipWasEdited";
inline constexpr const char* QZClipDidPlay = "QZClipDidPlay";
inline constexpr const char* QZClipDidPause = "QZClipDidPause";
inline constexpr const char* QZClipDidBecomeReady = "QZClipDidBecomeReady";
inline constexpr const char* QZClipDidComplete = "QZClipDidComplete";
inline constexpr const char* QZClipEncodingDidComplete = "QZClipEncodingDidComplete";
inline constexpr const char* QZClipEncodingProgress = "QZClipEncodingProgress";
inline constexpr const char* QZClipDidErrorEncoding = "QZClipDidErrorEncoding";
inline constexpr const char* QZClipDidErrorUploading = "QZClipDidErrorUploading";
inline constexpr const char* QZProjectDidStart = "QZProjectDidStart";
inline constexpr const char* QZProjectDidComplete = "QZProjectDidComplete";
inline constexpr const char* QZProjectDidCancel = "QZProjectDidCancel";
inline constexpr const char* QZProjectDidGetUploadInfo = "QZProjectDidGetUploadInfo";
inline constexpr const char* QZFileCopyProgress = "QZFileCopyProgress";
inline constexpr const char* QZRunSpeedTestNotification = "QZRunSpeedTestNotification";
inline constexpr const char* QZViewIsActiveNotification = "QZViewIsActiveNotification";
inline constexpr const char* QZClipUploadingProgressNotification = "QZClipUploadingProgressNotification";
inline constexpr const char* QZClipUploadingStartedNotification = "QZClipUploadingStartedNotification";
inline constexpr const char* QZClipUploadingFinishedNotification = "QZClipUploadingFinishedNotification";
inline constexpr const char* QZTotalUploadingProgressNotification = "QZTotalUploadingProgressNotification";
inline constexpr const char* QZTotalEncodingProgressNotification = "QZTotalEncodingProgressNotification";
inline constexpr const char* LoginServiceUserLoginInfoStoredNotification = "LoginServiceUserLoginInfoStoredNotification";
inline constexpr const char* LoginServiceUserLogoutNotification = "LoginServiceUserLogoutNotification";

// Keys of the progress notifications' user info.
inline constexpr const char* QZNotificationKey_progressPercentage = "progressPercentage";
inline constexpr const char* QZNotificationKey_clipDuration = "clipDuration";
inline constexpr const char* QZNotificationKey_encodedClipObjectId = "encodedClipObjectId";
inline constexpr const char* QZNotificationKey_file = "file";
inline constexpr const char* QZNotificationKey_videoFile = "videoFile";
inline constexpr const char* QZNotificationKey_bytesCopied = "bytesCopied";
