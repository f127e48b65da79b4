#pragma once
// Running proxy auto-configuration (PAC) scripts. A script runs in a JavaScript engine of its own, in a
// child process that ends when the time limit passes, with a memory limit, and with no I/O but the
// standard PAC helper functions (isPlainHostName, dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet,
// dnsResolve, myIpAddress, dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange; alert does
// nothing). Name look-ups go to the network services the caller passes.

#include <chrono>
#include <optional>
#include <string>

#include "platform/winhttp_network.h"

namespace Pac {

// FindProxyForURL(url, host) of the script: its answer ("PROXY a:1; DIRECT"), or nullopt when the script
// does not compile, throws, answers with something other than a string, or overruns the time or memory.
std::optional<std::string> findProxyForUrl(const std::string& script, const std::string& url,
                                           const std::string& host, const WinHttpNetwork::Services& network,
                                           std::chrono::milliseconds timeLimit = std::chrono::seconds(5));

}  // namespace Pac
