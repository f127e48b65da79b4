#pragma once
// Proxy lists and bypass lists in the settings grammar: "[scheme=][scheme://]host:port;...", optionally
// followed by "!" and a bypass list "[scheme://]pattern[:port];...", where a pattern is "<local>" (any host
// without a dot) or a glob: "*" is any run of characters and every other character stands for itself,
// without regard to case.
//
// An entry that cannot be read is skipped with a log line; one bad entry never fails the whole lookup.
// Logged entries and URIs never show user information. Thread-safe.

#include <string>
#include <vector>

#include "quarnel/uri.h"

namespace Quarnel {
namespace HTTP {

// The proxies for the URI, in list order; empty means a direct connection. Each proxy URI carries the
// request's scheme, which tells the connection cache how to use it.
std::vector<URI> proxyFromList(const URI& uri, std::string proxy, std::string bypassList);

// Whether one bypass entry covers the URI; an entry that cannot be read covers nothing (and is logged).
bool bypassEntryMatches(const std::string& entry, const URI& uri);

// Whether the host matches the glob, without regard to case.
bool hostMatchesGlob(const std::string& host, const std::string& pattern);

// The entry as it may be logged: user information before an "@" is replaced by "***".
std::string loggableProxyEntry(const std::string& entry);

}  // namespace HTTP
}  // namespace Quarnel
