// korvel-probe volumes: the mounted volumes as the import screen classifies them, as JSON.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Platform/Log.h"
#include "ProbeCommand.h"
#include "Utils/VolumeManager.h"

using namespace korvel;

namespace {

// Prints what VolumeManager makes of the mounted volumes as one JSON object. runVolumes turns each
// classified volume into an entry, then adds two more lists, both from findDvds, called with true
// for "dvds" and with false for "drives". Details that are not known are written as null and not
// left out, so each volume has the same keys.
int runVolumes(const std::vector<std::string>& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage: korvel-probe volumes\n");
        return kProbeUsage;
    }
    nlohmann::json volumes = nlohmann::json::array();
    for (const auto& v : VolumeManager::classifyVolumes()) {
        nlohmann::json j;
        j["path"] = v.mount.mountPoint;
        j["fsType"] = v.mount.fsType;
        j["source"] = v.mount.source;
        // Has three outcomes: true, false, or null when isLocal is not set. The optional is
        // dereferenced so that a known false stays different from unknown.
        j["local"] = v.mount.isLocal ? nlohmann::json(*v.mount.isLocal) : nlohmann::json(nullptr);
        // Both numbers of the pair joined by a colon: 8 and 17 give "8:17".
        j["device"] = v.device
                          ? nlohmann::json(std::to_string(v.device->first) + ":" + std::to_string(v.device->second))
                          : nlohmann::json(nullptr);
        j["inRegistry"] = v.inRegistry;
        j["medium"] = VolumeManager::mediumName(v.medium);
        // An empty path means there is no whole medium to name, and is printed as null.
        j["wholeMedium"] = v.wholeMediumPath.empty() ? nlohmann::json(nullptr) : nlohmann::json(v.wholeMediumPath);
        j["external"] = v.external;
        j["usb"] = v.usb;
        j["cardReader"] = v.cardReader;
        j["class"] = VolumeManager::className(v.volumeClass);
        volumes.push_back(std::move(j));
    }
    nlohmann::json out;
    out["volumes"] = std::move(volumes);
    out["dvds"] = VolumeManager::findDvds(true);
    out["drives"] = VolumeManager::findDvds(false);
    printJson(out, 2);
    Logger::shared().flush();
    return 0;
}

const ProbeCommandRegistration registration({"volumes", "", runVolumes,
                                             "the mounted volumes as the import screen classifies them"});

}  // namespace
