// What a later launch (or any process of the user) writes to the running instance's
// socket, read as it arrives: the first byte picks the size of the pieces it comes in.
#include <string>
#include <string_view>

#include "Platform/InstanceMessage.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = size_t(data[0]) + 1;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string received;
    for (size_t at = 0; at < text.size(); at += step) {
        received.append(text.substr(at, step));
        auto reading = InstanceMessage::read(received);
        if (reading.state != InstanceMessage::State::Incomplete) break;
    }
    return 0;
}
