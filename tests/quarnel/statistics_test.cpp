/*
 * Checks the statistic types. The average is built from a count and a sum, and the minimum and
 * maximum only move one way; one type combines all of them. The file also covers updates from
 * several threads, a global registry that stores copies under names it refuses to reuse, and a
 * scoped timer that adds one elapsed time. Two helpers render a statistic through serialize and
 * list its children through begin and next.
 */
#include "quarnel/statistics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace Quarnel;

namespace {

std::string text(const Statistic& statistic) {
    std::ostringstream os;
    statistic.serialize(os);
    return os.str();
}

// Follows begin and next until next returns null, so the vector keeps the order in which the
// statistic exposes its children.
std::vector<const Statistic*> children(const Statistic& statistic) {
    std::vector<const Statistic*> result;
    for (const Statistic* child = statistic.begin(); child; child = statistic.next(child)) result.push_back(child);
    return result;
}

}  // namespace

// Adding 3 and 4 gives sum 7 and count 2, and the average serializes as 7/2 = 3. With count 0 it
// prints 0 instead of dividing. Only sum carries the units.
TEST(Statistics, AverageIsIntegerDivisionAndZeroWhenEmpty) {
    AverageStatistic<unsigned int> average("us");
    EXPECT_EQ(text(average), "0");
    average.add(3);
    average.add(4);
    EXPECT_EQ(text(average), "3");
    EXPECT_EQ(children(average), (std::vector<const Statistic*>{&average.count, &average.sum}));
    EXPECT_EQ(average.count.units, nullptr);
    EXPECT_STREQ(average.sum.units, "us");
    average.reset();
    EXPECT_EQ(text(average), "0");
    EXPECT_EQ(average.sum.value, 0u);
}

TEST(Statistics, MinimumAndMaximumOnlyMoveOneWay) {
    MinStatistic<unsigned int> min;
    // An empty minimum starts at the largest unsigned int, so the first update always lowers it;
    // reset returns it there. The maximum starts and resets at 0.
    EXPECT_EQ(min.value, 4294967295u);
    min.update(5);
    min.update(7);
    EXPECT_EQ(text(min), "5");
    min.reset();
    EXPECT_EQ(min.value, 4294967295u);

    MaxStatistic<unsigned int> max;
    max.update(9);
    max.update(2);
    EXPECT_EQ(text(max), "9");
    max.reset();
    EXPECT_EQ(max.value, 0u);
}

TEST(Statistics, AverageMinMaxWalksItsChildrenAndResetsThemAll) {
    AverageMinMaxStatistic<unsigned int> s("us");
    // The sum 42 over a count of 3 serializes as 14. Every child except count carries the units.
    for (unsigned int v : {10u, 2u, 30u}) s.add(v);
    EXPECT_EQ(children(s), (std::vector<const Statistic*>{&s.min, &s.max, &s.count, &s.sum}));
    EXPECT_EQ(s.min.value, 2u);
    EXPECT_EQ(s.max.value, 30u);
    EXPECT_EQ(s.count.value, 3u);
    EXPECT_EQ(s.sum.value, 42u);
    EXPECT_EQ(text(s), "14");
    EXPECT_STREQ(s.min.units, "us");
    EXPECT_STREQ(s.max.units, "us");
    EXPECT_EQ(s.count.units, nullptr);
    s.reset();
    EXPECT_EQ(s.min.value, 4294967295u);
    EXPECT_EQ(s.max.value, 0u);
    EXPECT_EQ(s.count.value, 0u);
    EXPECT_EQ(s.sum.value, 0u);
}

// Four threads add each of 1..400000 exactly once, so count, min and max must come out exact. The
// true sum, 400000*400001/2, is beyond 32 bits, so the expected value is reduced modulo 2^32, as
// the unsigned sum is.
TEST(Statistics, UpdatesFromManyThreadsLoseNothing) {
    AverageMinMaxStatistic<unsigned int> s;
    MaxStatistic<unsigned int> highest;
    constexpr unsigned kThreads = 4, kPerThread = 100000;
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < kPerThread; ++i) {
                s.add(t * kPerThread + i + 1);
                // The values run 0..399999, so the maximum must be n - 1.
                highest.update(t * kPerThread + i);
            }
        });
    for (auto& thread : threads) thread.join();
    constexpr unsigned n = kThreads * kPerThread;
    EXPECT_EQ(s.count.value, n);
    EXPECT_EQ(s.sum.value, static_cast<unsigned int>(uint64_t(n) * (n + 1) / 2));  // wraps like the counter
    EXPECT_EQ(s.min.value, 1u);
    EXPECT_EQ(s.max.value, n);
    EXPECT_EQ(highest.value, n - 1);
}

TEST(Statistics, RegistryKeepsACopyAndRefusesANameTwice) {
    // A name stays taken for the life of the process: each run registers a name of its own.
    static int run = 0;
    const std::string name = "test.registry.max" + std::to_string(run++);
    MaxStatistic<unsigned int> original("items");
    original.update(4);
    // Stores a copy and returns a pointer to it. Updates through that pointer leave original
    // unchanged.
    auto* stored = Statistics::registerStatistic(name, original, "a test value");
    ASSERT_NE(stored, &original);
    EXPECT_EQ(stored->value, 4u);
    EXPECT_STREQ(stored->units, "items");
    stored->update(8);
    EXPECT_EQ(original.value, 4u);

    // A name already taken is refused even for a statistic of another type.
    EXPECT_THROW(Statistics::registerStatistic(name, CountStatistic<unsigned int>()),
                 std::invalid_argument);
    // The first registration is still alive and in use.
    stored->update(9);
    EXPECT_EQ(stored->value, 9u);
}

// Sleeping 3 ms must add at least 3000 to sum; the upper bound only catches gross errors. finish
// records once, and the destructor records only when finish was not called. With a null target
// nothing is recorded.
TEST(Statistics, TimeStatisticRecordsOnceInMicroseconds) {
    AverageMinMaxStatistic<unsigned int> target("us");
    {
        TimeStatistic timer(&target);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        timer.finish();
        EXPECT_EQ(target.count.value, 1u);
        EXPECT_GE(target.sum.value, 3000u);
        EXPECT_LT(target.sum.value, 3000000u);
    }
    EXPECT_EQ(target.count.value, 1u);  // the destructor adds nothing more
    {
        TimeStatistic timer(&target);
    }
    EXPECT_EQ(target.count.value, 2u);  // or records by itself when not finished
    {
        TimeStatistic timer(nullptr);
        timer.finish();
    }
    EXPECT_EQ(target.count.value, 2u);
}
