#pragma once
// .MOD files of camcorders that write a .MOI sidecar holding the recording date and the
// aspect ratio. The other facts come from the default reading.
#include <string>

#include "VideoInfo/DefaultVideoFileInfo.h"

namespace korvel {

class ModVideoFileInfo : public DefaultVideoFileInfo {
public:
    // True when the sidecar exists (and was read), false without one; the facts of the
    // default reading stay either way.
    bool readFile(const std::string& path) override;
    const char* readerName() const override { return "ModVideoFileInfo"; }

    // path without its extension, with "MOI" added.
    static std::string sidecarPathForFile(const std::string& path);
    // Reads the date and aspect ratio of a sidecar; a sidecar too short for a field sets
    // nothing from it.
    void readMoiInfo(const std::string& path);
};

}  // namespace korvel
