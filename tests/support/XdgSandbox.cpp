/*
 * Swaps three XDG variables of the whole process for folders under a random temporary root, and
 * puts the old values back on destruction. Both times the preferences are reloaded only once the
 * variables are in place.
 */
#include "support/XdgSandbox.h"

#include <cstdlib>
#include <random>

#include "Utils/ApplicationHelper.h"
#include "Utils/PreferenceController.h"

namespace korvel {

namespace fs = std::filesystem;

namespace {
const char* const kVariables[3] = {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
}

XdgSandbox::XdgSandbox() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("korvel-xdg-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    // canonical needs an existing path, so the folder is made first; links in the temporary path
    // are resolved.
    root_ = fs::canonical(root_);
    const char* names[3] = {"data", "config", "state"};
    for (int i = 0; i < 3; ++i) {
        // A variable that was not set stays nullopt here, so the destructor unsets it instead of
        // leaving it empty.
        if (const char* old = std::getenv(kVariables[i])) saved_[i] = old;
        fs::create_directories(root_ / names[i]);
        ::setenv(kVariables[i], (root_ / names[i]).c_str(), 1);
    }
    PreferenceController::reload();
}

XdgSandbox::~XdgSandbox() {
    for (int i = 0; i < 3; ++i) {
        if (saved_[i])
            ::setenv(kVariables[i], saved_[i]->c_str(), 1);
        else
            ::unsetenv(kVariables[i]);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    PreferenceController::reload();
}

fs::path XdgSandbox::applicationFolder() const {
    fs::path folder = ApplicationHelper::applicationFilesDirectory();
    fs::create_directories(folder);
    return folder;
}

}  // namespace korvel
