// WinHTTP's proxy calls on Linux: the user's settings from the environment and from GNOME (also through a
// real gsettings), PAC scripts fetched from python's http.server and from files, the answers a script may
// give, WPAD's DNS walk, and the failures a caller sees.

#include "platform/winhttp.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <map>

#include "platform/error.h"
#include "platform/winhttp_network.h"
#include "platform/winhttp_settings.h"
#include "support/peer_process.h"

namespace {

using WinHttpSettings::UserSettings;

// Each UTF-16 unit is cast to char, which is exact only for ASCII. A null pointer gives an empty
// string, so an unset lpszProxy can be compared like any other.
std::string utf8(LPCWSTR text) {
    std::string out;
    for (; text && *text; ++text) out += static_cast<char>(*text);
    return out;
}

// Widens each byte to one wide unit, the inverse of utf8 for ASCII text.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Puts services in place for one test and restores the previous ones.
class NetworkGuard {
public:
    // replace hands back the services it displaced. They are kept here and put back by the
    // destructor, so a test's resolve, domains or fetch overrides end with its scope.
    explicit NetworkGuard(WinHttpNetwork::Services services) : m_saved(WinHttpNetwork::replace(std::move(services))) {}
    ~NetworkGuard() { WinHttpNetwork::replace(m_saved); }

private:
    WinHttpNetwork::Services m_saved;
};

// Same pattern as NetworkGuard for the settings sources: an environment lookup followed by the
// desktop settings reader.
class SourcesGuard {
public:
    explicit SourcesGuard(WinHttpSettings::Sources sources) : m_saved(WinHttpSettings::replaceSources(std::move(sources))) {}
    ~SourcesGuard() { WinHttpSettings::replaceSources(m_saved); }

private:
    WinHttpSettings::Sources m_saved;
};

// Builds a variable lookup over a fixed map instead of the process environment. The map is
// captured by value so the lambda outlives the argument, and an absent name gives nullopt.
std::function<std::optional<std::string>(const std::string&)> environment(std::map<std::string, std::string> vars) {
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto found = vars.find(name);
        if (found == vars.end()) return std::nullopt;
        return found->second;
    };
}

// Worked cases: "p2" alone gets the default port and becomes https=p2:80. all_proxy only fills the
// scheme that http_proxy leaves empty. Lower-case names win, and an empty value counts as unset.
// One bad proxy value refuses the whole result.
TEST(WinHttpSettings, FromTheEnvironment) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;
        std::optional<UserSettings> expected;
    } cases[] = {
        {"nothing", {}, std::nullopt},
        {"http only, path and trailing slash dropped", {{"http_proxy", "http://p1:3128/"}}, UserSettings{false, "", "http=p1:3128", ""}},
        {"no scheme, no port", {{"https_proxy", "p2"}}, UserSettings{false, "", "https=p2:80", ""}},
        {"all_proxy fills both", {{"all_proxy", "http://p:8080"}, {"http_proxy", "http://h:1"}},
         UserSettings{false, "", "http=h:1;https=p:8080", ""}},
        {"upper case", {{"HTTP_PROXY", "http://up:1"}}, UserSettings{false, "", "http=up:1", ""}},
        {"lower case first", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
         UserSettings{false, "", "http=low:2", ""}},
        {"empty value is unset", {{"http_proxy", ""}, {"HTTP_PROXY", "http://up:1"}}, UserSettings{false, "", "http=up:1", ""}},
        {"credentials kept for the proxy", {{"http_proxy", "http://u:pw@p:3128"}}, UserSettings{false, "", "http=u:pw@p:3128", ""}},
        {"IPv6 proxy", {{"http_proxy", "http://[::1]:3128"}}, UserSettings{false, "", "http=[::1]:3128", ""}},
        {"SOCKS", {{"all_proxy", "socks5h://s:1080"}}, UserSettings{false, "", "socks=s:1080", ""}},
        {"SOCKS default port", {{"all_proxy", "socks5://s"}}, UserSettings{false, "", "socks=s:1080", ""}},
        {"list separators are refused", {{"http_proxy", "http://p:1;https=evil:2"}}, std::nullopt},
        {"a bypass marker is refused", {{"http_proxy", "p:1!*"}}, std::nullopt},
        {"TLS proxies are not supported", {{"https_proxy", "https://p:443"}}, std::nullopt},
        {"no_proxy",
         {{"http_proxy", "p:1"}, {"no_proxy", "localhost, .corp.test,example.org:8080,10.0.0.0/8,::1,bad;entry,*x,"}},
         UserSettings{false, "", "http=p:1",
                      "localhost;*.localhost;corp.test;*.corp.test;example.org:8080;*.example.org:8080;10.*;[::1]"}},
        {"no_proxy everything", {{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}, UserSettings{false, "", "http=p:1", "*"}},
        {"no_proxy alone says nothing", {{"no_proxy", "localhost"}}, std::nullopt},
    };
    // The has_value check is an ASSERT, so a mismatch stops before either optional is
    // dereferenced.
    for (const Case& c : cases) {
        std::optional<UserSettings> got = WinHttpSettings::fromEnvironment(environment(c.vars));
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
        if (got) {
            EXPECT_EQ(got->proxy, c.expected->proxy) << c.what;
            EXPECT_EQ(got->bypass, c.expected->bypass) << c.what;
            // None of the cases expects auto-detection, so every settings result read from the
            // environment must leave it off.
            EXPECT_FALSE(got->autoDetect) << c.what;
        }
    }
}

