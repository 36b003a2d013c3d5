/*
 * Reads the kernel's mount table into MountEntry values and reports what changes in it.
 * parseMountInfo() splits the text into lines and fields, undoes the escapes and classifies each
 * mount as hidden or not and as local, remote or undecided, from the text alone. SystemMountTable
 * reads the file afresh for each call. MountWatcher instead keeps the file open, sleeps in poll()
 * on its own thread, and passes the difference between the last reading and the new one to its
 * handler. Its stop() wakes that thread through an eventfd and joins it before closing the
 * descriptors.
 */
#include "Platform/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "Platform/Log.h"

namespace korvel {

// Compares every field, which is stricter than diffMounts(): two readings of one mount with
// different options are unequal here but count as the same mount there.
bool MountEntry::operator==(const MountEntry& o) const {
    return mountId == o.mountId && parentId == o.parentId && major == o.major && minor == o.minor && root == o.root &&
           mountPoint == o.mountPoint && options == o.options && fsType == o.fsType && source == o.source &&
           hidden == o.hidden && isLocal == o.isLocal;
}

namespace {

bool isOctal(char c) { return c >= '0' && c <= '7'; }

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// s equals folder or lies inside it.
bool isAtOrUnder(std::string_view s, std::string_view folder) {
    // The slash test keeps a mere common prefix out: "/dev/shm" is under "/dev", "/devices" is
    // not.
    return s == folder || (startsWith(s, folder) && s.size() > folder.size() && s[folder.size()] == '/');
}

template <typename T>
bool parseNumber(std::string_view s, T& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole field must be a number that fits the type: "12a", an empty field and an
    // overflowing value all fail.
    return ec == std::errc() && p == s.data() + s.size();
}

// Runs of blanks count as one separator, so no field is empty. The views point into the caller's
// text and are valid only as long as it is.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) break;
        size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        fields.push_back(line.substr(i, j - i));
        i = j;
    }
    return fields;
}

// File systems whose data lives on another machine.
constexpr std::string_view kNetworkTypes[] = {
    ("nfs"), "nfs4",      "cifs",   "smb3", "smbfs", "ncpfs", "afs",
    "ceph",  "glusterfs", "lustre", "coda", "davfs", "9p",    "sshfs",
};
// FUSE file systems (type "fuse.<name>") that reach over the network.
constexpr std::string_view kNetworkFuse[] = {
    ("sshfs"),   "rclone",     "s3fs",   "goofys",  "davfs2", "curlftpfs", "smbnetfs", "glusterfs",
    "ceph-fuse", "gvfsd-fuse", "httpfs", "httpfs2", "webdav", "gcsfuse",   "blobfuse", "juicefs",
};
// File systems with no medium under them.
constexpr std::string_view kPseudoTypes[] = {
    ("proc"),    "sysfs",      "devtmpfs", "devpts",      "tmpfs",       "ramfs",           "cgroup",
    "cgroup2",   "securityfs", "debugfs",  "tracefs",     "configfs",    "fusectl",         "mqueue",
    "hugetlbfs", "pstore",     "bpf",      "binfmt_misc", "autofs",      "rpc_pipefs",      "nsfs",
    "efivarfs",  "selinuxfs",  "overlay",  "squashfs",    "fuse.portal", "fuse.gvfsd-fuse",
};

template <size_t N>
bool contains(const std::string_view (&list)[N], std::string_view s) {
    for (auto item : list)
        if (item == s) return true;
    return false;
}

