#pragma once
// A byte stream to a target through an HTTP proxy's CONNECT.

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

// Sends CONNECT for the target's host and port (80 or 443 by its scheme when it names none) to the proxy
// through the broker. Throws std::invalid_argument for a target without a host or a port it cannot tell,
// and InvalidResponseException ("Proxy connection failed") when the proxy answers anything but 200.
Stream::ptr tunnel(const RequestBroker::ptr& requestBroker, const URI& proxy, const URI& target);

}  // namespace HTTP
}  // namespace Quarnel
