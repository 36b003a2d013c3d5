/*
 * Owns at most one store stack at a time and keeps the shared instance in step with it.
 * Construction and reopen() share one path: close() drops the old stack before a new one is made
 * on the same folder, with the main queue run dry before and after the drop.
 */
#include "StoreFixture.h"

#include "Data/Project.h"
#include "Platform/RunLoop.h"

namespace korvel {

StoreFixture::StoreFixture() { reopen(); }

StoreFixture::~StoreFixture() { close(); }

void StoreFixture::settle() const {
    if (!coreData_ || !coreData_->hasStore()) return;
    coreData_->privateMasterManagedObjectContext()->queue()->sync([] {});
    RunLoop::runUntilIdle();
    // Running the main queue may hand the master more work, so its queue is waited for a second
    // time.
    coreData_->privateMasterManagedObjectContext()->queue()->sync([] {});
}

void StoreFixture::close() {
    RunLoop::runUntilIdle();
    KorvelCoreData::setSharedInstanceForTesting(nullptr);
    coreData_.reset();
    RunLoop::runUntilIdle();
}

void StoreFixture::reopen() {
    close();
    coreData_ = KorvelCoreData::createInDirectory(applicationFolder());
    KorvelCoreData::setSharedInstanceForTesting(coreData_);
}

ObjectId StoreFixture::makeFilesProject(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "Video");
    ObjectId id = 0;
    KorvelCoreData::executeReadWriteOperation([&](const KorvelContextPtr& ctx) {
        auto project = Project::create(ctx);
        project->setDirectory(folder.string());
        project->setVideoSourceType(VideoSourceFiles);
        ctx->save();
        id = project->objectId();
    });
    return id;
}

}  // namespace korvel
