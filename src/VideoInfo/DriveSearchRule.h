#pragma once
// One place on a volume where video files may be, and what they are called.
//
// A rule walks its folder (or the whole volume) and reports every file whose extension is
// one of its own. The camera layouts come first in the drive's list, so a card is not walked
// entirely when its camera folder holds recordings.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

class DriveSearchRule {
public:
    // The full path of a file found.
    using MatchHandler = std::function<void(const std::string& path)>;
    // Whether the walk goes on.
    using ContinueHandler = std::function<bool()>;

    // basePath: a folder relative to the volume, or none for the whole volume.
    DriveSearchRule(std::optional<std::string> basePath, std::vector<std::string> extensions, uint64_t driveType);

    // Walks synchronously on the caller's thread. The walk
    // - matches extensions without regard to case, and the base folder's names too (an ISO
    //   9660 mount may have lower-cased them);
    // - never enters a folder through a symbolic link, and takes a linked file only when the
    //   link's target lies on the same volume;
    // - skips what it may not read, and the housekeeping folders of macOS (".fseventsd",
    //   ".Spotlight-V100", ".Trashes") and the trash folders of Linux desktops (".Trash",
    //   ".Trash-<uid>") at the volume's root, so that deleted recordings are not imported;
    // - asks the continue handler before every entry and after every match, so that a cancel
    //   also stops a long walk that finds nothing.
    // The completion runs when the walk ends, however it ends.
    void searchVolume(const std::string& volumePath, const MatchHandler& match, const ContinueHandler& shouldContinue,
                      const std::function<void()>& completion = {});
    void cancelSearch() { canceled_.store(true); }
    bool isSearchCanceled() const { return canceled_.load(); }

    const std::optional<std::string>& path() const { return basePath_; }
    const std::vector<std::string>& extensions() const { return extensions_; }
    uint64_t driveType() const { return driveType_; }

    // The folder the rule walks on this volume: the volume itself, or its base folder with
    // each name matched without regard to case; none when that folder does not exist.
    std::optional<std::string> rootOn(const std::string& volumePath) const;

private:
    bool matchesExtension(const std::string& fileName) const;
    std::optional<std::string> basePath_;
    std::vector<std::string> extensions_;       // as given
    std::vector<std::string> lowerExtensions_;  // for the comparison
    uint64_t driveType_;
    std::atomic<bool> canceled_{false};
};

}  // namespace korvel
