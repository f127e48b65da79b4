#pragma once
// Which proxies a request goes through, as the user's proxy settings say: automatic detection (WPAD), a
// PAC script, or the manual proxy and bypass lists, asked of the system's WinHTTP calls in that order.
//
// Failed discovery attempts are remembered for the whole process, across every ProxyCache, until
// resetDetectionResultCache: a network without WPAD or with a broken script pays the delay once. Lookups
// block the calling thread while the system answers; the failure memory is guarded by a thread mutex held
// only while it is read or changed. Logs to "quarnel:http:proxy", never with credentials.

#include <memory>
#include <string>
#include <vector>

#include "platform/winhttp.h"
#include "quarnel/uri.h"

namespace Quarnel {
namespace HTTP {

struct ProxySettings {
    bool autoDetect = false;
    std::string autoConfigUrl;
    std::string proxy;
    std::string bypassList;
};

// The current user's settings; a failure of the system call throws its error with the call's name.
ProxySettings getUserProxySettings();

class ProxyCache {
public:
    typedef std::shared_ptr<ProxyCache> ptr;

    // Opens the WinHTTP session; where WinHTTP is missing the cache works without one (discovery then
    // finds nothing). Other failures throw with the API name "WinHttpOpen".
    explicit ProxyCache(const std::string& userAgent);
    ~ProxyCache();
    ProxyCache(const ProxyCache&) = delete;
    ProxyCache& operator=(const ProxyCache&) = delete;

    // The proxies for the URI, in order; empty means direct. Settings that cannot be read mean direct
    // (logged), so that a broken configuration never stops every request.
    std::vector<URI> proxyFromUserSettings(const URI& uri);

    // Runs detection (empty address) or the PAC script at the address. True when it answered, with the
    // proxies in result (empty: direct); false after a failure, remembered for later lookups.
    bool autoDetectProxy(const URI& uri, const std::string& autoConfigUrl, std::vector<URI>& result);

    // Forgets every remembered discovery failure.
    static void resetDetectionResultCache();

    HINTERNET sessionHandle = nullptr;
};

}  // namespace HTTP
}  // namespace Quarnel
