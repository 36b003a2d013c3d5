/*
 * Decodes big-endian integers, strings and raw byte runs from a file or a block of memory. Reads
 * end in fill, which copies from an absolute offset and leaves position_ alone; readBytes then
 * moves position_ on by the count it got, while the integer reads take a shortcut when the memory
 * block holds enough bytes. Running out of data gives a short count, or for integers 0 with
 * shortRead_ set. Nothing here resets that flag, so one check can cover several reads. A failing
 * system read throws BinaryReadError instead.
 */
#include "VideoInfo/BigEndianBinaryReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel {

namespace {
constexpr size_t kWindow = 64 * 1024;
}

BigEndianBinaryReader::BigEndianBinaryReader(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A folder or a device named like an information file is not one.
        ::close(fd);
        return;
    }
    fd_ = fd;
    owns_ = true;
    // Taken once: fill never reads past this size, so bytes appended to the file later stay
    // unseen.
    size_ = st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// With takeOwnership the descriptor is closed even when fstat fails, so the caller must not close
// it afterwards. Without it, the descriptor has to stay open as long as the reader is used.
BigEndianBinaryReader::BigEndianBinaryReader(int fd, bool takeOwnership) : fd_(fd), owns_(takeOwnership) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
        if (owns_ && fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return;
    }
    size_ = st.st_size > 0 ? uint64_t(st.st_size) : 0;
}

// The bytes are not copied, so they must outlive the reader. Null data still gets a non-null
// memory_, which keeps fill on its memory branch, with size 0.
BigEndianBinaryReader::BigEndianBinaryReader(const uint8_t* data, size_t size)
    : memory_(data ? data : reinterpret_cast<const uint8_t*>("")), size_(data ? size : 0) {}

BigEndianBinaryReader::~BigEndianBinaryReader() {
    if (owns_ && fd_ >= 0) ::close(fd_);
}

void BigEndianBinaryReader::skip(uint64_t count) {
    // Saturate rather than wrap: a huge skip lands past the end, where reads get nothing.
    position_ = count > UINT64_MAX - position_ ? UINT64_MAX : position_ + count;
}

// Returns fewer bytes than asked only at the end of the data. For files, pread takes an explicit
// offset, so a shared descriptor's own position is neither used nor moved.
size_t BigEndianBinaryReader::fill(uint64_t offset, size_t count, uint8_t* out) {
    if (!isOpen() || offset >= size_ || count == 0) return 0;
    count = size_t(std::min<uint64_t>(count, size_ - offset));
    if (memory_) {
        std::memcpy(out, memory_ + offset, count);
        return count;
    }
    size_t done = 0;
    while (done < count) {
        uint64_t at = offset + done;
        if (at >= bufferStart_ && at < bufferStart_ + bufferLength_) {
            // A read may straddle the window. With a full window loaded at 100, it ends before
            // 65636; 4 bytes wanted at 65634 take 2 from here, and the next pass reloads at 65636.
            size_t n = std::min<size_t>(count - done, size_t(bufferStart_ + bufferLength_ - at));
            std::memcpy(out + done, buffer_.data() + (at - bufferStart_), n);
            done += n;
            continue;
        }
        if (count - done >= kWindow) {
            // Large reads go straight through.
            ssize_t n = ::pread(fd_, out + done, count - done, off_t(at));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw BinaryReadError(std::string("read failed: ") + std::strerror(errno));
            }
            if (n == 0) break;  // the file shrank under us
            done += size_t(n);
            continue;
        }
        buffer_.resize(kWindow);
        ssize_t n;
        do { n = ::pread(fd_, buffer_.data(), kWindow, off_t(at)); } while (n < 0 && errno == EINTR);
        if (n < 0) throw BinaryReadError(std::string("read failed: ") + std::strerror(errno));
        bufferStart_ = at;
        bufferLength_ = size_t(n);
        if (n == 0) break;
    }
    return done;
}

