// Proxy and bypass lists: which proxies a request goes through, bypass patterns as globs, and entries that
// cannot be read skipped without failing the lookup or showing credentials in the log.

#include "quarnel/http/proxy_rules.h"

#include <gtest/gtest.h>

#include "support/captured_log.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Turns URIs into strings, so EXPECT_EQ compares whole lists and prints them readably on failure.
std::vector<std::string> texts(const std::vector<URI>& uris) {
    std::vector<std::string> out;
    for (const URI& u : uris) out.push_back(u.toString());
    return out;
}

TEST(ProxyRules, ProxiesForARequest) {
    struct Case {
        const char* proxy;
        const char* bypass;
        const char* request;
        std::vector<std::string> expected;
    } cases[] = {
        {"proxy1:8080", "", "https://h/x", {"https://proxy1:8080"}},
        {"http=p1:80;https=p2:443", "", "http://h/", {"http://p1:80"}},
        {"http=p1:80;https=p2:443", "", "https://h/", {"https://p2:443"}},
        {"http=p1:80;https=p2:443", "", "ftp://h/", {}},
        {"HTTP=p1:80", "", "http://h/", {"http://p1:80"}},
        {"socks=s1:1080", "", "http://h/", {}},
        {"socks=s1:1080", "", "https://h/", {}},
        {"http://p1:8080", "", "https://h/", {"https://p1:8080"}},
        {"p1:80;", "", "http://h/", {"http://p1:80", "http://"}},
        {"p1:80!*.intra", "", "http://srv.intra/", {}},
        {"p1:80!*.intra", "", "http://srv.other/", {"http://p1:80"}},
        {"p1:80!*.intra", "<local>", "http://srv.intra/", {"http://p1:80"}},
        {"p1:80!*.intra!ignored", "", "http://srv.intra/", {}},
        {"", "<local>", "http://build7/", {}},
        {"", "", "http://h/", {}},
        {"p1:80", "*", "http://anything.example/", {}},
        {"u:secret@p1:80", "", "http://h/", {"http://u:secret@p1:80"}},
        // An entry that is no URI is skipped; the next still counts.
        {"bad host:1;p2:2", "", "http://h/", {"http://p2:2"}},
        {"p1:99999999999;p2:2", "", "http://h/", {"http://p2:2"}},
    };
    // The failure message names the proxy list, bypass list and request, so a failing case among
    // many can be found.
    for (const Case& c : cases)
        EXPECT_EQ(texts(proxyFromList(URI(c.request), c.proxy, c.bypass)), c.expected)
            << c.proxy << " ! " << c.bypass << " for " << c.request;
}

// Names and hosts compare in any case. "*" is the only wildcard and may span dots, but literal
// dots must still appear, so "*.intra" misses "intra". "<local>" matches a host without a dot and
// ignores any port. A port or scheme given in the entry must match. Bracketed IPv6 matches
// whatever the port is. An empty entry, or one with an unreadable port, matches nothing.
TEST(ProxyRules, BypassEntries) {
    struct Case {
        const char* entry;
        const char* request;
        bool matches;
    } cases[] = {
        {"<local>", "http://build7/", true},
        {"<local>", "http://build7.intra/", false},
        {"<local>:8080", "http://build7:9/", true},  // the port is not compared
        {"SRV.intra", "http://srv.INTRA/", true},
        {"srv.intra", "http://srvXintra/", false},  // the dot is a dot
        {"srv*", "http://srv.intra/", true},
        {"*.intra", "http://intra/", false},
        {"*", "http://x/", true},
        {"a*b*c", "http://aXXbYYc/", true},
        {"a*b*c", "http://aXXbYY/", false},
        {"srv.intra:8080", "http://srv.intra:8080/", true},
        {"srv.intra:8080", "http://srv.intra/", false},
        {"https://srv.intra", "http://srv.intra/", false},
        {"HTTP://srv.intra", "http://srv.intra/", true},
        // Regular-expression characters stand for themselves.
        {"srv.(intra", "http://srv.(intra/", true},
        {"s[rv]", "http://sr/", false},
        {"srv+", "http://srvv/", false},
        {"srv?", "http://srvx/", false},
        {"10.0.0.*", "http://10.0.0.7/", true},
        {"[::1]", "http://[::1]:8080/", true},
        {"", "http://h/", false},
        {"h:99999999999", "http://h:1/", false},
    };
    // The failure message names the entry and the request of the failing case.
    for (const Case& c : cases) EXPECT_EQ(bypassEntryMatches(c.entry, URI(c.request)), c.matches) << c.entry << " " << c.request;
}

// One broken entry is logged and skipped; the others keep working.
TEST(ProxyRules, InvalidEntriesAreSkippedWithALogLine) {
    // Captures the proxy log category at DEBUG, so the lines the lookup writes can be searched.
    TestSupport::CapturedLog log("quarnel:http:proxy", DEBUG);
    // The first bypass rule has a port out of range, so it is logged and skipped. "*.intra" still
    // matches srv.intra, so no proxy is returned.
    EXPECT_EQ(texts(proxyFromList(URI("http://srv.intra/"), "p1:80", "h:99999999999;*.intra")), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("Invalid rule \"h:99999999999\".")) << log.text();
    EXPECT_TRUE(log.contains("Entry matched!"));
    // "bad host:1" cannot be a URI, so it is logged and skipped, and p2 is used.
    EXPECT_EQ(texts(proxyFromList(URI("http://h/"), "bad host:1;p2:2", "")), std::vector<std::string>{"http://p2:2"});
    EXPECT_TRUE(log.contains("Invalid proxy \"bad host:1\".")) << log.text();
}

TEST(ProxyRules, CredentialsNeverReachTheLog) {
    TestSupport::CapturedLog log("quarnel:http:proxy", DEBUG);
    // Secrets sit in the request's user info, in its query and in both proxy entries. None of them
    // may appear in any logged line.
    proxyFromList(URI("http://user:hunter2@h/?token=t0ken"), "http=http://u:s3cret@p1:80;https=v:s3cret@p2:1", "");
    const std::string text = log.text();
    for (const char* secret : {"hunter2", "s3cret", "t0ken"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The proxy URI is logged with everything before "@" replaced by "***".
    EXPECT_TRUE(log.contains("Using proxy URI \"http://***@p1:80\".")) << text;
    // A "scheme=" prefix and host:port are kept, and only the part before "@" is masked. An entry
    // without "@" comes back unchanged.
    EXPECT_EQ(loggableProxyEntry("https=http://u:p@h:1"), "https=http://***@h:1");
    EXPECT_EQ(loggableProxyEntry("u:p@h:1"), "***@h:1");
    EXPECT_EQ(loggableProxyEntry("h:1"), "h:1");
}

}  // namespace
