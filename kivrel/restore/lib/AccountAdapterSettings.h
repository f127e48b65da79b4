#pragma once
// What the account-service callers read from the language module and the registry.

#include <string>

#include "quarnel/uri.h"

namespace Ulvo {

// String 112 (the service's URL), replaced by the registry's "bhost" when set; https unless loopback.
Quarnel::URI accountServiceUri();
// String 119 (the client version) and string 102 (the lower-case brand word), in UTF-8.
std::string clientVersion();
std::string clientCodename();

}  // namespace Ulvo
