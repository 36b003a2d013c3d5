/*
 * Builds test media by running ffmpeg and dvdauthor as child processes and keeps the shared clips
 * and discs in a cache under the build tree. MediaTestDisc() ties the parts together: it gets the
 * clips from one cache entry, describes the disc's title sets over them, and has MediaAuthorDvd()
 * write the volume into a second entry. Tool failures travel back as false or an empty string,
 * with the text in error.
 */
#include "support/MediaFixtures.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "Platform/ChildProcess.h"
#include "Platform/XmlText.h"
#include "support/BuildPaths.h"

namespace korvel {

namespace {

// Joins exit status, signal, launch error and standard error into one message on failure; error is
// left alone on success and may be null.
bool runTool(const std::string& executable, const std::vector<std::string>& arguments, std::string* error,
             std::vector<std::string> environment = {}) {
    ChildProcess child(executable, arguments);
    if (!environment.empty()) child.setEnvironment(std::move(environment));
    ChildProcess::Result result = child.run();
    if (result.succeeded()) return true;
    if (error)
        *error = fmt::format("{} failed (status {}, signal {}): {}{}", executable, result.exitStatus, result.signal,
                             result.launchError ? result.launchError->description : "", result.standardError);
    return false;
}

}  // namespace

MediaTempDir::MediaTempDir(const std::string& prefix) {
    // mkdtemp replaces the six X in this string with the name it made, so the buffer must be
    // writable and is read again afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

MediaTempDir::~MediaTempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

MediaScopedTimeZone::MediaScopedTimeZone(const char* zone) {
    // Copied before setenv, which may invalidate the pointer. had_ tells an unset TZ from an empty
    // one, so each is restored as it was.
    if (const char* tz = std::getenv("TZ")) had_ = true, saved_ = tz;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

MediaScopedTimeZone::~MediaScopedTimeZone() {
    if (had_)
        ::setenv("TZ", saved_.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

bool MediaRunFfmpeg(const std::vector<std::string>& arguments, std::string* error) {
    std::vector<std::string> args = {"-nostdin", "-hide_banner", "-v", "error", "-y"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runTool("/usr/bin/ffmpeg", args, error);
}

bool MediaMakeMpeg2Clip(const std::string& path, const MediaClipOptions& o, std::string* error) {
    std::string seconds = fmt::format("{}", o.seconds);
    std::string video = o.pal ? fmt::format("testsrc2=size=720x576:rate=25:duration={}", seconds)
                              : fmt::format("testsrc2=size=720x480:rate=30000/1001:duration={}", seconds);
    std::vector<std::string> args = {"-f", "lavfi", "-i", video};
    if (o.audio) {
        args.insert(args.end(),
                    {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=48000:duration={}", seconds)});
    }
    args.insert(args.end(), {"-target", o.pal ? "pal-dvd" : "ntsc-dvd", "-aspect", o.widescreen ? "16:9" : "4:3"});
    if (!o.audio) args.push_back("-an");
    args.push_back("file:" + path);
    return MediaRunFfmpeg(args, error);
}

bool MediaAuthorDvd(const std::string& volume, const std::vector<MediaDvdTitleSet>& titleSets, std::string* error) {
    std::filesystem::create_directories(volume);
    std::string xml = fmt::format("<dvdauthor dest=\"{}\">\n<vmgm />\n", xmlEscape(volume));
    for (const auto& set : titleSets) {
        xml += "<titleset>\n<titles>\n";
        xml += fmt::format("<video format=\"{}\" aspect=\"{}\"{} />\n", set.pal ? "pal" : "ntsc",
                           set.widescreen ? "16:9" : "4:3", set.widescreen ? " widescreen=\"nopanscan\"" : "");
        for (const auto& title : set.titles) {
            xml += "<pgc>\n";
            for (size_t i = 0; i < title.clips.size(); ++i) {
                // Only the first clip carries the title's chapter list; later clips get "0", a
                // chapter at their own start. Clips A and B with the list "0,0:00.5" give A two
                // chapters and B one.
                std::string chapters = i == 0 && !title.chapters.empty() ? title.chapters : "0";
                xml += fmt::format("<vob file=\"{}\" chapters=\"{}\" />\n", xmlEscape(title.clips[i]), chapters);
            }
            xml += "</pgc>\n";
        }
        xml += "</titles>\n</titleset>\n";
    }
    xml += "</dvdauthor>\n";
    std::string config = volume + "/dvdauthor.xml";
    {
        // The inner scope closes the stream before dvdauthor opens the file; otherwise part of the
        // text could still sit in the buffer.
        std::ofstream out(config);
        out << xml;
    }
    bool ok = runTool("/usr/bin/dvdauthor", {"-x", config}, error, {"VIDEO_FORMAT=NTSC", "PATH=/usr/bin:/bin"});
    std::filesystem::remove(config);
    return ok;
}

void MediaWriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> MediaReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The final folder appears only by renaming a finished work folder, so its presence means that
// make() succeeded. The lock is per key: callers wanting different keys do not wait for each
// other, and one that waited either finds the folder or, after a failure, runs make() itself.
std::string MediaCachedFixture(const std::string& key,
                               const std::function<bool(const std::string& folder, std::string* error)>& make,
                               std::string* error) {
    namespace fs = std::filesystem;
    fs::path root = fs::path(korvel::test::testBinaryDir()) / "media-fixtures";
    fs::create_directories(root);
    fs::path done = root / key;
    // The lock file sits beside the work folder, which is deleted and renamed. O_CLOEXEC keeps
    // programs that make() executes from inheriting the descriptor, and with it the lock.
    int lock = ::open((root / (key + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        if (error) *error = "cannot open the fixture lock";
        return {};
    }
    ::flock(lock, LOCK_EX);
    std::string result;
    if (fs::is_directory(done)) {
        result = done.string();
    } else {
        // A maker that was killed midway can leave this folder behind; it is cleared so that no
        // half-made files get into the new fixture.
        fs::path work = root / (key + ".making");
        std::error_code ec;
        fs::remove_all(work, ec);
        fs::create_directories(work);
        if (make(work.string(), error)) {
            fs::rename(work, done);
            result = done.string();
        } else {
            fs::remove_all(work, ec);
        }
    }
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return result;
}

namespace {

// All five clips form one cache entry: if one fails, none are kept.
std::string mediaTestClips(std::string* error) {
    return MediaCachedFixture(
        "dvd-clips-v1",
        [](const std::string& dir, std::string* error) {
            struct Clip {
                const char* name;
                MediaClipOptions options;
            } clips[] = {
                {"A.mpg", {.seconds = 1.0, .pal = false, .widescreen = false}},
                {"B.mpg", {.seconds = 0.7, .pal = false, .widescreen = false}},
                {"C.mpg", {.seconds = 1.2, .pal = true, .widescreen = true}},
                {"D.mpg", {.seconds = 0.8, .pal = true, .widescreen = false}},
                {"E.mpg", {.seconds = 0.6, .pal = false, .widescreen = true}},
            };
            for (const auto& c : clips)
                if (!MediaMakeMpeg2Clip(dir + "/" + c.name, c.options, error)) return false;
            return true;
        },
        error);
}

}  // namespace

// The clips' lock is released before the disc's is taken, so the two are not held together. A disc
// is cached under its own key, such as dvd-mixed-v1, and a finished one is reused even when the
// clips were made anew; a change to the clips needs both suffixes bumped.
std::string MediaTestDisc(const std::string& name, std::string* error) {
    std::string clips = mediaTestClips(error);
    if (clips.empty()) return {};
    auto clip = [&](const char* n) { return clips + "/" + n; };
    std::vector<MediaDvdTitleSet> sets;
    if (name == "mixed") {
        // From the outside in, the braces hold the sets, then a set's titles, pal and widescreen,
        // then a title's clips and chapters.
        sets = {{{{{clip("A.mpg")}, "0,0:00.5"}, {{clip("B.mpg")}, ""}}, false, false},
                {{{{clip("C.mpg")}, ""}}, true, true}};
    } else if (name == "shared") {
        sets = {{{{{clip("A.mpg"), clip("B.mpg")}, ""}, {{clip("A.mpg")}, ""}}, false, false}};
    } else if (name == "last43") {
        sets = {{{{{clip("C.mpg")}, ""}}, true, true}, {{{{clip("D.mpg")}, ""}}, true, false}};
    } else if (name == "ntsc169") {
        sets = {{{{{clip("E.mpg")}, "0,0:00.3"}}, false, true}};
    } else {
        if (error) *error = "no test disc named " + name;
        return {};
    }
    return MediaCachedFixture(
        "dvd-" + name + "-v1",
        [&](const std::string& dir, std::string* error) { return MediaAuthorDvd(dir, sets, error); }, error);
}

std::string MediaFailingFile() {
    for (const char* path : {"/sys/class/net/lo/speed", "/sys/class/net/lo/duplex"}) {
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
        int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char byte;
        // The reported size does not tell whether a read works, so one byte is tried; only a path
        // whose read fails is returned.
        ssize_t n = ::pread(fd, &byte, 1, 0);
        ::close(fd);
        if (n < 0) return path;
    }
    return {};
}

}  // namespace korvel
