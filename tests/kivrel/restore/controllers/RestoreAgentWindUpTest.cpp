// The restore agent's wind-up against the fake storage service answering every object with 500: the agent
// is ended at all sorts of moments (files waiting for their first answer, sleeping before a retry, their
// restore just cancelled and its adapter being stopped) and must end every time, its I/O manager's threads
// gone, without a crash.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "corvath/storage_peers.h"
#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"
#include "tests/kivrel/restore/models/ModelFakes.h"

namespace {

// The agent with real storage adapters that trust the fake's certificate authority.
class FakeServiceAgent : public Ulvo::RestoreAgent {
public:
    using RestoreAgent::RestoreAgent;

protected:
    std::shared_ptr<Ulvo::ZephalClientAdapterIF> makeAdapter(const std::shared_ptr<Ulvo::RestoreModel>& model,
                                                             Quarnel::IOManager* ioManager,
                                                             int32_t channels) override {
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(StorageTest::clientContext());
        if (!adapter->init({"u@example.com", "pw", "", false}, nullptr, model, ioManager, channels)) return nullptr;
        adapter->setEncryptionKeys(0, {});
        return adapter;
    }
};

TEST(RestoreAgentWindUp, AgentWhoseDownloadsAllFailEndsEveryTime) {
    Quarnel::loadOpenSSLProviders();
    TestPeers::TempDir dir("agent-wind-up");
    TestSupport::ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    env.set("XDG_DATA_HOME", dir.file("data"));
    env.set("LANG", "C");
    ResourcesHelper::createInstance(L"ja");
    StorageTest::StorageFake fake("{\"script\": [{\"status\": 500, \"times\": -1}]}");
    setStorageHost(fake.uri());

    for (int run = 0; run < 200; ++run) {
        SCOPED_TRACE(run);
        ModelFakes::Restore restore(true);
        restore.model->setDestination(Quarnel::toUtf16(dir.file("out")));
        for (int i = 0; i < 12; ++i) restore.model->queueFile(ModelFakes::file(L"d\\" + std::to_wstring(i)));
        restore.model->setTotals(12, 120);
        restore.model->readyToDownload = true;
        auto environment = std::make_shared<Ulvo::EnvironmentModel>();
        environment->addRestoreModel(restore.model);
        auto agent = std::make_shared<FakeServiceAgent>(environment);
        agent->start();
        // A different moment each run: before the first requests, while the answers come, in the pauses.
        std::this_thread::sleep_for(std::chrono::milliseconds(run % 25 * 4));
        if (run % 2) restore.model->cancel();
        environment->quit();
        agent->stop();
        agent->join();
        if (run % 2 == 0) {
            // Every file the agent took came back before its I/O manager went: queued again or given up.
            auto lists = restore.model->getFileLists();
            EXPECT_EQ(lists.first->size() + lists.second->size(), 12u);
        }
    }
    ResourcesHelper::destroyInstance();
}

}  // namespace
