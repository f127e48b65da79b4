/*
 * Asks WinHTTP for the current user's proxy configuration and turns it, per request URI, into an
 * ordered list of proxy URIs. Automatic detection is tried first when enabled, then the PAC script
 * at the configured address, then the manual list through proxyFromList. A failed detection or
 * script lookup is recorded in process-wide state under one mutex, so later lookups skip that
 * source until resetDetectionResultCache clears it. Strings that WinHTTP allocates are wrapped so
 * they are released on every path, and every logged URI or address first passes through a
 * redaction helper.
 */
#include "quarnel/http/proxy_discovery.h"

#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/error.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/http/log_redaction.h"
#include "quarnel/http/proxy_rules.h"
#include "quarnel/log.h"
#include "quarnel/runtime_linking.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:proxy");
// Registered for the settings dialog's sake; the lookup does not read it.
ConfigVar<std::string>::ptr g_proxyVar = Config::lookup<std::string>("http.proxy", std::string(), "HTTP Proxy Server");

// Guards both the flag and the set below. It is released before the WinHTTP call, so two threads
// can attempt the same source at once and both record its failure.
std::mutex g_failuresMutex;
// Set when detection without a script address fails; from then on, every detection request returns
// false at once.
bool g_autoDetectFailed = false;
// Script addresses whose lookup failed, compared as exact strings, so the same address written
// differently is tried again.
std::set<std::string> g_failedAutoConfigUrls;

// A string WinHTTP handed out, freed whatever happens to it afterwards.
class GlobalString {
public:
    explicit GlobalString(LPWSTR text) : m_text(text) {}
    ~GlobalString() { GlobalFree(m_text); }
    // Copying is deleted so that each pointer is handed to GlobalFree by exactly one destructor.
    GlobalString(const GlobalString&) = delete;
    GlobalString& operator=(const GlobalString&) = delete;
    // A null pointer, meaning WinHTTP left the field unset, reads as an empty string, so unset and
    // empty settings look alike to callers.
    std::string utf8() const { return m_text ? toUtf8(m_text) : std::string(); }
    bool null() const { return m_text == nullptr; }

private:
    LPWSTR m_text;
};

// Renders a Win32 error code through the platform formatter so it can be streamed into a log line.
std::string errorText(DWORD error) {
    std::ostringstream text;
    formatWin32Error(text, error);
    return text.str();
}

// A script address as it may be logged.
std::string loggableAddress(const std::string& address) {
    // An address that parses as a URI is redacted as a URI. One that does not parse falls back to
    // the proxy-entry masking of anything before '@', so even a malformed address is logged with
    // its user part hidden.
    try {
        return redactedForLog(URI(address)).toString();
    } catch (const std::invalid_argument&) {
        return loggableProxyEntry(address);
    }
}

}  // namespace

ProxySettings getUserProxySettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!Quarnel::WinHttpGetIEProxyConfigForCurrentUser(&config))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "WinHttpGetIEProxyConfigForCurrentUser");
    // All three strings are wrapped before any conversion runs, so a throw from utf8() still frees
    // every one of them.
    GlobalString autoConfigUrl(config.lpszAutoConfigUrl), proxy(config.lpszProxy), bypass(config.lpszProxyBypass);
    ProxySettings settings;
    // fAutoDetect is a Win32 BOOL; comparing it with FALSE turns any nonzero value into true.
    settings.autoDetect = config.fAutoDetect != FALSE;
    settings.autoConfigUrl = autoConfigUrl.utf8();
    settings.proxy = proxy.utf8();
    settings.bypassList = bypass.utf8();
    return settings;
}

