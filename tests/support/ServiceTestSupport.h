#pragma once
// Helpers for tests that talk to the fake video service through the real client.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Log.h"
#include "Utils/KorvelClient.h"
#include "support/FakeVideoService.h"

namespace korvel {

// A client of the fake service that trusts its CA, with short time-outs.
std::shared_ptr<KorvelClient> makeClientFor(const FakeVideoService& service,
                                            std::chrono::milliseconds stallTimeout = std::chrono::milliseconds(2000));

// Collects the messages logged while it is installed.
class RecordingLogSink : public LogSink {
public:
    void write(const LogMessage& message) override {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
    }
    std::vector<LogMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    // The texts of the messages that contain needle.
    std::vector<std::string> containing(const std::string& needle) const;

private:
    mutable std::mutex mutex_;
    std::vector<LogMessage> messages_;
};

// Installs a recording sink for the scope of a test.
class ScopedLogCapture {
public:
    ScopedLogCapture() : sink_(std::make_shared<RecordingLogSink>()) { Logger::shared().addSink(sink_); }
    ~ScopedLogCapture() { Logger::shared().removeSink(sink_); }
    RecordingLogSink& sink() {
        Logger::shared().flush();
        return *sink_;
    }

private:
    std::shared_ptr<RecordingLogSink> sink_;
};

}  // namespace korvel
