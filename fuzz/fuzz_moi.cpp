// The MOD sidecar file.
#include "FuzzFiles.h"
#include "VideoInfo/ModVideoFileInfo.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzzWrite("MOV001.MOI", data, size);
    // A fresh object for each input keeps fields set by one from reaching the next.
    ModVideoFileInfo info;
    info.readMoiInfo(path);
    return 0;
}
