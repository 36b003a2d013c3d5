#pragma once
// The application's folders on this machine and the one checked recursive delete.
//
// Data (the store file and the project folders): $XDG_DATA_HOME/Korvel Velmoor
// (default ~/.local/share/Korvel Velmoor). Preferences: $XDG_CONFIG_HOME/Korvel Velmoor/
// preferences.json. Logs: $XDG_STATE_HOME/Korvel Velmoor. None of these is created here.
#include <filesystem>
#include <string>

class ApplicationHelper {
public:
    static std::filesystem::path applicationFilesDirectory();
    // The same folder as a path text (never with a leading tilde).
    static std::string applicationFilesDirectoryString();
    static std::filesystem::path logsDirectory();
    static std::filesystem::path preferencesFile();
    // KORVEL_RESOURCES from the environment when set, else the resources folder of the build.
    static std::filesystem::path resourcesDirectory();

    // Deletes path and everything below it, but only when path is an absolute, normal path
    // (no "." or ".." parts) strictly inside the application folder and neither it nor any
    // folder on the way to it is a symbolic link. Links found below it are removed as links,
    // never followed. A path that does not exist counts as removed. On refusal or failure
    // returns false, logs the reason and, when error is given, stores it there.
    static bool removeInsideApplicationFolder(const std::filesystem::path& path, std::string* error = nullptr);

private:
    ApplicationHelper() = delete;
};
