/*
 * Decides by extension and folder layout what an import may read, asking the file system through
 * error codes so that a failed query gives false or skips the path instead of throwing.
 */
#include "Workflow/ImportSessionSources.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "Utils/PreferenceController.h"

namespace korvel::ImportSources {

namespace fs = std::filesystem;

bool isDvdPath(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path) / "VIDEO_TS", ec);
}

bool hasAcceptedExtension(const std::string& path) {
    std::string ext = fs::path(path).extension().string();
    // No extension gives an empty string and a trailing dot gives "."; neither has anything left
    // to compare.
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    // toupper is undefined for negative values, which a non-ASCII byte can be as a plain char.
    for (auto& c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    const auto& accepted = PreferenceController::supportedExtensions();
    return std::find(accepted.begin(), accepted.end(), ext) != accepted.end();
}

std::vector<std::string> addFilesFromFolders(const std::vector<std::string>& paths) {
    std::vector<std::string> files;
    for (const auto& path : paths) {
        std::error_code ec;
        auto status = fs::status(path, ec);
        if (ec || !fs::exists(status)) continue;
        if (!fs::is_directory(status)) {
            if (hasAcceptedExtension(path)) files.push_back(path);
            continue;
        }
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            // Separate from ec, so an error on one entry does not end the loop over the folder.
            std::error_code entryError;
            if (!it->exists(entryError) || it->is_directory(entryError)) continue;
            if (hasAcceptedExtension(it->path().string())) files.push_back(it->path().string());
        }
    }
    return files;
}

std::string listText(const std::vector<std::string>& paths) {
    std::string text = "(";
    for (size_t i = 0; i < paths.size(); ++i) text += (i ? ", " : "") + paths[i];
    return text + ")";
}

}  // namespace korvel::ImportSources