// Builds settings text as one "schema key value" line per key, with GVariant quoting. The extra
// lines go last so they can override earlier keys. The ignore-hosts list mixes double-quoted,
// escaped and separator-bearing entries.
std::string gnome(const std::string& mode, const std::string& extra = "") {
    return "org.gnome.system.proxy autoconfig-url ''\n"
           "org.gnome.system.proxy ignore-hosts ['localhost', '127.0.0.0/8', '::1', '*.corp', \"it's\", 'semi;colon', 'back\\\\slash']\n"
           "org.gnome.system.proxy mode '" + mode + "'\n"
           "org.gnome.system.proxy use-same-proxy false\n"
           "org.gnome.system.proxy.http host 'web.proxy'\n"
           "org.gnome.system.proxy.http port 3128\n"
           "org.gnome.system.proxy.https host ''\n"
           "org.gnome.system.proxy.https port 0\n"
           "org.gnome.system.proxy.socks host 'socks.proxy'\n"
           "org.gnome.system.proxy.socks port 1080\n" + extra;
}

TEST(WinHttpSettings, FromGnome) {
    std::optional<UserSettings> manual = WinHttpSettings::fromGnome(gnome("manual"));
    ASSERT_TRUE(manual);
    EXPECT_EQ(manual->proxy, "http=web.proxy:3128;socks=socks.proxy:1080");
    EXPECT_EQ(manual->bypass, "localhost;127.*;[::1];*.corp;it's;back\\slash");
    EXPECT_FALSE(manual->autoDetect);

    // Later lines win over earlier ones, as a second listing of the key would.
    std::optional<UserSettings> same = WinHttpSettings::fromGnome(gnome("manual", "org.gnome.system.proxy use-same-proxy true\n"));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->proxy, "http=web.proxy:3128;https=web.proxy:3128;socks=socks.proxy:1080");

    // Auto mode with an empty autoconfig-url means detection; a non-empty URL replaces detection
    // with that script.
    std::optional<UserSettings> detect = WinHttpSettings::fromGnome(gnome("auto"));
    ASSERT_TRUE(detect);
    EXPECT_TRUE(detect->autoDetect);
    EXPECT_EQ(detect->proxy, "");

    std::optional<UserSettings> script =
        WinHttpSettings::fromGnome(gnome("auto", "org.gnome.system.proxy autoconfig-url 'http://pac.corp/p.pac'\n"));
    ASSERT_TRUE(script);
    EXPECT_FALSE(script->autoDetect);
    EXPECT_EQ(script->autoConfigUrl, "http://pac.corp/p.pac");

    // Mode none and empty text both give no settings.
    EXPECT_FALSE(WinHttpSettings::fromGnome(gnome("none")));
    EXPECT_FALSE(WinHttpSettings::fromGnome(""));
    // With the only http host holding a separator and the socks port set to 0, fromGnome returns
    // nothing.
    EXPECT_FALSE(WinHttpSettings::fromGnome(gnome("manual", "org.gnome.system.proxy.http host 'a;b'\n"
                                                            "org.gnome.system.proxy.socks port 0\n")));
}

