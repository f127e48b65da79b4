#pragma once
// Repeats a request whose connection or exchange failed in a way worth retrying (network failures,
// connections that failed or closed under it, data cut short), as long as the callback agrees. Every
// retried failure counts, so the callback sees 1, 2, 3 ... and can end a run against a server that keeps
// failing.

#include <atomic>

#include "quarnel/http/broker.h"

namespace Quarnel {
namespace HTTP {

class RetryRequestBroker : public RequestBrokerFilter {
public:
    typedef std::shared_ptr<RetryRequestBroker> ptr;

    RetryRequestBroker(RequestBroker::ptr parent, std::function<bool(size_t)> retryCallback)
        : RequestBrokerFilter(std::move(parent)), retryCallback(std::move(retryCallback)) {}

    // Rethrows the very failure it caught when it gives up; other failures pass untouched.
    std::shared_ptr<ClientRequest> request(Request& request, bool forceNewConnection = false,
                                           BodyCallback bodyCallback = BodyCallback()) override;

    // Given the number of the retry about to be made; may sleep before it answers.
    std::function<bool(size_t)> retryCallback;
    // Owned elsewhere, or null for a counter per call. Set once, before the broker is used; a success
    // through any broker sharing it resets it.
    std::atomic<uint64_t>* sharedRetryCount = nullptr;
};

// Whether a failure is one the retry broker retries (by its class and the site it carries).
bool isRetriable(const std::exception_ptr& failure);

}  // namespace HTTP
}  // namespace Quarnel
