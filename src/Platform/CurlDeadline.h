#pragma once
// The deadline of one curl request that follows its size: once the request went out (curl
// is past the connection and its TLS handshake, which the connect time-out bounds), it
// must end within an allowance plus the time its body and the reply received so far take
// at a minimum rate. The reply counts as it arrives, never as its Content-Length
// announces it, so a peer that drips its reply cannot buy itself time.
//
// Thread-safety: none; one per transfer, used from that transfer's progress callback.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace korvel {

class CurlDeadline {
public:
    CurlDeadline() = default;
    CurlDeadline(std::chrono::milliseconds allowance, int64_t minimumBytesPerSecond)
        : allowance_(allowance), minimumRate_(std::max<int64_t>(minimumBytesPerSecond, 1)) {}

    // Called from the progress callback; true once the request has outlived its deadline.
    bool passed(CURL* easy, std::chrono::steady_clock::time_point now, int64_t bodyBytes, int64_t received) {
        curl_off_t pretransfer = 0;
        if (!sent_ && curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer > 0) {
            sent_ = true;
            sentAt_ = now;
        }
        if (!sent_) return false;
        double bytes = double(std::max<int64_t>(bodyBytes, 0) + std::max<int64_t>(received, 0));
        double ms = std::min(bytes * 1000.0 / double(minimumRate_), 1e15);
        passed_ = passed_ || now - sentAt_ > allowance_ + std::chrono::milliseconds(int64_t(ms));
        return passed_;
    }
    // Whether the request went out, as of the last call of passed.
    bool requestSent() const { return sent_; }
    bool hasPassed() const { return passed_; }

private:
    std::chrono::milliseconds allowance_{0};
    int64_t minimumRate_ = 1;
    bool sent_ = false;
    bool passed_ = false;
    std::chrono::steady_clock::time_point sentAt_;
};

}  // namespace korvel
