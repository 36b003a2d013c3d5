// A whole publish through korvel-probe against the fake video service and moto, with faults
// on every route and kills at every stage.
#include <gtest/gtest.h>

#include "Publish/PublishEndToEnd.h"

using namespace korvel;
using namespace korvel::test;

namespace {

TEST(PublishProbe, PublishesAnImportedProjectToASharedPlaylistWithItsFilesInStorage) {
    PublishEndToEnd e2e;
    std::string why;
    if (!e2e.ready(&why)) GTEST_SKIP() << why;
    auto run = e2e.publish();
    e2e.expectCompletePublish(run);
    // A completed project is only reported by a second run.
    const size_t requests = e2e.service.requests().size();
    auto again = e2e.publish();
    EXPECT_EQ(again.exitStatus, 0) << again.standardError;
    EXPECT_EQ(again.result(), run.result());
    EXPECT_LE(e2e.service.requests().size(), requests + 2);  // the login only
}

}  // namespace
