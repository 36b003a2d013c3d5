#pragma once
// Points the XDG data, config and state folders (and so the application folder, the
// preference file and the logs folder) at a fresh temporary folder for the life of the
// object, and reloads the preferences on the way in and out.
#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

class XdgSandbox {
public:
    XdgSandbox();
    ~XdgSandbox();
    XdgSandbox(const XdgSandbox&) = delete;
    XdgSandbox& operator=(const XdgSandbox&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // The application folder inside the sandbox, created.
    std::filesystem::path applicationFolder() const;

private:
    std::filesystem::path root_;
    std::optional<std::string> saved_[3];
};

}  // namespace korvel