size_t BigEndianBinaryReader::readBytes(size_t count, uint8_t* out) {
    size_t n = fill(position_, count, out);
    position_ += n;
    return n;
}

std::vector<uint8_t> BigEndianBinaryReader::readBytes(size_t count) {
    // Capping by remaining() first keeps an oversized count from allocating more than the data
    // could fill; the resize below then trims to what was really read.
    std::vector<uint8_t> out(size_t(std::min<uint64_t>(count, remaining())));
    out.resize(readBytes(out.size(), out.data()));
    return out;
}

uint8_t BigEndianBinaryReader::readByte() {
    if (memory_ && position_ < size_) return memory_[position_++];
    uint8_t b = 0;
    if (readBytes(1, &b) != 1) {
        shortRead_ = true;
        return 0;
    }
    return b;
}

uint16_t BigEndianBinaryReader::readUnsignedInt16() {
    // The position can lie past the end after a skip, so it is compared first; otherwise the
    // unsigned subtraction would wrap and pass the test.
    if (memory_ && position_ < size_ && size_ - position_ >= 2) {
        const uint8_t* b = memory_ + position_;
        position_ += 2;
        return uint16_t((b[0] << 8) | b[1]);
    }
    uint8_t b[2];
    // A partial read still moves the position: with one byte left, that byte is consumed and the
    // result is 0.
    if (readBytes(2, b) != 2) {
        shortRead_ = true;
        return 0;
    }
    return uint16_t((b[0] << 8) | b[1]);
}

int16_t BigEndianBinaryReader::readInt16() { return int16_t(readUnsignedInt16()); }

uint32_t BigEndianBinaryReader::readUnsignedInt32() {
    if (memory_ && position_ < size_ && size_ - position_ >= 4) {
        const uint8_t* b = memory_ + position_;
        position_ += 4;
        // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int.
        // Bytes 00 01 5F 90 give 90000.
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
    }
    uint8_t b[4];
    if (readBytes(4, b) != 4) {
        shortRead_ = true;
        return 0;
    }
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

int32_t BigEndianBinaryReader::readInt32() { return int32_t(readUnsignedInt32()); }

std::string BigEndianBinaryReader::readStringOfLength(uint64_t length) {
    std::vector<uint8_t> bytes = readBytes(size_t(std::min<uint64_t>(length, remaining())));
    // The text ends at the first zero byte, but the position has already moved over the full
    // length.
    auto zero = std::find(bytes.begin(), bytes.end(), uint8_t(0));
    return std::string(bytes.begin(), zero);
}

// Moves the position by the bytes read whether or not they match, so a searching caller must seek
// before each try. On a mismatch, seekOffset is the distance to the next place a match could
// start: the next byte equal to pattern[0], say 5 if it is bytes[5], or all bytes read if there is
// none.
bool BigEndianBinaryReader::matchesPattern(const uint8_t* pattern, size_t length, uint64_t* seekOffset) {
    uint8_t local[64];
    std::vector<uint8_t> heap;
    uint8_t* bytes = local;
    if (length > sizeof local) {
        heap.resize(size_t(std::min<uint64_t>(length, remaining())));
        bytes = heap.data();
    }
    size_t got = readBytes(std::min<uint64_t>(length, length > sizeof local ? heap.size() : length), bytes);
    bool matched = got == length && length > 0 && std::memcmp(bytes, pattern, length) == 0;
    uint64_t offset;
    if (matched) {
        offset = got;
    } else if (got == 0) {
        // At the end of the data the step is still 1, so a search loop adding it cannot stall.
        offset = 1;
    } else {
        offset = got;
        for (size_t i = 1; i < got; ++i) {
            if (bytes[i] == pattern[0]) {
                offset = i;
                break;
            }
        }
    }
    if (seekOffset) *seekOffset = offset;
    return matched;
}

}  // namespace korvel