// The environment is asked first. The desktop text counts only when the environment yields
// nothing, and an unreadable desktop still lets the call succeed with no proxy.
TEST(WinHttpSettings, TheEnvironmentComesBeforeTheDesktop) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;
        std::optional<std::string> desktop;
        std::string proxy;
    } cases[] = {
        {"environment", {{"http_proxy", "env:1"}}, gnome("manual"), "http=env:1"},
        {"desktop", {}, gnome("manual"), "http=web.proxy:3128;socks=socks.proxy:1080"},
        {"desktop unreadable", {}, std::nullopt, ""},
        {"neither", {}, gnome("none"), ""},
    };
    for (const Case& c : cases) {
        // The case's desktop text is copied so the lambda can capture it by value.
        std::optional<std::string> desktop = c.desktop;
        SourcesGuard guard({environment(c.vars), [desktop] { return desktop; }});
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
        ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&config)) << c.what;
        EXPECT_EQ(utf8(config.lpszProxy), c.proxy) << c.what;
        // An empty proxy must come back as a null pointer, not as an empty string.
        EXPECT_EQ(config.lpszProxy == nullptr, c.proxy.empty()) << c.what;
        // The caller owns all three strings and frees them with GlobalFree.
        GlobalFree(config.lpszProxy);
        GlobalFree(config.lpszProxyBypass);
        GlobalFree(config.lpszAutoConfigUrl);
    }
}

