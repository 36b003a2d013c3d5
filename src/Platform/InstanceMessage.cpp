/*
 * Decides from the bytes received so far whether a message is whole and splits a whole one into
 * paths, keeping no state between calls.
 */
#include "Platform/InstanceMessage.h"

namespace korvel {

namespace InstanceMessage {

Reading read(std::string_view received) {
    Reading reading;
    if (received.size() > kMaxBytes) {
        reading.state = State::TooLarge;
        return reading;
    }
    // "/a\n" is still incomplete; "/a\n/b\n\n" is complete and gives "/a" and "/b", its empty last
    // line being skipped below.
    const bool ended = received == "\n" || (received.size() >= 2 && received.substr(received.size() - 2) == "\n\n");
    if (!ended) return reading;
    reading.state = State::Complete;
    size_t start = 0;
    while (start < received.size()) {
        size_t end = received.find('\n', start);
        if (end == std::string_view::npos) end = received.size();
        if (end > start) reading.paths.emplace_back(received.substr(start, end - start));
        start = end + 1;
    }
    return reading;
}

}  // namespace InstanceMessage

}  // namespace korvel
