/*
 * Keeps a sorted list of recordings behind a mutex and builds texts from it. Readers work on the
 * copy that videos() returns, so the lock is not held while durations and names are gathered.
 */
#include "VideoInfo/RecordingGroup.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>

#include "Utils/Duration.h"
#include "Utils/HexCompare.h"

namespace korvel {

RecordingGroup::RecordingGroup(std::optional<Date> date) : date_(date) {}

void RecordingGroup::addVideo(Video video) {
    // A null video is dropped here, since the sort and the texts dereference each entry.
    if (!video) return;
    MutexLock lock(mutex_);
    videos_.push_back(std::move(video));
    std::stable_sort(videos_.begin(), videos_.end(), [](const Video& a, const Video& b) {
        const auto& da = a->recordingDate();
        const auto& db = b->recordingDate();
        // When the dates differ and a has none, b must have one, so the undated a goes first.
        // Equal dates, or two missing ones, fall through to the file name.
        if (da != db) return !da || (db && *da < *db);
        return HexCompare::compareHexFilename(a->fullName(), b->fullName()) == OrderedAscending;
    });
}

std::vector<RecordingGroup::Video> RecordingGroup::videos() const {
    MutexLock lock(mutex_);
    return videos_;
}

std::string RecordingGroup::duration() const {
    double total = 0;
    for (const auto& v : videos()) total += v->duration();
    return Duration::durationString(total);
}

std::string RecordingGroup::description() const {
    std::string names;
    for (const auto& v : videos()) {
        if (!names.empty()) names += ", ";
        names += v->fullName();
    }
    return fmt::format("Date={},Duration={},Videos=({})", recordingDateText(date_), duration(), names);
}

std::string recordingDateText(const std::optional<RecordingGroup::Date>& date) {
    if (!date) return "(null)";
    time_t t = std::chrono::system_clock::to_time_t(*date);
    struct tm tm {};
    // In UTC, so a group's local midnight can print as the day before: 4 July 00:00 at +2 hours
    // reads 3 July 22:00.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace korvel