ProxyCache::ProxyCache(const std::string& userAgent) {
    // The session is used here only for WinHttpGetProxyForUrl, so it is opened with no proxy of
    // its own.
    sessionHandle = Quarnel::WinHttpOpen(toUtf16(userAgent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!sessionHandle) {
        const DWORD error = GetLastError();
        // ERROR_CALL_NOT_IMPLEMENTED leaves sessionHandle null. autoDetectProxy then returns
        // false, and lookups fall through to the manual list.
        if (error != ERROR_CALL_NOT_IMPLEMENTED) QUARNEL_THROW_FROM_ERROR(error, "WinHttpOpen");
    }
}

ProxyCache::~ProxyCache() {
    if (sessionHandle) Quarnel::WinHttpCloseHandle(sessionHandle);
}

void ProxyCache::resetDetectionResultCache() {
    // The state is static and process-wide, so clearing it here affects every ProxyCache.
    std::lock_guard<std::mutex> lock(g_failuresMutex);
    g_autoDetectFailed = false;
    g_failedAutoConfigUrls.clear();
}

bool ProxyCache::autoDetectProxy(const URI& uri, const std::string& autoConfigUrl, std::vector<URI>& result) {
    QUARNEL_LOG_DEBUG(g_log) << "Auto-detecting proxy for URI \"" << redactedForLog(uri) << "\".";
    if (!sessionHandle) {
        QUARNEL_LOG_DEBUG(g_log) << "No HTTP session!";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_failuresMutex);
        // Failure memory is kept per source: a failed script address does not block detection, and
        // a failed detection does not block any script.
        if (!autoConfigUrl.empty() && g_failedAutoConfigUrls.count(autoConfigUrl)) {
            QUARNEL_LOG_DEBUG(g_log) << "Using cached auto-config result.";
            return false;
        }
        if (autoConfigUrl.empty() && g_autoDetectFailed) {
            QUARNEL_LOG_DEBUG(g_log) << "Using cached auto-detection result.";
            return false;
        }
    }

    // Declared outside the branch so that the wide string outlives the call, because
    // options.lpszAutoConfigUrl points into it.
    const std::wstring address = toUtf16(autoConfigUrl);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!autoConfigUrl.empty()) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = address.c_str();
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        // Detection asks both DHCP and DNS for the script location.
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // Lets WinHTTP answer an authentication challenge met while fetching the script with the
    // user's logon credentials.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    // Blocks the calling thread until WinHTTP has fetched and run the script, or has given up.
    if (!Quarnel::WinHttpGetProxyForUrl(sessionHandle, toUtf16(uri.toString()).c_str(), &options, &info)) {
        const DWORD error = GetLastError();
        {
            std::lock_guard<std::mutex> lock(g_failuresMutex);
            // Recorded before logging, so a concurrent lookup that reaches its check after this
            // point sees the failure.
            if (autoConfigUrl.empty())
                g_autoDetectFailed = true;
            else
                g_failedAutoConfigUrls.insert(autoConfigUrl);
        }
        QUARNEL_LOG_ERROR(g_log) << "WinHttpGetProxyForUrl: (" << errorText(error) << ") : " << redactedForLog(uri) << " : " << loggableAddress(autoConfigUrl);
        return false;
    }

    GlobalString proxy(info.lpszProxy), bypass(info.lpszProxyBypass);
    QUARNEL_LOG_DEBUG(g_log) << "Auto-detected proxy: \nAccess Type: " << info.dwAccessType
                             << "\nProxy: " << (proxy.null() ? "(null)" : loggableProxyEntry(proxy.utf8()))
                             << "\nProxy Bypass: " << (bypass.null() ? "(null)" : bypass.utf8());
    // With NO_PROXY the result is cleared and true is returned. proxyFromUserSettings then returns
    // an empty list, meaning direct, without consulting the manual list.
    switch (info.dwAccessType) {
        case WINHTTP_ACCESS_TYPE_NO_PROXY:
            result.clear();
            return true;
        case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
            // WinHTTP's answer is parsed by the same rules as the manual settings, bypass list
            // included.
            result = proxyFromList(uri, proxy.utf8(), bypass.utf8());
            return true;
        default:
            // No other kind of answer is defined; the next source decides.
            QUARNEL_LOG_DEBUG(g_log) << "Unknown access type " << info.dwAccessType << ".";
            return false;
    }
}

std::vector<URI> ProxyCache::proxyFromUserSettings(const URI& uri) {
    ProxySettings settings;
    try {
        settings = getUserProxySettings();
    } catch (const Quarnel::Exception& e) {
        // The Win32 code is taken from the exception's attached info. When none is attached, the
        // log says "unknown error".
        const DWORD* error = boost::get_error_info<errinfo_lasterror>(e);
        QUARNEL_LOG_WARN(g_log) << "Proxy settings cannot be read (" << (error ? errorText(*error) : "unknown error")
                                << "); connecting directly.";
        return std::vector<URI>();
    }
    std::vector<URI> result;
    // The sources are tried in order: detection, then script, then manual list. A source that
    // returns false, whether it failed or gave an unknown access type, hands over to the next. For
    // example, if detection fails but the script answers with a named proxy, the script's list is
    // returned.
    if (settings.autoDetect && autoDetectProxy(uri, std::string(), result)) return result;
    if (!settings.autoConfigUrl.empty() && autoDetectProxy(uri, settings.autoConfigUrl, result)) return result;
    return proxyFromList(uri, settings.proxy, settings.bypassList);
}

}  // namespace HTTP
}  // namespace Quarnel
