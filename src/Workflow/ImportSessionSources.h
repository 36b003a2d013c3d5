#pragma once
// What counts as a source of an import, apart from any screen: a DVD folder, and the video
// files among dropped, chosen or opened paths.
//
// Pure functions over the file system: thread-safe.
#include <string>
#include <vector>

namespace korvel {

namespace ImportSources {

// A DVD volume or folder: the path holds a "VIDEO_TS" folder.
bool isDvdPath(const std::string& path);

// Whether the file's extension, in upper case, is one the import accepts.
bool hasAcceptedExtension(const std::string& path);

// The accepted video files among the paths, in their order: a file counts by its extension
// (in any case), a folder gives the accepted files directly inside it in the order the file
// system lists them (sub-folders are not entered, hidden files are not left out), and a
// path that does not exist, or a folder that cannot be listed, gives nothing.
std::vector<std::string> addFilesFromFolders(const std::vector<std::string>& paths);

// "(a, b)": how the import's log details list paths, and the empty drop's alert the
// accepted extensions.
std::string listText(const std::vector<std::string>& paths);

}  // namespace ImportSources

}  // namespace korvel
