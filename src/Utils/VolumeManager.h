#pragma once
// Which mounted volumes are video DVDs and which are camera cards or external drives.
//
// A volume is classified by the whole medium beneath it (the disk, not the partition), as
// the device registry describes it: a DVD medium is a DVD; a CD never counts; any other
// medium counts as a card or drive when it is removable, on USB or in a card reader.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/DeviceRegistry.h"
#include "Platform/MountTable.h"

namespace korvel {

// What the classification reads; tests replace each part.
struct VolumeSources {
    std::shared_ptr<MountTable> mounts;
    std::shared_ptr<DeviceRegistry> registry;
    // The device number (major, minor) of the file system holding the path; nullopt when the
    // path's status cannot be read.
    std::function<std::optional<std::pair<unsigned, unsigned>>(const std::string&)> deviceOfPath;

    static VolumeSources system();
};

enum class MediumKind { None, CD, DVD, BD, Other };
enum class VolumeClass { None, Dvd, Drive };

struct ClassifiedVolume {
    MountEntry mount;
    std::optional<std::pair<unsigned, unsigned>> device;  // from the path's status
    bool inRegistry = false;
    MediumKind medium = MediumKind::None;  // of the whole medium, None when none was found
    std::string wholeMediumPath;           // its registry path
    bool external = false, usb = false, cardReader = false;
    VolumeClass volumeClass = VolumeClass::None;
};

class VolumeManager {
public:
    // The mount paths of the DVD volumes (dvds true) or of the card and drive volumes (false),
    // in the mount table's order.
    static std::vector<std::string> findDvds(bool dvds);
    // Whether path is the mount path of a mounted local volume (or one whose locality cannot
    // be told).
    static bool isValidPath(const std::string& path);

    // Whether the whole medium found from the start of the lineage (the entry itself first,
    // then its parents) qualifies as a DVD (dvds true) or as a card or drive (false).
    static bool findWholeMedia(const std::vector<RegistryEntry>& lineage, bool dvds);
    // Whether the entry is a whole medium.
    static bool isWholeMedia(const RegistryEntry& entry);

    // Every mounted volume that is not hidden, not known to be remote and not "/", with what
    // the registry says of it. findDvds is a filter of this list.
    static std::vector<ClassifiedVolume> classifyVolumes();

    static void setSourcesForTesting(VolumeSources sources);  // empty parts fall back to the system's
    static VolumeSources sources();

    static const char* mediumName(MediumKind kind);
    static const char* className(VolumeClass c);
};

}  // namespace korvel
