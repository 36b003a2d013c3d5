// Header values from the service and the storage peers, one a line: each line read as a
// Set-Cookie value (alone and into a cookie store), an HTTP date, and the region a storage
// redirect names (in its header, and in its body when the input is taken as the body).
#include <string>
#include <string_view>

#include "Platform/HeaderText.h"
#include "Platform/HttpClient.h"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    HttpHeaders headers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        (void)parseSetCookie(line, 1700000000);
        (void)parseHttpDate(line);
        (void)namedRegion(line, text);
        headers.emplace_back("Set-Cookie", line);
        start = end + 1;
    }
    (void)namedRegion(std::nullopt, text);
    CookieStore store;
    store.storeFromResponse("service.example", headers);
    (void)store.cookieHeader("service.example");
    return 0;
}
