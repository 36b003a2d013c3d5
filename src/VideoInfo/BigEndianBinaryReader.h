#pragma once
// Big-endian reads from an open binary file (or bytes in memory), for the DVD, AVCHD and
// MOD readers.
//
// Every byte comes from outside (a disc, a camera card), so nothing here trusts the file:
// a read never uses bytes beyond those the file gave, a fixed-width read that meets the
// end answers 0 and sets shortRead(), positions are 64-bit and may lie past the end (the
// reads there simply get nothing). A read error of the file system (EIO on a scratched
// disc, say) throws BinaryReadError so that a parser can tell it from a short file.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel {

class BinaryReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BigEndianBinaryReader {
public:
    // Opens path for reading; isOpen() tells whether that worked.
    explicit BigEndianBinaryReader(const std::string& path);
    // Reads an already open descriptor, which is not closed here.
    explicit BigEndianBinaryReader(int fd, bool takeOwnership = false);
    // Reads size bytes at data, which the caller keeps alive and unchanged for the reader's
    // life; such a reader is always open and never throws.
    BigEndianBinaryReader(const uint8_t* data, size_t size);
    ~BigEndianBinaryReader();
    BigEndianBinaryReader(const BigEndianBinaryReader&) = delete;
    BigEndianBinaryReader& operator=(const BigEndianBinaryReader&) = delete;

    bool isOpen() const { return fd_ >= 0 || memory_ != nullptr; }
    // The file's length in bytes when it was opened.
    uint64_t size() const { return size_; }
    uint64_t position() const { return position_; }
    // Moves to offset (which may be beyond the end).
    void seek(uint64_t offset) { position_ = offset; }
    void skip(uint64_t count);
    // Bytes left between the position and the end (0 past the end).
    uint64_t remaining() const { return position_ < size_ ? size_ - position_ : 0; }

    // True when any fixed-width read since the last clearShortRead() got fewer bytes than
    // it needed.
    bool shortRead() const { return shortRead_; }
    void clearShortRead() { shortRead_ = false; }

    uint8_t readByte();
    uint16_t readUnsignedInt16();
    int16_t readInt16();
    uint32_t readUnsignedInt32();
    int32_t readInt32();
    // Up to length bytes as text, ending at the first zero byte; shorter at the end of
    // the file. Only what the file holds is allocated, whatever length says.
    std::string readStringOfLength(uint64_t length);
    // Reads up to count bytes into out (resized to what arrived); returns that count.
    size_t readBytes(size_t count, uint8_t* out);
    std::vector<uint8_t> readBytes(size_t count);

    // Reads up to length bytes and compares them with pattern. seekOffset tells a
    // searching caller how far to move on: the bytes read when they matched, else the
    // smallest index from 1 up whose byte equals pattern[0] (a possible start of the
    // pattern), else the bytes read, or 1 when nothing could be read.
    bool matchesPattern(const uint8_t* pattern, size_t length, uint64_t* seekOffset);

private:
    size_t fill(uint64_t offset, size_t count, uint8_t* out);

    int fd_ = -1;
    bool owns_ = false;
    const uint8_t* memory_ = nullptr;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    bool shortRead_ = false;
    // A read-ahead window: the date search probes a few bytes at a time.
    std::vector<uint8_t> buffer_;
    uint64_t bufferStart_ = 0;
    size_t bufferLength_ = 0;
};

}  // namespace korvel
