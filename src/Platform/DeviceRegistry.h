#pragma once
// The device registry: which medium lies under a mounted volume, and how it is attached.
//
// A block device is looked up by its device number; the answer is the device and the chain
// of devices it hangs from (partition, disk, SCSI or MMC device, USB device, controller, ...),
// each with the udev properties and the sysfs attributes the volume classification reads.
// Tests replace the registry with a table.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel {

struct RegistryEntry {
    std::string sysPath;
    std::string subsystem;                          // "block", "scsi", "mmc", "usb", "pci", ...
    std::optional<std::string> devType;             // "disk", "partition", "usb_device", ...; absent when udev has none
    std::map<std::string, std::string> properties;  // udev properties: ID_BUS, ID_CDROM_MEDIA_DVD, ...
    std::map<std::string, std::string> attributes;  // sysfs attributes of block devices: "removable"

    const std::string* property(const std::string& key) const;
    const std::string* attribute(const std::string& key) const;
};

class DeviceRegistry {
public:
    virtual ~DeviceRegistry() = default;
    // The block device with this number followed by its ancestors, nearest first; empty when
    // no block device has the number.
    virtual std::vector<RegistryEntry> lineage(unsigned major, unsigned minor) const = 0;

    // The system's registry, read through libudev.
    static std::shared_ptr<DeviceRegistry> system();
};

// A registry answered from a table: the fake of the tests and of dry runs.
class TableDeviceRegistry : public DeviceRegistry {
public:
    void add(unsigned major, unsigned minor, std::vector<RegistryEntry> lineage) {
        table_[{major, minor}] = std::move(lineage);
    }
    std::vector<RegistryEntry> lineage(unsigned major, unsigned minor) const override {
        auto it = table_.find({major, minor});
        return it == table_.end() ? std::vector<RegistryEntry>{} : it->second;
    }

private:
    std::map<std::pair<unsigned, unsigned>, std::vector<RegistryEntry>> table_;
};

}  // namespace korvel
