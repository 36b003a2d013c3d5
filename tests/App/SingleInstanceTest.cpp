// One instance per session: the first claims the lock and listens, a later one forwards its
// paths, and the receiver takes only existing files and folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <filesystem>
#include <fstream>

#include "Platform/RunLoop.h"
#include "Widgets/SingleInstance.h"
#include "support/XdgSandbox.h"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

bool processEventsUntil(const std::function<bool()>& done) {
    // Ends as soon as the message has arrived; the bound only fails a test whose sender never
    // ran, however long a loaded machine leaves the sender's thread unscheduled.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return done();
}

class SingleInstanceTest : public ::testing::Test {
protected:
    XdgSandbox sandbox;
    QString folder = QString::fromStdString((sandbox.root() / "run" / "korvel-velmoor").string());
};

TEST_F(SingleInstanceTest, ASecondLaunchForwardsExistingPathsToTheFirst) {
    SingleInstance first(folder);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::path video = sandbox.root() / "game 1.mts";
    std::ofstream(video) << "x";
    fs::path card = sandbox.root() / "CARD";
    fs::create_directories(card);
    QStringList received;
    QObject::connect(&first, &SingleInstance::filesReceived, [&](const QStringList& l) { received = l; });

    // The second instance runs on a thread of its own, as a separate process would.
    SingleInstance second(folder);
    ASSERT_EQ(second.claim(), SingleInstance::Role::Secondary);
    QStringList sent{QString::fromStdString(video.string()), QString::fromStdString(card.string()),
                     QString::fromStdString((sandbox.root() / "missing.mts").string()), QStringLiteral("relative.mts"),
                     QStringLiteral("/dev/null")};
    std::atomic<int> forwarded{-1};
    std::thread sender([&] {
        SingleInstance s(folder);
        forwarded = s.forward(sent) ? 1 : 0;
    });
    EXPECT_TRUE(processEventsUntil([&] { return !received.isEmpty() && forwarded >= 0; }));
    sender.join();
    EXPECT_EQ(forwarded, 1);
    EXPECT_EQ(received, (QStringList{QString::fromStdString(video.string()), QString::fromStdString(card.string())}));
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedByTheInstanceHoldingTheLock) {
    QDir().mkpath(folder);
    {
        // A socket file left by an instance that crashed.
        QLocalServer old;
        ASSERT_TRUE(old.listen(folder + "/instance.socket"));
        old.setProperty("keep", true);
        ::unlink(QFile::encodeName(folder + "/instance.lock").constData());
        // Closing removes the file; put an ordinary file in its place, as a crash leaves it.
    }
    std::ofstream(QFile::encodeName(folder + "/instance.socket").toStdString()) << "";
    SingleInstance instance(folder);
    EXPECT_EQ(instance.claim(), SingleInstance::Role::Primary);
}

TEST(SingleInstancePaths, CommandLinePathsAreMadeAbsolute) {
    QString here = QDir::currentPath();
    EXPECT_EQ(SingleInstance::absolutePaths({"a.mts", "/abs/b.mts", "./sub/../c.mts", ""}),
              (QStringList{here + "/a.mts", "/abs/b.mts", here + "/c.mts"}));
}

}  // namespace
