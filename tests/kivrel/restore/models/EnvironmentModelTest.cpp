// The environment model decides which restore runs; the partner model keeps an account's restores.
#include "kivrel/restore/models/EnvironmentModel.h"

#include <gtest/gtest.h>

#include "ModelFakes.h"
#include "platform/user32/message.h"

using namespace Ulvo;
using ModelFakes::Restore;
using Strings = std::vector<std::string>;

namespace {

// Records the environment's signals by the name of the restore they carry.
struct EnvironmentRecorder {
    explicit EnvironmentRecorder(EnvironmentModel& environment) {
        auto name = [this](const char* what) {
            return [this, what](RestoreModel::ptr model) {
                events.push_back(std::string(what) + " " + std::to_string(model->getRestoreId()));
            };
        };
        connections.emplace_back(environment.restoreAdded.connect(name("added")));
        connections.emplace_back(environment.restoreRemoved.connect(name("removed")));
        connections.emplace_back(environment.restoreSelected.connect(name("selected")));
        connections.emplace_back(environment.restoreDeselected.connect(name("deselected")));
        connections.emplace_back(environment.quitting.connect([this] { events.push_back("quitting"); }));
    }
    Strings events;
    std::vector<boost::signals2::scoped_connection> connections;
};

TEST(EnvironmentModel, OneRestoreRunsAtATime) {
    struct Case {
        const char* name;
        std::vector<int32_t> before;  // states of the restores already added
        int32_t added;
        std::vector<int32_t> after;  // states of all, the added one last
    };
    const Case cases[] = {
        {"first pending starts", {}, PENDING, {RUNNING}},
        {"another is active", {RUNNING}, PENDING, {RUNNING, PENDING}},
        {"a halted one is not active", {PAUSED}, PENDING, {PAUSED, RUNNING}},
        {"a pending one becomes active first", {PAUSED, PENDING}, PENDING, {PAUSED, RUNNING, PENDING}},
        {"a halted one is never started", {}, NETWORK_ERROR, {NETWORK_ERROR}},
        {"an ended one is never started", {}, COMPLETED, {COMPLETED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvironmentModel environment;
        std::vector<Restore> restores(c.before.size() + 1);
        for (size_t i = 0; i < c.before.size(); ++i) {
            // added while ended, so that adding starts none of them
            restores[i].model->setState(COMPLETED);
            environment.addRestoreModel(restores[i].model);
            restores[i].model->setState(c.before[i]);
        }
        restores.back().model->setState(c.added);
        environment.addRestoreModel(restores.back().model);
        std::vector<int32_t> states;
        for (Restore& r : restores) states.push_back(r.model->getState());
        EXPECT_EQ(states, c.after);
    }
}

TEST(EnvironmentModel, ActiveRestoreSkipsHaltedAndStartsPending) {
    EnvironmentModel environment;
    Restore paused, pending;
    environment.addRestoreModel(paused.model);
    paused.model->setState(PAUSED);
    pending.model->setState(COMPLETED);
    environment.addRestoreModel(pending.model);
    pending.model->setState(PENDING);
    EXPECT_EQ(environment.getActiveRestoreModel(), pending.model);
    EXPECT_EQ(pending.model->getState(), RUNNING);
}

TEST(EnvironmentModel, RemovingTheRunningRestoreStartsTheNext) {
    EnvironmentModel environment;
    Restore first, second, third;
    environment.addRestoreModel(first.model);
    environment.addRestoreModel(second.model);
    environment.addRestoreModel(third.model);
    EnvironmentRecorder recorder(environment);
    environment.removeRestoreModel(first.model);
    EXPECT_EQ(first.model->getState(), CANCELLED);
    EXPECT_EQ(second.model->getState(), RUNNING);
    EXPECT_EQ(third.model->getState(), PENDING);
    // removing a waiting one while another runs starts nothing
    environment.removeRestoreModel(third.model);
    EXPECT_EQ(environment.getRestoreModels(), (EnvironmentModel::RestoreList{second.model}));
    EXPECT_EQ(recorder.events, (Strings{"removed 42", "removed 42"}));
}

TEST(EnvironmentModel, SelectionStopsAnUnfinishedExpansionWhenItMoves) {
    EnvironmentModel environment;
    Restore a, b, c;
    a.model->restartExpansion(false);
    c.model->restartExpansion(false);
    c.model->setExpansionComplete();
    EnvironmentRecorder recorder(environment);
    environment.setSelectedRestoreModel(a.model);
    environment.setSelectedRestoreModel(a.model);
    EXPECT_EQ(a.model->expanders[0]->cancels.load(), 0);
    environment.setSelectedRestoreModel(c.model);
    EXPECT_EQ(a.model->expanders[0]->joins.load(), 1);
    environment.setSelectedRestoreModel(b.model);
    EXPECT_EQ(c.model->expanders[0]->cancels.load(), 0);
    EXPECT_EQ(recorder.events, (Strings{"selected 42", "selected 42", "deselected 42", "selected 42", "deselected 42",
                                        "selected 42"}));
    // adding a restore drops the selection silently
    environment.addRestoreModel(a.model);
    EXPECT_EQ(environment.getSelectedRestoreModel(), nullptr);
}

TEST(EnvironmentModel, QuitStopsExpansionsBeforeQuitting) {
    EnvironmentModel environment;
    Restore expanding, expanded;
    expanding.model->restartExpansion(false);
    expanded.model->restartExpansion(false);
    expanded.model->setExpansionComplete();
    environment.addRestoreModel(expanding.model);
    environment.addRestoreModel(expanded.model);
    int joinsWhenQuitting = -1;
    environment.quitting.connect([&] { joinsWhenQuitting = expanding.model->expanders[0]->joins.load(); });
    environment.quit();
    MSG quitMessage;  // quit also posts this thread's quit message: taken, so no later loop ends at once
    EXPECT_TRUE(PeekMessageW(&quitMessage, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(joinsWhenQuitting, 1);
    EXPECT_EQ(expanded.model->expanders[0]->joins.load(), 0);
}

TEST(PartnerModel, KeepsTheAccountsRestores) {
    auto user = std::make_shared<UserModel>();
    auto partner = std::make_shared<PartnerModel>(user, 3, L"Account");
    int listChanges = 0, selections = 0;
    partner->restoreListChanged.connect([&] { ++listChanges; });
    partner->selectedRestoreChanged.connect([&] { ++selections; });
    RestoreModel::ptr model = partner->createRestoreModel(5, L"n", L"t", L"alias", 1, L"hash", L"{}");
    // made but not listed, it still reaches its partner and user
    EXPECT_TRUE(partner->getRestoreList().empty());
    EXPECT_EQ(model->getPartner().lock(), partner);
    EXPECT_EQ(model->getPartner().lock()->getUser().lock(), user);
    EXPECT_EQ(model->getRestoreId(), 5);
    partner->setRestoreList({model, model});
    partner->removeRestoreModel(partner->createRestoreModel(6, L"", L"", L"", 1, L"", L""));
    EXPECT_EQ(partner->getRestoreList().size(), 2u);
    partner->removeRestoreModel(model);
    EXPECT_TRUE(partner->getRestoreList().empty());
    partner->setRestoreList({});
    EXPECT_EQ(listChanges, 2);
    partner->setSelectedRestoreModel(model);
    EXPECT_EQ(partner->getSelectedRestoreModel(), model);
    EXPECT_EQ(selections, 1);
}

}  // namespace
