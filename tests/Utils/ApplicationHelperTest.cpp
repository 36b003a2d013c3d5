/*
 * Checks where the application keeps its files and which paths it agrees to delete or use. The
 * folder cases change the XDG variables and compare the resulting paths, and the resource cases
 * lay out install trees in a temporary sandbox. The deletion cases build real files and links
 * there, because the outcome depends on what is on disk as well as on how a path is spelled. In
 * those calls an empty optional means success, and a refusal is an error that must leave the disk
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Platform/Log.h"
#include "Utils/ApplicationHelper.h"
#include "support/BuildPaths.h"
#include "support/XdgSandbox.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

TEST(ApplicationHelperTest, FoldersFollowTheXdgVariables) {
    XdgSandbox sandbox;
    EXPECT_EQ(ApplicationHelper::applicationFilesDirectory(), sandbox.root() / "data" / "Korvel Velmoor");
    EXPECT_EQ(ApplicationHelper::applicationFilesDirectoryString(),
              (sandbox.root() / "data" / "Korvel Velmoor").string());
    EXPECT_EQ(ApplicationHelper::preferencesFile(), sandbox.root() / "config" / "Korvel Velmoor" / "preferences.json");
    EXPECT_EQ(ApplicationHelper::logsDirectory(), sandbox.root() / "state" / "Korvel Velmoor");
    EXPECT_FALSE(fs::exists(ApplicationHelper::applicationFilesDirectory())) << "asking must not create it";

    // Unset or relative variables fall back to the folders below the home folder.
    const char* home = std::getenv("HOME");
    // Building a path from a null pointer is undefined, so the test stops here if HOME is missing.
    ASSERT_NE(home, nullptr);
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    ::setenv("XDG_CONFIG_HOME", "", 1);
    // Each variable is unusable in its own way: the data one is unset, the state one relative and
    // the config one empty. All three lead to the default below HOME.
    EXPECT_EQ(ApplicationHelper::applicationFilesDirectory(), fs::path(home) / ".local/share/Korvel Velmoor");
    EXPECT_EQ(ApplicationHelper::logsDirectory(), fs::path(home) / ".local/state/Korvel Velmoor");
    EXPECT_EQ(ApplicationHelper::preferencesFile(), fs::path(home) / ".config/Korvel Velmoor/preferences.json");
}

TEST(ApplicationHelperTest, ResourcesFromTheEnvironmentOrTheBuild) {
    ::setenv("KORVEL_RESOURCES", "/opt/korvel/resources", 1);
    EXPECT_EQ(ApplicationHelper::resourcesDirectory(), "/opt/korvel/resources");
    ::unsetenv("KORVEL_RESOURCES");
    // The tests run from the build tree, which has no installed data folder beside it.
    EXPECT_EQ(ApplicationHelper::resourcesDirectory(), korvel::test::resourcesDir());
}

// The data folder is looked for at ../share/korvel-velmoor from the executable's folder, so
// usr/bin leads to usr/share. The executables themselves are not created; their paths are enough.
TEST(ApplicationHelperTest, ResourcesOfAnInstallOrOfTheBuildTree) {
    XdgSandbox sandbox;
    const fs::path root = sandbox.root();
    fs::create_directories(root / "usr/share/korvel-velmoor/images");
    fs::create_directories(root / "opt/kv/share/korvel-velmoor/ffpresets");
    fs::create_directories(root / "build/src");
    fs::create_directories(root / "odd/bin");
    // With a plain file named share, looking below it cannot find a folder. That must count as not
    // installed and fall back to the source tree's folder.
    std::ofstream(root / "odd/share") << "a file, not the data folder";
    struct Case {
        const char* executable;  // below the sandbox
        fs::path expected;
    };
    const Case cases[] = {
        {"usr/bin/korvel-velmoor", root / "usr/share/korvel-velmoor"},
        {"opt/kv/bin/korvel-velmoor", root / "opt/kv/share/korvel-velmoor"},
        // A build tree: nothing installed beside it, so the source tree's folder.
        {"build/src/korvel-velmoor", korvel::test::resourcesDir()},
        // Another prefix's bin folder without the data folder is no install of ours.
        {"build/bin/korvel-velmoor", korvel::test::resourcesDir()},
        {"odd/bin/korvel-velmoor", korvel::test::resourcesDir()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApplicationHelper::resourcesDirectoryForExecutable(root / c.executable), c.expected) << c.executable;
    }
}

// Makes the missing parent folders first, as opening a file does not create them. The temporary
// stream is closed at the end of its statement, so the file is complete on return.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(ApplicationHelperTest, RemoveInsideApplicationFolderRefusals) {
    XdgSandbox sandbox;
    const fs::path app = sandbox.applicationFolder();
    const fs::path outside = sandbox.root() / "outside";
    touch(outside / "keep.txt");
    touch(app / "project" / "clip.mov");
    touch(app / "other" / "clip.mov");
    // Both links lie inside the folder by name but lead outside it, so a check of the spelling
    // alone would accept them.
    fs::create_directory_symlink(outside, app / "linked");
    fs::create_symlink(outside / "keep.txt", app / "file-link");

    struct Case {
        const char* name;
        fs::path path;
    };
    // Paths with dot or dot dot parts are refused even when they end up inside: other/../project
    // names the existing project folder and is still turned down.
    const Case refusals[] = {
        {"outside", outside},
        {"the folder itself", app},
        {"the folder itself with a slash", app.string() + "/"},
        {"a parent of the folder", app.parent_path()},
        {"relative", "project"},
        {"dot dot back out", app / ".." / "outside"},
        {"dot dot inside", app / "other" / ".." / "project"},
        {"dot", app / "." / "project"},
        {"through a folder link", app / "linked" / "keep.txt"},
        {"a folder link", app / "linked"},
        {"a file link", app / "file-link"},
        {"a sibling sharing the prefix", fs::path(app.string() + " Copy") / "x"},
        {"empty", fs::path()},
    };
    // The sibling really exists, so its refusal comes from the check. Its path begins with the
    // application folder's whole text, so a comparison of plain string prefixes would take it for
    // something inside.
    fs::create_directories(app.string() + " Copy");
    touch(fs::path(app.string() + " Copy") / "x");
    // The delete and the check of a path read from the store refuse the same paths.
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        auto error = ApplicationHelper::removeInsideApplicationFolder(c.path);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, ApplicationHelperError::Domain);
        EXPECT_EQ(error->code, ApplicationHelperError::Refused);
        // With a start position of 0, rfind gives 0 only if the text begins with this prefix.
        EXPECT_EQ(error->description.rfind("Refused to delete \"", 0), 0u) << error->description;
        auto checked = ApplicationHelper::checkInsideApplicationFolder(c.path);
        ASSERT_TRUE(checked);
        EXPECT_TRUE(checked->is(ApplicationHelperError::Domain, ApplicationHelperError::Refused));
        EXPECT_EQ(checked->description.rfind("Refused to use \"", 0), 0u) << checked->description;
    }
    // What the check lets through: a file there, one still to be made, in a folder still to
    // be made.
    for (const fs::path& fine :
         {app / "project" / "clip.mov", app / "project" / "new.mp4", app / "p" / "Publish" / "a.jpg"}) {
        auto checked = ApplicationHelper::checkInsideApplicationFolder(fine);
        // The streamed text is evaluated only when the expectation fails, and then the optional
        // holds an error.
        EXPECT_FALSE(checked) << checked->text();
    }
    // Every refused path has been tried by now, so these files show that a refusal removed
    // nothing.
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(app / "project" / "clip.mov"));
    EXPECT_TRUE(fs::exists(fs::path(app.string() + " Copy") / "x"));
    // Looks at the link itself, where exists would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(app / "linked"));

    // A folder holding a link: the link goes, its target stays.
    fs::create_directory_symlink(outside, app / "project" / "inner-link");
    std::optional<Error> error = ApplicationHelper::removeInsideApplicationFolder(app / "project");
    EXPECT_FALSE(error) << error->text();
    EXPECT_FALSE(fs::exists(app / "project"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(app / "other" / "clip.mov"));

    // A file, and something that is not there.
    error = ApplicationHelper::removeInsideApplicationFolder(app / "other" / "clip.mov");
    EXPECT_FALSE(error) << error->text();
    EXPECT_FALSE(fs::exists(app / "other" / "clip.mov"));
    // Deleting something already gone is a success, even when its parent is missing too, so a
    // delete can be repeated.
    error = ApplicationHelper::removeInsideApplicationFolder(app / "gone" / "away");
    EXPECT_FALSE(error) << error->text();
    Logger::shared().flush();
}

TEST(ApplicationHelperTest, RemoveWhenTheDataFolderIsReachedThroughALink) {
    // The data folder itself may sit behind a link (a home folder on another disk); a path
    // named through it or through its canonical form is accepted, but nothing else.
    XdgSandbox sandbox;
    fs::create_directories(sandbox.root() / "real-data" / "Korvel Velmoor" / "p");
    fs::create_directory_symlink(sandbox.root() / "real-data", sandbox.root() / "data-link");
    ::setenv("XDG_DATA_HOME", (sandbox.root() / "data-link").c_str(), 1);
    auto error =
        ApplicationHelper::removeInsideApplicationFolder(sandbox.root() / "data-link" / "Korvel Velmoor" / "p");
    EXPECT_FALSE(error) << error->text();
    // Checked under the real folder, to show that the delete went through the link to the actual
    // data.
    EXPECT_FALSE(fs::exists(sandbox.root() / "real-data" / "Korvel Velmoor" / "p"));
    fs::create_directories(sandbox.root() / "real-data" / "Korvel Velmoor" / "q");
    // The variable still names the link, while this path uses the folder's canonical form.
    error = ApplicationHelper::removeInsideApplicationFolder(sandbox.root() / "real-data" / "Korvel Velmoor" / "q");
    EXPECT_FALSE(error) << error->text();
}

TEST(ApplicationHelperTest, RemoveWithoutAnApplicationFolderIsRefused) {
    XdgSandbox sandbox;
    // Asking for the folder does not create it, so here there is nothing for the path to be inside
    // of. The answer is a refusal, unlike a missing path below an existing folder, which succeeds.
    auto error = ApplicationHelper::removeInsideApplicationFolder(ApplicationHelper::applicationFilesDirectory() / "p");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(ApplicationHelperError::Domain, ApplicationHelperError::Refused)) << error->text();
    Logger::shared().flush();
}

}  // namespace
