#pragma once
// The workspace's notices of volumes that are mounted and unmounted, posted on the main
// queue to the workspace's own notification centre, each with the volume's mount path under
// "NSDevicePath". Volumes the coach never picks (pseudo file systems, system folders, bind
// mounts) make no notice.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MountTable.h"
#include "Platform/NotificationCenter.h"

namespace korvel {

inline constexpr const char* kWorkspaceDidMountNotification = "NSWorkspaceDidMountNotification";
inline constexpr const char* kWorkspaceDidUnmountNotification = "NSWorkspaceDidUnmountNotification";
inline constexpr const char* kWorkspaceDevicePathKey = "NSDevicePath";

class VolumeNotifier {
public:
    // The workspace's centre, apart from the default centre.
    static NotificationCenter& workspaceCenter();

    explicit VolumeNotifier(NotificationCenter& center = workspaceCenter(),
                            std::string mountinfo = "/proc/self/mountinfo");
    ~VolumeNotifier();

    bool start();
    void stop();

    // The notices (name, path) for a set of changes: unmounts first, then mounts.
    static std::vector<std::pair<std::string, std::string>> noticesFor(const MountChanges& changes);

private:
    NotificationCenter& center_;
    std::unique_ptr<MountWatcher> watcher_;
};

}  // namespace korvel
