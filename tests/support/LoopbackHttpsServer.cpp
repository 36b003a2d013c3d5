/*
 * Answers GET and POST on any path from a thread of its own, with one canned reply shared by all
 * requests. The handler appends each request to the list and builds the reply under the same mutex
 * that respondWith() and requests() take, so a test can change the reply or read the list while
 * the server runs.
 */
#include "support/LoopbackHttpsServer.h"

#include <httplib.h>

#include <stdexcept>
#include <thread>

namespace korvel {

struct LoopbackHttpsServer::Impl {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::vector<Request> requests;
    int status = 200;
    std::string body = "{}";
    std::string contentType = "application/json";
};

LoopbackHttpsServer::LoopbackHttpsServer() : impl_(std::make_unique<Impl>()) {
    // ca_ is declared before impl_ in the class, so it is built before the server and destroyed
    // after it.
    impl_->server = std::make_unique<httplib::SSLServer>(ca_.serverCertFile().c_str(), ca_.serverKeyFile().c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("loopback server: TLS setup failed");
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(impl_->mutex);
        impl_->requests.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body});
        res.status = impl_->status;
        res.set_content(impl_->body, impl_->contentType);
    };
    impl_->server->Get(".*", handler);
    impl_->server->Post(".*", handler);
    // Binding here rather than on the thread means the port is known when the constructor returns.
    impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("loopback server: cannot bind");
    // The socket listens from here on; the loop accepts once the thread runs.
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    impl_->server->stop();
    impl_->thread.join();
}

std::string LoopbackHttpsServer::hostAndPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string LoopbackHttpsServer::baseURL() const { return "https://" + hostAndPort(); }

void LoopbackHttpsServer::respondWith(int status, std::string body, std::string contentType) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
    impl_->body = std::move(body);
    impl_->contentType = std::move(contentType);
}

// Returns a copy, so the caller's list does not grow with later requests.
std::vector<LoopbackHttpsServer::Request> LoopbackHttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

}  // namespace korvel
