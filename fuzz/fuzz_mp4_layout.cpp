// An MP4 file's top-level boxes, walked as the encode checks its fast-start output.
#include <cstring>

#include "VideoInfo/Mp4Layout.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)isFastStartLayout(size, [&](uint64_t offset, unsigned char* into, size_t count) {
        if (offset > size || count > size - offset) return false;
        std::memcpy(into, data + offset, count);
        return true;
    });
    return 0;
}
