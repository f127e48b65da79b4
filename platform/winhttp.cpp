/*
 * Finds the proxy for a URL by proxy auto-configuration. WinHttpOpen creates a Session and records
 * its address in a global set; every later call looks the handle up there. WinHttpGetProxyForUrl
 * works in steps. It reduces the target URL to what a script may see. It takes a script URL from
 * DNS detection or from the caller and fetches the script through a per-session cache. It runs the
 * script and turns the answer into a proxy list. Strings handed to the caller come from
 * GlobalAlloc, which shares the local heap.
 */
#include "platform/winhttp.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "platform/error.h"
#include "platform/local_memory.h"
#include "platform/pac.h"
#include "platform/unicode.h"
#include "platform/winhttp_network.h"
#include "platform/winhttp_settings.h"

namespace {

// A downloaded script is used again for this long, so that a look-up per connection does not fetch it
// each time.
constexpr std::chrono::seconds kScriptLifetime(60);

struct Session {
    std::mutex mutex;
    // Keyed by script URL; each entry holds the time its fetch began and the script text. Guarded
    // by mutex.
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::string>> scripts;
};

std::mutex g_sessionsMutex;
// Holds every open session, so an unknown or closed handle is refused before it is cast.
std::set<Session*> g_sessions;

std::string toUtf8(LPCWSTR text) {
    if (!text) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    // The converted size counted the terminating null; drop it from the string.
    out.resize(static_cast<size_t>(size) - 1);
    return out;
}

// A global-heap copy of the text in wide form; NULL for empty text or when memory runs out.
LPWSTR globalWide(const std::string& text) {
    if (text.empty()) return nullptr;
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (size <= 0) return nullptr;
    auto* out = static_cast<LPWSTR>(GlobalAlloc(0, static_cast<size_t>(size) * sizeof(wchar_t)));
    if (out) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, size);
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

struct Target {
    std::string scriptUrl;  // what the script is shown
    std::string host;
};

// The URL as the script sees it and its host. User information is never shown to a script, nor is the
// path or query of an https URL, which only the server should learn.
std::optional<Target> targetOf(const std::string& url, DWORD& error) {
    const size_t sep = url.find("://");
    const std::string scheme = sep == std::string::npos ? std::string() : lower(url.substr(0, sep));
    // Without "://" the URL is invalid; with any other scheme it is unrecognised. Returning here
    // also keeps sep + 3 from being used when sep is npos.
    if (scheme != "http" && scheme != "https") {
        error = sep == std::string::npos ? ERROR_WINHTTP_INVALID_URL : ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
        return std::nullopt;
    }
    const size_t start = sep + 3;
    const size_t end = std::min(url.find_first_of("/?#", start), url.size());
    std::string authority = url.substr(start, end - start);
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority;
    // A bracketed IPv6 literal loses its brackets and port, so "[::1]:80" gives "::1". Otherwise
    // the text after the last colon is taken as the port.
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
        host.resize(colon);
    }
    if (host.empty()) {
        error = ERROR_WINHTTP_INVALID_URL;
        return std::nullopt;
    }
    Target target;
    target.host = lower(host);
    target.scriptUrl = scheme + "://" + authority + (scheme == "https" ? "/" : url.substr(end));
    if (target.scriptUrl.size() == scheme.size() + 3 + authority.size()) target.scriptUrl += "/";
    return target;
}

bool unsafeProxy(const std::string& text) {
    // Refuses empty addresses. Also refuses ';' and '=', which the proxy list uses as separator
    // and prefix, and '!', '/', '@', spaces and control characters.
    return text.empty() || std::any_of(text.begin(), text.end(), [](unsigned char c) {
               return c == ';' || c == '!' || c == '=' || c == '/' || c == '@' || c <= ' ' || c == 0x7F;
           });
}

std::string withPort(const std::string& hostPort, const char* port) {
    const size_t colon = hostPort.rfind(':');
    const size_t bracket = hostPort.rfind(']');
    // A colon after any closing bracket is taken as a port. "proxy:3128" and "[::1]:3128" stay as
    // they are; "proxy" becomes "proxy:80".
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) return hostPort;
    return hostPort + ":" + port;
}

