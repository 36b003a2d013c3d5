#include "Utils/VolumeManager.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "Platform/Log.h"
#include "Platform/Mutex.h"
#include "Utils/QZLogFormatter.h"

namespace korvel {

// How the registry's terms map onto udev:
// - a medium ("IOMedia") is a device of the "block" subsystem; it is a whole medium ("Whole")
//   when its DEVTYPE is "disk" (a "partition" is not); a block device without DEVTYPE has no
//   answer to the question;
// - a CD, DVD or Blu-ray medium ("IOCDMedia", "IODVDMedia", "IOBDMedia") is told by the
//   profile of the disc in the drive, which udev's cdrom_id reports as ID_CDROM_MEDIA_DVD*,
//   ID_CDROM_MEDIA_BD* or ID_CDROM_MEDIA_CD* set to "1" on the drive's block device;
// - "Physical Interconnect Location" "External" is the sysfs attribute "removable" of the
//   disk being "1" (a medium that can leave the machine), except for optical discs, which
//   every drive reports as removable (an optical drive counts as external only on USB);
// - "Physical Interconnect" "USB" is ID_BUS "usb", or any ancestor in the "usb" subsystem;
// - "Card Present" is an ancestor in the "mmc" (SD, MMC) or "memstick" subsystem: the medium
//   sits in a card reader.
// As with the registry's own lookups, a property missing on the whole medium is looked up on
// its ancestors, nearest first.

namespace {

Mutex sourcesMutex;
VolumeSources installed GUARDED_BY(sourcesMutex);

std::optional<std::pair<unsigned, unsigned>> statDevice(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(unsigned(major(st.st_dev)), unsigned(minor(st.st_dev)));
}

bool flagSet(const RegistryEntry& e, const std::string& prefix) {
    for (auto it = e.properties.lower_bound(prefix); it != e.properties.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        if (it->second == "1") return true;
    }
    return false;
}

MediumKind mediumOf(const RegistryEntry& e) {
    if (flagSet(e, "ID_CDROM_MEDIA_DVD")) return MediumKind::DVD;
    if (flagSet(e, "ID_CDROM_MEDIA_BD")) return MediumKind::BD;
    if (flagSet(e, "ID_CDROM_MEDIA_HDDVD")) return MediumKind::Other;
    if (flagSet(e, "ID_CDROM_MEDIA_CD")) return MediumKind::CD;
    return MediumKind::Other;
}

// The first value of a property or attribute on lineage[from] and its ancestors.
const std::string* lookUp(const std::vector<RegistryEntry>& lineage, size_t from, const std::string& key,
                          bool attribute) {
    for (size_t i = from; i < lineage.size(); ++i)
        if (const std::string* v = attribute ? lineage[i].attribute(key) : lineage[i].property(key)) return v;
    return nullptr;
}

bool hasAncestorIn(const std::vector<RegistryEntry>& lineage, size_t from,
                   std::initializer_list<const char*> subsystems) {
    for (size_t i = from; i < lineage.size(); ++i)
        for (const char* s : subsystems)
            if (lineage[i].subsystem == s) return true;
    return false;
}

struct WholeMedium {
    size_t index = 0;
    MediumKind kind = MediumKind::None;
    bool external = false, usb = false, cardReader = false;
};

std::optional<WholeMedium> wholeMediumOf(const std::vector<RegistryEntry>& lineage) {
    for (size_t i = 0; i < lineage.size(); ++i) {
        if (!VolumeManager::isWholeMedia(lineage[i])) continue;
        WholeMedium m;
        m.index = i;
        m.kind = mediumOf(lineage[i]);
        // Every optical drive reports its discs as removable, wherever the drive sits, so
        // for a disc the flag tells nothing about an external drive.
        const std::string* removable = lookUp(lineage, i, "removable", true);
        const std::string* optical = lineage[i].property("ID_CDROM");
        bool isOptical = (optical && *optical == "1") || m.kind != MediumKind::Other;
        m.external = !isOptical && removable && *removable == "1";
        const std::string* bus = lookUp(lineage, i, "ID_BUS", false);
        m.usb = (bus && *bus == "usb") || hasAncestorIn(lineage, i + 1, {"usb"});
        m.cardReader = hasAncestorIn(lineage, i + 1, {"mmc", "memstick"});
        return m;
    }
    return std::nullopt;
}

VolumeClass classOf(const WholeMedium& m) {
    switch (m.kind) {
    case MediumKind::CD: return VolumeClass::None;
    case MediumKind::DVD: return VolumeClass::Dvd;
    default: return (m.external || m.usb || m.cardReader) ? VolumeClass::Drive : VolumeClass::None;
    }
}

// The volumes worth a look: not hidden, not known to be remote, and each mount point once
// (a later mount on the same point covers the earlier one).
std::vector<MountEntry> visibleLocalMounts(const MountTable& table, bool skipRoot) {
    auto all = table.mounts();
    std::vector<MountEntry> out;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& m = all[i];
        if (m.hidden) continue;
        if (m.isLocal.has_value() && !*m.isLocal) continue;
        if (skipRoot && m.mountPoint == "/") continue;
        bool covered = false;
        for (size_t j = i + 1; j < all.size() && !covered; ++j) covered = all[j].mountPoint == m.mountPoint;
        if (!covered) out.push_back(m);
    }
    return out;
}

}  // namespace

