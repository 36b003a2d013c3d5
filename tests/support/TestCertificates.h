#pragma once
// A throw-away certificate authority for test servers on loopback.
//
// Made at run time with OpenSSL: a CA certificate and a server certificate it signs for
// "localhost" and 127.0.0.1, written as PEM files into a private temporary folder that
// goes away with the object. Clients trust the server by naming caFile() as an extra
// CA, never by turning verification off.
#include <filesystem>
#include <string>

namespace korvel {

class TestCertificateAuthority {
public:
    TestCertificateAuthority();
    ~TestCertificateAuthority();
    TestCertificateAuthority(const TestCertificateAuthority&) = delete;
    TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

    const std::filesystem::path& caFile() const { return caFile_; }
    const std::filesystem::path& serverCertFile() const { return certFile_; }
    const std::filesystem::path& serverKeyFile() const { return keyFile_; }
    // A second, unrelated CA: a client trusting only this one must refuse the server.
    const std::filesystem::path& strangerCaFile() const { return strangerCaFile_; }

private:
    std::filesystem::path dir_, caFile_, certFile_, keyFile_, strangerCaFile_;
};

}  // namespace korvel
