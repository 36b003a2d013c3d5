// Private folders and files: made 0700 and 0600 whatever the umask, and never through a
// link that stands where a folder or a file belongs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/ChildProcess.h"
#include "Platform/PrivateFiles.h"
#include "support/XdgSandbox.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Looks at the entry itself and does not follow a link, so a link cannot pass with the mode of its
// target.
unsigned modeOf(const fs::path& p) { return unsigned(fs::symlink_status(p).permissions()); }

class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process, so it is saved here and restored in TearDown.
        // Under 022 plain creation gives 0755 and 0644, so 0700 and 0600 can only come from the
        // code under test.
        previous_ = ::umask(022);
        fs::create_directories(outside);
    }
    void TearDown() override { ::umask(previous_); }
    // Must stay declared before the two paths, which are initialised from it.
    XdgSandbox sandbox;
    fs::path root = sandbox.root() / "data" / "App";
    fs::path outside = sandbox.root() / "outside";

private:
    mode_t previous_ = 022;
};

}  // namespace

TEST_F(PrivateFilesTest, FoldersAreMadeInsideTheRootWithoutFollowingLinks) {
    struct Case {
        const char* name;
        const char* link;  // made beforehand under root, pointing at `outside`
        const char* folder;
        bool made;
    } cases[] = {
        {"new folders", nullptr, "P/Video", true},
        {"the root itself", nullptr, ".", true},
        {"a link as the last folder", "P/Video", "P/Video", false},
        {"a link on the way", "P", "P/Video", false},
        {"outside the root", nullptr, "../elsewhere", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(outside);
        // This folder exists so that following the link P to reach P/Video would land on something
        // real.
        fs::create_directories(outside / "Video");
        if (c.link) {
            // For the link P/Video this makes P as a real folder; for the link P it makes just the
            // root.
            fs::create_directories((root / c.link).parent_path());
            fs::create_directory_symlink(outside, root / c.link);
        }
        const fs::path folder = root / c.folder;
        auto error = PrivateFiles::makeFolders(root, folder);
        EXPECT_EQ(!error, c.made) << (error ? error->text() : "made");
        if (c.made) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder)));
            // Climbs from the folder to the root, so P/Video checks Video and then P. For "." the
            // normalised path ends in a slash and equals root / "", so the loop body does not run.
            for (fs::path p = folder.lexically_normal(); p != root && p != root / ""; p = p.parent_path())
                EXPECT_EQ(modeOf(p), 0700u) << p;
        } else {
            // The count is recursive, so a folder made through a link at any depth would raise it
            // above 1.
            EXPECT_EQ(std::distance(fs::recursive_directory_iterator(outside), {}), 1) << "only its own Video";
            EXPECT_FALSE(fs::exists(root.parent_path() / "elsewhere"));
        }
    }
}

TEST_F(PrivateFilesTest, FilesAreNewAndPrivateAndReadOnlyWhenPlain) {
    fs::create_directories(root);
    std::ofstream(outside / "target.txt") << "outside";
    fs::create_symlink(outside / "target.txt", root / "link.txt");

    // A negative result means failure; otherwise the caller owns the descriptor and closes it.
    int fd = PrivateFiles::createFile(root / "new.txt");
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(modeOf(root / "new.txt"), 0600u);
    EXPECT_LT(PrivateFiles::createFile(root / "new.txt"), 0) << "never an existing file";
    EXPECT_LT(PrivateFiles::createFile(root / "link.txt"), 0) << "never through a link";

    struct Case {
        const char* name;
        fs::path path;
        std::optional<std::string> content;
    } cases[] = {
        {"a plain file", outside / "target.txt", "outside"},
        {"a link to it", root / "link.txt", std::nullopt},
        {"a folder", root, std::nullopt},
        {"nothing", root / "missing.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrivateFiles::readFile(c.path), c.content);
        // One column serves both calls: whatever cannot be read must not count as a plain file
        // either.
        EXPECT_EQ(PrivateFiles::isPlainFile(c.path), c.content.has_value());
    }
}

TEST_F(PrivateFilesTest, WhatAChildWritesIsPrivate) {
    fs::create_directories(root);
    ChildProcess child("/usr/bin/touch", {(root / "written").string()});
    auto r = child.run();
    ASSERT_TRUE(r.launched);
    EXPECT_EQ(r.exitStatus, 0) << r.standardError;
    // touch asks for 0666, which the test's umask of 022 would turn into 0644, so 0600 shows that
    // the child ran under a stricter umask.
    EXPECT_EQ(modeOf(root / "written"), 0600u);
}
