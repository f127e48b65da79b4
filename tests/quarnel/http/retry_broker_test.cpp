// The retry broker over a parent that fails as a table says.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include <boost/exception/get_error_info.hpp>

#include "quarnel/exception.h"
#include "quarnel/http/client.h"
#include "quarnel/http/retry_broker.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Fails with a fresh exception from the factory the first `failures` times, then answers.
struct FailingBroker : RequestBroker {
    // Default failures is the largest size_t, so unless a test lowers it every call throws. calls
    // counts every call, including one that answers.
    std::function<void()> thrower;
    size_t failures = ~size_t(0);
    size_t calls = 0;
    // Post-increment means that with failures = 1, call 0 throws and call 1 returns nullptr. That
    // null is the answer; no test reads it.
    std::shared_ptr<ClientRequest> request(Request&, bool, BodyCallback) override {
        if (calls++ < failures) thrower();
        return nullptr;
    }
};

// Builds a new E on each call and tags it with a source only when one is given, so the untagged
// case shows how an exception without a site is treated.
template <class E>
std::function<void()> failWith(std::optional<ExceptionSource> source) {
    return [source] {
        E e;
        if (source) e << errinfo_source(*source);
        throw e;
    };
}

}  // namespace

TEST(RetryRequestBroker, RetriesByClassAndSite) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        bool retried;
    };
    // A failure is retried only for certain pairs of class and site. A prior request failure, or
    // an unexpected EOF, is retried at exchange but not at connect. A prior connection failure is
    // retried at either site. Untagged timeouts, aborts, invalid responses and non-Quarnel
    // exceptions are never retried.
    const Case cases[] = {
        {"refused, connect", failWith<ConnectionRefusedException>(SOURCE_CONNECT), true},
        {"reset, exchange", failWith<ConnectionResetException>(SOURCE_EXCHANGE), true},
        {"socket, untagged", failWith<TimedOutException>(std::nullopt), false},
        {"prior request, exchange", failWith<PriorRequestFailedException>(SOURCE_EXCHANGE), true},
        {"closed, exchange", failWith<ConnectionVoluntarilyClosedException>(SOURCE_EXCHANGE), true},
        {"prior request, connect", failWith<PriorRequestFailedException>(SOURCE_CONNECT), false},
        {"prior connection, connect", failWith<PriorConnectionFailedException>(SOURCE_CONNECT), true},
        {"prior connection, exchange", failWith<PriorConnectionFailedException>(SOURCE_EXCHANGE), true},
        {"eof, exchange", failWith<UnexpectedEofException>(SOURCE_EXCHANGE), true},
        {"eof, connect", failWith<UnexpectedEofException>(SOURCE_CONNECT), false},
        {"aborted, exchange", failWith<OperationAbortedException>(SOURCE_EXCHANGE), false},
        {"invalid response", [] { throw InvalidResponseException(nullptr); }, false},
        {"not an exception class", [] { throw std::runtime_error("x"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parent = std::make_shared<FailingBroker>();
        parent->thrower = c.thrower;
        parent->failures = 1;
        std::vector<size_t> asked;
        // The callback gets the number of the retry about to be made and allows it by returning
        // true. Each number it sees is recorded.
        RetryRequestBroker broker(parent, [&](size_t n) {
            asked.push_back(n);
            return true;
        });
        Request request;
        // A retried failure is followed by success, so the callback was asked exactly once, with
        // 1. Otherwise the exception reaches the caller before the callback is ever asked.
        if (c.retried) {
            EXPECT_NO_THROW(broker.request(request));
            EXPECT_EQ(asked, std::vector<size_t>{1});
        } else {
            EXPECT_ANY_THROW(broker.request(request));
            EXPECT_TRUE(asked.empty());
        }
    }
}

// A server that keeps closing connections: every retry counts, and the callback ends the run.
TEST(RetryRequestBroker, CountsEveryRetryAndGivesUpWithTheSameException) {
    // Covers all three sites and classes that are retried, each failing on every call.
    for (auto thrower : {failWith<ConnectionVoluntarilyClosedException>(SOURCE_EXCHANGE),
                         failWith<PriorConnectionFailedException>(SOURCE_CONNECT),
                         failWith<ConnectionResetException>(SOURCE_EXCHANGE)}) {
        auto parent = std::make_shared<FailingBroker>();
        parent->thrower = thrower;
        std::vector<size_t> asked;
        RetryRequestBroker broker(parent, [&](size_t n) {
            asked.push_back(n);
            // Allows retries 1 and 2 and refuses 3. That makes three parent calls: the first try
            // plus two retries. The callback sees 1, 2 and 3.
            return n < 3;
        });
        Request request;
        try {
            broker.request(request);
            ADD_FAILURE() << "no failure";
        } catch (const boost::exception& e) {
            // The exception that reaches the caller still carries its errinfo_source tag.
            const ExceptionSource* source = boost::get_error_info<errinfo_source>(e);
            ASSERT_TRUE(source);
        }
        EXPECT_EQ(asked, (std::vector<size_t>{1, 2, 3}));
        EXPECT_EQ(parent->calls, 3u);
    }
}

TEST(RetryRequestBroker, SharedCounterCountsAcrossCallsAndSuccessResetsIt) {
    auto parent = std::make_shared<FailingBroker>();
    parent->thrower = failWith<ConnectionResetException>(SOURCE_EXCHANGE);
    parent->failures = 2;
    std::vector<size_t> asked;
    // The shared counter starts at 5, so the two retries are numbered 6 and 7. The success after
    // them sets it back to 0.
    std::atomic<uint64_t> shared{5};
    RetryRequestBroker broker(parent, [&](size_t n) {
        asked.push_back(n);
        return true;
    });
    broker.sharedRetryCount = &shared;
    Request request;
    broker.request(request);
    EXPECT_EQ(asked, (std::vector<size_t>{6, 7}));
    EXPECT_EQ(shared.load(), 0u);
}
