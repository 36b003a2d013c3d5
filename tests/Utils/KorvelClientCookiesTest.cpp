/*
 * Walks one CookieStore through a series of Set-Cookie replies and checks the Cookie header it
 * then gives for the same host.
 */
#include <gtest/gtest.h>

#include "Platform/HttpClient.h"

using namespace korvel;

TEST(KorvelClientCookies, StoreKeepsCookiesPerHostAndHonoursDeletion) {
    CookieStore store;
    // The store lives through all steps, so each expected header builds on the rows before it: a=3
    // replaces a=1 in its old place, and b stays until Max-Age=0 removes it.
    struct Step {
        const char* host;
        std::vector<const char*> setCookies;
        const char* expectedHeader;  // for the same host afterwards
    } steps[] = {
        {"service.example", {"a=1; Path=/; Secure; HttpOnly", "b=2"}, "a=1; b=2"},
        {"SERVICE.example", {"a=3"}, "a=3; b=2"},           // host names are case-blind
        {"service.example", {"b=gone; Max-Age=0"}, "a=3"},  // a deleting cookie
        {"service.example", {"c=old; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}, "a=3"},
        {"service.example", {"d=later; Max-Age=3600", "=novalue", "junk"}, "a=3; d=later"},
        {"other.example", {"x=9"}, "x=9"},
    };
    for (const auto& s : steps) {
        HttpHeaders headers{{"Content-Type", "application/json"}};
        for (const char* c : s.setCookies) headers.emplace_back("Set-Cookie", c);
        store.storeFromResponse(s.host, headers);
        EXPECT_EQ(store.cookieHeader(s.host), s.expectedHeader) << s.host;
    }
    // Never shared between hosts, and deleted per host.
    EXPECT_EQ(store.cookieHeader("service.example"), "a=3; d=later");
    store.deleteCookies("service.example");
    EXPECT_EQ(store.cookieHeader("service.example"), "");
    EXPECT_EQ(store.cookieHeader("other.example"), "x=9");
    // The host is cut free of scheme, user, port and path and put in lower case, in line with the
    // store's case-blind hosts.
    EXPECT_EQ(HttpClient::hostOf("https://User@Service.Example:8443/api?x=1"), "service.example");
}
