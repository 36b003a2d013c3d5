/*
 * Looks up a block device by number through libudev and copies it and its ancestors into plain
 * entries. Each lookup opens and releases its own udev context, so the registry holds no state
 * between calls.
 */
#include "Platform/DeviceRegistry.h"

#include <libudev.h>
#include <sys/sysmacros.h>

namespace korvel {

// Null means the key is absent, while a present but empty value gives a pointer to an empty
// string. The pointer is valid as long as the entry keeps that element.
const std::string* RegistryEntry::property(const std::string& key) const {
    auto it = properties.find(key);
    return it == properties.end() ? nullptr : &it->second;
}

const std::string* RegistryEntry::attribute(const std::string& key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? nullptr : &it->second;
}

namespace {

// libudev returns null for a missing value, and building a std::string from null is undefined.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

RegistryEntry entryOf(udev_device* device) {
    RegistryEntry entry;
    entry.sysPath = text(udev_device_get_syspath(device));
    entry.subsystem = text(udev_device_get_subsystem(device));
    if (const char* type = udev_device_get_devtype(device)) entry.devType = std::string(type);
    for (udev_list_entry* p = udev_device_get_properties_list_entry(device); p; p = udev_list_entry_get_next(p))
        entry.properties[text(udev_list_entry_get_name(p))] = text(udev_list_entry_get_value(p));
    if (entry.subsystem == "block")
        if (const char* removable = udev_device_get_sysattr_value(device, "removable"))
            entry.attributes["removable"] = removable;
    return entry;
}

class UdevDeviceRegistry : public DeviceRegistry {
public:
    std::vector<RegistryEntry> lineage(unsigned major, unsigned minor) const override {
        std::vector<RegistryEntry> chain;
        udev* context = udev_new();
        if (!context) return chain;
        udev_device* device = udev_device_new_from_devnum(context, 'b', makedev(major, minor));
        // Parents belong to their child and are released with it.
        for (udev_device* d = device; d; d = udev_device_get_parent(d)) chain.push_back(entryOf(d));
        // The entries hold copies, so the chain outlives this release. An unknown number gives a
        // null device and an empty chain.
        if (device) udev_device_unref(device);
        udev_unref(context);
        return chain;
    }
};

}  // namespace

std::shared_ptr<DeviceRegistry> DeviceRegistry::system() { return std::make_shared<UdevDeviceRegistry>(); }

}  // namespace korvel
