// The system-state placeholder of an online restore is added exactly once, by whichever of the user's
// confirmation and the end of the expansion comes second, however the two race on their threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kivrel/restore/models/ModelFakes.h"

namespace {

TEST(PlaceholderHandoff, ExactlyOneSideAddsIt) {
    for (int round = 0; round < 500; ++round) {
        ModelFakes::Restore restore;
        Ulvo::RestoreModel& model = *restore.model;
        std::atomic<int> added{0};
        std::atomic<bool> go{false};
        std::thread expander([&] {
            while (!go) {
            }
            if (model.endExpansionUnconfirmed()) ++added;
        });
        go = true;
        if (model.confirmExpansion()) ++added;
        expander.join();
        ASSERT_EQ(added.load(), 1) << "round " << round;
        EXPECT_TRUE(model.confirmed);
        // An expansion that runs again after the confirmation adds the placeholder at its end.
        model.beginExpansion();
        EXPECT_TRUE(model.confirmed);
        EXPECT_FALSE(model.expandedBeforeConfirm);
        EXPECT_TRUE(model.endExpansionUnconfirmed());
        EXPECT_FALSE(model.expandedBeforeConfirm);
    }
}

}  // namespace
