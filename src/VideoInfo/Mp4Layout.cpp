/*
 * Walks the top-level boxes of an MP4 by their headers alone and answers at the first "mdat",
 * according to whether "moov" came before it.
 */
#include "VideoInfo/Mp4Layout.h"

#include <string>

namespace korvel {

namespace {

uint64_t bigEndian(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

bool isFastStartLayout(uint64_t size, const ByteRangeReader& read) {
    if (size < 16) return false;
    uint64_t offset = 0;
    bool first = true, sawMoov = false;
    while (offset + 8 <= size) {
        unsigned char header[16];
        if (!read(offset, header, 8)) return false;
        uint64_t boxSize = bigEndian(header, 4);
        std::string type(reinterpret_cast<char*>(header + 4), 4);
        uint64_t headerSize = 8;
        // Size 1 means the real size follows as 64 bits; size 0 means the box runs to the end of
        // the file.
        if (boxSize == 1) {
            if (!read(offset + 8, header + 8, 8)) return false;
            boxSize = bigEndian(header + 8, 8);
            headerSize = 16;
        } else if (boxSize == 0) {
            boxSize = size - offset;
        }
        // Comparing with the bytes left avoids overflow in offset + boxSize, and the lower bound
        // makes every step advance.
        if (boxSize < headerSize || boxSize > size - offset) return false;
        if (first && type != "ftyp") return false;
        first = false;
        if (type == "moov") sawMoov = true;
        if (type == "mdat") return sawMoov;
        offset += boxSize;
    }
    return false;
}

}  // namespace korvel
