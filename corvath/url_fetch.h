#pragma once
// How the key manager fetches a web address (a customer key blob, a single-sign-on reply): through a
// function its caller supplies, which sends a GET over the caller's request brokers, with their TLS
// checks, and waits for the response head. Failures of the connection or of TLS are thrown as the
// framework's exceptions.

#include <functional>
#include <string>
#include <vector>

#include "quarnel/exception.h"
#include "quarnel/http/broker.h"
#include "quarnel/streams/stream.h"
#include "quarnel/uri.h"

namespace Corvath {

struct UrlResponse {
    unsigned status = 0;
    // The response body, read to its end by the caller; null for a response without one.
    Quarnel::Stream::ptr body;
};

using UrlFetcher = std::function<UrlResponse(const std::string& url)>;

// A location that is not https on one of the hosts the fetch may reach; nothing was sent.
struct UrlRefusedException : virtual Quarnel::Exception {};

// The fetch of locations that the account service names (or a launch file that the service made): a GET
// through the broker, only for https URLs whose host (ignoring case) and port are those of one of the
// allowed origins, typically the service's base URI. Any other location, and an answer that a redirect
// brought from elsewhere, is UrlRefusedException, logged. A body is handed over only with status 200.
UrlFetcher serviceUrlFetcher(Quarnel::HTTP::RequestBroker::ptr broker, std::vector<Quarnel::URI> allowedOrigins);

}  // namespace Corvath