// Undoes the kernel's escapes in a mountinfo field ("\040" blank, "\011" tab, "\012" newline,
// "\134" backslash); a backslash not followed by three octal digits stays as it is.
std::string unescapeMountField(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // The last of the three digits must still lie inside the field, hence i + 3. For "\040"
        // the value is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) && isOctal(field[i + 2]) &&
            isOctal(field[i + 3])) {
            int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            // Three octal digits reach 511, which no byte can hold; "\777" is therefore copied as
            // it stands.
            if (value <= 0xFF) {
                out.push_back(char(value));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// The local flag decided from the file-system type and the mount's source and device.
std::optional<bool> mountIsLocal(std::string_view fsType, std::string_view source, unsigned major) {
    // The type is asked first, so a known network type is remote whatever its source looks like.
    if (contains(kNetworkTypes, fsType)) return false;
    if (startsWith(fsType, "fuse.")) {
        if (contains(kNetworkFuse, fsType.substr(5))) return false;
        // A FUSE file system on a block device (ntfs-3g, exfat-fuse) reports that device.
        if (major != 0) return true;
        // Major 0 means there is no real device behind the mount, and the name is not a known
        // network one, so neither answer can be given.
        return std::nullopt;
    }
    if (fsType == "fuse") return major != 0 ? std::optional<bool>(true) : std::nullopt;
    if (fsType == "fuseblk") return true;
    // Sources written "host:/export" or "//host/share" belong to a network file system
    // whatever its type is called.
    if (startsWith(source, "//")) return false;
    // Only a source that is not a path is searched for a host: "server:/export" has its colon at 6
    // and a slash after it, so it is remote, while a colon inside "/dev/..." proves nothing.
    if (!startsWith(source, "/")) {
        auto colon = source.find(':');
        if (colon != std::string_view::npos && colon > 0 && colon + 1 < source.size() && source[colon + 1] == '/')
            return false;
    }
    return true;
}

// Whether a mount is one the coach never picks (see MountEntry::hidden).
bool mountIsHidden(std::string_view fsType, std::string_view mountPoint, std::string_view root) {
    if (contains(kPseudoTypes, fsType)) return true;
    if (root != "/") return true;  // a bind mount of a folder shows a folder, not a volume
    for (std::string_view folder : {"/proc", "/sys", "/dev", "/boot", "/snap", "/efi"})
        if (isAtOrUnder(mountPoint, folder)) return true;
    // Removable media appear below /run/media and stay visible: "/run/media/u/disk" passes,
    // "/run/user/1000" is hidden, and so is "/run/media" itself, which lacks the final slash.
    if (isAtOrUnder(mountPoint, "/run") && !startsWith(mountPoint, "/run/media/")) return true;
    return false;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
    std::vector<MountEntry> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // Moved on before any check, so that a skipped line cannot hold the loop in place.
        pos = end + 1;

        // Split while still escaped: a blank in a mount point is "\040" here and does not break
        // the field in two.
        auto fields = splitFields(line);
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        size_t dash = 0;
        // The number of optional fields varies, so the "-" is searched for from index 6, after the
        // six fixed ones. In "36 35 98:0 / /mnt rw shared:1 - ext4 /dev/sdb1 rw" it is at 7, the
        // type at 8 and the source at 9.
        for (size_t i = 6; i < fields.size(); ++i)
            if (fields[i] == "-") {
                dash = i;
                break;
            }
        // A dash at 6 or later also proves that fields 0 to 5 exist, which the code below relies
        // on; 0 means none was found.
        if (dash == 0 || dash + 1 >= fields.size()) continue;
        MountEntry e;
        if (!parseNumber(fields[0], e.mountId) || !parseNumber(fields[1], e.parentId)) continue;
        auto devColon = fields[2].find(':');
        if (devColon == std::string_view::npos || !parseNumber(fields[2].substr(0, devColon), e.major) ||
            !parseNumber(fields[2].substr(devColon + 1), e.minor))
            continue;
        e.root = unescapeMountField(fields[3]);
        e.mountPoint = unescapeMountField(fields[4]);
        e.options = std::string(fields[5]);
        e.fsType = unescapeMountField(fields[dash + 1]);
        e.source = dash + 2 < fields.size() ? unescapeMountField(fields[dash + 2]) : std::string();
        e.hidden = mountIsHidden(e.fsType, e.mountPoint, e.root);
        e.isLocal = mountIsLocal(e.fsType, e.source, e.major);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Compares each entry with the whole other list. If id 40 moves from /a to /b, the result is one
// unmount and one mount; a change of options alone yields nothing.
MountChanges diffMounts(const std::vector<MountEntry>& before, const std::vector<MountEntry>& after) {
    auto same = [](const MountEntry& a, const MountEntry& b) {
        return a.mountId == b.mountId && a.mountPoint == b.mountPoint;
    };
    auto in = [&](const MountEntry& e, const std::vector<MountEntry>& list) {
        for (const auto& x : list)
            if (same(e, x)) return true;
        return false;
    };
    MountChanges changes;
    for (const auto& e : after)
        if (!in(e, before)) changes.mounted.push_back(e);
    for (const auto& e : before)
        if (!in(e, after)) changes.unmounted.push_back(e);
    return changes;
}

namespace {

// Reads from offset 0 with pread(), which leaves the file position alone, so the watcher can read
// the same open descriptor again and again. An error drops the part already read and gives
// nullopt, distinct from an empty text.
std::optional<std::string> readWhole(int fd) {
    std::string text;
    char buf[16384];
    off_t offset = 0;
    for (;;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, size_t(n));
        offset += n;
    }
    return text;
}

std::optional<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = readWhole(fd);
    ::close(fd);
    return text;
}

class SystemMountTable : public MountTable {
public:
    explicit SystemMountTable(std::string path) : path_(std::move(path)) {}
    std::vector<MountEntry> mounts() const override {
        auto text = readFile(path_);
        // A file that cannot be read gives an empty list, just as an empty table does.
        if (!text) return {};
        return parseMountInfo(*text);
    }

private:
    std::string path_;
};

}  // namespace

std::shared_ptr<MountTable> MountTable::system(std::string path) {
    return std::make_shared<SystemMountTable>(std::move(path));
}

MountWatcher::MountWatcher(Handler handler, std::string path) : handler_(std::move(handler)), path_(std::move(path)) {}

MountWatcher::~MountWatcher() { stop(); }

bool MountWatcher::start() {
    if (thread_.joinable()) return true;
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    // The first reading is the baseline; only later changes are reported.
    auto text = readWhole(fd_);
    // Set before the thread exists; from then on only run() touches last_, which is why it needs
    // no lock.
    last_ = text ? parseMountInfo(*text) : std::vector<MountEntry>{};
    thread_ = std::thread([this] { run(); });
    return true;
}

// May be called repeatedly, or without a successful start(). Must not be called from the handler,
// because the thread would then join itself.
void MountWatcher::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        // The eventfd stays readable because run() never reads it, so the wake-up is seen even if
        // the thread is not yet in poll().
        ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    // Closed only after the join, since run() polls both descriptors until it returns.
    if (fd_ >= 0) ::close(fd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    fd_ = wakeFd_ = -1;
}

void MountWatcher::run() {
    for (;;) {
        pollfd fds[2] = {{fd_, POLLPRI, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            KLOG_ERROR("Polling the mount table failed: {}", std::strerror(errno));
            return;
        }
        // Checked before the table, so a stop wins over a change that arrives with it.
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & (POLLPRI | POLLERR)) {
            auto text = readWhole(fd_);
            // last_ is kept after a failed reading, so the next good one also reports what was
            // missed here.
            if (!text) continue;
            auto now = parseMountInfo(*text);
            auto changes = diffMounts(last_, now);
            last_ = std::move(now);
            if (!changes.empty() && handler_) handler_(changes);
        }
    }
}

}  // namespace korvel
