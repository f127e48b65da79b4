/*
 * Parses proxy and bypass lists into proxy URIs for one request. proxyFromList first splits a
 * "!"-appended bypass list off the proxy string. It then returns an empty result as soon as any
 * bypass entry matches. Otherwise it turns each proxy entry whose optional scheme prefix fits the
 * request into a URI, in list order. Bypass entries are parsed into scheme, host pattern and port,
 * and the host is checked with hostMatchesGlob. The regexes are built once as function-local
 * statics on first use, and logged entries pass through loggableProxyEntry.
 */
#include "quarnel/http/proxy_rules.h"

#include <boost/regex.hpp>
#include <cctype>
#include <climits>
#include <stdexcept>

#include "quarnel/http/log_redaction.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:proxy");

const boost::regex& proxyEntryExpression() {
    // Group 1 is an optional "scheme=" prefix and group 2 is the rest. For example,
    // "https=proxy:8080" gives "https" and "proxy:8080", while an entry without "=" is all group
    // 2.
    static const boost::regex expression("(?:([a-zA-Z]+)=)?(.*)");
    return expression;
}

const boost::regex& proxyTextExpression() {
    static const boost::regex expression("(?:[a-zA-Z]+://)?(.*)");
    return expression;
}

const boost::regex& bypassEntryExpression() {
    // The lazy host group lets the optional ":digits" group take a trailing port. For example,
    // "*.example.com:8080" gives the pattern "*.example.com" and port 8080.
    static const boost::regex expression("(?:([a-zA-Z]+)://)?(.*?)(?::(\\d+))?");
    return expression;
}

// ASCII case folding; the unsigned char cast keeps bytes above 127 within tolower's defined range.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string loggableProxyEntry(const std::string& entry) {
    const size_t at = entry.rfind('@');
    if (at == std::string::npos) return entry;
    size_t start = 0;
    if (const size_t equals = entry.find('='); equals != std::string::npos && equals < at) start = equals + 1;
    if (const size_t scheme = entry.find("://", start); scheme != std::string::npos && scheme < at) start = scheme + 3;
    return entry.substr(0, start) + "***" + entry.substr(at);
}

// On a mismatch after a star, the star absorbs one more host character and matching resumes just
// after the star. For example, "a.b.com" against "*.com" retries from h=1, 2 and 3 until ".com"
// matches the tail.
bool hostMatchesGlob(const std::string& host, const std::string& pattern) {
    // Iterative glob match with one remembered star: linear in practice, never exponential.
    size_t h = 0, p = 0, starP = std::string::npos, starH = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starH = h;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(host[h]))) {
            ++p;
            ++h;
        } else if (starP != std::string::npos) {
            p = starP + 1;
            h = ++starH;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars were skipped above, so "example*" matches "example", and an empty pattern
    // matches only an empty host.
    return p == pattern.size();
}

bool bypassEntryMatches(const std::string& entry, const URI& uri) {
    if (entry.empty()) return false;
    boost::smatch parts;
    // -1 means the entry names no port, so the request's port is not checked.
    long port = -1;
    bool valid = boost::regex_match(entry, parts, bypassEntryExpression());
    if (valid && parts[3].matched) {
        const std::string digits = parts[3].str();
        // Allowing at most ten digits keeps stoll from overflowing, and a value above INT_MAX
        // makes the entry invalid instead of reaching stol.
        valid = digits.size() <= 10 && std::stoll(digits) <= INT_MAX;
        if (valid) port = std::stol(digits);
    }
    if (!valid) {
        QUARNEL_LOG_DEBUG(g_log) << "Invalid rule \"" << entry << "\".";
        return false;
    }
    if (parts[1].matched && !equalsIgnoringCase(parts[1].str(), uri.scheme())) return false;
    const std::string pattern = parts[2].str();
    const std::string host = uri.authority.host();
    // "<local>" ignores any port written with it.
    if (pattern == "<local>") return host.find('.') == std::string::npos;
    if (!hostMatchesGlob(host, pattern)) return false;
    // A given port must equal uri.authority.port exactly as stored; no scheme default is
    // substituted.
    return port < 0 || port == uri.authority.port;
}

std::vector<URI> proxyFromList(const URI& uri, std::string proxy, std::string bypassList) {
    QUARNEL_LOG_DEBUG(g_log) << "Finding proxy for URI " << redactedForLog(uri) << ".";
    std::vector<URI> result;
    if (proxy.empty()) {
        QUARNEL_LOG_DEBUG(g_log) << "Empty proxy string!";
        return result;
    }
    // In "p:80!*.local!x" with no separate bypass list, the bypass list becomes "*.local" and the
    // proxy string becomes "p:80". A bypass list that was passed in wins over the appended one.
    if (const size_t bang = proxy.find('!'); bang != std::string::npos) {
        if (bypassList.empty()) {
            const size_t second = proxy.find('!', bang + 1);
            bypassList = proxy.substr(bang + 1, second == std::string::npos ? std::string::npos : second - bang - 1);
        }
        proxy.resize(bang);
    }

    // Any bypass match returns the empty result, meaning a direct connection, before any proxy
    // entry is read.
    for (const std::string& entry : split(bypassList, ';')) {
        QUARNEL_LOG_DEBUG(g_log) << "Considering bypass list entry \"" << entry << "\".";
        if (bypassEntryMatches(entry, uri)) {
            QUARNEL_LOG_DEBUG(g_log) << "Entry matched!";
            return result;
        }
    }

    for (const std::string& entry : split(proxy, ';')) {
        const std::string shown = loggableProxyEntry(entry);
        QUARNEL_LOG_DEBUG(g_log) << "Considering proxy \"" << shown << "\".";
        boost::smatch parts;
        if (!boost::regex_match(entry, parts, proxyEntryExpression())) {
            QUARNEL_LOG_DEBUG(g_log) << "Invalid proxy \"" << shown << "\".";
            continue;
        }
        // Entries prefixed for another scheme are skipped, while unprefixed entries apply to every
        // scheme.
        if (parts[1].matched && !equalsIgnoringCase(parts[1].str(), uri.scheme())) continue;
        const std::string text = parts[2].str();
        boost::smatch address;
        if (!boost::regex_match(text, address, proxyTextExpression())) {
            QUARNEL_LOG_DEBUG(g_log) << "Invalid proxy \"" << shown << "\".";
            continue;
        }
        const std::string proxyText = uri.scheme() + "://" + address[1].str();
        // A proxy that does not form a URI is skipped like any other unreadable entry, so that the next
        // entries still count.
        try {
            URI proxyUri(proxyText);
            QUARNEL_LOG_DEBUG(g_log) << "Proxy matches. Using proxy URI \"" << redactedForLog(proxyUri) << "\".";
            result.push_back(proxyUri);
        } catch (const std::invalid_argument&) {
            QUARNEL_LOG_DEBUG(g_log) << "Invalid proxy \"" << shown << "\".";
        }
    }
    return result;
}

}  // namespace HTTP
}  // namespace Quarnel
