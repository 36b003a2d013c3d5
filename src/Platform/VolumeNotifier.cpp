/*
 * Turns mount table changes into workspace notifications. The watcher hands each set of changes to
 * the callback, noticesFor picks names and paths, and the main queue posts them.
 */
#include "Platform/VolumeNotifier.h"

#include "Platform/Dispatch.h"

namespace korvel {

NotificationCenter& VolumeNotifier::workspaceCenter() {
    static NotificationCenter center;
    return center;
}

VolumeNotifier::VolumeNotifier(NotificationCenter& center, std::string mountinfo) : center_(center) {
    watcher_ = std::make_unique<MountWatcher>(
        [this](const MountChanges& changes) {
            for (auto& [name, path] : noticesFor(changes)) {
                // The queued block takes the centre's address and copies of name and path, not
                // this, so it can run after the notifier is gone. The centre itself must outlive
                // it.
                NotificationCenter* center = &center_;
                DispatchQueue::main()->async([center, name = name, path = path] {
                    center->post(name, Dict{{kWorkspaceDevicePathKey, path}});
                });
            }
        },
        std::move(mountinfo));
}

VolumeNotifier::~VolumeNotifier() { stop(); }

bool VolumeNotifier::start() { return watcher_->start(); }

void VolumeNotifier::stop() { watcher_->stop(); }

std::vector<std::pair<std::string, std::string>> VolumeNotifier::noticesFor(const MountChanges& changes) {
    std::vector<std::pair<std::string, std::string>> notices;
    // With unmounts first, a path in both lists ends as mounted for an observer.
    for (const auto& m : changes.unmounted)
        if (!m.hidden) notices.emplace_back(kWorkspaceDidUnmountNotification, m.mountPoint);
    for (const auto& m : changes.mounted)
        if (!m.hidden) notices.emplace_back(kWorkspaceDidMountNotification, m.mountPoint);
    return notices;
}

}  // namespace korvel
