#pragma once
// A TLS server on loopback that misbehaves on purpose, for tests of the client's limits.
//
// It serves every connection on a thread of its own with the test CA's certificate: after
// the TLS handshake it reads the request head and writes `head` (status line and headers,
// ending in a blank line), then the body bytes one at a time with `byteInterval` between
// them. The TLS versions it accepts are set by minVersion/maxVersion (OpenSSL's
// TLS1_VERSION ...), so it can stand in for a server that speaks only an old protocol.
// The destructor stops serving and waits for its threads.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestCertificates.h"

namespace korvel {

class HostileTlsPeer {
public:
    struct Behaviour {
        int minVersion = 0;  // 0: OpenSSL's default
        int maxVersion = 0;
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n";
        std::string body = "{}";
        std::chrono::milliseconds byteInterval{0};
    };

    HostileTlsPeer(const TestCertificateAuthority& ca, Behaviour behaviour);
    ~HostileTlsPeer();
    HostileTlsPeer(const HostileTlsPeer&) = delete;
    HostileTlsPeer& operator=(const HostileTlsPeer&) = delete;

    // "127.0.0.1:<port>".
    std::string host() const;
    // Connections whose handshake completed.
    int handshakes() const { return handshakes_.load(); }

private:
    void serve(int fd);
    const TestCertificateAuthority& ca_;
    Behaviour behaviour_;
    int listenFd_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;  // SSL_CTX
    std::atomic<bool> stopping_{false};
    std::atomic<int> handshakes_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

}  // namespace korvel