// The real gsettings program, with settings kept in a key file of the test's own.
TEST(WinHttpSettings, ReadsARealDesktopConfiguration) {
    // The keyfile backend under XDG_CONFIG_HOME keeps gsettings writes in the temporary directory.
    // The two variables are saved first so they can be put back afterwards.
    TestPeers::TempDir dir;
    const char* names[] = {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME"};
    std::optional<std::string> saved[2];
    for (int i = 0; i < 2; ++i)
        if (const char* v = std::getenv(names[i])) saved[i] = v;
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    for (const std::vector<std::string>& set : std::vector<std::vector<std::string>>{
             {"org.gnome.system.proxy", "mode", "manual"},
             {"org.gnome.system.proxy.https", "host", "tls.proxy"},
             {"org.gnome.system.proxy.https", "port", "8443"},
             {"org.gnome.system.proxy", "ignore-hosts", "['*.local', '192.168.0.0/16']"}})
        ASSERT_EQ(TestPeers::runCommand({"gsettings", "set", set[0], set[1], set[2]}), 0);
    // An empty environment keeps the machine's own proxy variables from taking precedence over the
    // desktop reader.
    SourcesGuard guard({environment({}), WinHttpSettings::systemSources().desktopSettings});
    const UserSettings settings = WinHttpSettings::currentUserSettings();
    // The variables are restored before the checks, so a failed EXPECT does not leave them
    // pointing at the temporary directory.
    for (int i = 0; i < 2; ++i)
        saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
    EXPECT_EQ(settings.proxy, "https=tls.proxy:8443");
    EXPECT_EQ(settings.bypass, "*.local;192.168.*");
}

WinHttpNetwork::Services scriptsFromFiles() {
    WinHttpNetwork::Services network = WinHttpNetwork::systemServices();
    network.resolve = [](const std::string& name) {
        return name == "intranet.test" ? std::vector<std::string>{"10.1.2.3"} : std::vector<std::string>{};
    };
    return network;
}

// Holds the call's result, its last error and copies of the proxy fields, taken before the buffers
// are freed.
struct ProxyAnswer {
    BOOL ok;
    DWORD error;
    DWORD accessType;
    std::string proxy;
};

// An empty scriptUrl selects DHCP and DNS auto-detection; otherwise the script at that URL is
// used. scriptAddress lives to the end of the function because options holds its c_str pointer.
ProxyAnswer proxyFor(const std::string& url, const std::string& scriptUrl) {
    HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    const std::wstring scriptAddress = wide(scriptUrl);
    if (scriptUrl.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptAddress.c_str();
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    // Clearing the error makes a successful call report 0.
    SetLastError(0);
    // A braced initializer list is evaluated left to right, so GetLastError is read after
    // WinHttpGetProxyForUrl returns.
    ProxyAnswer answer{WinHttpGetProxyForUrl(session, wide(url).c_str(), &options, &info), GetLastError(),
                       info.dwAccessType, utf8(info.lpszProxy)};
    // A script's answer never fills the bypass list, so only lpszProxy needs freeing.
    EXPECT_EQ(info.lpszProxyBypass, nullptr);
    GlobalFree(info.lpszProxy);
    WinHttpCloseHandle(session);
    return answer;
}

// Worked cases: "PROXY a:1; PROXY b:2 ;DIRECT" keeps the two proxies, trims the spaces and drops
// the trailing DIRECT. A lower-case keyword is accepted and gets port 80. SOCKS gets port 1080 and
// a socks= prefix. HTTPS entries are skipped, which leaves only DIRECT.
TEST(WinHttpProxyForUrl, WhatAScriptAnswersBecomesAProxyList) {
    NetworkGuard guard(scriptsFromFiles());
    TestPeers::TempDir dir;
    struct Case {
        const char* answer;
        // An entry with =, !, / or @ refuses the whole answer, as do a bare keyword, unknown text
        // and an empty answer.
        DWORD accessType;  // 0: the script is refused
        const char* proxy;
    } cases[] = {
        {"DIRECT", WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
        {"PROXY a:1", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "a:1"},
        {"PROXY a:1; PROXY b:2 ;DIRECT", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "a:1;b:2"},
        {"proxy a", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "a:80"},
        {"SOCKS s; PROXY a:1", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "socks=s:1080;a:1"},
        {"HTTPS t:443; DIRECT", WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
        {"PROXY a=b:1; PROXY c!d:1; PROXY e/f:1; PROXY u@g:1", 0, ""},
        {"PROXY", 0, ""},
        {"nonsense", 0, ""},
        {"", 0, ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("answer.pac");
        // The answer is placed inside single quotes, and none of the cases contains one.
        TestPeers::writeFile(path, std::string("function FindProxyForURL(url, host) { return '") + c.answer + "'; }");
        const ProxyAnswer got = proxyFor("http://h.test/", "file://" + path);
        if (c.accessType == 0) {
            EXPECT_FALSE(got.ok) << c.answer;
            EXPECT_EQ(got.error, ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT) << c.answer;
            continue;
        }
        ASSERT_TRUE(got.ok) << c.answer;
        EXPECT_EQ(got.accessType, c.accessType) << c.answer;
        EXPECT_EQ(got.proxy, c.proxy) << c.answer;
    }
}

// python's http.server serves the script; the script decides by host, and shows what it was told.
TEST(WinHttpProxyForUrl, ScriptFromAWebServer) {
    NetworkGuard guard(scriptsFromFiles());
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("proxy.pac"), R"(
function FindProxyForURL(url, host) {
    if (isPlainHostName(host)) return "DIRECT";
    if (isInNet(host, "10.0.0.0", "255.0.0.0")) return "PROXY inside:8080";
    if (url.indexOf("secret") >= 0 || url.indexOf("pw") >= 0) return "PROXY leaked:1";
    return "PROXY outside:3128; DIRECT";
})");
    // The port is chosen free first, and the test waits until the server listens on it before any
    // script is fetched.
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
                                   std::to_string(port)});
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    const std::string script = "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
    struct Case {
        const char* url;
        DWORD accessType;
        const char* proxy;
    } cases[] = {
        {"http://build7/", WINHTTP_ACCESS_TYPE_NO_PROXY, ""},
        {"http://intranet.test/x", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "inside:8080"},
        {"https://www.example.com/", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "outside:3128"},
        // An https path and query stay between client and server; user information never reaches a script.
        {"https://www.example.com/secret?q=1", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "outside:3128"},
        {"http://user:pw@www.example.com/", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "outside:3128"},
        {"http://www.example.com/secret", WINHTTP_ACCESS_TYPE_NAMED_PROXY, "leaked:1"},
    };
    for (const Case& c : cases) {
        const ProxyAnswer got = proxyFor(c.url, script);
        ASSERT_TRUE(got.ok) << c.url << " error " << got.error;
        EXPECT_EQ(got.accessType, c.accessType) << c.url;
        EXPECT_EQ(got.proxy, c.proxy) << c.url;
    }

    struct Failure {
        std::string url;
        std::string script;
        DWORD error;
    } failures[] = {
        {"http://h/", "http://127.0.0.1:" + std::to_string(port) + "/missing.pac",
         ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {"http://h/", "http://127.0.0.1:" + std::to_string(TestPeers::freeLoopbackPort(AF_INET)) + "/p.pac",
         ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {"http://h/", "ftp://127.0.0.1/p.pac", ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT},
        {"ftp://h/", script, ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"http:///", script, ERROR_WINHTTP_INVALID_URL},
        {"no url", script, ERROR_WINHTTP_INVALID_URL},
    };
    for (const Failure& f : failures) {
        const ProxyAnswer got = proxyFor(f.url, f.script);
        EXPECT_FALSE(got.ok) << f.url << " " << f.script;
        EXPECT_EQ(got.error, f.error) << f.url << " " << f.script;
    }
}

TEST(WinHttpProxyForUrl, BadHandlesAndArguments) {
    // Any pointer not returned by WinHttpOpen is refused as a handle, by both the proxy query and
    // the close.
    WINHTTP_AUTOPROXY_OPTIONS options{WINHTTP_AUTOPROXY_CONFIG_URL, 0, L"file:///x.pac", nullptr, 0, FALSE};
    WINHTTP_PROXY_INFO info{};
    int notASession = 0;
    SetLastError(0);
    EXPECT_FALSE(WinHttpGetProxyForUrl(&notASession, L"http://h/", &options, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinHttpCloseHandle(&notASession));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HINTERNET session = WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // Options with no flags, or a config-URL flag without an address, fail with
    // ERROR_INVALID_PARAMETER.
    WINHTTP_AUTOPROXY_OPTIONS noFlags{};
    WINHTTP_AUTOPROXY_OPTIONS noAddress{WINHTTP_AUTOPROXY_CONFIG_URL, 0, nullptr, nullptr, 0, FALSE};
    for (WINHTTP_AUTOPROXY_OPTIONS* o : {&noFlags, &noAddress}) {
        SetLastError(0);
        EXPECT_FALSE(WinHttpGetProxyForUrl(session, L"http://h/", o, &info));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_FALSE(WinHttpCloseHandle(session));  // closed once only
}

TEST(WinHttpDetect, DomainsOfTheMachine) {
    // Worked case: "host.Corp.Test." drops its first label, is lowercased and loses the trailing
    // dot, giving corp.test first. Then the search entries follow: a.test is added, corp.test is
    // not repeated, and single-label b is skipped. The domain line adds c.test, while comments and
    // nameserver lines are ignored.
    EXPECT_EQ(WinHttpNetwork::domainsFrom("host.Corp.Test.", "# comment\nsearch a.test corp.test b\ndomain c.test\n"
                                                             "nameserver 127.0.0.53\n"),
              (std::vector<std::string>{"corp.test", "a.test", "c.test"}));
    EXPECT_EQ(WinHttpNetwork::domainsFrom("host", ""), std::vector<std::string>{});
}

// For a.b.corp.test the candidates run wpad.a.b.corp.test, then wpad.b.corp.test, then
// wpad.corp.test, and stop before the two-label domain, so wpad.test is never asked. The walk
// stops at the first name that resolves.
TEST(WinHttpDetect, WalksUpTheDomainButNeverToTheTopLevel) {
    struct Case {
        const char* what;
        std::vector<std::string> resolvable;
        std::vector<std::string> asked;
        const char* found;
    } cases[] = {
        {"nearest", {"wpad.b.corp.test", "wpad.corp.test"}, {"wpad.a.b.corp.test", "wpad.b.corp.test"},
         "http://wpad.b.corp.test/wpad.dat"},
        {"nothing", {"wpad.test"}, {"wpad.a.b.corp.test", "wpad.b.corp.test", "wpad.corp.test", "wpad.other.test"}, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<std::string> asked;
        WinHttpNetwork::Services network = WinHttpNetwork::systemServices();
        network.domains = [] { return std::vector<std::string>{"a.b.corp.test", "other.test"}; };
        // The resolver records every name asked, in order, so the walk itself can be compared.
        network.resolve = [&](const std::string& name) {
            asked.push_back(name);
            for (const std::string& r : c.resolvable)
                if (r == name) return std::vector<std::string>{"127.0.0.1"};
            return std::vector<std::string>{};
        };
        NetworkGuard guard(network);
        LPWSTR url = nullptr;
        SetLastError(0);
        const BOOL ok = WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, &url);
        EXPECT_EQ(asked, c.asked) << c.what;
        if (c.found) {
            ASSERT_TRUE(ok) << c.what;
            EXPECT_EQ(utf8(url), c.found);
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);
            // On failure the URL stays null, so the GlobalFree that follows is given null.
            EXPECT_EQ(url, nullptr);
        }
        GlobalFree(url);
    }
    LPWSTR url = nullptr;
    // A request with DHCP alone, without DNS_A, fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(WinHttpDetectAutoProxyConfigUrl(WINHTTP_AUTO_DETECT_TYPE_DHCP, &url));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Automatic detection end to end: the WPAD name resolves, and its script is served by python's http.server.
TEST(WinHttpDetect, DetectedScriptIsRun) {
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("wpad.dat"), "function FindProxyForURL(url, host) { return 'PROXY found:3128'; }");
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", dir.path(),
                                   std::to_string(port)});
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    WinHttpNetwork::Services network = WinHttpNetwork::systemServices();
    network.domains = [] { return std::vector<std::string>{"corp.test"}; };
    network.resolve = [](const std::string& name) {
        return name == "wpad.corp.test" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    };
    std::vector<std::string> fetched;
    // fetch records the URL asked for, then serves the script from the local server on the free
    // port instead of the address the URL names.
    network.fetch = [&](const std::string& url) {
        fetched.push_back(url);
        return WinHttpNetwork::fetchScript("http://127.0.0.1:" + std::to_string(port) + "/wpad.dat");
    };
    NetworkGuard guard(network);
    // An empty script address makes proxyFor use auto-detection.
    const ProxyAnswer got = proxyFor("http://h.test/", "");
    ASSERT_TRUE(got.ok) << got.error;
    EXPECT_EQ(got.proxy, "found:3128");
    // Exactly one download takes place, and it asks for the WPAD address that detection found.
    EXPECT_EQ(fetched, std::vector<std::string>{"http://wpad.corp.test/wpad.dat"});
}

}  // namespace
