#pragma once
// The top-level box layout of an MP4 file, read through a reader of byte ranges so that a
// file of gigabytes is never held whole: each box's header gives its size, and the walk
// goes from box to box to the "mdat" box. The file comes from ffmpeg or qt-faststart, but
// its bytes are trusted no more than any file's: a size that does not fit ends the walk.
//
// Thread-safety: a pure function over the reader; safe from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>

namespace korvel {

// Fills `into` with `count` bytes from `offset`; false when they cannot be read.
using ByteRangeReader = std::function<bool(uint64_t offset, unsigned char* into, size_t count)>;

// Whether a file of `size` bytes has top-level boxes that start with "ftyp", each fit the
// file, and put "moov" before "mdat" (both present): the layout a player can start on
// before it has the whole file.
bool isFastStartLayout(uint64_t size, const ByteRangeReader& read);

}  // namespace korvel
