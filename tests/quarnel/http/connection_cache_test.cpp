// The connection cache's waiting requests, over a stream broker whose connects the test holds and fails.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>

#include "quarnel/future.h"
#include "quarnel/http/client.h"
#include "quarnel/http/connection_cache.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/memory.h"
#include "support/run_on_fiber.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Each connect takes the next script entry: held until released and then made or failed, or failed at once.
class ScriptedStreamBroker : public StreamBroker {
public:
    struct Connect {
        bool hold = false;
        bool fail = false;
        Future<Void> release;
    };
    std::deque<Connect> script;
    std::atomic<int> started{0};

    Stream::ptr getStream(const URI&) override {
        Connect& connect = script.at(started++);
        if (connect.hold) connect.release.wait();
        if (connect.fail) QUARNEL_THROW(ConnectionRefusedException());
        return std::make_shared<MemoryStream>();
    }
};

void yieldUntil(const std::function<bool()>& done) {
    while (!done()) Scheduler::yield();
}

}  // namespace

// B is being made when A (forced) fails; C waits for B: it gets B's connection when B is made, and fails
// only when B itself fails.
TEST(ConnectionCache, AWaiterFailsOnlyForTheAttemptItWaitedFor) {
    IOManager io(1);
    for (bool bFails : {false, true}) {
        SCOPED_TRACE(bFails);
        auto streams = std::make_shared<ScriptedStreamBroker>();
        streams->script.resize(2);
        streams->script[0].hold = true;
        streams->script[0].fail = bFails;
        streams->script[1].fail = true;
        ConnectionCache::ptr cache = ConnectionCache::create(streams, &io);
        const URI uri("http://example.test/x");

        TestSupport::runOnFiber(io, std::chrono::seconds(20), [&] {
            std::atomic<int> finished{0};
            std::shared_ptr<ClientConnection> b, c;
            std::exception_ptr cFailure;
            io.schedule([&] {
                try {
                    b = cache->getConnection(uri, false).first;
                } catch (...) {
                }
                ++finished;
            });
            yieldUntil([&] { return streams->started == 1; });
            EXPECT_THROW(cache->getConnection(uri, true), ConnectionRefusedException);
            io.schedule([&] {
                try {
                    c = cache->getConnection(uri, false).first;
                } catch (...) {
                    cFailure = std::current_exception();
                }
                ++finished;
            });
            for (int i = 0; i < 10; ++i) Scheduler::yield();
            streams->script[0].release.signal();
            yieldUntil([&] { return finished == 2; });

            if (bFails) {
                ASSERT_TRUE(cFailure);
                EXPECT_THROW(std::rethrow_exception(cFailure), PriorConnectionFailedException);
            } else {
                EXPECT_FALSE(cFailure);
                ASSERT_TRUE(b);
                EXPECT_EQ(c, b);
            }
        });
        EXPECT_EQ(streams->started, 2);
    }
}
