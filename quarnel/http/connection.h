#pragma once
// What an HTTP/1.1 connection needs to carry message bodies over one byte stream: a transport that can
// find and unread (buffered when it cannot), the rule for whether a message has a body, and the stack of
// decoding or encoding layers for a body. The client connection derives from it and calls these for
// every request and response body.

#include <functional>
#include <string>

#include "quarnel/http/http.h"
#include "quarnel/http/notify_stream.h"

namespace Quarnel {
namespace HTTP {

class Connection {
public:
    // A stream without find or unread is put under a buffered stream that owns it, with partial reads.
    explicit Connection(Stream::ptr stream);

    // RFC 2616 4.3 and 4.4: status is 0 for a request; includeEmpty makes a Content-Length of 0 a body.
    // Method names are compared exactly, as stored in the request line.
    static bool hasMessageBody(const GeneralHeaders& general, const EntityHeaders& entity,
                               const std::string& method, int status, bool includeEmpty);

    // The body stream of a message over the connection, read side for a response (forRead) and write side
    // for a request: transfer-coding layers from the last listed coding (nearest the wire) outwards,
    // else a strict Content-Length limit, then a notifying stream whose end or close runs onDone and
    // whose failure runs onFailed. Closing the body never closes the connection. Throws
    // InvalidMessageHeaderException for a Content-Length a stream position cannot count.
    NotifyStream::ptr getStream(const GeneralHeaders& general, const EntityHeaders& entity,
                                std::function<void()> onDone, std::function<void()> onFailed, bool forRead);

    Stream::ptr stream;
};

}  // namespace HTTP
}  // namespace Quarnel
