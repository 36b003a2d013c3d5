#pragma once
// The application's folders on this machine and the one checked recursive delete.
//
// Data (the store file and the project folders): $XDG_DATA_HOME/Korvel Velmoor
// (default ~/.local/share/Korvel Velmoor). Preferences: $XDG_CONFIG_HOME/Korvel Velmoor/
// preferences.json. Logs: $XDG_STATE_HOME/Korvel Velmoor. None of these is created here.
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace korvel {

// Why a delete inside the application folder did not happen; the description is the text
// the log shows and the user info's "Path" the path asked for.
namespace ApplicationHelperError {
inline constexpr const char* Domain = "ApplicationHelper";
enum Code : long {
    Refused = 1,       // the path is not one this may delete
    DeleteFailed = 2,  // the system would not delete it (or part of it)
};
}  // namespace ApplicationHelperError

class ApplicationHelper {
public:
    static std::filesystem::path applicationFilesDirectory();
    // The same folder as a path text (never with a leading tilde).
    static std::string applicationFilesDirectoryString();
    static std::filesystem::path logsDirectory();
    static std::filesystem::path preferencesFile();
    // Where the images and the encoder's presets are read from: KORVEL_RESOURCES from the
    // environment when set, else resourcesDirectoryForExecutable() of the running program.
    static std::filesystem::path resourcesDirectory();
    // For a program at executable (an absolute path): the installed data folder that
    // `cmake --install` lays out beside its bin folder (<prefix>/share/korvel-velmoor) when
    // that folder exists, else the source tree's resources folder, which is where a program
    // run from the build tree finds them.
    static std::filesystem::path resourcesDirectoryForExecutable(const std::filesystem::path& executable);

    // The one check of a path read from the store before anything writes, removes or sends
    // the file it names: an absolute, normal path (no "." or ".." parts) strictly inside the
    // application folder, with no symbolic link on the way to it and none at its end (it
    // need not exist yet; a missing folder on the way is fine, it holds no link). On
    // refusal logs the reason and returns it as an error (Refused); nothing when it may be
    // used.
    static std::optional<Error> checkInsideApplicationFolder(const std::filesystem::path& path);

    // Deletes path and everything below it, but only when path is an absolute, normal path
    // (no "." or ".." parts) strictly inside the application folder and neither it nor any
    // folder on the way to it is a symbolic link. Links found below it are removed as links,
    // never followed. A path that does not exist counts as removed. On refusal or failure
    // logs the reason and returns it as an error; returns nothing when it was removed.
    static std::optional<Error> removeInsideApplicationFolder(const std::filesystem::path& path);

private:
    ApplicationHelper() = delete;
};

}  // namespace korvel
