#pragma once
// The review screen's seams for a run without widgets (the developer probe, the tests'
// fakes build on them): a list view that keeps only the selection, and a player whose
// movies never load, so nothing is shown or played.
//
// Thread-safety: main thread only, as the controller they serve.
#include <memory>
#include <optional>
#include <string>

#include "Shell/MoviePlayer.h"
#include "Shell/ReviewController.h"
#include "Shell/ReviewViewControllerInterface.h"

namespace korvel {

class ReviewListView : public ReviewViewControllerInterface {
public:
    // The controller told of a changed selection; it must outlive the view's use.
    ReviewController* controller = nullptr;
    std::optional<size_t> selected;

    void reloadClipList() override { selected.reset(); }
    void redisplayClipList() override {}
    void redisplayRow(size_t) override {}
    std::optional<size_t> selectedRow() const override { return selected; }
    void selectRow(size_t row) override {
        if (selected == row) return;
        selected = row;
        if (controller) controller->tableViewSelectionDidChange();
    }
    void deselectRow(size_t row) override {
        if (selected == row) selected.reset();
    }
    void focusClipList() override {}
    void setAcceptsMouseMovedEvents(bool) override {}
    void showMovie(const std::shared_ptr<Movie>&) override {}
    void paintVideoBackgroundBlack() override {}
    void startPlaybackTimer() override {}
    void stopPlaybackTimer() override {}
    void setEncodingLabel(const std::string&) override {}
    void setEncodingProgress(double) override {}
    void publishedStateChanged() override {}
    void currentTimeChanged() override {}
    void removeFlagBoxBeforeShown(int) override {}
    void setFlagBoxInContainer(bool) override {}
    void resizeWindowContent(int, int, bool) override {}
    void setVideoViewFixedWidth(std::optional<int>) override {}
};

class StillMoviePlayer : public MoviePlayer {
public:
    OpenResult openMovie(const std::string&, MovieEvents) override { return {std::make_shared<StillMovie>(), {}}; }

private:
    class StillMovie : public Movie {
    public:
        long loadState() const override { return kLoadStateLoading; }
        void play() override {}
        void stop() override {}
        bool isMuted() const override { return muted_; }
        void setMuted(bool muted) override { muted_ = muted; }
        double currentTime() const override { return 0; }
        void setCurrentTime(double) override {}

    private:
        bool muted_ = false;
    };
};

}  // namespace korvel
