#pragma once
// The mounted volumes, read from /proc/self/mountinfo, and a notice of mounts and unmounts.
//
// Parsing is a pure function of the file's text, so that every odd line (escaped blanks,
// network shares, pseudo file systems) can be tested without mounting anything. Whether a
// volume is local is decided from its file-system type and its device alone, before anything
// touches the mount point: a stat() of a hung network mount would block the caller.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvel {

struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;  // of the device the mount's st_dev reports
    unsigned minor = 0;
    std::string root;        // the folder of the file system that is mounted ("/" for all of it)
    std::string mountPoint;  // with the kernel's octal escapes undone
    std::string options;
    std::string fsType;  // "ext4", "nfs4", "fuse.sshfs", ...
    std::string source;  // "/dev/sdb1", "server:/export", ...
    // A volume the coach never picks: pseudo and memory file systems, the system's own
    // folders (/proc, /sys, /dev, /run outside /run/media, /boot, /snap) and bind mounts of a
    // sub-folder.
    bool hidden = false;
    // true: a local file system; false: a network file system; nullopt: cannot tell (a
    // generic FUSE mount).
    std::optional<bool> isLocal;

    bool operator==(const MountEntry& other) const;
};

// Every well-formed line of a mountinfo text, in the file's order; malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

struct MountChanges {
    std::vector<MountEntry> mounted;    // in the new table's order
    std::vector<MountEntry> unmounted;  // in the old table's order
    bool empty() const { return mounted.empty() && unmounted.empty(); }
};

// What changed between two readings, matched by mount id and mount point (a mount id may be
// reused by the kernel after an unmount, so the pair identifies one mount).
MountChanges diffMounts(const std::vector<MountEntry>& before, const std::vector<MountEntry>& after);

// The source of the mounted volumes; tests replace it.
class MountTable {
public:
    virtual ~MountTable() = default;
    // All mounts, hidden ones included, in the kernel's order.
    virtual std::vector<MountEntry> mounts() const = 0;

    // The table of this process (/proc/self/mountinfo, or another file for tests).
    static std::shared_ptr<MountTable> system(std::string path = "/proc/self/mountinfo");
};

// A fixed table.
class StaticMountTable : public MountTable {
public:
    explicit StaticMountTable(std::vector<MountEntry> entries) : entries_(std::move(entries)) {}
    std::vector<MountEntry> mounts() const override { return entries_; }

private:
    std::vector<MountEntry> entries_;
};

// Watches the mountinfo file: the kernel marks it with POLLPRI (and POLLERR) whenever the
// table changes; the watcher then reads it again and hands the difference to the handler, on
// the watcher's own thread. Stopping (or destroying) the watcher joins that thread.
class MountWatcher {
public:
    using Handler = std::function<void(const MountChanges&)>;
    explicit MountWatcher(Handler handler, std::string path = "/proc/self/mountinfo");
    ~MountWatcher();
    MountWatcher(const MountWatcher&) = delete;
    MountWatcher& operator=(const MountWatcher&) = delete;

    // false when the file cannot be opened.
    bool start();
    void stop();

private:
    void run();
    Handler handler_;
    std::string path_;
    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::vector<MountEntry> last_;
};

}  // namespace korvel
