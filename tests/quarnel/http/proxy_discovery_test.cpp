// The proxy lookup's sources in order (detection, PAC address, manual lists), the memory of failed
// discovery, a missing or unreadable system, and the whole path through the platform: settings from the
// environment and a PAC script served by python's http.server.

#include "quarnel/http/proxy_discovery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "../entry_point_stand_in.h"
#include "platform/error.h"
#include "platform/winhttp_settings.h"
#include "quarnel/exception.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;
using QuarnelTest::EntryPointStandIn;

namespace {

std::vector<std::string> texts(const std::vector<URI>& uris) {
    std::vector<std::string> out;
    for (const URI& u : uris) out.push_back(u.toString());
    return out;
}

LPWSTR globalCopy(const std::string& text) {
    if (text.empty()) return nullptr;
    const std::wstring wide = toUtf16(text);
    auto* out = static_cast<LPWSTR>(GlobalAlloc(0, (wide.size() + 1) * sizeof(wchar_t)));
    std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, out);
    return out;
}

// What the stand-ins answer: the user's settings, and per PAC address ("" for detection) either an error or
// an access type with a proxy list. Each discovery call is recorded.
struct Answer {
    DWORD error = 0;
    DWORD accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    std::string proxy;
};
ProxySettings g_settings;
DWORD g_settingsError = 0;
std::map<std::string, Answer> g_answers;
std::vector<std::string> g_asked;

BOOL settingsStandIn(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* config) {
    if (g_settingsError) {
        SetLastError(g_settingsError);
        return FALSE;
    }
    config->fAutoDetect = g_settings.autoDetect;
    config->lpszAutoConfigUrl = globalCopy(g_settings.autoConfigUrl);
    config->lpszProxy = globalCopy(g_settings.proxy);
    config->lpszProxyBypass = globalCopy(g_settings.bypassList);
    return TRUE;
}

BOOL discoveryStandIn(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options, WINHTTP_PROXY_INFO* info) {
    const std::string address =
        options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL ? toUtf8(options->lpszAutoConfigUrl) : std::string();
    EXPECT_EQ(options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT ? options->dwAutoDetectFlags : 3u, 3u);
    EXPECT_TRUE(options->fAutoLogonIfChallenged);
    g_asked.push_back((address.empty() ? "detect " : address + " ") + toUtf8(url));
    const Answer& answer = g_answers[address];
    if (answer.error) {
        SetLastError(answer.error);
        return FALSE;
    }
    info->dwAccessType = answer.accessType;
    info->lpszProxy = globalCopy(answer.proxy);
    info->lpszProxyBypass = nullptr;
    return TRUE;
}

class ProxyDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        ProxyCache::resetDetectionResultCache();
        g_settings = ProxySettings();
        g_settingsError = 0;
        g_answers.clear();
        g_asked.clear();
    }
    void TearDown() override { ProxyCache::resetDetectionResultCache(); }

    EntryPointStandIn<Quarnel::WinHttpGetIEProxyConfigForCurrentUser> m_settings{&settingsStandIn};
    EntryPointStandIn<Quarnel::WinHttpGetProxyForUrl> m_discovery{&discoveryStandIn};
};

TEST_F(ProxyDiscovery, SourcesInOrder) {
    struct Case {
        const char* what;
        bool autoDetect;
        const char* pac;
        std::map<std::string, Answer> answers;
        std::vector<std::string> asked;
        std::vector<std::string> proxies;
    } cases[] = {
        {"detection answers", true, "http://pac/p.pac", {{"", {0, 3, "d:1"}}}, {"detect http://h/"}, {"http://d:1"}},
        {"detection says direct", true, "", {{"", {0, 1, ""}}}, {"detect http://h/"}, {}},
        {"detection fails, the script answers", true, "http://pac/p.pac",
         {{"", {ERROR_WINHTTP_AUTODETECTION_FAILED, 0, ""}}, {"http://pac/p.pac", {0, 3, "s:2"}}},
         {"detect http://h/", "http://pac/p.pac http://h/"}, {"http://s:2"}},
        {"both fail, the manual list decides", true, "http://pac/p.pac",
         {{"", {ERROR_WINHTTP_AUTODETECTION_FAILED, 0, ""}},
          {"http://pac/p.pac", {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, 0, ""}}},
         {"detect http://h/", "http://pac/p.pac http://h/"}, {"http://m:3"}},
        {"an unknown access type lets the next source decide", false, "http://pac/p.pac",
         {{"http://pac/p.pac", {0, 0, "x:1"}}}, {"http://pac/p.pac http://h/"}, {"http://m:3"}},
        {"a script's list has its own bypass rules", false, "http://pac/p.pac",
         {{"http://pac/p.pac", {0, 3, "s:2!h"}}}, {"http://pac/p.pac http://h/"}, {}},
        {"manual only", false, "", {}, {}, {"http://m:3"}},
    };
    for (const Case& c : cases) {
        SetUp();
        g_settings = ProxySettings{c.autoDetect, c.pac, "m:3", ""};
        g_answers = c.answers;
        ProxyCache cache("agent");
        EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("http://h/"))), c.proxies) << c.what;
        EXPECT_EQ(g_asked, c.asked) << c.what;
    }
}

