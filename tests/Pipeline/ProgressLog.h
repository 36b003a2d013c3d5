#pragma once
// Collects the progress notices of the runs a test makes on its own thread.
#include <functional>
#include <string>
#include <vector>

#include "Pipeline/ImportNotices.h"
#include "Platform/NotificationCenter.h"

namespace korvel {

struct ProgressLog {
    // onFirst runs on the posting thread at the first notice (a test cancels there).
    explicit ProgressLog(std::function<void()> onFirst = nullptr) : onFirst(std::move(onFirst)) {
        observations.add(Notice::FileCopyProgress, [this](const Notification& n) {
            // A notice without its payload is recorded as an impossible amount.
            auto notice = ImportNotices::readFileCopyProgress(n);
            amounts.push_back(notice ? notice->bytesCopied : -1);
            keys.push_back(notice ? notice->videoFile : "");
            if (amounts.size() == 1 && this->onFirst) this->onFirst();
        });
    }
    std::function<void()> onFirst;
    std::vector<double> amounts;
    std::vector<std::string> keys;
    NotificationObservations observations;
};

}  // namespace korvel
