/*
 * Sorts failures into those worth another attempt and the rest. It then loops a request through
 * the parent broker until the request succeeds, fails in a way that is not retriable, or the
 * callback declines. The retry count is either local to one call or shared through an external
 * atomic.
 */
#include "quarnel/http/retry_broker.h"

#include <boost/exception/get_error_info.hpp>

#include "quarnel/http/client.h"

namespace Quarnel {
namespace HTTP {

namespace {

// The site comes from the errinfo_source attached to the exception; a failure without one is never
// retried.
bool from(const boost::exception& e, bool connect, bool exchange) {
    const ExceptionSource* source = boost::get_error_info<errinfo_source>(e);
    if (!source) return false;
    return (*source == SOURCE_CONNECT && connect) || (*source == SOURCE_EXCHANGE && exchange);
}

}  // namespace

bool isRetriable(const std::exception_ptr& failure) {
    try {
        // Handlers are tried in order, so an exception matching more than one class is judged by
        // the first.
        std::rethrow_exception(failure);
    } catch (const SocketException& e) {
        return from(e, true, true);
    } catch (const PriorRequestFailedException& e) {
        // Another exchange's failure on the connection: a new connection can still work.
        return from(e, false, true);
    } catch (const PriorConnectionFailedException& e) {
        return from(e, true, true);
    } catch (const UnexpectedEofException& e) {
        return from(e, false, true);
    } catch (...) {
        return false;
    }
}

std::shared_ptr<ClientRequest> RetryRequestBroker::request(Request& request, bool forceNewConnection,
                                                           BodyCallback bodyCallback) {
    std::atomic<uint64_t> ownCount{0};
    std::atomic<uint64_t>& count = sharedRetryCount ? *sharedRetryCount : ownCount;
    while (true) {
        std::exception_ptr failure;
        try {
            std::shared_ptr<ClientRequest> result = parent()->request(request, forceNewConnection, bodyCallback);
            // Any success resets the count, the shared counter included.
            count.store(0);
            return result;
        } catch (...) {
            failure = std::current_exception();
        }
        // Outside the handler: the callback may put the fiber to sleep.
        if (!isRetriable(failure) || !retryCallback) std::rethrow_exception(failure);
        // fetch_add returns the old value, so the first retry is numbered 1. With a shared
        // counter, concurrent callers each get a distinct number.
        const uint64_t retry = count.fetch_add(1) + 1;
        if (!retryCallback(retry)) std::rethrow_exception(failure);
    }
}

}  // namespace HTTP
}  // namespace Quarnel
