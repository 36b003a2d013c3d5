#pragma once
// The movie player of the review screen: a movie file opened for playback without waiting
// for it to load, its load state, play and stop with a notice on every change of rate, mute,
// and the playback position in seconds both ways. The application plays through
// QtMultimedia (QtMoviePlayer.h); tests use a fake.
//
// Thread-safety: made, used and destroyed on the main thread. The events are called on the
// main thread, later: never from inside openMovie, play or stop.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace korvel {

class Movie {
public:
    // The load states the screen reads; a state between loading and playable (or above
    // playable, once the whole file is in) may be reported as well.
    static constexpr long kLoadStateError = -1;
    static constexpr long kLoadStateLoading = 1000;
    static constexpr long kLoadStatePlayable = 10000;
    static constexpr long kLoadStateComplete = 100000;

    virtual ~Movie() = default;
    virtual long loadState() const = 0;
    virtual void play() = 0;
    virtual void stop() = 0;
    virtual bool isMuted() const = 0;
    virtual void setMuted(bool muted) = 0;
    // Seconds from the start of the file.
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
};

struct MovieEvents {
    // The movie's load state changed (read it with loadState()).
    std::function<void()> loadStateChanged;
    // The movie's rate changed: above 0 while it plays, 0 once it stopped.
    std::function<void(double rate)> rateChanged;
};

class MoviePlayer {
public:
    struct OpenResult {
        std::shared_ptr<Movie> movie;  // none when the file could not be opened
        std::optional<Error> error;
    };
    virtual ~MoviePlayer() = default;
    // Opens the file for playback and returns at once; the movie loads in the background
    // and reports its progress through events. The events are never called after the movie
    // is destroyed.
    virtual OpenResult openMovie(const std::string& path, MovieEvents events) = 0;
};

}  // namespace korvel
