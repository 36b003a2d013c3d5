/*
 * Checks how lines in the format of Linux's mountinfo become mount entries, how two tables are
 * compared, and which notices come of the difference. Most tests use fixed text or hand-made
 * entries and need nothing from the machine. One reads the table of the running process, and one
 * mounts a small tmpfs to see a real change reach the watcher's callback. The last feeds parsed
 * entries to the notifier, so that the hidden flag set in parsing decides what is announced.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "Platform/MountTable.h"
#include "Platform/VolumeNotifier.h"

using namespace korvel;

namespace {

// One mountinfo line and what the parser must make of it.
struct LineCase {
    const char* name;
    std::string line;
    std::string mountPoint;
    std::string fsType;
    std::string source;
    bool hidden;
    // Empty when the entry does not tell whether the volume is local, which is not the same as
    // false.
    std::optional<bool> local;
};

TEST(MountTableParse, LineTable) {
    // The doubled backslashes stand for single ones in the text, as the kernel writes them: \040
    // is octal for the blank, \011 for a tab, \012 for a newline and \134 for a backslash. The
    // fourth field is the root of the mount within its file system; in the bind mount case it is a
    // folder instead of "/", which hides the entry. Hidden entries are still returned in full,
    // with their own answer on being local.
    const std::vector<LineCase> cases = {
        {"root file system", "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw", "/", "ext4", "/dev/vda", false, true},
        {"card under /media", "40 28 8:17 / /media/coach/CARD rw,nosuid - vfat /dev/sdb1 rw,uid=1000",
         "/media/coach/CARD", "vfat", "/dev/sdb1", false, true},
        {"blank escaped", "41 28 8:33 / /run/media/coach/My\\040Card rw shared:1 - exfat /dev/sdc1 rw",
         "/run/media/coach/My Card", "exfat", "/dev/sdc1", false, true},
        {"tab, newline and backslash escaped", "42 28 8:34 / /mnt/a\\011b\\012c\\134d rw - ext4 /dev/sdc2 rw",
         "/mnt/a\tb\nc\\d", "ext4", "/dev/sdc2", false, true},
        {"backslash without octal digits stays", "43 28 8:35 / /mnt/x\\9y rw - ext4 /dev/sdc3 rw", "/mnt/x\\9y", "ext4",
         "/dev/sdc3", false, true},
        {"escape cut off at end stays", "44 28 8:36 / /mnt/z\\04 rw - ext4 /dev/sdc4 rw", "/mnt/z\\04", "ext4",
         "/dev/sdc4", false, true},
        {"several optional fields", "45 28 8:49 / /media/USB rw shared:7 master:2 propagate_from:1 - ext4 /dev/sdd1 rw",
         "/media/USB", "ext4", "/dev/sdd1", false, true},
        {"nfs share is remote", "50 28 0:52 / /mnt/team rw - nfs4 server:/export/video rw,vers=4.2", "/mnt/team",
         "nfs4", "server:/export/video", false, false},
        {"old nfs is remote", "51 28 0:53 / /mnt/old rw - nfs fileserver:/srv rw", "/mnt/old", "nfs", "fileserver:/srv",
         false, false},
        {"cifs share is remote", "52 28 0:54 / /mnt/nas rw - cifs //nas/share rw", "/mnt/nas", "cifs", "//nas/share",
         false, false},
        {"sshfs is remote", "53 28 0:55 / /home/coach/remote rw - fuse.sshfs coach@host:/ rw", "/home/coach/remote",
         "fuse.sshfs", "coach@host:/", false, false},
        {"unknown type with host:/ source is remote", "54 28 0:56 / /mnt/odd rw - weirdfs host:/data rw", "/mnt/odd",
         "weirdfs", "host:/data", false, false},
        {"generic FUSE without a device cannot be told", "55 28 0:57 / /mnt/app rw - fuse.someapp someapp rw",
         "/mnt/app", "fuse.someapp", "someapp", false, std::nullopt},
        {"ntfs-3g on a disk is local", "56 28 8:65 / /media/BIG rw - fuseblk /dev/sde1 rw", "/media/BIG", "fuseblk",
         "/dev/sde1", false, true},
        {"tmpfs is hidden", "60 28 0:30 / /tmp rw - tmpfs tmpfs rw", "/tmp", "tmpfs", "tmpfs", true, true},
        {"proc is hidden", "22 28 0:21 / /proc rw - proc proc rw", "/proc", "proc", "proc", true, true},
        {"cgroup under /sys is hidden", "33 32 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu",
         "/sys/fs/cgroup/cpu", "cgroup", "cgroup", true, true},
        {"boot partition is hidden", "61 28 8:1 / /boot/efi rw - vfat /dev/sda1 rw", "/boot/efi", "vfat", "/dev/sda1",
         true, true},
        {"/run is hidden outside /run/media", "62 28 8:2 / /run/lock/x rw - ext4 /dev/sda2 rw", "/run/lock/x", "ext4",
         "/dev/sda2", true, true},
        {"bind mount of a folder is hidden", "63 28 254:0 /home/coach/clips /mnt/clips rw - ext4 /dev/vda rw",
         "/mnt/clips", "ext4", "/dev/vda", true, true},
        {"snap image is hidden", "64 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro", "/snap/core/1", "squashfs",
         "/dev/loop0", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = parseMountInfo(c.line + "\n");
        // Stops this test on a wrong count, because the lines below index the first entry.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].mountPoint, c.mountPoint);
        EXPECT_EQ(entries[0].fsType, c.fsType);
        EXPECT_EQ(entries[0].source, c.source);
        EXPECT_EQ(entries[0].hidden, c.hidden);
        EXPECT_EQ(entries[0].isLocal, c.local);
    }
}

TEST(MountTableParse, FieldsAndMalformedLines) {
    const std::string text = "40 28 8:17 / /media/CARD rw,nosuid shared:3 - vfat /dev/sdb1 rw,uid=1000\n"
                             "garbage line\n"
                             "41 28 8:18 / /media/NODASH rw vfat /dev/sdb2 rw\n"
                             "x 28 8:19 / /media/BADID rw - vfat /dev/sdb3 rw\n"
                             "42 28 819 / /media/BADDEV rw - vfat /dev/sdb4 rw\n"
                             "\n"
                             "43 40 259:1 / /media/LAST rw - ext4 /dev/nvme0n1p1 rw";  // no final newline
    // Five lines are dropped without harm to their neighbours: one of plain words, one without the
    // " - " separator, one whose id is no number, one whose device lacks the colon, and an empty
    // one. The first and the last remain.
    auto entries = parseMountInfo(text);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mountId, 40);
    EXPECT_EQ(entries[0].parentId, 28);
    // Major and minor come from the third field, here 8:17.
    EXPECT_EQ(entries[0].major, 8u);
    EXPECT_EQ(entries[0].minor, 17u);
    EXPECT_EQ(entries[0].root, "/");
    // These are the mount's own options from before the separator; "rw,uid=1000" after the source
    // is not mixed in.
    EXPECT_EQ(entries[0].options, "rw,nosuid");
    EXPECT_EQ(entries[1].mountPoint, "/media/LAST");
    EXPECT_EQ(entries[1].major, 259u);
}

TEST(MountTableParse, ReadsThisProcessTable) {
    auto mounts = MountTable::system()->mounts();
    bool sawRoot = false;
    for (const auto& m : mounts) sawRoot |= m.mountPoint == "/";
    EXPECT_TRUE(sawRoot);
    // A table that cannot be opened gives an empty list, not an exception.
    EXPECT_TRUE(MountTable::system("/nonexistent/mountinfo")->mounts().empty());
}

// Sets only the id and the mount point; the other fields keep their defaults and so are equal in
// both lists.
MountEntry entry(int id, std::string point) {
    MountEntry e;
    e.mountId = id;
    e.mountPoint = std::move(point);
    return e;
}

TEST(MountTableDiff, MountsUnmountsAndReusedIds) {
    std::vector<MountEntry> before = {entry(1, "/"), entry(40, "/media/A"), entry(41, "/media/B")};
    // Entry 41 has changed its place in the list but is the same mount, so it must not be
    // reported.
    std::vector<MountEntry> after = {entry(1, "/"), entry(41, "/media/B"), entry(40, "/media/C"),
                                     entry(42, "/media/D")};
    auto changes = diffMounts(before, after);
    // Going by id alone would miss the change at 40: it went from /media/A to /media/C, which
    // counts as one unmount and one mount.
    ASSERT_EQ(changes.mounted.size(), 2u);
    EXPECT_EQ(changes.mounted[0].mountPoint, "/media/C");  // id 40 reused for another point
    EXPECT_EQ(changes.mounted[1].mountPoint, "/media/D");
    ASSERT_EQ(changes.unmounted.size(), 1u);
    EXPECT_EQ(changes.unmounted[0].mountPoint, "/media/A");
    EXPECT_TRUE(diffMounts(after, after).empty());
}

// Mounting needs privileges; where the test may not mount, it is skipped.
TEST(MountTableWatcher, ReportsMountAndUnmount) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("korvel-watch-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Guards seen, which the watcher's callback fills while the test waits for it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<MountChanges> seen;
    MountWatcher watcher([&](const MountChanges& c) {
        std::lock_guard lock(m);
        seen.push_back(c);
        cv.notify_all();
    });
    // Started before the mount, so that the mount is a change and not part of the table it begins
    // with.
    ASSERT_TRUE(watcher.start());
    // The source name is free to choose for a tmpfs, and the check below uses it to recognise this
    // mount.
    if (::mount("korveltest", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
        // GTEST_SKIP returns from the test, so the watcher and the folder are dealt with first.
        watcher.stop();
        fs::remove(dir);
        GTEST_SKIP() << "cannot mount here";
    }
    // The predicate runs with the lock held, so it may read seen. It is tried before the first
    // wait, so a change that has already arrived is not missed; after ten seconds the result is
    // whatever the predicate says then.
    auto waitFor = [&](auto pred) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), pred);
    };
    // Searches all the changes so far, because other mounts on the machine may be reported in
    // between.
    bool mounted = waitFor([&] {
        for (const auto& c : seen)
            for (const auto& e : c.mounted)
                if (e.mountPoint == dir.string() && e.source == "korveltest") return true;
        return false;
    });
    ::umount2(dir.c_str(), MNT_DETACH);
    // Earlier reports are still in seen, but only the unmounted lists are searched here. The lazy
    // unmount before this detaches the folder even while something uses it.
    bool unmounted = waitFor([&] {
        for (const auto& c : seen)
            for (const auto& e : c.unmounted)
                if (e.mountPoint == dir.string()) return true;
        return false;
    });
    // The results are checked only after the clean-up. The folder can be removed only once nothing
    // is mounted on it.
    watcher.stop();
    fs::remove(dir);
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(unmounted);
}

}  // namespace

namespace {

TEST(MountTableNotices, VisibleVolumesOnlyUnmountsFirst) {
    MountChanges changes;
    // Built by the parser rather than by hand, so that the tmpfs carries the hidden flag and the
    // blank in "My Card" is already decoded.
    changes.mounted = parseMountInfo("40 28 8:17 / /media/My\\040Card rw - vfat /dev/sdb1 rw\n"
                                     "41 28 0:30 / /tmp/scratch rw - tmpfs tmpfs rw\n"
                                     "42 28 0:52 / /mnt/team rw - nfs4 server:/export rw\n");
    changes.unmounted = parseMountInfo("39 28 11:0 / /media/GAME_DVD ro - udf /dev/sr0 ro\n");
    auto notices = VolumeNotifier::noticesFor(changes);
    // Pairs of notice name and mount point. The unmount comes first although the mounts were
    // filled in first, the mounts keep their order, and the hidden /tmp/scratch yields no notice.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"NSWorkspaceDidUnmountNotification", "/media/GAME_DVD"},
        {"NSWorkspaceDidMountNotification", "/media/My Card"},
        {"NSWorkspaceDidMountNotification", "/mnt/team"},  // the screen itself ignores shares
    };
    EXPECT_EQ(notices, expected);
}

}  // namespace
