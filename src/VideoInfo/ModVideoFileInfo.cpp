#include "VideoInfo/ModVideoFileInfo.h"

#include <sys/stat.h>

#include "VideoInfo/BigEndianBinaryReader.h"
#include "VideoInfo/LocalDate.h"
#include "VideoInfo/PathText.h"

namespace korvel {

namespace {
constexpr uint64_t kDateEnd = 14;        // the date fields end at byte 13
constexpr uint64_t kAspectOffset = 128;  // the aspect-ratio byte
}  // namespace

bool ModVideoFileInfo::readFile(const std::string& path) {
    DefaultVideoFileInfo::readFile(path);
    std::string sidecar = sidecarPathForFile(path);
    struct stat st {};
    if (::stat(sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        readMoiInfo(sidecar);
    } catch (const BinaryReadError&) {
        // The sidecar exists; what could not be read of it stays unset.
    }
    return true;
}

std::string ModVideoFileInfo::sidecarPathForFile(const std::string& path) {
    return pathtext::deletingExtension(path) + ".MOI";
}

void ModVideoFileInfo::readMoiInfo(const std::string& path) {
    BigEndianBinaryReader file(path);
    if (!file.isOpen()) return;
    if (file.size() >= kDateEnd) {
        file.seek(6);
        localdate::Fields f;
        f.year = file.readUnsignedInt16();
        f.month = file.readByte();
        f.day = file.readByte();
        f.hour = file.readByte();
        f.minute = file.readByte();
        f.second = file.readUnsignedInt16() / 1000;
        // No range check: the camera's fields roll over as a calendar does.
        if (auto date = localdate::make(f)) {
            recordingDate_ = date;
            usedFileDate_ = false;
        }
    }
    if (file.size() > kAspectOffset) {
        file.seek(kAspectOffset);
        switch (file.readByte() & 0x0F) {
        case 0:
        case 1: aspectRatio_ = 1.33; break;
        case 4:
        case 5: aspectRatio_ = 1.78; break;
        default: aspectRatio_ = 1.0; break;
        }
    }
}

}  // namespace korvel
