/*
 * Helpers for the files and folders a publish works with: number text, checks of a file's kind by
 * its bytes, folders for single runs, names for unfinished files and writes of new files. Failures
 * come back as a return value, sometimes with an Error filled in. A run folder goes from
 * makeRunFolder to removeRunFolder, and removeRunFolders sweeps up those left under the same
 * prefix.
 */
#include "Publish/PublishFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"
#include "Utils/ApplicationHelper.h"
#include "VideoInfo/Mp4Layout.h"

namespace fs = std::filesystem;

namespace korvel {

std::string decimalText(double value) {
    if (!std::isfinite(value)) return "0";
    std::array<char, 400> buffer{};
    // Fixed notation never gives an exponent: 1e21 becomes 1 followed by 21 zeros. The longest
    // double needs under 330 characters, so 400 is enough.
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    if (ec != std::errc()) return "0";
    std::string text(buffer.data(), end);
    if (text == "-0") text = "0";
    return text;
}

bool isFastStartMp4(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    // A failed read leaves the stream in its failed state, so every later read through this
    // callback fails too.
    return isFastStartLayout(size, [&in](uint64_t offset, unsigned char* into, size_t count) {
        in.seekg(std::streamoff(offset));
        return bool(in.read(reinterpret_cast<char*>(into), std::streamsize(count)));
    });
}

bool isJpeg(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char magic[3] = {};
    if (!in.read(reinterpret_cast<char*>(magic), 3)) return false;
    return magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
}

std::string logTail(std::string_view text, size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // The cut may fall inside a UTF-8 character, so the start moves on past continuation bytes.
    // With "aé" (3 bytes) and maxBytes 1 it moves from 2 to 3, leaving just "...". The dots come
    // on top of maxBytes.
    size_t start = text.size() - maxBytes;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return "..." + std::string(text.substr(start));
}

PublishFolderState preparePublishFolder(const fs::path& folder, std::optional<Error>* error) {
    std::error_code ec;
    const fs::path project = folder.parent_path();
    if (project.empty() || !fs::is_directory(project, ec)) return PublishFolderState::ProjectGone;
    if (fs::is_directory(folder, ec)) return PublishFolderState::Ready;
    // One level only: mkdir never makes the missing parents. Private to the user, like the
    // rest of the project.
    std::error_code again;
    if (::mkdir(folder.c_str(), 0700) == 0) return PublishFolderState::Ready;
    // errno is kept before the next file call can change it. If something else made the folder
    // since the first check, mkdir fails but the folder is still Ready.
    ec = std::error_code(errno, std::generic_category());
    if (fs::is_directory(folder, again)) return PublishFolderState::Ready;
    if (error)
        *error = Error(PublishFileError::Domain, PublishFileError::FolderNotMade,
                       "The folder " + folder.string() + " could not be made: " + ec.message());
    return PublishFolderState::Failed;
}

fs::path makeRunFolder(const fs::path& folder, const std::string& prefix, std::optional<Error>* error) {
    // mkdtemp overwrites the six X's in place, so pattern then holds the real folder name.
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        if (error) *error = Error::fromErrno(errno, Dict{{"Folder", folder.string()}});
        return {};
    }
    return fs::path(pattern);
}

void removeRunFolder(const fs::path& folder) {
    if (folder.empty()) return;
    // The checked delete logs its own refusal or failure.
    ApplicationHelper::removeInsideApplicationFolder(folder);
}

void removeRunFolders(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    // Matches are gathered first, so nothing is deleted while the folder is being iterated. A
    // symbolic link with the prefix is left alone.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code kind;
        if (name.rfind(prefix, 0) == 0 && it->symlink_status(kind).type() == fs::file_type::directory)
            stale.push_back(it->path());
    }
    for (const auto& run : stale) removeRunFolder(run);
}

bool madeFileIsMissing(const std::string& fileName) {
    if (fileName.empty()) return false;
    const fs::path path(fileName);
    std::error_code ec;
    // For /p/out/a.mp4 this tests /p: a missing "out" still counts as a missing file, a missing /p
    // does not.
    if (!fs::is_directory(path.parent_path().parent_path(), ec)) return false;
    return !fs::is_regular_file(fs::symlink_status(path, ec));
}

bool removeFileIfPresent(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    return !ec || !fs::exists(fs::symlink_status(path, ec));
}

fs::path partialNameFor(const fs::path& finalPath) {
    // "clip.mp4" gives ".clip.partial.mp4" in the same folder, which isPartialName recognises.
    return finalPath.parent_path() / ("." + finalPath.stem().string() + ".partial" + finalPath.extension().string());
}

bool isPartialName(const std::string& name) {
    return name.size() > 1 && name[0] == '.' && name.find(".partial", 1) != std::string::npos;
}

bool writeNewPrivateFile(const fs::path& path, std::string_view bytes) {
    int fd = PrivateFiles::createFile(path);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop continues from done.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += size_t(n);
    }
    // Some write errors are only reported at close, so its result counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace korvel
