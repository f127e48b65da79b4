#pragma once
// The restore agent of the end-to-end tests: its storage adapters sign in as the test's user with the
// test's key and trust the test authority, as the program's own do with the signed-in user's.

#include <atomic>
#include <string>

#include "corvath/storage_peers.h"
#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"

class TestKeyAgent : public Ulvo::RestoreAgent {
public:
    static inline const std::string kKey = std::string(32, '\x11');

    using RestoreAgent::RestoreAgent;
    ~TestKeyAgent() override {
        stop();
        join();
    }
    std::shared_ptr<Ulvo::ZephalClientAdapterIF> makeAdapter(const std::shared_ptr<Ulvo::RestoreModel>& model,
                                                             Quarnel::IOManager* io, int32_t channels) override {
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(StorageTest::clientContext());
        if (!adapter->init({"u@example.com", "pw", "", false}, nullptr, model, io, channels)) return nullptr;
        adapter->setEncryptionKeys(17, {{3, kKey}});
        ++made;
        return adapter;
    }

    // Adapters made so far.
    std::atomic<int> made{0};
};
