/*
 * Checks how mounted volumes are sorted into DVDs, external drives and volumes to leave out. Most
 * tests replace the system by two tables: a mount table parsed from text, and a device registry
 * that maps a major:minor number to a lineage, meaning the block device followed by the devices
 * above it. A lookup goes from mount line to path, from path to device number, and from there to
 * the lineage that decides the kind. The replaced sources are shared by the whole process, so the
 * fixture puts them back after each test. The last two tests use the real machine and therefore
 * assert little about what it holds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "Platform/Log.h"
#include "Utils/VolumeManager.h"

using namespace korvel;

namespace {

// Lineage builders: the block device first, then the devices it hangs from.
RegistryEntry block(std::string name, const char* devType, std::map<std::string, std::string> props = {},
                    std::map<std::string, std::string> attrs = {}) {
    // A null devType leaves the field unset instead of empty. That difference matters: an unset
    // type on a block device is the missing whole-disk flag, which is logged, while "partition" is
    // an ordinary negative answer.
    RegistryEntry e;
    e.sysPath = "/sys/devices/x/block/" + name;
    e.subsystem = "block";
    if (devType) e.devType = std::string(devType);
    e.properties = std::move(props);
    e.attributes = std::move(attrs);
    return e;
}
RegistryEntry node(const char* subsystem, const char* devType = nullptr) {
    RegistryEntry e;
    e.sysPath = std::string("/sys/devices/x/") + subsystem;
    e.subsystem = subsystem;
    if (devType) e.devType = std::string(devType);
    return e;
}

// The map is taken by value so that the bus and drive properties can be added to the caller's
// media flags. The drive reports removable "1" although it is built in, so the cases with a CD or
// a Blu-ray in it also show that this attribute alone does not make an optical drive an external
// one.
std::vector<RegistryEntry> internalOptical(std::map<std::string, std::string> media) {
    media["ID_BUS"] = "ata";
    media["ID_CDROM"] = "1";
    return {block("sr0", "disk", media, {{"removable", "1"}}), node("scsi", "scsi_device"), node("pci")};
}
// The block device is called sr1 in every case, even where the mount line says /dev/sr3. Nothing
// depends on the match, because the lineage is found through the device number.
std::vector<RegistryEntry> usbOptical(std::map<std::string, std::string> media) {
    media["ID_BUS"] = "usb";
    media["ID_CDROM"] = "1";
    return {block("sr1", "disk", media, {{"removable", "1"}}), node("scsi", "scsi_device"),
            node("usb", "usb_interface"), node("usb", "usb_device"), node("pci")};
}

// The mutex guards the lines because messages may be written from another thread than the one that
// counts them.
struct LogCapture : LogSink {
    std::mutex m;
    std::vector<std::string> lines;
    void write(const LogMessage& msg) override {
        std::lock_guard lock(m);
        lines.push_back(msg.message);
    }
    size_t count(const std::string& text) {
        // Flushing comes before locking. Delivery ends in write, which takes the same mutex, so a
        // flush that waits for delivery while this thread held the lock would not return.
        Logger::shared().flush();
        std::lock_guard lock(m);
        return size_t(std::count(lines.begin(), lines.end(), text));
    }
};

// The two flags are the expected answers of findWholeMedia for the lineage, isDvd when it is asked
// for DVDs and isDrive when it is asked for drives. Both false means that the volume is offered in
// neither list.
struct VolumeCase {
    const char* name;
    std::string mountLine;  // its mount point is the volume's path
    std::vector<RegistryEntry> lineage;
    bool isDvd;
    bool isDrive;
};

class VolumeManagerTest : public ::testing::Test {
protected:
    // The installed deviceOfPath function captures the fixture, so it must be gone before the
    // fixture is destroyed.
    void TearDown() override { VolumeManager::setSourcesForTesting({}); }

    // Installs a mount table of the lines; each line's device number leads to the lineage
    // registered for it.
    void install(const std::string& mountinfo, std::shared_ptr<TableDeviceRegistry> registry,
                 std::set<std::string> unreadable = {}) {
        auto table = std::make_shared<StaticMountTable>(parseMountInfo(mountinfo));
        // A copy of the parsed mounts, which the function below keeps by value because it runs
        // after install has returned.
        auto mounts = table->mounts();
        VolumeSources s;
        s.mounts = table;
        s.registry = registry;
        s.deviceOfPath = [this, mounts,
                          unreadable](const std::string& path) -> std::optional<std::pair<unsigned, unsigned>> {
            // The path is noted before anything can fail, so statted also holds the paths whose
            // lookup gave no device. Tests use it to prove which volumes were left untouched.
            statted.push_back(path);
            if (unreadable.count(path)) return std::nullopt;
            for (const auto& m : mounts)
                if (m.mountPoint == path) return std::make_pair(m.major, m.minor);
            return std::nullopt;
        };
        VolumeManager::setSourcesForTesting(s);
    }
    std::vector<std::string> statted;
};

TEST_F(VolumeManagerTest, DeviceKindMatrix) {
    // How the matrix reads: a DVD counts as a DVD in either drive, a CD counts as nothing in
    // either, and a Blu-ray is a drive over USB but nothing in the internal drive. For disks, USB,
    // a card reader or removable "1" is enough: the USB stick and the SD card are drives although
    // their disks say removable "0". The last case has a USB parent but no block entry marked
    // "disk", so it is neither.
    const std::vector<VolumeCase> cases = {
        {"video DVD in the internal drive", "40 28 11:0 / /media/GAME_DVD ro - udf /dev/sr0 ro",
         internalOptical({{"ID_CDROM_MEDIA", "1"}, {"ID_CDROM_MEDIA_DVD", "1"}}), true, false},
        {"recordable DVD in a USB drive", "41 28 11:1 / /media/USB_DVD ro - udf /dev/sr1 ro",
         usbOptical({{"ID_CDROM_MEDIA", "1"}, {"ID_CDROM_MEDIA_DVD_PLUS_R", "1"}}), true, false},
        {"audio CD", "42 28 11:2 / /media/Audio\\040CD ro - iso9660 /dev/sr2 ro",
         internalOptical({{"ID_CDROM_MEDIA", "1"}, {"ID_CDROM_MEDIA_CD", "1"}}), false, false},
        {"data CD in a USB drive", "43 28 11:3 / /media/DATA_CD ro - iso9660 /dev/sr3 ro",
         usbOptical({{"ID_CDROM_MEDIA", "1"}, {"ID_CDROM_MEDIA_CD_R", "1"}}), false, false},
        {"Blu-ray in the internal drive", "44 28 11:4 / /media/BD ro - udf /dev/sr4 ro",
         internalOptical({{"ID_CDROM_MEDIA", "1"}, {"ID_CDROM_MEDIA_BD", "1"}}), false, false},
        {"Blu-ray in a USB drive", "45 28 11:5 / /media/USB_BD ro - udf /dev/sr5 ro",
         usbOptical({{"ID_CDROM_MEDIA", "1"}, {"ID_CDROM_MEDIA_BD_R", "1"}}), false, true},
        {"DVD flag 0 is no DVD", "46 28 11:6 / /media/ODD ro - udf /dev/sr6 ro",
         usbOptical({{"ID_CDROM_MEDIA_DVD", "0"}, {"ID_CDROM_MEDIA_CD", "1"}}), false, false},
        {"USB stick partition",
         "47 28 8:17 / /media/STICK rw - vfat /dev/sdb1 rw",
         {block("sdb1", "partition", {{"ID_BUS", "usb"}}),
          block("sdb", "disk", {{"ID_BUS", "usb"}}, {{"removable", "0"}}), node("scsi", "scsi_device"),
          node("usb", "usb_interface"), node("usb", "usb_device")},
         false,
         true},
        {"SD card in the built-in reader",
         "48 28 179:1 / /media/SD_CARD rw - exfat /dev/mmcblk0p1 rw",
         {block("mmcblk0p1", "partition"), block("mmcblk0", "disk", {}, {{"removable", "0"}}), node("mmc"),
          node("mmc_host"), node("pci")},
         false,
         true},
        {"removable disk on another bus",
         "49 28 8:33 / /media/CARD rw - vfat /dev/sdc1 rw",
         {block("sdc1", "partition", {{"ID_BUS", "scsi"}}),
          block("sdc", "disk", {{"ID_BUS", "scsi"}}, {{"removable", "1"}}), node("scsi", "scsi_device"), node("pci")},
         false,
         true},
        {"internal disk",
         "50 28 8:2 / /home rw - ext4 /dev/sda2 rw",
         {block("sda2", "partition", {{"ID_BUS", "ata"}}),
          block("sda", "disk", {{"ID_BUS", "ata"}}, {{"removable", "0"}}), node("scsi", "scsi_device"), node("pci")},
         false,
         false},
        {"internal NVMe disk",
         "51 28 259:1 / /data rw - ext4 /dev/nvme0n1p1 rw",
         {block("nvme0n1p1", "partition"), block("nvme0n1", "disk", {}, {{"removable", "0"}}), node("nvme"),
          node("pci")},
         false,
         false},
        {"whole-disk flag missing",
         "52 28 8:49 / /media/ODDBLOCK rw - vfat /dev/sdd1 rw",
         {block("sdd1", nullptr, {{"ID_BUS", "usb"}}), node("usb", "usb_device")},
         false,
         false},
    };
    auto registry = std::make_shared<TableDeviceRegistry>();
    std::string mountinfo = "28 1 254:0 / / rw - ext4 /dev/vda rw\n";
    std::vector<std::string> expectDvds, expectDrives;
    for (const auto& c : cases) {
        // The third field of a mount line is the device number and the fifth the mount point: "40
        // 28 11:0 / /media/GAME_DVD ..." gives 11, 0 and /media/GAME_DVD. Each case needs a number
        // of its own, as that pair is the one link between its line and its lineage.
        auto parsed = parseMountInfo(c.mountLine);
        ASSERT_EQ(parsed.size(), 1u) << c.name;
        registry->add(parsed[0].major, parsed[0].minor, c.lineage);
        mountinfo += c.mountLine + "\n";
        // The parsed mount point is used instead of the raw text, in which a space is written as
        // the octal escape \040. The lists grow in table order and are compared as vectors below,
        // so the order of findDvds is tested too: the drives must come as USB_BD, STICK, SD_CARD,
        // CARD.
        if (c.isDvd) expectDvds.push_back(parsed[0].mountPoint);
        if (c.isDrive) expectDrives.push_back(parsed[0].mountPoint);

        // Each case alone, so that a wrong answer names its case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VolumeManager::findWholeMedia(c.lineage, true), c.isDvd);
        EXPECT_EQ(VolumeManager::findWholeMedia(c.lineage, false), c.isDrive);
    }
    // The root file system sits on a USB disk here; "/" is still never listed.
    registry->add(254, 0, {block("vda", "disk", {{"ID_BUS", "usb"}}, {{"removable", "1"}}), node("usb", "usb_device")});
    install(mountinfo, registry);
    // The same mounts are asked twice, the argument choosing DVDs or drives, so a volume that
    // slips into the wrong list fails one of the two comparisons.
    EXPECT_EQ(VolumeManager::findDvds(true), expectDvds);
    EXPECT_EQ(VolumeManager::findDvds(false), expectDrives);
}

TEST_F(VolumeManagerTest, SkipsRemoteHiddenUnreadableAndUnknownVolumes) {
    auto registry = std::make_shared<TableDeviceRegistry>();
    auto stick = std::vector<RegistryEntry>{block("sdb1", "partition", {{"ID_BUS", "usb"}}),
                                            block("sdb", "disk", {{"ID_BUS", "usb"}}), node("usb", "usb_device")};
    // Both partitions get the same good lineage, so /media/GONE can be missing from the answer for
    // one reason alone: its path gives no device number.
    registry->add(8, 17, stick);
    registry->add(8, 18, stick);
    registry->add(0, 57, stick);  // a FUSE mount whose locality cannot be told is still looked at
    const std::string mountinfo = "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                  "40 28 8:17 / /media/STICK rw - vfat /dev/sdb1 rw\n"
                                  "41 28 0:52 / /mnt/team rw - nfs4 server:/export rw\n"
                                  "42 28 0:30 / /media/RAM rw - tmpfs tmpfs rw\n"
                                  "43 28 8:18 / /media/GONE rw - vfat /dev/sdb2 rw\n"
                                  "44 28 9:9 / /media/NOTINREGISTRY rw - vfat /dev/sdz1 rw\n"
                                  "45 28 0:57 / /mnt/app rw - fuse.someapp someapp rw\n";
    install(mountinfo, registry, {"/media/GONE"});

    auto log = std::make_shared<LogCapture>();
    Logger::shared().addSink(log);
    EXPECT_EQ(VolumeManager::findDvds(false), (std::vector<std::string>{"/media/STICK", "/mnt/app"}));
    Logger::shared().removeSink(log);

    // The network share and the hidden memory file system are never touched, and "/" is not
    // looked up.
    EXPECT_EQ(statted, (std::vector<std::string>{"/media/STICK", "/media/GONE", "/media/NOTINREGISTRY", "/mnt/app"}));
    // One line, from /media/NOTINREGISTRY, whose number 9:9 leads to no lineage. /media/GONE fails
    // a step earlier, before the registry is asked, and must not add a second.
    EXPECT_EQ(log->count("Type=DiskIO,Message=IOServiceGetMatchingService returned IO_OBJECT_NULL,Details=[(null)]"),
              1u);
}

TEST_F(VolumeManagerTest, MissingWholeFlagIsLogged) {
    auto log = std::make_shared<LogCapture>();
    Logger::shared().addSink(log);
    EXPECT_FALSE(VolumeManager::isWholeMedia(block("sdx", nullptr)));
    EXPECT_FALSE(VolumeManager::isWholeMedia(node("usb", "usb_device")));  // not a medium: no log
    EXPECT_FALSE(VolumeManager::isWholeMedia(block("sdx1", "partition")));
    EXPECT_TRUE(VolumeManager::isWholeMedia(block("sdx", "disk")));
    Logger::shared().removeSink(log);
    // Of the four calls just the first logs: it is a block device with no type at all. The
    // partition has a type, so its negative answer is a normal one.
    EXPECT_EQ(log->count("Type=DiskIO,Message=Could not retrieve Whole property,Details=[(null)]"), 1u);
}

TEST_F(VolumeManagerTest, ValidPathTable) {
    const std::string mountinfo = "28 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                  "40 28 8:17 / /media/My\\040Card rw - vfat /dev/sdb1 rw\n"
                                  "41 28 0:52 / /mnt/team rw - nfs4 server:/export rw\n"
                                  "42 28 0:30 / /media/RAM rw - tmpfs tmpfs rw\n"
                                  "45 28 0:57 / /mnt/app rw - fuse.someapp someapp rw\n";
    // The registry is empty on purpose: a path can be valid without its device being known.
    install(mountinfo, std::make_shared<TableDeviceRegistry>());
    // A path must equal a mount point character for character after unescaping, so a trailing
    // slash, the raw \040 form and the parent folder /media are refused. Being a mount point is
    // not enough either, as the network share and the memory file system show. "/" is valid here
    // although the listings leave it out.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/media/My Card", true},
        {"/media/My Card/", false},
        {"/media/My\\040Card", false},
        {"/mnt/team", false},
        {"/media/RAM", false},
        {"/mnt/app", true},
        {"/", true},
        {"/media", false},
        {"", false},
    };
    for (const auto& [path, valid] : cases) EXPECT_EQ(VolumeManager::isValidPath(path), valid) << path;
    EXPECT_TRUE(statted.empty());  // the answer comes from the table alone
}

}  // namespace

namespace {

// The system's registry, on whatever block devices this machine has.
TEST(VolumeManagerSystem, UdevLineageOfRealBlockDevices) {
    auto registry = DeviceRegistry::system();
    EXPECT_TRUE(registry->lineage(0, 0).empty());  // an anonymous device is no medium
    int checked = 0;
    std::error_code ec;
    // With an error code a missing directory gives an empty range instead of an exception, and the
    // test then ends as skipped.
    for (const auto& dev : std::filesystem::directory_iterator("/sys/dev/block", ec)) {
        std::string name = dev.path().filename().string();  // "major:minor"
        auto colon = name.find(':');
        // Names without a colon are passed over, since stoul throws on text that is no number.
        // "8:17" gives major 8 and minor 17.
        if (colon == std::string::npos) continue;
        unsigned major = unsigned(std::stoul(name.substr(0, colon))),
                 minor = unsigned(std::stoul(name.substr(colon + 1)));
        auto lineage = registry->lineage(major, minor);
        ASSERT_FALSE(lineage.empty()) << name;
        EXPECT_EQ(lineage[0].subsystem, "block") << name;
        // This has to stop the test, because the next lines dereference the optional.
        ASSERT_TRUE(lineage[0].devType.has_value()) << name;
        EXPECT_TRUE(*lineage[0].devType == "disk" || *lineage[0].devType == "partition") << name;
        // Linux keeps the removable attribute on the whole disk and not on its partitions, so it
        // is asked for just there.
        if (*lineage[0].devType == "disk") { EXPECT_NE(lineage[0].attribute("removable"), nullptr) << name; }
        // A few devices are enough; the limit keeps the test short on machines with many loop
        // devices or disks.
        if (++checked == 8) break;
    }
    if (checked == 0) GTEST_SKIP() << "no block devices visible";
}

// That the root and the system's own mounts are never offered is the mount table cases'
// business above (this machine may have no volume at all to list); here the real sources
// only have to answer.
TEST(VolumeManagerSystem, ThisMachinesSourcesAnswer) {
    // Empty sources stand for the system's own, so the result does not hang on what an earlier
    // test installed.
    VolumeManager::setSourcesForTesting({});
    (void)VolumeManager::findDvds(true);
    (void)VolumeManager::findDvds(false);
    // /proc is normally a mount point, but of a kernel file system, which is not a volume to
    // offer.
    EXPECT_FALSE(VolumeManager::isValidPath("/proc"));
}

}  // namespace
