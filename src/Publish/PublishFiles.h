#pragma once
// What the encode and thumbnail operations share about the files they make: the rules that
// decide whether an output is valid, where a run may write, and how numbers and error texts
// reach ffmpeg's command line and the log. Pure functions over paths and bytes; safe from
// any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Error.h"

namespace korvel {

// The failures the publish operations find themselves (the tools' own failures are logged
// with their exit status instead).
namespace PublishFileError {
inline constexpr const char* Domain = "PublishFileError";
enum Code : long {
    NothingToEncode = 1,    // the record has no output name or its clip no file
    StaleOutput = 2,        // an earlier output could not be removed
    MissingSource = 3,      // the clip's source file is gone
    BadSpan = 4,            // the clip's span is not a finite number
    StartPastEnd = 5,       // the clip starts at or past the end of its file
    NoFastStartOutput = 6,  // qt-faststart exited 0 without a fast-start MP4
    FolderNotMade = 7,      // the publish folder could not be made
};
}  // namespace PublishFileError

// A number as ffmpeg reads it: plain decimal, never an exponent, as short as round-trips
// (3.5 -> "3.5", 4.0 -> "4", 1.0000000000065512e-05 -> "0.000010000000000065512").
std::string decimalText(double value);

// Whether the file is an MP4 whose top-level boxes start with "ftyp", fit the file, and put
// "moov" before "mdat" (both present).
bool isFastStartMp4(const std::filesystem::path& path);
// Whether the file is a non-empty JPEG (starts with FF D8 FF).
bool isJpeg(const std::filesystem::path& path);

// The last part of a text for a log's Details, at most about maxBytes, never cutting a
// UTF-8 sequence in two; a cut text starts with "...".
std::string logTail(std::string_view text, size_t maxBytes = 2048);

// The folder an output goes into: created when missing, but only as one new folder inside
// an existing project folder (the folder's parent). Nothing when the project folder is gone
// (the project was cancelled: never bring it back); an error when it exists but the folder
// cannot be made.
enum class PublishFolderState { Ready, ProjectGone, Failed };
PublishFolderState preparePublishFolder(const std::filesystem::path& folder, std::optional<Error>* error = nullptr);

// A new private folder (mode 0700) inside folder for one run's scratch files; empty on
// failure (error says why).
std::filesystem::path makeRunFolder(const std::filesystem::path& folder, const std::string& prefix,
                                    std::optional<Error>* error = nullptr);
// Removes a run's scratch folder with everything in it through the application's checked
// delete; a folder outside the application folder is left (and logged) rather than
// removed unchecked.
void removeRunFolder(const std::filesystem::path& folder);

// Removes every folder in folder whose name starts with prefix (the scratch of runs that were
// killed), through the checked delete; links and files of that name are left alone.
void removeRunFolders(const std::filesystem::path& folder, const std::string& prefix);

// Whether a file the store records as made is gone from disk while its project's folder (the
// folder above its publish folder) is still there: it has to be made again. A missing project
// folder is a project that was removed, not a file to make.
bool madeFileIsMissing(const std::string& fileName);

// Removes a file if it is there; false when it exists and could not be removed.
bool removeFileIfPresent(const std::filesystem::path& path);

// A temporary name beside the final one for an output still being written: a hidden file in
// the same folder, keeping the final name's extension (ffmpeg picks its muxer by it).
std::filesystem::path partialNameFor(const std::filesystem::path& finalPath);
// Whether a name in a publish folder is one partialNameFor() makes.
bool isPartialName(const std::string& name);

// Writes bytes to a new file created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600);
// false when the file exists or cannot be written.
bool writeNewPrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvel
