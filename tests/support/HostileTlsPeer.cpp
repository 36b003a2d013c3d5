/*
 * Accepts TCP connections on one thread and plays a scripted HTTPS reply on another thread per
 * connection. The constructor finishes the SSL context and the listening socket before it starts
 * the acceptor, so the threads share both without a lock; stopping_ and handshakes_ are atomics,
 * and mutex_ guards the thread list. The destructor raises stopping_ and joins the acceptor and
 * then the connection threads before it frees what they use.
 */
#include "support/HostileTlsPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace korvel {

HostileTlsPeer::HostileTlsPeer(const TestCertificateAuthority& ca, Behaviour behaviour)
    : ca_(ca), behaviour_(std::move(behaviour)) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (behaviour_.minVersion || behaviour_.maxVersion) {
        // Old protocol versions need the lowest security level to be offered at all.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    }
    if (behaviour_.minVersion) SSL_CTX_set_min_proto_version(ctx, behaviour_.minVersion);
    if (behaviour_.maxVersion) SSL_CTX_set_max_proto_version(ctx, behaviour_.maxVersion);
    if (SSL_CTX_use_certificate_chain_file(ctx, ca_.serverCertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca_.serverKeyFile().c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("HostileTlsPeer: cannot load the certificate");
    ctx_ = ctx;

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port asks the kernel for a free port, which getsockname reads back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
        throw std::runtime_error("HostileTlsPeer: cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);

    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            // The 50 ms limit brings the loop back to look at stopping_ even when no client comes.
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

HostileTlsPeer::~HostileTlsPeer() {
    stopping_ = true;
    // Joined first: after this nothing can add to connections_ while it is walked.
    acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        for (auto& t : connections_) t.join();
    }
    ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HostileTlsPeer::host() const { return "127.0.0.1:" + std::to_string(port_); }

void HostileTlsPeer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string request;
        char buf[4096];
        // Reads until the blank line that ends the request head has arrived; a request body is not
        // waited for. A client that closes early ends the loop too.
        while (request.find("\r\n\r\n") == std::string::npos && !stopping_) {
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, size_t(n));
        }
        bool ok = SSL_write(ssl, behaviour_.head.data(), int(behaviour_.head.size())) > 0;
        // The pause comes before each byte, the first included: a 2-byte body at 100 ms takes at
        // least 200 ms after the head. A failed write ends the loop.
        for (size_t i = 0; ok && i < behaviour_.body.size() && !stopping_; ++i) {
            if (behaviour_.byteInterval.count() > 0) {
                // The peer's pace, not the test's: it is what the client must not wait out.
                pollfd p{fd, POLLRDHUP, 0};
                if (::poll(&p, 1, int(behaviour_.byteInterval.count())) > 0) break;  // the client hung up
            }
            ok = SSL_write(ssl, &behaviour_.body[i], 1) > 0;
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace korvel
