/*
 * Lets the review logic run with neither real media nor widgets. Opening a path through the player
 * gives back either an error the test prepared or a movie that keeps the event callbacks it was
 * handed. The test fires those callbacks itself, and every request leaves its trace in public
 * fields that the test reads directly. A movie stays in the loading state until the test moves it
 * on.
 */
#pragma once
// Fakes of the review screen's seams: a movie player whose movies the test loads and plays
// by hand, and a view that keeps the list's selection and records what the logic asked.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Shell/MoviePlayer.h"
#include "Shell/ReviewController.h"
#include "Shell/ReviewHeadless.h"
#include "Shell/ReviewViewControllerInterface.h"

namespace korvel::testing {

class FakeMovie : public Movie {
public:
    FakeMovie(std::string path, MovieEvents events) : path(std::move(path)), events(std::move(events)) {}
    long loadState() const override { return state; }
    void play() override {
        ++plays;
        playing = true;
    }
    void stop() override {
        ++stops;
        playing = false;
    }
    bool isMuted() const override { return muted; }
    void setMuted(bool m) override { muted = m; }
    double currentTime() const override { return time; }
    void setCurrentTime(double seconds) override {
        // The list keeps repeated and intermediate seeks, which the final time alone would hide.
        seeks.push_back(seconds);
        time = seconds;
    }

    // What the player would report later, run by the test.
    void reachLoadState(long s) {
        // The state is stored before the callback runs, because a handler may ask loadState() for
        // the new value.
        state = s;
        if (events.loadStateChanged) events.loadStateChanged();
    }
    // Reports without touching playing, which changes only in play() and stop().
    void reportRate(double rate) {
        if (events.rateChanged) events.rateChanged(rate);
    }

    std::string path;
    MovieEvents events;
    long state = kLoadStateLoading;
    bool playing = false, muted = false;
    int plays = 0, stops = 0;
    double time = 0;
    std::vector<double> seeks;
};

class FakeMoviePlayer : public MoviePlayer {
public:
    OpenResult openMovie(const std::string& path, MovieEvents events) override {
        // Recorded before the failure lookup, so refused paths appear in opened too, while last
        // keeps the previous movie.
        opened.push_back(path);
        if (auto it = failures.find(path); it != failures.end()) return {nullptr, it->second};
        auto movie = std::make_shared<FakeMovie>(path, std::move(events));
        // Shared ownership lets the test drive the movie even after the logic has let go of it.
        last = movie;
        return {movie, std::nullopt};
    }
    std::vector<std::string> opened;
    std::map<std::string, Error> failures;
    std::shared_ptr<FakeMovie> last;
};

// The headless list view, recording what the logic asked of the rest of the screen.
class FakeReviewView : public ReviewListView {
public:
    void reloadClipList() override {
        ++reloads;
        // The base class still does its own reload; only the counting is added.
        ReviewListView::reloadClipList();
    }
    void focusClipList() override { focused = true; }
    void setAcceptsMouseMovedEvents(bool accepts) override { mouseMoved = accepts; }
    void showMovie(const std::shared_ptr<Movie>& movie) override { shown = movie; }
    void paintVideoBackgroundBlack() override { black = true; }
    void startPlaybackTimer() override { timer = true; }
    void stopPlaybackTimer() override { timer = false; }
    void setEncodingLabel(const std::string& text) override { encodingLabel = text; }
    void setEncodingProgress(double fraction) override { encodingProgress = fraction; }
    void currentTimeChanged() override { ++timeAnnouncements; }
    void removeFlagBoxBeforeShown(int height) override {
        flagBoxShown = false;
        // With a height of 41, viewHeight goes from 500 to 459.
        viewHeight -= height;
    }
    void setFlagBoxInContainer(bool s) override { flagBoxShown = s; }
    void resizeWindowContent(int dw, int dh, bool animate) override {
        // The arguments are differences, so a widening of 165 followed by one of -165 ends at 800
        // again.
        windowWidth += dw;
        windowHeight += dh;
        lastResizeAnimated = animate;
    }
    void setVideoViewFixedWidth(std::optional<int> width) override { videoWidth = width; }
    int reloads = 0;
    bool focused = false, mouseMoved = false, black = false, timer = false;
    std::shared_ptr<Movie> shown;
    std::string encodingLabel;
    // A value below zero cannot be mistaken for reported progress of 0, so a test can tell that
    // none has been set.
    double encodingProgress = -1;
    int timeAnnouncements = 0;
    bool flagBoxShown = true;
    int viewHeight = 500;
    int windowWidth = 800, windowHeight = 600;
    bool lastResizeAnimated = false;
    std::optional<int> videoWidth;
};

}  // namespace korvel::testing
