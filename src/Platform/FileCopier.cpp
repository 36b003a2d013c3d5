#include "Platform/FileCopier.h"

#include "Platform/Mutex.h"
#include "Platform/PartialFile.h"
#include "Platform/PrivateFiles.h"
#include "Platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace korvel {

namespace {

// Copies the extended attributes that the destination's file system accepts; the data
// is what matters, so attributes that cannot be set are skipped.
void copyExtendedAttributes(int from, int to) {
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::vector<char> names(static_cast<size_t>(size));
    size = flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + size; name += strlen(name) + 1) {
        ssize_t n = fgetxattr(from, name, nullptr, 0);
        if (n < 0) continue;
        value.resize(size_t(n));
        n = fgetxattr(from, name, value.data(), value.size());
        if (n < 0) continue;
        fsetxattr(to, name, value.data(), size_t(n), 0);
    }
}

struct SharedCopier {
    Mutex mutex;
    std::shared_ptr<FileCopier> copier GUARDED_BY(mutex);
};
SharedCopier& sharedCopier() {
    static SharedCopier shared;
    return shared;
}

}  // namespace

std::shared_ptr<FileCopier> FileCopier::shared() {
    auto& shared = sharedCopier();
    MutexLock lock(shared.mutex);
    if (!shared.copier) shared.copier = std::make_shared<FileCopier>();
    return shared.copier;
}

void FileCopier::setSharedInstanceForTesting(std::shared_ptr<FileCopier> copier) {
    auto& shared = sharedCopier();
    MutexLock lock(shared.mutex);
    shared.copier = std::move(copier);
}

FileCopier::Result FileCopier::copy(const std::filesystem::path& from, const std::filesystem::path& to,
                                    const Callbacks& callbacks, Create create) {
    Result result;
    auto fail = [&](int errnum) {
        result.error = Error::fromErrno(errnum);
        return result;
    };

    UniqueFd source;
    source.fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.fd < 0) return fail(errno);
    struct stat info {};
    if (fstat(source.fd, &info) != 0) return fail(errno);
    if (!S_ISREG(info.st_mode)) return fail(EINVAL);

    // Taken names are refused before the data moves, not after.
    struct stat existing {};
    if (create == Create::Exclusive && ::lstat(to.c_str(), &existing) == 0) return fail(EEXIST);

    // The data goes to a partial file beside the destination, renamed once it is whole: an
    // interrupted copy never leaves a file under the final name.
    const std::filesystem::path partial = PartialFile::temporaryFor(to);
    UniqueFd dest;
    dest.fd = PrivateFiles::createFile(partial);
    if (dest.fd < 0) return fail(errno);

    // A copy that does not complete leaves no partial file behind.
    bool committed = false;
    struct RemoveUnlessDone {
        const std::filesystem::path& path;
        const bool& committed;
        ~RemoveUnlessDone() {
            if (!committed) ::unlink(path.c_str());
        }
    } cleanup{partial, committed};

    bool useRange = useCopyFileRange_;
    std::vector<char> buffer;
    uint64_t copied = 0;

    // A data error: the error callback decides, and the copy fails either way.
    auto dataError = [&](int errnum) {
        result.error = Error::fromErrno(errnum);
        if (callbacks.error && callbacks.error(*result.error) == Reply::Stop) result.stopped = true;
        result.bytesCopied = copied;
        return result;
    };

    for (;;) {
        uint64_t want = chunk_;
        if (fault_ && copied < fault_->afterBytes) want = std::min(want, fault_->afterBytes - copied);
        if (fault_ && copied >= fault_->afterBytes) {
            if (fault_->reported) return dataError(fault_->error);
            result.bytesCopied = copied;
            return fail(fault_->error);
        }
        ssize_t n = -1;
        if (useRange) {
            n = copy_file_range(source.fd, nullptr, dest.fd, nullptr, size_t(want), 0);
            if (n < 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) &&
                copied == 0) {
                useRange = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(size_t(std::min<uint64_t>(chunk_, 1 << 20)));
            ssize_t r = ::read(source.fd, buffer.data(), std::min<size_t>(buffer.size(), size_t(want)));
            n = r;
            for (ssize_t done = 0; r > 0 && done < r;) {
                ssize_t w = ::write(dest.fd, buffer.data() + done, size_t(r - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    n = -1;
                    break;
                }
                done += w;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return dataError(errno);
        }
        if (n == 0) {
            // copy_file_range may stop short of the end on some file systems: let plain
            // reads confirm the end before a short copy is taken for the whole file.
            if (useRange && copied < uint64_t(info.st_size)) {
                useRange = false;
                continue;
            }
            break;
        }
        copied += uint64_t(n);
        if (callbacks.progress && callbacks.progress(copied) == Reply::Stop) {
            result.stopped = true;
            result.bytesCopied = copied;
            return result;
        }
    }
    result.bytesCopied = copied;
    // The source ended before the size it had when the copy began (truncated meanwhile,
    // or a short read): the copy is not the coach's whole file.
    if (copied < uint64_t(info.st_size)) return dataError(EIO);

    // The owner's bits only: a copy lands among this user's private data.
    fchmod(dest.fd, info.st_mode & 0600);
    struct timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(dest.fd, times);
    copyExtendedAttributes(source.fd, dest.fd);
    if (::close(dest.fd) != 0) {
        dest.fd = -1;
        return fail(errno);
    }
    dest.fd = -1;
    if (auto error = PartialFile::commit(partial, to, create == Create::Replace)) {
        result.error = error;
        return result;
    }
    committed = true;
    return result;
}

}  // namespace korvel