// A script's answer as a proxy list; "" with direct set for DIRECT. False when nothing in it is usable.
bool proxyListFrom(const std::string& answer, std::string& list, bool& direct) {
    std::vector<std::string> entries;
    direct = false;
    std::stringstream parts(answer);
    // "PROXY a:8080; SOCKS b; DIRECT" gives "a:8080;socks=b:1080" with direct false. "DIRECT"
    // alone gives an empty list with direct true. A repeated entry is kept once.
    for (std::string part; std::getline(parts, part, ';');) {
        std::istringstream words(trim(part));
        std::string keyword, address, extra;
        words >> keyword >> address >> extra;
        keyword = lower(keyword);
        if (keyword == "direct" && address.empty()) {
            if (entries.empty()) direct = true;
            break;  // a fall-back to direct after proxies cannot be written in a proxy list
        }
        // An entry of more than two words is skipped rather than failing the whole answer.
        if (!extra.empty() || unsafeProxy(address)) continue;
        std::string entry;
        if (keyword == "proxy" || keyword == "http")
            entry = withPort(address, "80");
        else if (keyword == "socks" || keyword == "socks4" || keyword == "socks5")
            entry = "socks=" + withPort(address, "1080");
        else
            continue;  // HTTPS proxies (TLS to the proxy) and unknown kinds are not supported
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) entries.push_back(entry);
    }
    for (const std::string& e : entries) list += (list.empty() ? "" : ";") + e;
    return direct || !entries.empty();
}

