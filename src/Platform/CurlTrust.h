#pragma once
// The TLS trust of every curl handle of the program: one bundle file, the configured CA
// file or else the system's bundle, and never the certificate folder. Debian's libcurl
// defaults to that folder as well, and loads it file by file on every new connection,
// which makes each handshake cost hundreds of file reads; clearing CURLOPT_CAPATH leaves
// the one bundle. Peer and host verification stay on.
//
// Thread-safety: stateless; call it on the thread that owns the handle.
#include <curl/curl.h>

#include <filesystem>
#include <optional>

namespace korvel {

inline constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";

inline void setCurlTrust(CURL* handle, const std::optional<std::filesystem::path>& caFile) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile ? caFile->c_str() : kSystemCABundle);
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace korvel
