#pragma once
// Copies one regular file with progress and cancellation: the data in chunks through
// copy_file_range (read/write where the kernel or the file systems cannot), then the
// owner's read and write bits (a copy is private to this user), the modification and access times and the extended attributes
// (access control lists travel as extended attributes on Linux).
//
// The callbacks run on the copying thread. A progress callback after every chunk carries
// the bytes copied so far; an error while reading or writing the data goes to the error
// callback as a system error (Error::fromErrno). Either callback stops the copy by returning
// Stop. Failures before the data moves (the source cannot be opened, the destination
// cannot be created) return a failed result without calling the error callback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/Error.h"

namespace korvel {

class FileCopier {
public:
    enum class Reply { Continue, Stop };

    struct Callbacks {
        std::function<Reply(uint64_t bytesCopied)> progress;
        std::function<Reply(const Error& error)> error;
    };

    struct Result {
        // The system error the copy failed with; empty when it was copied whole or stopped
        // by a callback before any failure.
        std::optional<Error> error;
        bool stopped = false;  // a callback said Stop
        uint64_t bytesCopied = 0;
        // The whole file was copied.
        bool ok() const { return !error && !stopped; }
    };

    // How the destination is created.
    enum class Create {
        Exclusive,  // fails with EEXIST when it exists
        Replace,
    };

    // A fault that tests inject: after the given number of bytes the data copy fails with
    // the errno value. `reported` sends it to the error callback; otherwise the copy just fails,
    // as when the destination's metadata cannot be written.
    struct Fault {
        uint64_t afterBytes = 0;
        int error = 5;  // EIO
        bool reported = true;
    };

    static constexpr uint64_t kDefaultChunk = 8 * 1024 * 1024;

    FileCopier() = default;
    virtual ~FileCopier() = default;

    virtual Result copy(const std::filesystem::path& from, const std::filesystem::path& to, const Callbacks& callbacks,
                        Create create = Create::Exclusive);

    void setChunkSize(uint64_t bytes) { chunk_ = bytes ? bytes : kDefaultChunk; }
    void setFaultForTesting(std::optional<Fault> fault) { fault_ = fault; }
    // Forces the read/write path, as on file systems without copy_file_range.
    void setUseCopyFileRangeForTesting(bool use) { useCopyFileRange_ = use; }

    // The copier the import uses; tests install one with a fault.
    static std::shared_ptr<FileCopier> shared();
    static void setSharedInstanceForTesting(std::shared_ptr<FileCopier> copier);  // nullptr restores the default

private:
    uint64_t chunk_ = kDefaultChunk;
    std::optional<Fault> fault_;
    bool useCopyFileRange_ = true;
};

}  // namespace korvel
