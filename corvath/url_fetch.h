#pragma once
// How the key manager fetches a web address (a customer key blob, a single-sign-on reply): through a
// function its caller supplies, which sends a GET over the caller's request brokers, with their TLS
// checks, and waits for the response head. Failures of the connection or of TLS are thrown as the
// framework's exceptions.

#include <functional>
#include <string>

#include "quarnel/streams/stream.h"

namespace Corvath {

struct UrlResponse {
    unsigned status = 0;
    // The response body, read to its end by the caller; null for a response without one.
    Quarnel::Stream::ptr body;
};

using UrlFetcher = std::function<UrlResponse(const std::string& url)>;

}  // namespace Corvath
