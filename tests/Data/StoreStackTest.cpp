#include <gtest/gtest.h>

#include "Data/EncodedVideo.h"
#include "Data/Project.h"
#include "Data/PublishSettings.h"
#include "Data/S3SingleFileCredentials.h"
#include "Data/Thumbnail.h"
#include "Data/VideoClip.h"
#include "Data/VideoFile.h"
#include "Platform/RunLoop.h"
#include "support/StoreFixture.h"

namespace {
// Makes a project with one file and n clips in a child context, saves it and answers the id.
ObjectId makeProject(int clips) {
    ObjectId id = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::create(ctx);
        project->setDirectory("/tmp/p");
        auto file = VideoFile::create(ctx);
        file->setDuration(100);
        project->addFilesObject(file);
        for (int i = 0; i < clips; ++i) {
            auto clip = VideoClip::create(ctx);
            clip->setFile(file);
            clip->setMarkIn(i);
            clip->setMarkOut(i + 1);
            project->addClipsObject(clip);
        }
        EXPECT_TRUE(ctx->save());
        id = project->objectId();
    });
    return id;
}
}  // namespace

TEST(StoreStack, ChildInsertReachesMainContextAndSurvivesReopen) {
    StoreFixture store;
    ObjectId id = makeProject(3);
    ASSERT_NE(id, 0);
    store.settle();

    auto main = KorvelCoreData::mainContext();
    auto project = Project::existingObjectWithId(id, main);
    ASSERT_TRUE(project);
    ASSERT_EQ(project->clips().size(), 3u);
    EXPECT_EQ(project->clips()[1]->markIn(), 1.0);
    EXPECT_EQ(project->clips()[2]->project(), project);
    EXPECT_EQ(project->files().size(), 1u);

    store.reopen();
    main = KorvelCoreData::mainContext();
    auto projects = Project::fetchAll(main);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0]->objectId(), id);
    ASSERT_EQ(projects[0]->clips().size(), 3u);
    EXPECT_EQ(projects[0]->clips()[2]->markOut(), 3.0);
    EXPECT_EQ(projects[0]->directory(), std::optional<std::string>("/tmp/p"));
    EXPECT_EQ(projects[0]->files()[0]->clips().size(), 3u);
}
