#pragma once
// The review screen's movie player on QtMultimedia (QMediaPlayer with an audio output;
// GStreamer decodes). A file that is not there or cannot be read fails at once with an
// error; a file the decoder refuses reports the error load state later.
//
// Stop keeps the position (a pause): the screen's stop at a clip's end and its seek to the
// clip's start rely on it. The load state is reported once per change of its value, so the
// decoder's buffering steps do not restart the clip.
//
// Thread-safety: GUI thread only. The events are queued to the movie itself, so none runs
// inside a call of the screen and none arrives after the movie is gone.
#include <QObject>
#include <QtGlobal>
#include <memory>

#include "Shell/MoviePlayer.h"

class QMediaPlayer;
class QAudioOutput;
class QVideoWidget;

namespace korvel {

class QtMovie : public QObject, public Movie {
    Q_OBJECT
public:
    QtMovie(const QString& path, MovieEvents events);
    ~QtMovie() override;

    long loadState() const override { return loadState_; }
    void play() override;
    void stop() override;
    bool isMuted() const override;
    void setMuted(bool muted) override;
    double currentTime() const override;
    void setCurrentTime(double seconds) override;

    // Shows the picture in the widget (none: nowhere).
    void setVideoOutput(QVideoWidget* widget);

    // The player counts whole milliseconds.
    static double secondsFromPlayerTime(qint64 milliseconds);
    static qint64 playerTimeFromSeconds(double seconds);

private:
    void updateLoadState();

    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> audio_;
    MovieEvents events_;
    long loadState_ = kLoadStateLoading;
};

class QtMoviePlayer : public MoviePlayer {
public:
    static constexpr const char* kErrorDomain = "MoviePlayerError";
    enum ErrorCode { FileNotReadable = 1 };
    OpenResult openMovie(const std::string& path, MovieEvents events) override;
};

}  // namespace korvel
