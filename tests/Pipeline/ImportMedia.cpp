/*
 * Generates small synthetic videos and DVD folders by running ffmpeg and dvdauthor as child
 * processes, so that the import tests work on real media. The clip makers build an argument list
 * and a filter graph from a rotating list of lavfi sources, then hand both to runTool, whose exit
 * status decides success. The cached variants wrap those makers in a lambda for MediaCachedFixture
 * and turn the folder it gives back into the path of the finished media. Failure travels as false
 * or as an empty path, so callers check the result before they use it.
 */
#include "ImportMedia.h"

#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include "Platform/ChildProcess.h"
#include "support/MediaFixtures.h"

namespace korvel {

namespace fs = std::filesystem;

namespace ImportMedia {

namespace {

// Picked by index modulo the list length, so neighbouring scenes differ in picture and each join
// is a hard cut. Some entries already carry an option, which decides how further options are
// attached.
const char* const kSources[] = {"testsrc", "smptebars", "color=c=red", "rgbtestsrc", "color=c=blue", "testsrc2"};

}  // namespace

// Every folder made here goes when the test program ends.
struct MadeFolders {
    std::vector<fs::path> folders;
    ~MadeFolders() {
        std::error_code ec;
        for (auto& f : folders) fs::remove_all(f, ec);
    }
};

fs::path freshFolder(const std::string& name) {
    // Constructed on the first call and destroyed at normal program exit, which is when the
    // folders are removed.
    static MadeFolders made;
    // The process id keeps test programs running in parallel apart. Within one process the same
    // name gives the same path, so a second call empties the folder of the first.
    fs::path p = fs::temp_directory_path() / fmt::format("korvel-import-{}-{}", name, ::getpid());
    fs::remove_all(p);
    fs::create_directories(p);
    made.folders.push_back(p);
    return p;
}

bool runTool(const std::string& executable, const std::vector<std::string>& arguments) {
    ChildProcess child(executable, arguments);
    return child.run().succeeded();
}

bool makeCutsVideo(const fs::path& path, const CutsVideo& spec) {
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error"};
    std::string graph;
    for (int i = 0; i < spec.scenes; ++i) {
        std::string source = kSources[i % std::size(kSources)];
        // A source without options takes "=" before its first one, others take ":". So "testsrc"
        // becomes "testsrc=size=320x240:rate=25:duration=2" and "color=c=red" becomes
        // "color=c=red:size=320x240:rate=25:duration=2".
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("{}{}size={}:rate={}:duration={}", source,
                                             source.find('=') == std::string::npos ? "=" : ":", spec.size, spec.rate,
                                             spec.sceneSeconds)});
        graph += fmt::format("[{}:v]", i);
    }
    // Three scenes give "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]".
    graph += fmt::format("concat=n={}:v=1:a=0[v]", spec.scenes);
    if (spec.audio)
        args.insert(args.end(),
                    {"-f", "lavfi", "-i", fmt::format("sine=duration={}", spec.scenes * spec.sceneSeconds)});
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[v]"});
    // The tone is added after the video inputs, which are numbered from 0, so its input index
    // equals the scene count.
    if (spec.audio) args.insert(args.end(), {"-map", fmt::format("{}:a", spec.scenes)});
    // The "file:" prefix stops ffmpeg from taking a colon in the path for a protocol name.
    args.insert(args.end(), {"-c:v", spec.codec, "-y", "file:" + path.string()});
    return runTool("/usr/bin/ffmpeg", args);
}

fs::path makeDvd(const fs::path& folder, int scenes, double sceneSeconds, bool widescreen, int partFiles,
                 int titleSets) {
    fs::create_directories(folder);
    fs::path clip = folder / "title.mpg";
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-v", "error"};
    std::string graph;
    for (int i = 0; i < scenes; ++i) {
        std::string source = kSources[i % std::size(kSources)];
        args.insert(args.end(), {"-f", "lavfi", "-i",
                                 fmt::format("{}{}size=720x576:rate=25:duration={}", source,
                                             source.find('=') == std::string::npos ? "=" : ":", sceneSeconds)});
        graph += fmt::format("[{}:v]", i);
    }
    graph += fmt::format("concat=n={}:v=1:a=0[v]", scenes);
    args.insert(args.end(), {"-f", "lavfi", "-i", fmt::format("sine=duration={}", scenes * sceneSeconds),
                             "-filter_complex", graph, "-map", "[v]", "-map", fmt::format("{}:a", scenes), "-target",
                             "pal-dvd", "-aspect", widescreen ? "16:9" : "4:3", "-y", "file:" + clip.string()});
    if (!runTool("/usr/bin/ffmpeg", args)) return {};
    fs::path drive = folder / "DVD";
    ::setenv("VIDEO_FORMAT", "PAL", 1);
    // Each run adds one more title set to the same output folder. The -T run must follow them,
    // because it writes the disc's table of contents over the title sets present.
    for (int i = 0; i < titleSets; ++i)
        if (!runTool("/usr/bin/dvdauthor", {"-o", drive.string(), "-t", clip.string()})) return {};
    if (!runTool("/usr/bin/dvdauthor", {"-o", drive.string(), "-T"})) return {};
    fs::remove(clip);

    if (partFiles > 1) {
        fs::path vob = drive / "VIDEO_TS" / "VTS_01_1.VOB";
        std::ifstream in(vob, std::ios::binary);
        // The whole VOB is held in memory before any writing, since part 1 is written over the
        // very file that was read.
        std::string data((std::istreambuf_iterator<char>(in)), {});
        in.close();
        const size_t sectors = data.size() / 2048;
        const size_t perPart = sectors / size_t(partFiles);
        size_t at = 0;
        for (int i = 1; i <= partFiles; ++i) {
            // The last part takes what the division leaves over: 10 sectors in 3 parts become 3, 3
            // and 4.
            size_t end = i == partFiles ? data.size() : at + perPart * 2048;
            std::ofstream out(drive / "VIDEO_TS" / fmt::format("VTS_01_{}.VOB", i), std::ios::binary);
            out.write(data.data() + at, std::streamsize(end - at));
            at = end;
        }
    }
    return drive;
}

fs::path cachedCutsVideo(const std::string& key, const std::string& fileName, const CutsVideo& spec) {
    std::string folder = MediaCachedFixture(
        key, [&](const std::string& dir, std::string*) { return makeCutsVideo(fs::path(dir) / fileName, spec); });
    return folder.empty() ? fs::path() : fs::path(folder) / fileName;
}

fs::path cachedDvd(const std::string& key, int scenes, double sceneSeconds, bool widescreen, int partFiles,
                   int titleSets) {
    std::string folder = MediaCachedFixture(key, [&](const std::string& dir, std::string*) {
        return !makeDvd(dir, scenes, sceneSeconds, widescreen, partFiles, titleSets).empty();
    });
    // Must match the subfolder name that makeDvd authors into.
    return folder.empty() ? fs::path() : fs::path(folder) / "DVD";
}

std::string probeVideoField(const fs::path& path, const std::string& field) {
    ChildProcess child("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=" + field,
                                            "-of", "default=nw=1:nk=1", "file:" + path.string()});
    auto r = child.run();
    std::string out = r.standardOutput;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace ImportMedia

}  // namespace korvel
