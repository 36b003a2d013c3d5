// Names a crafted store may hold for the files the publish operations make: outside the data
// folder, or reached through a link inside it. No operation writes, removes or replaces
// anything outside; the record fails with the refusal in the log.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "Data/KorvelCoreData.h"
#include "Data/PublishedFile.h"
#include "Publish/EncodeOperation.h"
#include "Publish/PublishHarness.h"
#include "Publish/ThumbnailOperation.h"
#include "support/MediaFixtures.h"

using namespace korvel;
using namespace korvel::test;
namespace fs = std::filesystem;

namespace {

// Every file below a folder with its bytes.
std::map<std::string, std::string> contentsOf(const fs::path& folder) {
    // Keys are paths relative to the folder, so two snapshots compare equal only if no file was
    // added, removed or changed in its first 16 bytes. The six bytes of "victim" fit in that
    // whole.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        auto bytes = MediaReadFile(e.path().string());
        out[fs::relative(e.path(), folder).string()] = std::string(bytes.begin(), bytes.end()).substr(0, 16);
    }
    return out;
}

// Saves through a context of its own, so the name is in the store before the operation is created.
// The id must be that of a published file's record.
void setFileName(ObjectId file, const fs::path& name) {
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        std::dynamic_pointer_cast<PublishedFile>(ctx->existingObjectWithId(file))->setFileName(name.string());
        ctx->save();
    });
}

// make may also create the link its name needs, so the publish folder has to exist first, and it
// is called once for each harness because creating the same link twice fails.
struct CraftedName {
    const char* name;
    // The name to store, given the publish folder, the outside folder and the extension.
    std::function<fs::path(const fs::path& publish, const fs::path& outside, const std::string& ext)> make;
};

const CraftedName kCraftedNames[] = {
    {"outside",
     [](const fs::path&, const fs::path& outside, const std::string& ext) { return outside / ("victim" + ext); }},
    {"dotDotOut",
     [](const fs::path& publish, const fs::path& outside, const std::string& ext) {
         // Adds one ".." for each part of the publish path: /a/b/c becomes /a/b/c/../../.., which
         // is the root again. The text still begins with the data folder, so comparing prefixes
         // would not be enough to refuse it.
         fs::path up = publish;
         for (const auto& part : publish.relative_path()) {
             (void)part;
             up /= "..";
         }
         // relative_path drops the leading slash. Appending an absolute path would replace
         // everything built so far and repeat the "outside" case.
         return up / outside.relative_path() / ("victim" + ext);
     }},
    {"fileLinkInside",
     [](const fs::path& publish, const fs::path& outside, const std::string& ext) {
         // The name itself lies in the publish folder, and only following the link shows that the
         // file is elsewhere.
         fs::create_symlink(outside / ("victim" + ext), publish / ("linked" + ext));
         return publish / ("linked" + ext);
     }},
    {"folderLinkInside",
     [](const fs::path& publish, const fs::path& outside, const std::string& ext) {
         // Here the link is a folder in the middle of the path and the last part is a plain file,
         // so looking at the last part alone would miss it.
         fs::create_directory_symlink(outside, publish.parent_path() / "Elsewhere");
         return publish.parent_path() / "Elsewhere" / ("victim" + ext);
     }},
};

// One kind of operation: the record it fills, how it is created and the queue it belongs on, so
// that one test body serves both kinds.
struct Maker {
    const char* name;
    std::string ext;
    std::function<ObjectId(const PreparedClip&)> file;
    std::function<std::shared_ptr<Operation>(ObjectId)> make;
    std::function<std::shared_ptr<OperationQueue>(const PublishHarness&)> queue;
    int stateAfter;  // the record's state after the refusal
};

const Maker kMakers[] = {
    {"encode", ".mp4", [](const PreparedClip& c) { return c.video; },
     [](ObjectId id) -> std::shared_ptr<Operation> { return EncodeOperation::create(id); },
     [](const PublishHarness& h) { return h.queues()->encodeQueue(); }, PublishStateToBeMade},
    {"thumbnail", ".jpg", [](const PreparedClip& c) { return c.thumbnails.at(1); },
     [](ObjectId id) -> std::shared_ptr<Operation> { return ThumbnailOperation::create(id, 1.0); },
     [](const PublishHarness& h) { return h.queues()->thumbnailQueue(); }, PublishStateGivenUp},
};

TEST(StorePaths, MakersNeverTouchAFileOutsideTheDataFolder) {
    for (const auto& maker : kMakers) {
        for (const auto& crafted : kCraftedNames) {
            SCOPED_TRACE(std::string(maker.name) + " " + crafted.name);
            // A new harness and outside folder for each of the eight pairs, so links and records
            // do not carry over.
            PublishHarness h;
            MediaTempDir outside("korvel-victim");
            // What an encode or a still would remove or replace beside its output.
            for (const std::string& name :
                 {"victim" + maker.ext, ".victim.partial" + maker.ext, std::string("encoding.mp4")})
                MediaWriteFile((outside / name), {'v', 'i', 'c', 't', 'i', 'm'});
            const auto before = contentsOf(outside.path());
            // The source is a good one, which leaves the crafted name as the reason for the
            // refusal.
            auto clip = h.addClip(publishSources().interlacedWithAudio, 0.2, 1.8);
            fs::create_directories(h.publishFolder());
            const ObjectId file = maker.file(clip);
            setFileName(file, crafted.make(h.publishFolder(), outside.path(), maker.ext));

            h.run(maker.make(file), maker.queue(h));

            EXPECT_EQ(contentsOf(outside.path()), before);
            EXPECT_EQ(h.publishState(file), maker.stateAfter);
            // Unchanged files alone could also mean that the operation failed early for another
            // reason, so the refusal itself has to be in the log.
            EXPECT_TRUE(h.log().contains("Refused to use \""));
        }
    }
}

}  // namespace
