#pragma once
// Where a helper program (ffmpeg, qt-faststart) is: among the application's resources,
// else in the folders of PATH, else Debian's copy in /usr/bin.
//
// Thread-safe: reads the environment and the file system only.
#include <string>

namespace korvel {

namespace ExecutableLookup {

// The executable of the given name in resourcesDirectory (when not empty), else in the
// absolute folders of searchPath (a PATH value, in order; empty and relative entries are
// skipped, as they would mean wherever we happen to run), else in /usr/bin. Empty when
// none holds a regular file we may execute.
std::string find(const std::string& name, const std::string& resourcesDirectory, const char* searchPath);
// The same with the application's resources and the process's PATH.
std::string find(const std::string& name);

}  // namespace ExecutableLookup

}  // namespace korvel
