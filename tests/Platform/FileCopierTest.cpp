/*
 * Copies real files in a temporary folder and checks what is left on disk, what the result says
 * and what the two callbacks hear. The fixture writes one source file of known bytes; a test
 * copies it, then compares the destination with those bytes or checks that there is none. Chunk
 * size, copy method and faults are set on the copier before the copy starts. The last test kills a
 * child process in mid-copy to see which partial file stays and who may remove it.
 */
#include "Platform/FileCopier.h"

#include <csignal>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "Platform/PartialFile.h"

using namespace korvel;

namespace fs = std::filesystem;

namespace {

// The errno a failure carries; 0 for none, -1 for an error outside the system's domain.
int errnoOf(const Error& e) { return e.domain == ErrorDomain::Posix ? int(e.code) : -1; }
// An error outside the Posix domain becomes -1, so it matches neither the 0 of no error nor an
// expected errno.
int errnoOf(const std::optional<Error>& e) { return e ? errnoOf(*e) : 0; }

class FileCopierTest : public ::testing::Test {
protected:
    // The process id keeps test processes that run side by side apart; the first remove_all clears
    // what an earlier process with the same id may have left.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("korvel-copier-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        source = dir / "source.mts";
        // The odd 123 bytes make the last chunk a short one: 3145851 bytes in chunks of 1 MiB are
        // three full chunks and a rest of 123.
        content.resize(3 * 1024 * 1024 + 123);
        // The fixed seed repeats the same bytes in each run; random bytes make a lost, repeated or
        // misplaced chunk show up in the comparison.
        std::mt19937 rng(42);
        for (auto& c : content) c = char(rng());
        std::ofstream(source, std::ios::binary).write(content.data(), std::streamsize(content.size()));
    }
    void TearDown() override { fs::remove_all(dir); }

    // A file that cannot be opened reads as an empty string, so a missing copy fails the
    // comparison with content.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir, source;
    std::string content;
};

}  // namespace

TEST_F(FileCopierTest, CopiesDataInChunksWithProgress) {
    for (bool useRange : {true, false}) {
        SCOPED_TRACE(useRange ? "copy_file_range" : "read/write");
        FileCopier copier;
        copier.setChunkSize(1024 * 1024);
        copier.setUseCopyFileRangeForTesting(useRange);
        // Each round needs a destination of its own, because a copy refuses an existing file
        // unless it is told to replace it.
        fs::path dest = dir / (useRange ? "a.mts" : "b.mts");
        std::vector<uint64_t> progress;
        auto r = copier.copy(source, dest,
                             {[&](uint64_t n) {
                                  progress.push_back(n);
                                  return FileCopier::Reply::Continue;
                              },
                              nullptr});
        ASSERT_TRUE(r.ok()) << (r.error ? r.error->text() : "stopped");
        EXPECT_EQ(read(dest), content);
        EXPECT_EQ(r.bytesCopied, content.size());
        // Three full chunks and the rest make four reports; more are accepted, since one system
        // call may move fewer bytes than asked. The reports are running totals, so the last one
        // equals the whole length.
        ASSERT_GE(progress.size(), 4u);
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), content.size());
    }
}

