#pragma once
// A private D-Bus daemon on a socket in a temporary folder, for tests that talk to a fake
// system service. The daemon is stopped when the object goes.
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvel {

class ChildProcess;

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // The bus address ("unix:path=..."); empty when the daemon could not be started.
    const std::string& address() const { return address_; }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> daemon_;
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool finished_ = false;
    std::string output_;
    std::string address_;
};

}  // namespace korvel
