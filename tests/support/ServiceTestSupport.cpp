/*
 * Builds a client from the fake service's host and CA file, and filters recorded log messages by a
 * substring.
 */
#include "support/ServiceTestSupport.h"

namespace korvel {

std::shared_ptr<KorvelClient> makeClientFor(const FakeVideoService& service, std::chrono::milliseconds stallTimeout) {
    HttpClientConfig config;
    config.caFile = service.caFile();
    config.connectTimeout = std::chrono::milliseconds(2000);
    config.stallTimeout = stallTimeout;
    return std::make_shared<KorvelClient>(service.host(), config);
}

std::vector<std::string> RecordingLogSink::containing(const std::string& needle) const {
    std::vector<std::string> out;
    // messages() returns a copy taken under the lock, so logging can go on during the search.
    for (const auto& m : messages())
        if (m.message.find(needle) != std::string::npos) out.push_back(m.message);
    return out;
}

}  // namespace korvel
