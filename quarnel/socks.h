#pragma once
// The client side of a SOCKS version 5 CONNECT (RFC 1928), without authentication: the connection cache
// asks it for a stream on which the proxy has already opened a TCP connection to the target.

#include <boost/exception/info.hpp>
#include <cstdint>
#include <string>

#include "quarnel/address.h"
#include "quarnel/exception.h"
#include "quarnel/http/stream_broker.h"
#include "quarnel/streams/stream.h"
#include "quarnel/uri.h"

namespace Quarnel {
namespace SOCKS {

struct Exception : virtual Quarnel::Exception {};
// A reply's version is not 5, the chosen method is neither 0 nor 0xFF, or the bound address type is unknown.
struct ProtocolViolationException : virtual Exception {};
// The proxy accepts none of the offered methods (it wants a login this client does not send).
struct NoAcceptableAuthenticationMethodException : virtual Exception {};
// The CONNECT reply's status or reserved byte is not 0; errinfo_reply_byte holds that byte.
struct InvalidResponseException : virtual Exception {};

struct tag_reply_byte;
typedef boost::error_info<tag_reply_byte, int> errinfo_reply_byte;

// Connects to the proxy through the broker (a proxy URI without a port reaches 1080) and asks it for the
// target: the IP address when one is given (its port included), else the host name and port. Returns the
// proxy's stream positioned at the target's first byte. A host name that is empty or longer than 255 bytes
// cannot be sent and throws std::invalid_argument before anything is connected. Runs on the calling fiber.
Stream::ptr tunnel(const HTTP::StreamBroker::ptr& streamBroker, const URI& proxy, const IPAddress::ptr& targetIP,
                   const std::string& targetHost, uint16_t targetPort);

}  // namespace SOCKS
}  // namespace Quarnel
