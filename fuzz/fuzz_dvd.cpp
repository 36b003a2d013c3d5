// The DVD structure reader on a disc of two information files served from memory.
//
// The files are mostly zeros between their tables, which start on 2048-byte sectors, so an
// input gives them sector by sector: its first byte is how many sectors the manager file
// (VIDEO_TS.IFO) has; then each sector as a two-byte big-endian length and that many bytes,
// padded with zeros to a whole sector except for the last sector of each file, where the
// file ends. The sectors after the manager's (up to 128) make title set 1's file, offered
// as its backup (VTS_01_0.BUP) when the input's last byte is odd, so that both ways of
// reaching a title set are taken; the other title sets the manager may claim are missing.
// (Offering the same bytes as a second title set would read the costliest file twice for
// nothing new.)
// fuzz/dvd_seed.py writes an input from a disc's folder.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "VideoInfo/BigEndianBinaryReader.h"
#include "VideoInfo/Dvd.h"
#include "VideoInfo/DvdInfo.h"

using namespace korvel;

namespace {

constexpr size_t kSector = 2048;
// Title set 1's file has at most this many sectors (256 KiB, more than the information file
// of a disc with hundreds of chains needs): a sector costs the input two bytes, and zeroing
// megabytes for every input took more time than reading them.
constexpr size_t kTitleSetSectors = 128;

// The files by title set (0 for the manager) and extension; the reader asks for a file of
// each of the up to 99 title sets the manager claims, so the name is decoded rather than
// compared with every file's.
class InputFiles : public DvdFiles {
public:
    const std::vector<uint8_t>* ifo[100] = {};
    const std::vector<uint8_t>* bup[100] = {};

    // Only the reader asks, with names of the form VIDEO_TS.IFO and VTS_nn_0.BUP.
    std::unique_ptr<BigEndianBinaryReader> open(std::string_view name) const override {
        if (name.size() != 12) return nullptr;
        size_t set = 0;
        if (name[1] == 'T') {
            if (name[4] < '0' || name[4] > '9' || name[5] < '0' || name[5] > '9') return nullptr;
            set = size_t(name[4] - '0') * 10 + size_t(name[5] - '0');
        }
        const std::vector<uint8_t>* bytes = (name[9] == 'I' ? ifo : bup)[set];
        return bytes ? std::make_unique<BigEndianBinaryReader>(bytes->data(), bytes->size()) : nullptr;
    }
};

// Appends the sectors of the input from data up to count sectors (or the input's end).
void appendSectors(const uint8_t*& data, size_t& size, size_t count, std::vector<uint8_t>& file) {
    for (size_t n = 0; n < count && size >= 2; ++n) {
        size_t length = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
        length = std::min(length, kSector);
        const bool last = n + 1 == count || size - 2 - length < 2;
        file.insert(file.end(), data + 2, data + 2 + length);
        if (!last) file.resize(file.size() + kSector - length, 0);
        data += 2 + length;
        size -= 2 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool backup = (data[size - 1] & 1) != 0;
    static std::vector<uint8_t> manager, titleSet;
    manager.clear();
    titleSet.clear();
    const size_t managerSectors = data[0];
    ++data, --size;
    appendSectors(data, size, managerSectors, manager);
    appendSectors(data, size, kTitleSetSectors, titleSet);

    static const auto files = [] {
        auto made = std::make_shared<InputFiles>();
        made->ifo[0] = &manager;
        return made;
    }();
    files->ifo[1] = backup ? nullptr : &titleSet;
    files->bup[1] = backup ? &titleSet : nullptr;
    Dvd dvd("/disc", files);
    dvd.parse();
    (void)dvd.duration();
    (void)dvd.description();
    return 0;
}
