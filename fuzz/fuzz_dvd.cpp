// The DVD structure reader on a disc of two information files: the input's first two bytes
// say how many of the rest are the manager file; the remainder is title set 1's file, also
// offered as title sets 2 and 3 through their backup names.
#include "FuzzFiles.h"
#include "VideoInfo/Dvd.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t split = std::min<size_t>(size - 2, size_t(data[0]) << 8 | data[1]);
    data += 2, size -= 2;
    fuzzWrite("disc/VIDEO_TS/VIDEO_TS.IFO", data, split);
    fuzzWrite("disc/VIDEO_TS/VTS_01_0.IFO", data + split, size - split);
    fuzzWrite("disc/VIDEO_TS/VTS_02_0.BUP", data + split, size - split);
    fuzzWrite("disc/VIDEO_TS/VTS_03_0.BUP", data, split);
    Dvd dvd(fuzzFolder() + "/disc");
    dvd.parse();
    (void)dvd.duration();
    (void)dvd.description();
    return 0;
}
