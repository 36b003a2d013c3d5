// The AVCHD clip information file.
#include "FuzzFiles.h"
#include "VideoInfo/AvchdVideoFileInfo.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The name is fixed, so fuzzWrite's O_TRUNC drops the previous input's bytes before these are
    // written.
    std::string path = fuzzWrite("00001.CPI", data, size);
    AvchdVideoFileInfo info;
    info.readAvchdClipInfoFile(path);
    return 0;
}
