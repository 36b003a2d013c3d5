#pragma once
// What the review screen's logic (ReviewController) asks of its widgets: the clip list and
// its selection, the movie view, the playback timer, the encoding label and bar, the flag
// helper box and the window's size. The screen's widget implements it; tests fake it.
//
// Thread-safety: main thread only.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace korvel {

class Movie;

class ReviewViewControllerInterface {
public:
    virtual ~ReviewViewControllerInterface() = default;

    // ---- the clip list (row n shows the logic's clips()[n])
    // The list of clips changed: the rows are read again and no row stays selected.
    virtual void reloadClipList() = 0;
    virtual void redisplayClipList() = 0;
    virtual void redisplayRow(size_t row) = 0;
    virtual std::optional<size_t> selectedRow() const = 0;
    // Selects the row (replacing the selection) and scrolls it into view. When the selection
    // changed, the view calls ReviewController::tableViewSelectionDidChange before returning.
    virtual void selectRow(size_t row) = 0;
    virtual void deselectRow(size_t row) = 0;
    virtual void focusClipList() = 0;
    // The list's hover needs the pointer's moves while the screen is active.
    virtual void setAcceptsMouseMovedEvents(bool accepts) = 0;

    // ---- the player
    // The movie shown in the movie view; none empties it.
    virtual void showMovie(const std::shared_ptr<Movie>& movie) = 0;
    virtual void paintVideoBackgroundBlack() = 0;
    // The repeating 0.1-second timer that calls ReviewController::updateTime.
    virtual void startPlaybackTimer() = 0;
    virtual void stopPlaybackTimer() = 0;

    // ---- labels and bindings
    virtual void setEncodingLabel(const std::string& text) = 0;
    virtual void setEncodingProgress(double fraction) = 0;
    // A published property other than currentTime changed: enabling, marks, count text.
    virtual void publishedStateChanged() = 0;
    virtual void currentTimeChanged() = 0;

    // ---- layout
    // At view load, before the view is in the window: the flag helper box goes and the
    // screen's own view loses that height at its bottom.
    virtual void removeFlagBoxBeforeShown(int height) = 0;
    // Adds the flag helper box to its container, or takes it out.
    virtual void setFlagBoxInContainer(bool shown) = 0;
    // Grows (or with negative numbers shrinks) the window's content by the amounts, its top
    // edge kept in place.
    virtual void resizeWindowContent(int widthChange, int heightChange, bool animate) = 0;
    // Fixes the video view's width (the widescreen layout), or lets it follow the layout.
    virtual void setVideoViewFixedWidth(std::optional<int> width) = 0;
};

}  // namespace korvel