TEST_F(ProxyDiscovery, FailuresAreRememberedUntilReset) {
    TestSupport::CapturedLog log("quarnel:http:proxy", DEBUG);
    g_answers[""] = {ERROR_WINHTTP_AUTODETECTION_FAILED, 0, ""};
    g_answers["http://bad/p.pac"] = {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, 0, ""};
    g_answers["http://good/p.pac"] = {0, 3, "g:1"};
    ProxyCache cache("agent");
    std::vector<URI> result;

    EXPECT_FALSE(cache.autoDetectProxy(URI("http://h/"), "", result));
    EXPECT_FALSE(cache.autoDetectProxy(URI("http://h/"), "http://bad/p.pac", result));
    // A second cache shares the memory: neither is asked again, while another address still is.
    ProxyCache other("agent");
    EXPECT_FALSE(other.autoDetectProxy(URI("http://h/"), "", result));
    EXPECT_FALSE(other.autoDetectProxy(URI("http://h/"), "http://bad/p.pac", result));
    EXPECT_TRUE(other.autoDetectProxy(URI("http://h/"), "http://good/p.pac", result));
    EXPECT_EQ(texts(result), std::vector<std::string>{"http://g:1"});
    EXPECT_TRUE(other.autoDetectProxy(URI("http://h/"), "http://good/p.pac", result));  // successes are not kept
    EXPECT_EQ(g_asked, (std::vector<std::string>{"detect http://h/", "http://bad/p.pac http://h/",
                                                 "http://good/p.pac http://h/", "http://good/p.pac http://h/"}));
    EXPECT_TRUE(log.contains("Using cached auto-detection result."));
    EXPECT_TRUE(log.contains("Using cached auto-config result."));

    ProxyCache::resetDetectionResultCache();
    g_asked.clear();
    EXPECT_FALSE(cache.autoDetectProxy(URI("http://h/"), "", result));
    EXPECT_FALSE(cache.autoDetectProxy(URI("http://h/"), "http://bad/p.pac", result));
    EXPECT_EQ(g_asked.size(), 2u);
}

TEST_F(ProxyDiscovery, FailureLogShowsNoCredentials) {
    TestSupport::CapturedLog log("quarnel:http:proxy", DEBUG);
    g_answers["http://u:pacpass@pac/p.pac"] = {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, 0, ""};
    ProxyCache cache("agent");
    std::vector<URI> result;
    EXPECT_FALSE(cache.autoDetectProxy(URI("http://user:hunter2@h/"), "http://u:pacpass@pac/p.pac", result));
    const std::string text = log.text();
    EXPECT_NE(text.find("WinHttpGetProxyForUrl: (12166"), std::string::npos) << text;
    EXPECT_NE(text.find(") : http://***@h/ : http://***@pac/p.pac"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("pacpass"), std::string::npos) << text;
}

TEST_F(ProxyDiscovery, UnreadableSettingsMeanDirect) {
    TestSupport::CapturedLog log("quarnel:http:proxy", WARN);
    g_settingsError = ERROR_CALL_NOT_IMPLEMENTED;
    ProxyCache cache("agent");
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("http://h/"))), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("Proxy settings cannot be read (120")) << log.text();
    // getUserProxySettings itself still reports the failure, with the call's name.
    try {
        getUserProxySettings();
        ADD_FAILURE() << "no exception";
    } catch (const Quarnel::Exception& e) {
        const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
        ASSERT_TRUE(api);
        EXPECT_STREQ(*api, "WinHttpGetIEProxyConfigForCurrentUser");
    }
}

TEST_F(ProxyDiscovery, WithoutWinHttpOnlyTheManualListCounts) {
    EntryPointStandIn<Quarnel::WinHttpOpen> open(&Quarnel::Replacement::WinHttpOpen);
    TestSupport::CapturedLog log("quarnel:http:proxy", DEBUG);
    g_settings = ProxySettings{true, "http://pac/p.pac", "m:3", ""};
    ProxyCache cache("agent");
    EXPECT_EQ(cache.sessionHandle, nullptr);
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("http://h/"))), std::vector<std::string>{"http://m:3"});
    EXPECT_TRUE(g_asked.empty());
    EXPECT_TRUE(log.contains("No HTTP session!"));
}

// The system's own calls: settings from the environment, then a desktop whose PAC script python serves.
TEST(ProxyDiscoveryPlatform, EnvironmentAndAServedScript) {
    ProxyCache::resetDetectionResultCache();
    std::map<std::string, std::string> vars = {{"http_proxy", "http://envproxy:3128"}, {"no_proxy", ".corp.test"}};
    WinHttpSettings::Sources saved = WinHttpSettings::replaceSources(
        {[&](const std::string& name) -> std::optional<std::string> {
             auto found = vars.find(name);
             return found == vars.end() ? std::nullopt : std::optional<std::string>(found->second);
         },
         [] { return std::optional<std::string>(); }});
    struct Restore {
        WinHttpSettings::Sources sources;
        ~Restore() { WinHttpSettings::replaceSources(sources); }
    } restore{saved};

    ProxyCache cache("agent");
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("http://www.example.com/"))),
              std::vector<std::string>{"http://envproxy:3128"});
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("http://srv.corp.test/"))), std::vector<std::string>{});
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("https://www.example.com/"))), std::vector<std::string>{});

    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("proxy.pac"),
                         "function FindProxyForURL(url, host) {\n"
                         "  if (dnsDomainIs(host, '.corp.test')) return 'DIRECT';\n"
                         "  return 'PROXY pacproxy:8080; DIRECT';\n}\n");
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
                                   std::to_string(port)});
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    const std::string pac = "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
    vars.clear();
    WinHttpSettings::replaceSources({[](const std::string&) { return std::optional<std::string>(); },
                                     [pac] {
                                         return std::optional<std::string>("org.gnome.system.proxy mode 'auto'\n"
                                                                           "org.gnome.system.proxy autoconfig-url '" +
                                                                           pac + "'\n");
                                     }});
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("https://www.example.com/a"))),
              std::vector<std::string>{"https://pacproxy:8080"});
    EXPECT_EQ(texts(cache.proxyFromUserSettings(URI("http://srv.corp.test/"))), std::vector<std::string>{});
    ProxyCache::resetDetectionResultCache();
}

}  // namespace
