/*
 * Chooses the reader object for a video path in two steps, extension to kind and kind to class, so
 * the reader made always agrees with the kind reported for the same path.
 */
#include "VideoInfo/VideoFileInfoFactory.h"

#include "VideoInfo/AvchdVideoFileInfo.h"
#include "VideoInfo/ModVideoFileInfo.h"
#include "VideoInfo/PathText.h"

namespace korvel {

VideoFileInfoKind videoFileInfoKindForPath(const std::string& path) {
    std::string ext = pathtext::extension(path);
    if (ext == "MTS" || ext == "M2TS" || ext == "M2T") return VideoFileInfoKind::Avchd;
    if (ext == "MOD") return VideoFileInfoKind::Mod;
    return VideoFileInfoKind::Default;
}

std::unique_ptr<DefaultVideoFileInfo> makeVideoFileInfo(const std::string& path) {
    switch (videoFileInfoKindForPath(path)) {
    case VideoFileInfoKind::Avchd: return std::make_unique<AvchdVideoFileInfo>();
    case VideoFileInfoKind::Mod: return std::make_unique<ModVideoFileInfo>();
    // Falls through to the return after the switch, which gives the plain base reader.
    case VideoFileInfoKind::Default: break;
    }
    return std::make_unique<DefaultVideoFileInfo>();
}

}  // namespace korvel
