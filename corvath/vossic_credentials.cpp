// Where the account's credentials may go, and the credentials decision of the authenticating broker.

#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "corvath/vossic.h"
#include "quarnel/log.h"

namespace Corvath {
namespace Vossic {

namespace {

// Shared by every call; getCredentials logs here when it withholds credentials.
Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:vossic");

// Case-insensitive equality in which the lengths must also match, so "https" never equals "http".
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Paths that carry credentials of their own or none.
bool answersWithoutCredentials(const Quarnel::URI::Path& path) {
    // A path is compared whole against each of these three.
    static const Quarnel::URI::Path kOwnCredentials[] = {"/client/load_users", "/client/get_config",
                                                         "/client/get_key"};
    for (const Quarnel::URI::Path& own : kOwnCredentials) {
        if (path.compare(own) == 0)
            return true;
    }
    return false;
}

}  // namespace

int effectivePort(const Quarnel::URI& uri) {
    if (uri.authority.portDefined && uri.authority.port >= 0)
        return uri.authority.port;
    if (sameText(uri.scheme(), "https"))
        return 443;
    if (sameText(uri.scheme(), "http"))
        return 80;
    return -1;
}

bool isLoopbackHost(const std::string& host) {
    if (sameText(host, "localhost"))
        return true;
    // Sixteen bytes are enough for the result of either address family.
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1)
        return address[0] == 127;
    // An IPv6 literal counts only inside brackets, as URI hosts write it: "[::1]" matches, and any
    // other IPv6 address does not.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string literal = host.substr(1, host.size() - 2);
        static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return inet_pton(AF_INET6, literal.c_str(), address) == 1 && memcmp(address, kLoopback6, 16) == 0;
    }
    return false;
}

CredentialScope::CredentialScope(const Quarnel::URI& service, bool plainLoopback)
    : m_service(service), m_plainLoopback(plainLoopback) {}

bool CredentialScope::admits(const Quarnel::URI& target) const {
    // A target with no host, or an empty one, is never admitted, whatever the service URI holds.
    if (!target.authority.hostDefined || target.authority.host().empty())
        return false;
    if (!sameText(target.scheme(), m_service.scheme()) || !sameText(target.authority.host(), m_service.authority.host()) ||
        effectivePort(target) != effectivePort(m_service))
        return false;
    if (sameText(target.scheme(), "https"))
        return true;
    // Plain http needs all three: the flag, the http scheme and a loopback host; any scheme other
    // than https and http fails here.
    return m_plainLoopback && sameText(target.scheme(), "http") && isLoopbackHost(target.authority.host());
}

std::string accountUserName(int id, const std::string& user) {
    // Id 42 with user "bob" gives "42 bob".
    return id == -1 ? user : std::to_string(id) + " " + user;
}

bool getCredentials(const Quarnel::URI& uri, std::shared_ptr<Quarnel::HTTP::ClientRequest>, std::string& scheme,
                    std::string&, std::string& user, std::string& password, size_t attempts,
                    const std::string& boundUser, const std::string& boundPassword, const CredentialScope& scope) {
    // Only the first attempt answers: the credentials go out with the first request, and a 401 after
    // that is the caller's to see.
    if (attempts != 0 || answersWithoutCredentials(uri.path))
        return false;
    // The warning names the scheme, host and effective port, never the user or the password.
    if (!scope.admits(uri)) {
        QUARNEL_LOG_WARN(g_log) << "Credentials withheld from " << uri.scheme() << "://" << uri.authority.host()
                                << ":" << effectivePort(uri) << ": not the account service over https";
        return false;
    }
    scheme = "Basic";
    user = boundUser;
    password = boundPassword;
    return true;
}

}  // namespace Vossic
}  // namespace Corvath