TEST_F(FileCopierTest, CarriesOwnersModeTimesAndExtendedAttributes) {
    // Only the owner's read and write bits travel: a card's files are often 0755 or 0777.
    struct Case {
        // The copy's mode is the source's masked with 0600: 0777 gives 0600, while 0444 has no
        // owner write bit and gives 0400.
        mode_t source, copy;
    } modes[] = {{0640, 0600}, {0777, 0600}, {0444, 0400}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.source);
        ::chmod(source.c_str(), m.source);
        fs::path dest = dir / "mode.mts";
        fs::remove(dest);
        ASSERT_TRUE(FileCopier().copy(source, dest, {}).ok());
        EXPECT_EQ(fs::status(dest).permissions(), fs::perms(m.copy));
    }
    ::chmod(source.c_str(), 0640);
    // Access time first, then modification time. The chmod before this gives the owner the write
    // bit back after the 0444 round, which setting a user attribute needs.
    struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);
    // Some file systems refuse user attributes; there the attribute check below is skipped and the
    // time check still counts.
    bool xattrs = ::setxattr(source.c_str(), "user.korvel.test", "v1", 2, 0) == 0;

    FileCopier copier;
    fs::path dest = dir / "copy.mts";
    ASSERT_TRUE(copier.copy(source, dest, {}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    if (xattrs) {
        // getxattr adds no terminator: it fills two bytes, and the zeros behind them end the
        // string for EXPECT_STREQ.
        char value[8] = {};
        EXPECT_EQ(::getxattr(dest.c_str(), "user.korvel.test", value, sizeof value), 2);
        EXPECT_STREQ(value, "v1");
    }
}

TEST_F(FileCopierTest, FailuresAndStops) {
    struct Case {
        const char* name;
        // Strikes after the given number of bytes with the given errno; the last value says
        // whether the error callback is told.
        std::optional<FileCopier::Fault> fault;
        FileCopier::Reply progressReply;
        int expectedError;
        // True when a callback answered Stop, which may go along with an error: the reported fault
        // ends with both EIO and stopped.
        bool expectStopped;
        int errorCallbacks;
    } cases[] = {
        // A data error goes to the error callback, which stops the copy.
        {"reported fault", FileCopier::Fault{1024 * 1024, EIO, true}, FileCopier::Reply::Continue, EIO, true, 1},
        // A failure that no callback hears of.
        {"silent fault", FileCopier::Fault{2 * 1024 * 1024, ENOSPC, false}, FileCopier::Reply::Continue, ENOSPC, false,
         0},
        // Cancellation through the progress callback.
        {"stopped", std::nullopt, FileCopier::Reply::Stop, 0, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileCopier copier;
        // Chunks of 512 KiB put the faults on chunk boundaries, after two and after four chunks.
        copier.setChunkSize(512 * 1024);
        copier.setFaultForTesting(c.fault);
        // One name serves all rounds only because a failed copy leaves nothing; a leftover would
        // turn the next round's error into EEXIST.
        fs::path dest = dir / "partial.mts";
        int errorCalls = 0;
        int seenError = 0;
        auto r = copier.copy(source, dest,
                             {[&](uint64_t) { return c.progressReply; },
                              [&](const Error& e) {
                                  ++errorCalls;
                                  seenError = errnoOf(e);
                                  return FileCopier::Reply::Stop;
                              }});
        // A copy stopped through the progress callback is not ok either, although it carries no
        // error.
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(errnoOf(r.error), c.expectedError);
        EXPECT_EQ(r.stopped, c.expectStopped);
        EXPECT_EQ(errorCalls, c.errorCallbacks);
        if (c.errorCallbacks) { EXPECT_EQ(seenError, c.expectedError); }
        if (c.fault) { EXPECT_EQ(r.bytesCopied, c.fault->afterBytes); }
        EXPECT_FALSE(fs::exists(dest)) << "a partial copy is left behind";
    }
}

TEST_F(FileCopierTest, NeverOverwritesAnExclusiveDestination) {
    fs::path dest = dir / "taken.mts";
    std::ofstream(dest) << "keep me";
    FileCopier copier;
    int calls = 0;
    auto r = copier.copy(source, dest,
                         {[&](uint64_t) { return ++calls, FileCopier::Reply::Continue; },
                          [&](const Error&) { return ++calls, FileCopier::Reply::Stop; }});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(errnoOf(r.error), EEXIST);
    // The refusal comes back in the result alone: neither callback runs.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(read(dest), "keep me");

    auto replaced = copier.copy(source, dest, {}, FileCopier::Create::Replace);
    EXPECT_TRUE(replaced.ok());
    EXPECT_EQ(read(dest), content);
}

TEST_F(FileCopierTest, MissingSourceFailsWithoutCallbacks) {
    FileCopier copier;
    int calls = 0;
    auto r = copier.copy(dir / "gone.mts", dir / "out.mts",
                         {[&](uint64_t) { return ++calls, FileCopier::Reply::Continue; },
                          [&](const Error&) { return ++calls, FileCopier::Reply::Stop; }});
    EXPECT_EQ(errnoOf(r.error), ENOENT);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(fs::exists(dir / "out.mts"));
}

TEST_F(FileCopierTest, ASourceThatEndsEarlyIsAFailedCopy) {
    for (bool useRange : {true, false}) {
        SCOPED_TRACE(useRange ? "copy_file_range" : "read/write");
        FileCopier copier;
        copier.setChunkSize(1024 * 1024);
        copier.setUseCopyFileRangeForTesting(useRange);
        fs::path dest = dir / (useRange ? "short-a.mts" : "short-b.mts");
        std::vector<int> errors;
        // The progress callback runs again after later chunks; the flag limits the cut to the
        // first call.
        bool truncated = false;
        // After the first chunk the source loses its tail, as when a card is pulled or a
        // file is cut while it is being copied.
        auto r = copier.copy(source, dest,
                             {[&](uint64_t) {
                                  if (!truncated) {
                                      truncated = true;
                                      // Half of 3145851 is 1572925, past the first chunk of
                                      // 1048576, so the source now ends inside the second chunk.
                                      EXPECT_EQ(::truncate(source.c_str(), off_t(content.size() / 2)), 0);
                                  }
                                  return FileCopier::Reply::Continue;
                              },
                              [&](const Error& error) {
                                  errors.push_back(errnoOf(error));
                                  return FileCopier::Reply::Stop;
                              }});
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(errnoOf(r.error), EIO);
        EXPECT_EQ(errors, std::vector<int>{EIO});
        EXPECT_FALSE(fs::exists(dest)) << "a partial copy was left behind";
        // Restore the source for the next round.
        std::ofstream(source, std::ios::binary | std::ios::trunc)
            .write(content.data(), std::streamsize(content.size()));
    }
}

TEST_F(FileCopierTest, AKilledCopyLeavesNothingUnderTheFinalName) {
    // A folder of its own, so that the listing below shows only what the killed copy left.
    const fs::path dest = dir / "Video" / "source.mts";
    fs::create_directories(dest.parent_path());
    // A process of ours is killed in the middle of its copy, as when the coach ends the
    // application from the task manager.
    pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    // SIGKILL cannot be caught, so the child dies in its first progress call with no destructor or
    // cleanup run. If no progress call came, _exit would end the child normally and WIFSIGNALED
    // below would fail.
    if (writer == 0) {
        FileCopier copier;
        copier.setChunkSize(1024 * 1024);
        copier.copy(source, dest,
                    {[](uint64_t) {
                         ::raise(SIGKILL);
                         return FileCopier::Reply::Continue;
                     },
                     nullptr});
        ::_exit(0);
    }
    int status = 0;
    // Until it is reaped, a dead child still holds its process id; waiting here makes sure that
    // the writer is really gone before leftovers are removed.
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_FALSE(fs::exists(dest));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dest.parent_path())) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(PartialFile::writerOf(left[0].filename().string()), std::optional<long>(writer));

    // A partial file of a running writer (this process) stays; the dead writer's goes.
    const fs::path ours = PartialFile::temporaryFor(dest);
    std::ofstream(ours) << "being written";
    EXPECT_EQ(PartialFile::removeLeftovers(dest.parent_path()), 1u);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(ours));
    // Names that only look alike are never touched.
    for (const char* name : {".korvel-partial-x-1-a.mts", ".korvel-partial-", "korvel-partial-1-1-a.mts"}) {
        // The first name has a letter where the writer's number belongs, the second ends after the
        // prefix and the third lacks the leading dot.
        std::ofstream(dest.parent_path() / name) << "x";
        EXPECT_FALSE(PartialFile::writerOf(name)) << name;
    }
    EXPECT_EQ(PartialFile::removeLeftovers(dest.parent_path()), 0u);

    // A whole copy ends under its final name, with nothing beside it.
    fs::remove(ours);
    FileCopier copier;
    ASSERT_TRUE(copier.copy(source, dest, {}).ok());
    EXPECT_EQ(read(dest), content);
    // Partial files are counted by name, because the three lookalikes are still in the folder
    // beside the finished copy.
    size_t partials = 0;
    for (const auto& e : fs::directory_iterator(dest.parent_path()))
        if (PartialFile::writerOf(e.path().filename().string())) ++partials;
    EXPECT_EQ(partials, 0u);
}
