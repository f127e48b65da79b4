// The I/O manager's wait on its completion port: the time-out it asks for, and what it makes of one batch
// of packets.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "entry_point_stand_in.h"
#include "platform/completion_port.h"
#include "quarnel/iomanager.h"

namespace {

using namespace Quarnel;

TEST(IOManagerWait, TimeOutIsTheNextTimerInWholeMillisecondsPlusOne) {
    struct Case {
        unsigned long long us;
        DWORD ms;
    } cases[] = {
        {~0ull, INFINITE},  // no timer
        {0, 1},             // overdue
        {999, 1},
        {1000, 2},
        {1500, 2},
        {4294967293999ull, 4294967294u},
        // Further off than the longest finite wait: never INFINITE, never wrapped round to 0.
        {4294967294999ull, 4294967294u},
        {4294967295000ull, 4294967294u},
        {~0ull - 1, 4294967294u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(completionWaitTimeout(c.us), c.ms) << c.us;
}

// Stands in for the port wait: the first wait gets the batch the test made, later ones wait on the port.
struct ScriptedWait {
    static inline std::vector<OVERLAPPED_ENTRY> batch;
    static inline std::vector<DWORD> timeouts;

    static BOOL wait(HANDLE port, LPOVERLAPPED_ENTRY entries, ULONG capacity, PULONG removed, DWORD ms,
                     BOOL alertable) {
        timeouts.push_back(ms);
        if (batch.empty())
            return ::GetQueuedCompletionStatusEx(port, entries, capacity, removed, ms, alertable);
        std::copy(batch.begin(), batch.end(), entries);
        *removed = static_cast<ULONG>(batch.size());
        batch.clear();
        return TRUE;
    }
};

OVERLAPPED_ENTRY completionOf(AsyncEvent& event) {
    OVERLAPPED_ENTRY entry{};
    entry.lpOverlapped = &event.overlapped;
    return entry;
}

TEST(IOManagerWait, OneBatchWithAWakeUpQueuesTimersThenItsFibersAndCountsOnlyTheCompletions) {
    QuarnelTest::EntryPointStandIn<Quarnel::GetQueuedCompletionStatusEx> standIn(&ScriptedWait::wait);
    ScriptedWait::timeouts.clear();
    std::vector<int> ran;
    {
        // Only this thread runs the manager, so the whole exchange is in one order.
        IOManager io(1, true);
        AsyncEvent first, second, stillArmed;
        Fiber::ptr test = Fiber::current();
        for (auto [event, tag] : {std::pair{&first, 1}, std::pair{&second, 2}}) {
            io.schedule([&io, &ran, &test, event, tag] {
                io.registerEvent(event);
                Scheduler::yieldToScheduler();
                ran.push_back(tag);
                if (ran.size() == 3)
                    io.schedule(test);
            });
        }
        io.schedule([&] { io.registerEvent(&stillArmed); });
        io.registerTimer(0, [&] { ran.push_back(0); });  // overdue by the time the manager waits
        OVERLAPPED_ENTRY wakeUp{};
        wakeUp.lpCompletionKey = ~ULONG_PTR(0);
        ScriptedWait::batch = {completionOf(first), wakeUp, completionOf(second)};

        Scheduler::yieldToScheduler();
        EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(ScriptedWait::timeouts, std::vector<DWORD>{1});
        EXPECT_EQ(io.pendingEvents(), 1u);
        io.unregisterEvent(&stillArmed);
    }  // stops without waiting again: nothing is outstanding
    EXPECT_EQ(ScriptedWait::timeouts, std::vector<DWORD>{1});
}

}  // namespace
