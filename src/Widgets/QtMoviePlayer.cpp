/*
 * Wraps a QMediaPlayer as a movie that reports load state and rate through callbacks. openMovie
 * checks the file first and returns either an error or a movie that is still loading. Player
 * signals then arrive through the event loop, and updateLoadState folds the player's error and
 * media status into one load state, calling out only when it changes. Times are in seconds outside
 * and whole milliseconds inside.
 */
#include "Widgets/QtMoviePlayer.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>
#include <QVideoWidget>
#include <cmath>

namespace korvel {

QtMovie::QtMovie(const QString& path, MovieEvents events)
    : player_(std::make_unique<QMediaPlayer>()), audio_(std::make_unique<QAudioOutput>()), events_(std::move(events)) {
    player_->setAudioOutput(audio_.get());
    connect(
        player_.get(), &QMediaPlayer::mediaStatusChanged, this, [this] { updateLoadState(); }, Qt::QueuedConnection);
    connect(
        player_.get(), &QMediaPlayer::errorOccurred, this, [this] { updateLoadState(); }, Qt::QueuedConnection);
    connect(
        player_.get(), &QMediaPlayer::playbackStateChanged, this,
        [this](QMediaPlayer::PlaybackState state) {
            if (events_.rateChanged) events_.rateChanged(state == QMediaPlayer::PlayingState ? 1.0 : 0.0);
        },
        Qt::QueuedConnection);
    // The source is set last, once the audio output and the connections are in place, so no status
    // change or error from loading is missed.
    player_->setSource(QUrl::fromLocalFile(path));
}

QtMovie::~QtMovie() {
    // Emptied first, so that nothing the shutdown below sets off can call back into the owner.
    events_ = {};
    player_->setVideoOutput(nullptr);
    player_->stop();
}

void QtMovie::updateLoadState() {
    long state = kLoadStateLoading;
    // An error outranks whatever media status the player still shows.
    if (player_->error() != QMediaPlayer::NoError) {
        state = kLoadStateError;
    } else {
        switch (player_->mediaStatus()) {
        case QMediaPlayer::InvalidMedia: state = kLoadStateError; break;
        case QMediaPlayer::LoadedMedia:
        case QMediaPlayer::BufferingMedia:
        case QMediaPlayer::BufferedMedia:
        case QMediaPlayer::EndOfMedia: state = kLoadStatePlayable; break;
        case QMediaPlayer::StalledMedia:
        case QMediaPlayer::NoMedia:
        case QMediaPlayer::LoadingMedia:
            // Once the movie is playable, a stall does not take it back to loading; otherwise the
            // recovery would be reported as a second load.
            state = loadState_ >= kLoadStatePlayable ? loadState_ : kLoadStateLoading;
            break;
        }
    }
    if (state == loadState_) return;
    // Stored before the callback, so a handler that asks for loadState() reads the new value.
    loadState_ = state;
    if (events_.loadStateChanged) events_.loadStateChanged();
}

void QtMovie::play() { player_->play(); }

void QtMovie::stop() {
    // Pausing only while playing leaves a stopped or already paused player as it is.
    if (player_->playbackState() == QMediaPlayer::PlayingState) player_->pause();
}

bool QtMovie::isMuted() const { return audio_->isMuted(); }

void QtMovie::setMuted(bool muted) { audio_->setMuted(muted); }

double QtMovie::currentTime() const { return secondsFromPlayerTime(player_->position()); }

void QtMovie::setCurrentTime(double seconds) { player_->setPosition(playerTimeFromSeconds(seconds)); }

void QtMovie::setVideoOutput(QVideoWidget* widget) { player_->setVideoOutput(widget); }

double QtMovie::secondsFromPlayerTime(qint64 milliseconds) { return double(milliseconds) / 1000.0; }

// Rounds to the nearest millisecond, so 2.0006 s becomes 2001. NaN, infinite and negative times go
// to the start.
qint64 QtMovie::playerTimeFromSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return 0;
    return qint64(std::llround(seconds * 1000.0));
}

MoviePlayer::OpenResult QtMoviePlayer::openMovie(const std::string& path, MovieEvents events) {
    QString file = QString::fromStdString(path);
    QFileInfo info(file);
    // A directory is refused too, since isFile holds only for regular files or links to them.
    if (!info.isFile() || !info.isReadable()) {
        // The message shows just the file name; the full path travels in the error's dictionary.
        return {nullptr, Error(kErrorDomain, FileNotReadable,
                               "The movie file \u201c" + info.fileName().toStdString() + "\u201d could not be opened.",
                               Dict{{"path", path}})};
    }
    return {std::make_shared<QtMovie>(file, std::move(events)), std::nullopt};
}

}  // namespace korvel
