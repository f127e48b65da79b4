#include "quarnel/http/proxy_rules.h"

#include <cctype>
#include <climits>
#include <stdexcept>
#include <utility>

#include "quarnel/http/log_redaction.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:proxy");

// Splits "<letters><separator>rest" into the letters and the rest; without such a prefix, the whole text
// is the rest and the letters are empty.
std::pair<std::string, std::string> splitScheme(const std::string& text, const std::string& separator) {
    size_t letters = 0;
    while (letters < text.size() && std::isalpha(static_cast<unsigned char>(text[letters]))) ++letters;
    if (letters > 0 && text.compare(letters, separator.size(), separator) == 0)
        return {text.substr(0, letters), text.substr(letters + separator.size())};
    return {std::string(), text};
}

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
    return p == pattern.size();
}

bool bypassEntryMatches(const std::string& entry, const URI& uri) {
    if (entry.empty()) return false;
    // "[scheme://]pattern[:port]", the port being the digits after the last ":".
    auto [scheme, pattern] = splitScheme(entry, "://");
    long port = -1;
    if (const size_t colon = pattern.rfind(':'); colon != std::string::npos) {
        const std::string digits = pattern.substr(colon + 1);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
            if (digits.size() > 10 || std::stoll(digits) > INT_MAX) {
                QUARNEL_LOG_DEBUG(g_log) << "Invalid rule \"" << entry << "\".";
                return false;
            }
            port = std::stol(digits);
            pattern.resize(colon);
        }
    }
    if (!scheme.empty() && !equalsIgnoringCase(scheme, uri.scheme())) return false;
    const std::string host = uri.authority.host();
    if (pattern == "<local>") return host.find('.') == std::string::npos;
    if (!hostMatchesGlob(host, pattern)) return false;
    return port < 0 || port == uri.authority.port;
}

std::vector<URI> proxyFromList(const URI& uri, std::string proxy, std::string bypassList) {
    QUARNEL_LOG_DEBUG(g_log) << "Finding proxy for URI " << redactedForLog(uri) << ".";
    std::vector<URI> result;
    if (proxy.empty()) {
        QUARNEL_LOG_DEBUG(g_log) << "Empty proxy string!";
        return result;
    }
    if (const size_t bang = proxy.find('!'); bang != std::string::npos) {
        if (bypassList.empty()) {
            const size_t second = proxy.find('!', bang + 1);
            bypassList = proxy.substr(bang + 1, second == std::string::npos ? std::string::npos : second - bang - 1);
        }
        proxy.resize(bang);
    }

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
        auto [scheme, text] = splitScheme(entry, "=");
        if (!scheme.empty() && !equalsIgnoringCase(scheme, uri.scheme())) continue;
        const std::string proxyText = uri.scheme() + "://" + splitScheme(text, "://").second;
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
