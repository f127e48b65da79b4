#pragma once
// The source of connected byte streams that connection brokers build connections on.

#include <memory>

#include "quarnel/streams/stream.h"
#include "quarnel/uri.h"

namespace Quarnel {
namespace HTTP {

class StreamBroker {
public:
    typedef std::shared_ptr<StreamBroker> ptr;

    virtual ~StreamBroker() = default;
    // A stream connected to the authority of the URI.
    virtual Stream::ptr getStream(const URI& uri) = 0;
    // Aborts connects in progress.
    virtual void cancelPending() {}
};

}  // namespace HTTP
}  // namespace Quarnel
