/*
 * Makes two self-signed CAs and one server certificate with OpenSSL, then writes PEM files for
 * both CAs, the server and the server's key. newCert builds each certificate around a key from
 * newKey, and a failed check throws. The private keys of the CAs are not written, so they are gone
 * when the constructor returns.
 */
#include "support/TestCertificates.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvel {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key newKey() {
    Key k(EVP_EC_gen("P-256"));
    check(k != nullptr, "key generation");
    return k;
}

// The context carries both issuer and subject, since a "hash" value is computed from the subject's
// public key and a "keyid" value is copied from the issuer's certificate.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert newCert(EVP_PKEY* key, const char* commonName, long serial, X509* issuer, EVP_PKEY* issuerKey, bool isCa) {
    Cert c(X509_new());
    // X.509 versions count from zero: 2 means v3, the version that allows extensions.
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
    // Valid from an hour ago, so that a slightly slow clock does not reject it, until seven days
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
    X509_set_pubkey(c.get(), key);
    X509_NAME* name = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate names itself as issuer and is signed with its own key.
    X509* signer = issuer ? issuer : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
    if (isCa) {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's "keyid" is taken from this, so the CA has to carry it first.
        addExtension(c.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(c.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(c.get(), signer, NID_ext_key_usage, "serverAuth");
        addExtension(c.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(c.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers everything set above; X509_sign returns the
    // signature's size, or 0 on failure.
    check(X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
    return c;
}

void writeCert(const std::filesystem::path& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open certificate file");
    PEM_write_X509(f, cert);
    std::fclose(f);
}

void writeKey(const std::filesystem::path& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open key file");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-ca-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so tmpl holds the real path afterwards.
    check(mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    dir_ = tmpl;
    caFile_ = dir_ / "ca.pem";
    certFile_ = dir_ / "server.pem";
    keyFile_ = dir_ / "server.key";
    strangerCaFile_ = dir_ / "stranger-ca.pem";

    Key caKey = newKey();
    Cert ca = newCert(caKey.get(), "Korvel Test CA", 1, nullptr, nullptr, true);
    Key serverKey = newKey();
    Cert server = newCert(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
    Key strangerKey = newKey();
    Cert stranger = newCert(strangerKey.get(), "Korvel Stranger CA", 3, nullptr, nullptr, true);

    writeCert(caFile_, ca.get());
    writeCert(certFile_, server.get());
    writeKey(keyFile_, serverKey.get());
    writeCert(strangerCaFile_, stranger.get());
}

TestCertificateAuthority::~TestCertificateAuthority() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

}  // namespace korvel
