/*
 * Builds the HTTP request broker for the program's services, with fixed timeouts, no redirects,
 * the registry's two TLS verification switches, a user agent carrying the client version, and
 * proxies taken from the user's settings. createServiceBrokers fills the options and has
 * addProxySupport build a separate stack for proxy requests from a copy of them. It then creates
 * the main stack, which reaches the proxy stack through options.proxyBroker. Each stack gets its
 * own warning filter when a verification switch is off.
 */
#include "kivrel/restore/lib/ServiceConnections.h"

#include <sstream>

#include "kivrel/restore/lib/RegistryStore.h"
#include "quarnel/http/broker_factory.h"
#include "quarnel/http/proxy_discovery.h"
#include "quarnel/log.h"

namespace Ulvo {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:serviceconnections");

// Logs, for every connection the stack opens, which of the registry's verification switches are off.
class VerificationWarning : public Quarnel::HTTP::StreamBrokerFilter {
public:
    VerificationWarning(bool verifyPeer, bool verifyHost) : m_verifyPeer(verifyPeer), m_verifyHost(verifyHost) {}

    // Runs for each stream the stack opens, so the warnings repeat for every connection and name
    // its host. The stream itself comes unchanged from the parent broker.
    Quarnel::Stream::ptr getStream(const Quarnel::URI& uri) override {
        if (!m_verifyPeer)
            QUARNEL_LOG_WARN(g_log) << "Connection to " << uri.authority.host()
                                    << " without TLS certificate verification: the registry value "
                                       "\"ssl.verifypeercertificate\" is 0";
        if (!m_verifyHost)
            QUARNEL_LOG_WARN(g_log) << "Connection to " << uri.authority.host()
                                    << " without TLS host-name verification: the registry value "
                                       "\"ssl.verifyhostname\" is 0";
        return parent()->getStream(uri);
    }

private:
    const bool m_verifyPeer;
    const bool m_verifyHost;
};

void warnWhenUnverified(Quarnel::HTTP::RequestBrokerOptions& options) {
    // Installed only when a switch is off, and it replaces any filter already set; with both
    // switches on, the options are left as they are.
    if (!options.verifyPeerCertificate || !options.verifyHostName)
        options.streamBrokerFilter =
            std::make_shared<VerificationWarning>(options.verifyPeerCertificate, options.verifyHostName);
}

}  // namespace

std::pair<Quarnel::HTTP::RequestBroker::ptr, Quarnel::HTTP::ConnectionCache::ptr> addProxySupport(
    Quarnel::HTTP::RequestBrokerOptions& options) {
    // The proxy stack is built from a copy, so the changes below do not reach the main options.
    Quarnel::HTTP::RequestBrokerOptions proxyOptions = options;
    // Requests to a proxy are not retried.
    proxyOptions.retryCallback = nullptr;
    // The factory makes a filter's parent its own stack's stream broker: a filter is never shared.
    proxyOptions.streamBrokerFilter.reset();
    warnWhenUnverified(proxyOptions);
    auto proxyStack = Quarnel::HTTP::createRequestBroker(proxyOptions);
    // The caller's options get the proxy broker, while the connection cache returned with it is
    // the caller's to keep or drop.
    options.proxyBroker = proxyStack.first;

    std::ostringstream userAgent;
    if (!options.userAgent.empty())
        userAgent << options.userAgent;
    auto proxies = std::make_shared<Quarnel::HTTP::ProxyCache>(userAgent.str());
    // Every call of the lambda shares one proxy cache. The lambda holds it by shared_ptr, so it
    // lives as long as the options' proxyForUri.
    options.proxyForUri = [proxies](const Quarnel::URI& uri) { return proxies->proxyFromUserSettings(uri); };
    return proxyStack;
}

std::pair<Quarnel::HTTP::RequestBroker::ptr, Quarnel::HTTP::ConnectionCache::ptr> createServiceBrokers(
    Quarnel::IOManager* ioManager, const std::string& clientVersion, std::function<bool(size_t)> retryCallback,
    SSL_CTX* tlsContext) {
    Quarnel::HTTP::RequestBrokerOptions options;
    options.ioManager = ioManager;
    options.followRedirects = false;
    options.tlsContext = tlsContext;
    options.connectTimeout = 300000000ull;
    options.tlsReadTimeout = 30000000ull;
    options.tlsWriteTimeout = 30000000ull;
    options.httpReadTimeout = 900000000ull;
    options.httpWriteTimeout = 900000000ull;
    options.idleTimeout = 1000000ull;
    // The switches are read from the registry on each call, so a change applies to brokers made
    // afterwards.
    options.verifyPeerCertificate = RegistryStore::verifyPeerCertificate();
    options.verifyHostName = RegistryStore::verifyHostname();
    options.userAgent.push_back(Quarnel::HTTP::Product{"ulsync_windows_client", clientVersion});
    options.retryCallback = std::move(retryCallback);
    // The returned pair is dropped; the main stack reaches the proxy broker through
    // options.proxyBroker. This runs before the main warning filter is set, and the proxy copy
    // clears its filter in any case.
    addProxySupport(options);
    warnWhenUnverified(options);
    return Quarnel::HTTP::createRequestBroker(options);
}

}  // namespace Ulvo
