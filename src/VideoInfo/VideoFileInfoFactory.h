#pragma once
// Which reader reads a file: by its extension, compared exactly and case-sensitively.
// "MTS", "M2TS" and "M2T" are AVCHD streams, "MOD" a camcorder file with a sidecar; every
// other extension (the lower-case forms of these among them) is read by the default reader.
#include <memory>
#include <string>

#include "VideoInfo/DefaultVideoFileInfo.h"

namespace korvel {

enum class VideoFileInfoKind { Default, Avchd, Mod };

VideoFileInfoKind videoFileInfoKindForPath(const std::string& path);
// A fresh reader for path (nothing read yet).
std::unique_ptr<DefaultVideoFileInfo> makeVideoFileInfo(const std::string& path);

}  // namespace korvel
