#pragma once
// The recordings of one day on a card or drive, or the recordings without a date.
//
// The drive fills a group on its processing queue while the screen reads it on the main
// thread, so the list is guarded and read as a copy.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Mutex.h"
#include "VideoInfo/DefaultVideoFileInfo.h"

namespace korvel {

class RecordingGroup {
public:
    using Date = std::chrono::system_clock::time_point;
    using Video = std::shared_ptr<DefaultVideoFileInfo>;

    // date: the day, midnight local time; none for the group of undated recordings.
    explicit RecordingGroup(std::optional<Date> date);
    static std::shared_ptr<RecordingGroup> initWithDate(std::optional<Date> date) {
        return std::make_shared<RecordingGroup>(date);
    }

    // Adds the recording and keeps the list ordered: by recording date (undated first), ties
    // by the camera's file-name counter.
    void addVideo(Video video);
    std::vector<Video> videos() const;
    const std::optional<Date>& date() const { return date_; }
    // The total length, as the import screen shows it ("2 Minutes 5 Seconds").
    std::string duration() const;
    // "Date=...,Duration=...,Videos=(...)" for log details.
    std::string description() const;

private:
    const std::optional<Date> date_;
    mutable Mutex mutex_;
    std::vector<Video> videos_ GUARDED_BY(mutex_);
};

// A date as log details print it: "2013-07-04 13:30:45 +0000" (UTC); "(null)" for none.
std::string recordingDateText(const std::optional<RecordingGroup::Date>& date);

}  // namespace korvel
