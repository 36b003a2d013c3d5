#pragma once
// A DVD volume offered for import: the title sets to import ("sequences"), each with the
// playback time of the chapters it plays, every cell counted once, and whether the disc's
// video is widescreen. Made per DVD volume, parsed once on the caller's thread, then read.
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Mutex.h"
#include "Platform/Observable.h"
#include "Platform/Value.h"

namespace korvel {

class DvdFiles;

// A sequence entry: {"titleNumber": title set number n of the files VTS_nn, "duration": seconds}.
using DvdSequence = Dict;

class Dvd : public Observable {
public:
    static constexpr const char* kTitleNumberKey = "titleNumber";
    static constexpr const char* kDurationKey = "duration";

    // A Dvd for the volume at path; nothing is read yet. With files, the information files
    // are read from there instead of the volume's VIDEO_TS folder.
    explicit Dvd(std::string path, std::shared_ptr<const DvdFiles> files = nullptr);

    // Reads the disc's information files and appends its sequences; returns when done.
    // Observers hear "isParsing" at the start and the end and "duration" around each append.
    void parse();

    const std::string& path() const { return path_; }
    const std::string& name() const { return name_; }
    bool widescreen() const { return widescreen_; }
    bool isParsing() const { return isParsing_; }
    void setIsParsing(bool parsing);
    // A copy, safe to take from any thread.
    std::vector<DvdSequence> sequences() const;
    // The summed sequence durations as duration text; nothing while there are none.
    std::optional<std::string> duration() const;
    // "Path=..,Name=..,Sequences=..,isParsing=0|1,Widescreen=0|1" for log details.
    std::string description() const;

    static int titleNumberOf(const DvdSequence& sequence);
    static double durationOf(const DvdSequence& sequence);

private:
    void appendSequence(int titleNumber, double duration);

    std::string path_;
    std::string name_;
    std::shared_ptr<const DvdFiles> files_;
    std::atomic<bool> widescreen_{false};
    std::atomic<bool> isParsing_{false};
    mutable Mutex mutex_;
    std::vector<DvdSequence> sequences_ GUARDED_BY(mutex_);
};

}  // namespace korvel
