/*
 * Provides the system implementations behind WinHttpNetwork::Services and keeps the set in use.
 * One Services value lives in a function-local static built from systemServices on first use.
 * current copies it and replace swaps it, both under one mutex, so each look-up works on its own
 * copy. Domains come from the canonical host name plus resolv.conf, addresses from getaddrinfo and
 * getifaddrs, and scripts from a bounded file read or a plain HTTP/1.0 GET.
 */
#include "platform/winhttp_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace WinHttpNetwork {

namespace {

// Largest script body accepted: a body of exactly 1 MiB passes, and one byte more fails.
constexpr size_t kMaxScript = 1 << 20;
// Set as both the send and the receive timeout of a socket, so it bounds each blocking call, not
// the whole download.
constexpr int kTimeoutSeconds = 10;

std::mutex g_mutex;

Services& installed() {
    static Services services = systemServices();
    return services;
}

// Trailing dots are dropped and letters lowercased, so "Corp.Example.COM." becomes
// "corp.example.com"; a repeat is skipped and first-seen order kept.
void addDomain(std::vector<std::string>& domains, std::string domain) {
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
    std::transform(domain.begin(), domain.end(), domain.begin(), [](unsigned char c) { return std::tolower(c); });
    if (domain.find('.') == std::string::npos) return;  // a bare label is no domain to search under
    if (std::find(domains.begin(), domains.end(), domain) == domains.end()) domains.push_back(domain);
}

std::vector<std::string> systemDomains() {
    char name[256] = {};
    gethostname(name, sizeof(name) - 1);
    std::string hostName = name;
    // The canonical name tells the domain where the host name alone does not.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    // If the canonical-name look-up fails, the plain host name is used, which still gives a domain
    // when it contains a dot.
    if (getaddrinfo(hostName.c_str(), nullptr, &hints, &info) == 0) {
        if (info->ai_canonname) hostName = info->ai_canonname;
        freeaddrinfo(info);
    }
    std::ifstream in("/etc/resolv.conf");
    std::stringstream conf;
    conf << in.rdbuf();
    return domainsFrom(hostName, conf.str());
}

std::vector<std::string> systemResolve(const std::string& name) {
    std::vector<std::string> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    // Only IPv4 is asked for, and an empty name gives no addresses without a look-up; SOCK_STREAM
    // avoids one result per socket type, and the find drops the remaining repeats.
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &hints, &info) != 0) return out;
    for (addrinfo* i = info; i; i = i->ai_next) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr, text, sizeof(text));
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    freeaddrinfo(info);
    return out;
}

std::string systemMyIpAddress() {
    ifaddrs* list = nullptr;
    // Takes the first IPv4 interface that is up and not loopback, in getifaddrs order; when there
    // is none or the list cannot be read, the loopback text stays.
    std::string found = "127.0.0.1";
    if (getifaddrs(&list) != 0) return found;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
        found = text;
        break;
    }
    freeifaddrs(list);
    return found;
}

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) close(fd);
    }
};

std::optional<std::string> fetchFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads one byte past the limit so that an oversized file is refused rather than truncated; a
    // short read sets eof but not bad, so only a real read error fails.
    std::string body(kMaxScript + 1, '\0');
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    if (in.bad() || static_cast<size_t>(in.gcount()) > kMaxScript) return std::nullopt;
    body.resize(static_cast<size_t>(in.gcount()));
    return body;
}

std::optional<std::string> fetchHttp(const std::string& rest) {
    // rest: "host[:port][/path]"; user information is not accepted in a script address.
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
    std::string host = authority, port = "80";
    // Bracketed hosts keep their colons, so "[::1]:8080" gives host "::1" and port "8080".
    // Otherwise the last colon splits, and "host:" fails the digit check because its port is
    // empty.
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return std::nullopt;
            port = authority.substr(close + 2);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    for (char c : path)
        if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;  // no header injection through the path

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* info = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &info) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> infoHolder(info, freeaddrinfo);
    // Addresses are tried only until one connects; after that, any failure ends the fetch without
    // trying the next address.
    for (addrinfo* i = info; i; i = i->ai_next) {
        Closer s{socket(i->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (s.fd < 0) continue;
        timeval limit{kTimeoutSeconds, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));  // also bounds connect
        setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        if (connect(s.fd, i->ai_addr, i->ai_addrlen) != 0) continue;
        const std::string hostHeader = authority;
        const std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + hostHeader +
                                    "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
        size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL turns a peer that closed early into an error return instead of SIGPIPE;
            // the loop resends what a partial send left.
            ssize_t n = send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return std::nullopt;
            sent += static_cast<size_t>(n);
        }
        std::string answer;
        char buffer[16384];
        // With HTTP/1.0 and "Connection: close" the server ends the body by closing, so reading
        // runs until recv returns zero; 64 KiB is allowed for the headers on top of the body
        // limit.
        for (;;) {
            ssize_t n = recv(s.fd, buffer, sizeof(buffer), 0);
            if (n < 0) return std::nullopt;
            if (n == 0) break;
            answer.append(buffer, static_cast<size_t>(n));
            if (answer.size() > kMaxScript + 65536) return std::nullopt;
        }
        const size_t headEnd = answer.find("\r\n\r\n");
        if (headEnd == std::string::npos) return std::nullopt;
        // "HTTP/1.x 200 ..."
        if (answer.compare(0, 5, "HTTP/") != 0) return std::nullopt;
        // The status code is the three characters after the first space; anything but 200,
        // redirects included, gives nullopt.
        const size_t space = answer.find(' ');
        if (space == std::string::npos || answer.compare(space + 1, 3, "200") != 0) return std::nullopt;
        std::string body = answer.substr(headEnd + 4);
        if (body.size() > kMaxScript) return std::nullopt;
        return body;
    }
    return std::nullopt;
}

}  // namespace

// Host "pc.corp.example.com" with "search corp.example.com example.com" gives ["corp.example.com",
// "example.com"]: the host's domain first, then the words in file order.
std::vector<std::string> domainsFrom(const std::string& hostName, const std::string& resolvConf) {
    std::vector<std::string> domains;
    if (const size_t dot = hostName.find('.'); dot != std::string::npos) addDomain(domains, hostName.substr(dot + 1));
    std::istringstream lines(resolvConf);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string keyword, word;
        words >> keyword;
        if (keyword != "domain" && keyword != "search") continue;
        while (words >> word) addDomain(domains, word);
    }
    return domains;
}

std::optional<std::string> fetchScript(const std::string& url) {
    std::string lower = url.substr(0, 7);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "http://") return fetchHttp(url.substr(7));
    if (lower == "file://") {
        std::string path = url.substr(7);
        if (path.empty() || path[0] != '/') return std::nullopt;  // only "file:///absolute/path"
        return fetchFile(path);
    }
    return std::nullopt;
}

Services systemServices() { return Services{systemDomains, systemResolve, systemMyIpAddress, fetchScript}; }

// Returned by value so the caller's copy stays usable while another thread replaces the services.
Services current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return installed();
}

Services replace(Services services) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(installed(), services);
    return services;
}

}  // namespace WinHttpNetwork
