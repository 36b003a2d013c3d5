// The QtMultimedia movie player with a real tiny clip made by ffmpeg: loading, play with
// its rate notice, the position both ways, stop keeping the position, and the two ways an
// open fails.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <functional>

#include "Widgets/QtMoviePlayer.h"
#include "support/MediaFixtures.h"

using namespace korvel;

namespace {

// Runs the event loop until the condition holds; the limit only keeps a broken decoder from
// hanging the suite.
bool pumpUntil(const std::function<bool()>& condition, int limitMs = 15000) {
    // The condition is tested before events are processed, so one that already holds returns true
    // without running the loop. Each pass spends about 20 ms at most on events, so the condition
    // and the limit are both looked at often.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > limitMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// 10.0334 s is 10033.4 ms and goes down to 10033, half a millisecond goes up to 1, and a negative
// time becomes 0.
TEST(QtMoviePlayer, TimeConversionRoundsToWholeMilliseconds) {
    struct Case {
        double seconds;
        qint64 ms;
    } cases[] = {{0, 0}, {1.5, 1500}, {10.0334, 10033}, {0.0005, 1}, {-3, 0}};
    for (auto& c : cases) EXPECT_EQ(QtMovie::playerTimeFromSeconds(c.seconds), c.ms) << c.seconds;
    EXPECT_DOUBLE_EQ(QtMovie::secondsFromPlayerTime(2500), 2.5);
}

// A missing file is reported in the return value, with an error and no movie. A file that exists
// but cannot be decoded still gives a movie in the loading state, and the failure comes later as a
// change to the error state.
TEST(QtMoviePlayer, OpenFailsAtOnceForAMissingFileAndLaterForOneThatIsNoMovie) {
    MediaTempDir dir("korvel-player");
    QtMoviePlayer player;
    int loadEvents = 0;
    // The rate callback is null here, so the player has to do without one.
    auto missing = player.openMovie(dir / "gone.mp4", {[&] { ++loadEvents; }, nullptr});
    EXPECT_FALSE(missing.movie);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->domain, QtMoviePlayer::kErrorDomain);

    MediaWriteFile(dir / "text.mp4", {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'v', 'i', 'e'});
    auto bogus = player.openMovie(dir / "text.mp4", {[&] { ++loadEvents; }, nullptr});
    ASSERT_TRUE(bogus.movie);
    EXPECT_FALSE(bogus.error);
    EXPECT_EQ(bogus.movie->loadState(), Movie::kLoadStateLoading);
    EXPECT_TRUE(pumpUntil([&] { return bogus.movie->loadState() == Movie::kLoadStateError; }));
    // At least one, as the test does not fix how many load events a failing open sends.
    EXPECT_GE(loadEvents, 1);
}

// Every kind of file the review screen plays from (a ripped DVD title is an MPEG program
// stream; camera streams, older captures and the encoded copies) loads to playable: the
// decoders it needs are installed.
TEST(QtMoviePlayer, EveryFormatTheReviewPlaysLoads) {
    MediaTempDir dir("korvel-player-formats");
    struct Case {
        const char* file;
        // The ffmpeg output options. The container is named with -f where the file's extension
        // should not decide it: the .m2v file is written as a program stream and the .m2ts file as
        // a transport stream.
        std::vector<std::string> codec;
    } cases[] = {
        {"Title Set 01.m2v", {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "vob"}},
        {"capture.avi", {"-c:v", "mpeg4", "-c:a", "mp3"}},
        {"00001.m2ts", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "ac3", "-f", "mpegts"}},
        {"game.mov", {"-c:v", "mpeg4", "-c:a", "aac"}},
        {"game.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}},
    };
    QtMoviePlayer player;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = dir / c.file;
        // Two generated inputs, a test picture at 25 frames a second and a 440 Hz tone, each 2
        // seconds long, so no sample files are needed.
        std::vector<std::string> args{"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2",
                                      "-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
        args.insert(args.end(), c.codec.begin(), c.codec.end());
        // The file: prefix makes ffmpeg take the rest as a plain path, even if it holds a colon.
        args.insert(args.end(), {"-shortest", "file:" + path});
        std::string error;
        ASSERT_TRUE(MediaRunFfmpeg(args, &error)) << error;
        auto opened = player.openMovie(path, {});
        ASSERT_TRUE(opened.movie);
        // Waits for any end to loading, so a failed load reaches the check below at once instead
        // of using up the time limit.
        EXPECT_TRUE(pumpUntil([&] { return opened.movie->loadState() != Movie::kLoadStateLoading; }));
        // This relies on the error state having a lower number than the playable one.
        EXPECT_GE(opened.movie->loadState(), Movie::kLoadStatePlayable);
    }
}

TEST(QtMoviePlayer, RealClipLoadsPlaysSeeksAndStopsWhereItIs) {
    MediaTempDir dir("korvel-player");
    std::string clip = dir / "clip.mp4";
    std::string error;
    ASSERT_TRUE(MediaRunFfmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=3", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a",
                                "aac", "-shortest", "file:" + clip},
                               &error))
        << error;

    QtMoviePlayer player;
    std::vector<long> states;
    std::vector<double> rates;
    std::shared_ptr<Movie> movie;
    // insideCall is true only during play() and stop(). Both callbacks fold it into
    // eventInsideCall, which then stays true, so a single event sent from within either call is
    // caught at the end.
    bool insideCall = false, eventInsideCall = false;
    MovieEvents events{[&] {
                           eventInsideCall |= insideCall;
                           // movie is still null while openMovie runs. An event at that point
                           // would be recorded as 0 and break the exact comparison of states
                           // below.
                           states.push_back(movie ? movie->loadState() : 0);
                       },
                       [&](double rate) {
                           eventInsideCall |= insideCall;
                           rates.push_back(rate);
                       }};
    auto opened = player.openMovie(clip, events);
    ASSERT_TRUE(opened.movie);
    movie = opened.movie;
    ASSERT_TRUE(pumpUntil([&] { return movie->loadState() != Movie::kLoadStateLoading; }));
    ASSERT_EQ(movie->loadState(), Movie::kLoadStatePlayable);
    EXPECT_EQ(states, std::vector<long>{Movie::kLoadStatePlayable});

    movie->setMuted(true);
    EXPECT_TRUE(movie->isMuted());
    // Seeking to 1.0 first gives play() and stop() a position that differs from the start of the
    // clip.
    movie->setCurrentTime(1.0);
    insideCall = true;
    movie->play();
    insideCall = false;
    ASSERT_TRUE(pumpUntil([&] { return !rates.empty(); }));
    EXPECT_EQ(rates.front(), 1.0);
    // Reaching 1.2 shows that the position moves on past the seek, with most of the 3 seconds
    // still to run.
    ASSERT_TRUE(pumpUntil([&] { return movie->currentTime() > 1.2; }));

    insideCall = true;
    movie->stop();
    insideCall = false;
    // The first rate came from play(), so a second one has to be the report of the stop.
    ASSERT_TRUE(pumpUntil([&] { return rates.size() >= 2; }));
    EXPECT_EQ(rates.back(), 0.0);
    double stoppedAt = movie->currentTime();
    // A stop that went back to the start would give 0 here.
    EXPECT_GT(stoppedAt, 1.0) << "stop keeps the position";
    EXPECT_FALSE(eventInsideCall) << "events arrive later, never inside a call";
    EXPECT_EQ(states.size(), 1u) << "buffering does not report the playable state again";

    // Gone with events still queued: none of them arrives.
    movie->play();
    // movie and opened.movie share one object, so both must be released before it is destroyed.
    // The rate event of the play() just made may still be queued then, and the count taken next
    // must not grow when the events are processed.
    movie.reset();
    opened.movie.reset();
    size_t seen = rates.size();
    QCoreApplication::processEvents();
    EXPECT_EQ(rates.size(), seen);
}

}  // namespace