std::optional<std::string> detectScriptUrl(const WinHttpNetwork::Services& network) {
    // The domain is a copy, so stripping its labels leaves the network's list as it was.
    // "a.b.example.com" tries wpad.a.b.example.com, then wpad.b.example.com, then
    // wpad.example.com; the first name that resolves wins.
    for (std::string domain : network.domains()) {
        // Never above two labels: "wpad.<top-level domain>" belongs to whoever registers it.
        while (std::count(domain.begin(), domain.end(), '.') >= 1) {
            const std::string name = "wpad." + domain;
            if (!network.resolve(name).empty()) return "http://" + name + "/wpad.dat";
            domain.erase(0, domain.find('.') + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> scriptFor(Session& session, const std::string& url, const WinHttpNetwork::Services& network) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(session.mutex);
        auto found = session.scripts.find(url);
        if (found != session.scripts.end() && now - found->second.first < kScriptLifetime) return found->second.second;
    }
    std::optional<std::string> script = network.fetch(url);
    if (script) {
        std::lock_guard<std::mutex> lock(session.mutex);
        // Only a successful fetch is stored, so a failure is tried again on the next call. The
        // stored time is taken before the fetch, so the lifetime counts from when the download
        // began.
        session.scripts[url] = {now, *script};
    }
    return script;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

HANDLE GlobalAlloc(UINT flags, size_t bytes) { return LocalAlloc(flags, bytes); }

HANDLE GlobalFree(HANDLE memory) { return LocalFree(memory); }

HINTERNET WinHttpOpen(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD) {
    // The arguments are not used; a session starts with an empty script cache.
    auto* session = new (std::nothrow) Session;
    if (!session) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    g_sessions.insert(session);
    return session;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        // Removing the handle before deleting it makes a second close of the same handle fail with
        // ERROR_INVALID_HANDLE.
        if (!g_sessions.erase(static_cast<Session*>(handle))) return fail(ERROR_INVALID_HANDLE);
    }
    delete static_cast<Session*>(handle);
    return TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig) {
    if (!proxyConfig) return fail(ERROR_INVALID_PARAMETER);
    const WinHttpSettings::UserSettings settings = WinHttpSettings::currentUserSettings();
    proxyConfig->fAutoDetect = settings.autoDetect;
    proxyConfig->lpszAutoConfigUrl = globalWide(settings.autoConfigUrl);
    proxyConfig->lpszProxy = globalWide(settings.proxy);
    proxyConfig->lpszProxyBypass = globalWide(settings.bypass);
    if ((!settings.autoConfigUrl.empty() && !proxyConfig->lpszAutoConfigUrl) ||
        (!settings.proxy.empty() && !proxyConfig->lpszProxy) ||
        (!settings.bypass.empty() && !proxyConfig->lpszProxyBypass)) {
        // If any copy failed, every string is released and the record is zeroed, so the caller has
        // nothing to free.
        GlobalFree(proxyConfig->lpszAutoConfigUrl);
        GlobalFree(proxyConfig->lpszProxy);
        GlobalFree(proxyConfig->lpszProxyBypass);
        *proxyConfig = {};
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    return TRUE;
}

BOOL WinHttpDetectAutoProxyConfigUrl(DWORD autoDetectFlags, LPWSTR* url) {
    // Only DNS detection is supported; flags without WINHTTP_AUTO_DETECT_TYPE_DNS_A are refused.
    if (!url || !(autoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A)) return fail(ERROR_INVALID_PARAMETER);
    *url = nullptr;
    std::optional<std::string> found = detectScriptUrl(WinHttpNetwork::current());
    if (!found) return fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
    *url = globalWide(*found);
    return *url ? TRUE : fail(ERROR_NOT_ENOUGH_MEMORY);
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                           WINHTTP_PROXY_INFO* proxyInfo) {
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        // The handle is checked before the arguments, so a closed session fails with
        // ERROR_INVALID_HANDLE even when other arguments are missing.
        if (!g_sessions.count(static_cast<Session*>(session))) return fail(ERROR_INVALID_HANDLE);
    }
    if (!url || !autoProxyOptions || !proxyInfo) return fail(ERROR_INVALID_PARAMETER);
    const DWORD flags = autoProxyOptions->dwFlags;
    if (!(flags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)) ||
        ((flags & WINHTTP_AUTOPROXY_CONFIG_URL) && !autoProxyOptions->lpszAutoConfigUrl))
        return fail(ERROR_INVALID_PARAMETER);
    DWORD error = 0;
    const std::optional<Target> target = targetOf(toUtf8(url), error);
    if (!target) return fail(error);

    // One Services value, taken once, serves detection, the download and the script's evaluation.
    const WinHttpNetwork::Services network = WinHttpNetwork::current();
    std::optional<std::string> scriptUrl;
    if ((flags & WINHTTP_AUTOPROXY_AUTO_DETECT) && (autoProxyOptions->dwAutoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A))
        scriptUrl = detectScriptUrl(network);
    // Detection comes first. The configured script URL is the fall-back when detection is not
    // asked for, lacks the DNS flag, or finds nothing.
    if (!scriptUrl && (flags & WINHTTP_AUTOPROXY_CONFIG_URL)) scriptUrl = toUtf8(autoProxyOptions->lpszAutoConfigUrl);
    if (!scriptUrl) return fail(ERROR_WINHTTP_AUTODETECTION_FAILED);

    std::optional<std::string> script = scriptFor(*static_cast<Session*>(session), *scriptUrl, network);
    if (!script) return fail(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
    std::optional<std::string> answer = Pac::findProxyForUrl(*script, target->scriptUrl, target->host, network);
    std::string list;
    bool direct = false;
    if (!answer || !proxyListFrom(*answer, list, direct)) return fail(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);

    // DIRECT gives WINHTTP_ACCESS_TYPE_NO_PROXY with no proxy string; any other answer gives the
    // proxy list. The bypass list is always NULL.
    proxyInfo->dwAccessType = direct ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    proxyInfo->lpszProxy = direct ? nullptr : globalWide(list);
    proxyInfo->lpszProxyBypass = nullptr;
    if (!direct && !proxyInfo->lpszProxy) return fail(ERROR_NOT_ENOUGH_MEMORY);
    return TRUE;
}
