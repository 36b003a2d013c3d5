#pragma once
// The message a later launch sends the running instance over its local socket: the paths
// it was opened with as UTF-8 lines, ended by an empty line ("\n" alone: no paths, only
// come to the front). Any process of the user may write to the socket, so the receiver
// reads what arrived so far with this and acts only on a whole message within the cap.
//
// Thread-safety: pure functions; safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

namespace InstanceMessage {

// A message longer than this is refused and its connection dropped.
inline constexpr size_t kMaxBytes = 1 << 20;

enum class State {
    Incomplete,  // wait for more bytes
    Complete,    // the paths are read
    TooLarge,    // past the cap: drop the connection
};
struct Reading {
    State state = State::Incomplete;
    std::vector<std::string> paths;  // the message's non-empty lines, when Complete
};

// Reads the bytes received so far on one connection.
Reading read(std::string_view received);

}  // namespace InstanceMessage

}  // namespace korvel