VolumeSources VolumeSources::system() {
    return VolumeSources{MountTable::system(), DeviceRegistry::system(), statDevice};
}

void VolumeManager::setSourcesForTesting(VolumeSources sources) {
    MutexLock lock(sourcesMutex);
    installed = std::move(sources);
}

VolumeSources VolumeManager::sources() {
    VolumeSources s;
    {
        MutexLock lock(sourcesMutex);
        s = installed;
    }
    if (!s.mounts) s.mounts = MountTable::system();
    if (!s.registry) s.registry = DeviceRegistry::system();
    if (!s.deviceOfPath) s.deviceOfPath = statDevice;
    return s;
}

bool VolumeManager::isWholeMedia(const RegistryEntry& entry) {
    if (entry.subsystem != "block") return false;
    if (!entry.devType) {
        KLOG_INFO("{}", logDiskIO("Could not retrieve Whole property", nullptr));
        return false;
    }
    return *entry.devType == "disk";
}

bool VolumeManager::findWholeMedia(const std::vector<RegistryEntry>& lineage, bool dvds) {
    auto medium = wholeMediumOf(lineage);
    if (!medium) return false;
    return classOf(*medium) == (dvds ? VolumeClass::Dvd : VolumeClass::Drive);
}

std::vector<ClassifiedVolume> VolumeManager::classifyVolumes() {
    VolumeSources s = sources();
    std::vector<ClassifiedVolume> out;
    for (auto& mount : visibleLocalMounts(*s.mounts, true)) {
        ClassifiedVolume v;
        v.mount = mount;
        v.device = s.deviceOfPath(mount.mountPoint);
        if (v.device) {
            auto lineage = s.registry->lineage(v.device->first, v.device->second);
            v.inRegistry = !lineage.empty();
            if (!v.inRegistry) {
                KLOG_INFO("{}", logDiskIO("IOServiceGetMatchingService returned IO_OBJECT_NULL", nullptr));
            } else if (auto medium = wholeMediumOf(lineage)) {
                v.medium = medium->kind;
                v.wholeMediumPath = lineage[medium->index].sysPath;
                v.external = medium->external;
                v.usb = medium->usb;
                v.cardReader = medium->cardReader;
                v.volumeClass = classOf(*medium);
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<std::string> VolumeManager::findDvds(bool dvds) {
    std::vector<std::string> paths;
    VolumeClass wanted = dvds ? VolumeClass::Dvd : VolumeClass::Drive;
    for (const auto& v : classifyVolumes())
        if (v.volumeClass == wanted) paths.push_back(v.mount.mountPoint);
    return paths;
}

bool VolumeManager::isValidPath(const std::string& path) {
    VolumeSources s = sources();
    for (const auto& m : visibleLocalMounts(*s.mounts, false))
        if (m.mountPoint == path) return true;
    return false;
}

const char* VolumeManager::mediumName(MediumKind kind) {
    switch (kind) {
    case MediumKind::CD: return "cd";
    case MediumKind::DVD: return "dvd";
    case MediumKind::BD: return "bd";
    case MediumKind::Other: return "other";
    case MediumKind::None: break;
    }
    return "none";
}

const char* VolumeManager::className(VolumeClass c) {
    switch (c) {
    case VolumeClass::Dvd: return "dvd";
    case VolumeClass::Drive: return "drive";
    case VolumeClass::None: break;
    }
    return "none";
}

}  // namespace korvel
