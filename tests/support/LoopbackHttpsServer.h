#pragma once
// A small HTTPS server on 127.0.0.1 (a port the system picks) with a certificate of a
// throw-away CA: every request is recorded and answered with the status and body the test
// sets. Clients trust caFile(), never a switch that turns verification off.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/TestCertificates.h"

namespace korvel {

class LoopbackHttpsServer {
public:
    struct Request {
        std::string method, path, contentType, body;
    };
    LoopbackHttpsServer();
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    // "https://127.0.0.1:<port>"
    std::string baseURL() const;
    std::string hostAndPort() const;
    const std::filesystem::path& caFile() const { return ca_.caFile(); }
    void respondWith(int status, std::string body, std::string contentType = "application/json");
    std::vector<Request> requests() const;

private:
    struct Impl;
    TestCertificateAuthority ca_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel
