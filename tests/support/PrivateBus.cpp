/*
 * Writes a bus configuration, runs dbus-daemon on it in a thread and holds the constructor until
 * the daemon has printed its address, has ended or ten seconds are over. The output handler and
 * the runner thread report through address_ and finished_, both set under mutex_ and announced by
 * ready_. The destructor stops the process, joins the thread and then removes the folder.
 */
#include "support/PrivateBus.h"

#include <chrono>
#include <fstream>
#include <random>

#include "Platform/ChildProcess.h"

namespace korvel {

namespace fs = std::filesystem;

PrivateBus::PrivateBus() {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("korvel-bus-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(folder_);
    const fs::path config = folder_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <listen>unix:path="
                          << (folder_ / "bus").string()
                          << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow user=\"*\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "    <allow send_destination=\"*\"/>\n"
                             "    <allow receive_sender=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    if (!fs::exists("/usr/bin/dbus-daemon")) return;
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/dbus-daemon",
        std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address=1"});
    daemon_->setTerminateGraceMilliseconds(500);
    daemon_->setStandardOutputHandler([this](std::string_view data) {
        std::lock_guard lock(mutex_);
        output_.append(data);
        // Output can come in pieces: after "unix:pa" there is no newline and nothing happens; once
        // the rest of the line arrives, the text before the newline becomes the address. Later
        // lines leave it alone.
        if (auto end = output_.find('\n'); end != std::string::npos && address_.empty()) {
            address_ = output_.substr(0, end);
            ready_.notify_all();
        }
    });
    runner_ = std::thread([this] {
        daemon_->run();
        std::lock_guard lock(mutex_);
        // Ends the constructor's wait early when the daemon exits without printing an address.
        finished_ = true;
        ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, std::chrono::seconds(10), [&] { return !address_.empty() || finished_; });
}

PrivateBus::~PrivateBus() {
    // Termination lets run() return; without it join would wait for as long as the daemon lives.
    if (daemon_) daemon_->terminate();
    if (runner_.joinable()) runner_.join();
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

}  // namespace korvel
