// Timers over a clock the test sets, and the clock itself.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/config.h"
#include "quarnel/timer.h"

namespace {

using Quarnel::Timer;
using Quarnel::TimerManager;

class ManualTimers : public TimerManager {
public:
    unsigned long long clock = 1000000000ull;
    int wakeUps = 0;

    // Runs what is due and records each callable's tag in order.
    void fire() {
        for (auto& callable : processTimers())
            callable();
    }

protected:
    unsigned long long readClock() override { return clock; }
    void onTimerInsertedAtFront() override { ++wakeUps; }
};

struct TimerTest : ::testing::Test {
    ManualTimers timers;
    std::vector<std::string> fired;

    std::function<void()> tag(const std::string& name) {
        return [this, name] { fired.push_back(name); };
    }
};

TEST_F(TimerTest, DueTimersFireInExpiryOrderAndOneShotsOnlyOnce) {
    auto late = timers.registerTimer(300, tag("late"));
    auto early = timers.registerTimer(100, tag("early"));
    auto never = timers.registerTimer(1000, tag("never"));
    EXPECT_EQ(100u, timers.nextTimer());
    timers.clock += 300;  // exactly the expiry of "late": it is due
    timers.fire();
    EXPECT_EQ((std::vector<std::string>{"early", "late"}), fired);
    EXPECT_EQ(700u, timers.nextTimer());
    EXPECT_FALSE(early->cancel());
    EXPECT_FALSE(late->refresh());
    EXPECT_FALSE(late->reset(5, true));
    EXPECT_TRUE(never->cancel());
    EXPECT_FALSE(never->cancel());
    EXPECT_EQ(~0ull, timers.nextTimer());
    timers.clock += 5000;
    timers.fire();
    EXPECT_EQ(2u, fired.size());
}

TEST_F(TimerTest, TimersWithOneExpiryFireTogetherInAddressOrder) {
    auto a = timers.registerTimer(50, tag("a"));
    auto b = timers.registerTimer(50, tag("b"));
    timers.clock += 50;
    timers.fire();
    ASSERT_EQ(2u, fired.size());
    EXPECT_EQ(std::less<Timer*>()(a.get(), b.get()) ? "a" : "b", fired[0]);
}

TEST_F(TimerTest, RecurringTimersRearmFromThePassThatFiredThem) {
    auto tick = timers.registerTimer(100, tag("tick"), true);
    timers.clock += 250;  // late by 150
    timers.fire();
    EXPECT_EQ(100u, timers.nextTimer());
    timers.clock += 100;
    timers.fire();
    EXPECT_EQ(2u, fired.size());
    EXPECT_TRUE(tick->cancel());
    timers.clock += 1000;
    timers.fire();
    EXPECT_EQ(2u, fired.size());
}

TEST_F(TimerTest, RefreshAndResetMoveTheExpiry) {
    auto timer = timers.registerTimer(100, tag("t"));
    timers.clock += 60;
    EXPECT_TRUE(timer->refresh());
    EXPECT_EQ(100u, timers.nextTimer());
    // Same interval, not from now: nothing changes.
    EXPECT_TRUE(timer->reset(100, false));
    EXPECT_EQ(100u, timers.nextTimer());
    // A new interval counts from the previous start, the refresh 10 ago: expiry = start + 30.
    timers.clock += 10;
    EXPECT_TRUE(timer->reset(30, false));
    EXPECT_EQ(20u, timers.nextTimer());
    EXPECT_TRUE(timer->reset(500, true));
    EXPECT_EQ(500u, timers.nextTimer());
}

TEST_F(TimerTest, OwnerIsWokenOnceUntilItAsksAgain) {
    timers.registerTimer(1000, tag("a"));
    EXPECT_EQ(1, timers.wakeUps);
    timers.registerTimer(500, tag("b"));  // earlier, but a wake-up is outstanding
    EXPECT_EQ(1, timers.wakeUps);
    timers.nextTimer();
    timers.registerTimer(2000, tag("c"));  // not the earliest
    EXPECT_EQ(1, timers.wakeUps);
    auto d = timers.registerTimer(100, tag("d"));
    EXPECT_EQ(2, timers.wakeUps);
    timers.nextTimer();
    EXPECT_TRUE(d->refresh());  // a refresh only moves a timer later
    EXPECT_EQ(2, timers.wakeUps);
    EXPECT_TRUE(d->reset(10, true));
    EXPECT_EQ(3, timers.wakeUps);
}

TEST_F(TimerTest, ClockRollingBackBeyondTheThresholdFiresEveryTimer) {
    auto recurring = timers.registerTimer(10000000, tag("recurring"), true);
    timers.registerTimer(20000000, tag("once"));
    timers.registerTimer(10, tag("due"));
    timers.clock += 10;
    timers.fire();  // records the previous reading
    ASSERT_EQ(1u, fired.size());
    timers.clock -= 4000000;  // within the 5 s threshold: only late
    timers.fire();
    EXPECT_EQ(1u, fired.size());
    timers.clock -= 6000000;
    timers.fire();
    EXPECT_EQ((std::vector<std::string>{"due", "recurring", "once"}), fired);
    EXPECT_EQ(10000000u, timers.nextTimer());  // re-armed from the new reading
    recurring->cancel();
}

TEST_F(TimerTest, ThresholdComesFromTheConfiguration) {
    auto threshold = Quarnel::Config::lookup<unsigned long long>("timer.clockrolloverthreshold", 0);
    threshold->val(1000);
    timers.registerTimer(1000000, tag("a"));
    timers.fire();
    timers.clock -= 2000;
    timers.fire();
    threshold->val(5000000);
    EXPECT_EQ(1u, fired.size());
}

TEST_F(TimerTest, ConditionalTimerSkipsItsCallableOnceTheConditionIsGone) {
    auto alive = std::make_shared<int>(1);
    auto dead = std::make_shared<int>(2);
    timers.registerConditionalTimer(10, tag("alive"), alive);
    timers.registerConditionalTimer(10, tag("dead"), dead);
    dead.reset();
    timers.clock += 10;
    timers.fire();
    EXPECT_EQ((std::vector<std::string>{"alive"}), fired);
}

TEST_F(TimerTest, CallablesMayUseTimersWhileTheyRun) {
    Timer::ptr first, second;
    first = timers.registerTimer(10, [&] {
        second = timers.registerTimer(5, tag("second"));
        EXPECT_FALSE(first->cancel());
    });
    timers.clock += 10;
    timers.fire();
    timers.clock += 5;
    timers.fire();
    EXPECT_EQ((std::vector<std::string>{"second"}), fired);
}

TEST(TimerManagerLifetime, TimersOutlivingTheirManagerAreSafeToUse) {
    Timer::ptr armed, recurring, fired;
    auto released = std::make_shared<int>(0);
    {
        ManualTimers timers;
        armed = timers.registerTimer(100, [released] {});
        recurring = timers.registerTimer(100, [] {}, true);
        fired = timers.registerTimer(1, [] {});
        timers.clock += 1;
        timers.fire();
    }
    // The callables are released with the manager, without running.
    EXPECT_EQ(1, released.use_count());
    for (const Timer::ptr& timer : {armed, recurring, fired}) {
        EXPECT_FALSE(timer->cancel());
        EXPECT_FALSE(timer->refresh());
        EXPECT_FALSE(timer->reset(10, true));
    }
}

TEST(Clock, ConvertsCountsExactly) {
    EXPECT_EQ(2500000u, Quarnel::microsecondsFromCounter(25000000, 10000000));
    EXPECT_EQ((1ull << 45) / 10, Quarnel::microsecondsFromCounter(1ull << 45, 10000000));
    EXPECT_EQ(1234567u, Quarnel::microsecondsFromCounter(1234567891, 1000000000));
}

TEST(Clock, NeverGoesBackwards) {
    unsigned long long previous = TimerManager::now();
    for (int i = 0; i < 10000; ++i) {
        unsigned long long current = TimerManager::now();
        ASSERT_GE(current, previous);
        previous = current;
    }
}

}  // namespace
