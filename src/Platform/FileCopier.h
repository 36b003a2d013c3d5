#pragma once
// Copies one regular file with progress and cancellation: the data in chunks through
// copy_file_range (read/write where the kernel or the file systems cannot), then the
// permission bits, the modification and access times and the extended attributes
// (access control lists travel as extended attributes on Linux).
//
// The callbacks run on the copying thread. A progress callback after every chunk carries
// the bytes copied so far; an error while reading or writing the data goes to the error
// callback with the system error number. Either callback stops the copy by returning
// Stop. Failures before the data moves (the source cannot be opened, the destination
// cannot be created) return a failed result without calling the error callback.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class FileCopier {
public:
    enum class Reply { Continue, Stop };

    struct Callbacks {
        std::function<Reply(uint64_t bytesCopied)> progress;
        std::function<Reply(int error)> error;
    };

    struct Result {
        // 0 when the whole file was copied; negative when the copy failed or was stopped.
        int status = 0;
        int error = 0;         // errno of the failure, 0 when stopped by a callback
        bool stopped = false;  // a callback said Stop
        uint64_t bytesCopied = 0;
        bool ok() const { return status == 0; }
    };

    // How the destination is created.
    enum class Create {
        Exclusive,  // fails with EEXIST when it exists
        Replace,
    };

    // A fault that tests inject: after the given number of bytes the data copy fails with
    // the error. `reported` sends it to the error callback; otherwise the copy just fails,
    // as when the destination's metadata cannot be written.
    struct Fault {
        uint64_t afterBytes = 0;
        int error = 5;  // EIO
        bool reported = true;
    };

    static constexpr uint64_t kDefaultChunk = 8 * 1024 * 1024;

    FileCopier() = default;
    virtual ~FileCopier() = default;

    virtual Result copy(const std::filesystem::path& from, const std::filesystem::path& to,
                        const Callbacks& callbacks, Create create = Create::Exclusive);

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
