#pragma once
// What proxy discovery needs of the network, behind one seam that tests replace: the machine's DNS
// domains, name resolution, the machine's own address, and fetching a PAC script. Nothing else in
// discovery touches the network.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace WinHttpNetwork {

struct Services {
    // The machine's DNS domain, then its search domains, most specific first; no duplicates.
    std::function<std::vector<std::string>()> domains;
    // The IPv4 addresses of a name (or of an IPv4 literal) as dotted text; empty when it does not resolve.
    std::function<std::vector<std::string>(const std::string& name)> resolve;
    // The machine's own IPv4 address as dotted text ("127.0.0.1" when it has no other).
    std::function<std::string()> myIpAddress;
    // The body of an "http://" or "file://" script address; nullopt when it cannot be had.
    std::function<std::optional<std::string>(const std::string& url)> fetch;
};

// The system's own: the host name's domain and resolv.conf, getaddrinfo, the interfaces, and an HTTP/1.0
// GET without a proxy (200 only, at most 1 MiB, 10 seconds per connect, send and receive).
Services systemServices();

// The services in use (a copy, so that a replacement while a call runs does not disturb it).
Services current();
// Puts other services in place and returns those they replace.
Services replace(Services services);

// Parts of the default services, for tests of their own.
std::vector<std::string> domainsFrom(const std::string& hostName, const std::string& resolvConf);
std::optional<std::string> fetchScript(const std::string& url);

}  // namespace WinHttpNetwork
