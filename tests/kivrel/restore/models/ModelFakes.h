#pragma once
// Recording fakes of what a restore model calls out to (the account-service adapter, the expander, the
// support-log writer) and a recorder of the signals it emits, with a user and partner that keep a model's
// back references alive.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivrel/restore/controllers/RestoreExpander.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/SupportLogWriter.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/models/VossicAdapter.h"

namespace ModelFakes {

// Every call as one line ("status 7 completed", "counts", "transfer", "encryption"), in order.
class FakeVossicAdapter : public Ulvo::VossicAdapter {
public:
    void setUser(const std::shared_ptr<Ulvo::UserModel>&) override { record("user"); }
    void setPartner(const std::shared_ptr<Ulvo::PartnerModel>&) override { record("partner"); }
    void updateRestoreStatus(int32_t restoreId, const std::string& status) override {
        record("status " + std::to_string(restoreId) + " " + status);
    }
    void updateRestoreCounts(const std::shared_ptr<Ulvo::RestoreModel>&) override { record("counts"); }
    void loadEncryptionType(const std::shared_ptr<Ulvo::RestoreModel>&) override { record("encryption"); }
    void logTransfer(const std::shared_ptr<Ulvo::UserModel>&, const std::shared_ptr<Ulvo::RestoreModel>&) override {
        record("transfer");
    }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.clear();
    }

private:
    void record(const std::string& call) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_calls.push_back(call);
    }
    std::mutex m_lock;
    std::vector<std::string> m_calls;
};

class FakeExpander : public Ulvo::RestoreExpander {
public:
    void start() override { ++starts; }
    void cancel() override { ++cancels; }
    void join() override { ++joins; }
    std::atomic<int> starts{0}, cancels{0}, joins{0};
};

// A model whose expanders are fakes, each kept for the test to look at, and whose clock the test sets.
class TestModel : public Ulvo::RestoreModel {
public:
    using RestoreModel::RestoreModel;

    std::shared_ptr<Ulvo::RestoreExpander> makeExpander() override {
        auto expander = std::make_shared<FakeExpander>();
        expanders.push_back(expander);
        return expander;
    }
    int64_t currentTime() const override { return now.load(); }

    std::vector<std::shared_ptr<FakeExpander>> expanders;
    std::atomic<int64_t> now{1000};
};

// The user and partner a restore belongs to, the model and its adapter.
struct Restore {
    explicit Restore(bool withAdapter = true, const std::wstring& definition = std::wstring()) {
        user = std::make_shared<Ulvo::UserModel>();
        partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
        model = std::make_shared<TestModel>(partner, 42, L"Name", L"2026/12/11 04:11:03 -700", L"machine", 9,
                                            L"hash", definition);
        if (withAdapter) {
            adapter = std::make_shared<FakeVossicAdapter>();
            model->setVossicAdapter(adapter);
            adapter->clear();
        }
    }

    std::shared_ptr<Ulvo::UserModel> user;
    std::shared_ptr<Ulvo::PartnerModel> partner;
    std::shared_ptr<TestModel> model;
    std::shared_ptr<FakeVossicAdapter> adapter;
};

// Names of the model signals emitted, in order, while it is alive.
class SignalRecorder {
public:
    explicit SignalRecorder(Ulvo::RestoreModel& model) {
        watch(model.totalsChanged, "totals");
        watch(model.progressChanged, "progress");
        watch(model.destinationChanged, "destination");
        watch(model.expansionComplete, "expansionComplete");
        watch(model.stateChanged, "state");
        watch(model.cancelled, "cancelled");
        watch(model.failedFilesRequeued, "requeued");
        watch(model.startTimeSet, "startTime");
        watch(model.endTimeSet, "endTime");
        watch(model.rateChanged, "rate");
        watch(model.encryptionTypeChanged, "encryptionType");
        watch(model.needMoreFiles, "needMoreFiles");
    }

    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_names;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_names.clear();
    }

private:
    void watch(Ulvo::RestoreModel::ModelSignal& signal, const char* name) {
        m_connections.emplace_back(signal.connect([this, name](Ulvo::RestoreModel::ptr) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_names.push_back(name);
        }));
    }

    std::mutex m_lock;
    std::vector<std::string> m_names;
    std::vector<boost::signals2::scoped_connection> m_connections;
};

// Counts the support logs written while it is alive (the two settings it needs are registered).
class SupportLogCounter {
public:
    SupportLogCounter();
    ~SupportLogCounter() { Ulvo::setSupportLogWriter(nullptr); }
    std::atomic<int> written{0};
};

inline RestoreFile file(const std::wstring& path, uint64_t size = 10) {
    RestoreFile f;
    f.path = path;
    f.size = size;
    return f;
}

}  // namespace ModelFakes
