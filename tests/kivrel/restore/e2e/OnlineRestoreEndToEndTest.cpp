// An online restore end to end: a few hundred files in nested folders, most enciphered (some of them xz
// files), stored in the fake storage service, downloaded by the agent on its three channels through the
// real storage adapter, checked with sha1sum -c and diff -r; then the same restore paused and resumed, and
// again with the service killed and started again in the middle. Each run must end as completed, every
// file restored exactly once, nothing left beside the files.
// The account side is a fake: the keys are handed to the adapter directly, and the reports to the account
// service are recorded by the model's fake adapter.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "corvath/storage_peers.h"
#include "corvath/test_support.h"
#include "kivrel/restore/e2e/TestKeyAgent.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/ModelFakes.h"
#include "platform/path.h"
#include "quarnel/config.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

constexpr int kContainer = 9;  // the machine id of ModelFakes::Restore
constexpr int kFiles = 300;
const std::string kKey = TestKeyAgent::kKey;

// How often each file was reported restored, and the finish ordinals given, while it is alive.
class RestoredFiles {
public:
    explicit RestoredFiles(Ulvo::RestoreModel& model)
        : m_slot(model.fileRestoredSignal.connect([this](Ulvo::RestoreModel::ptr, const RestoreFile& file) {
              std::lock_guard<std::mutex> lock(m_lock);
              ++m_counts[file.path];
              m_ordinals.insert(file.finishCount);
          })) {}
    // Every one of count files restored once, with the ordinals 1 to count.
    void expectEachOnce(int count) {
        std::lock_guard<std::mutex> lock(m_lock);
        EXPECT_EQ(m_counts.size(), static_cast<size_t>(count));
        for (const auto& [path, times] : m_counts) EXPECT_EQ(times, 1) << Quarnel::toUtf8(path);
        EXPECT_EQ(m_ordinals.size(), static_cast<size_t>(count));
        if (!m_ordinals.empty()) {
            EXPECT_EQ(*m_ordinals.begin(), 1);
            EXPECT_EQ(*m_ordinals.rbegin(), count);
        }
    }

private:
    std::mutex m_lock;
    std::map<std::wstring, int> m_counts;
    std::set<int32_t> m_ordinals;
    boost::signals2::scoped_connection m_slot;
};

template <class Predicate>
bool eventually(Predicate predicate, int seconds = 120) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

class OnlineRestoreEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quarnel::loadOpenSSLProviders(); }

    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja");
        ASSERT_NO_FATAL_FAILURE(setStorageHost(fake_.uri()));
        makeTree();
    }
    void TearDown() override {
        Platform::setDriveFolder(L'D', "");
        ResourcesHelper::destroyInstance();
    }

    // src/ holds the files; stored/ their enciphered bodies; objects.json the fake's container; list the
    // server path, size and body of each, a line each.
    std::string withObjectDelay(double seconds) {
        std::string config;
        TestPeers::runShell(dir_.path(), "cat objects.json", &config);
        return "{\"object_delay\": " + std::to_string(seconds) + ", " + config.substr(config.find('{') + 1);
    }

    void makeTree() {
        const std::string oracle = std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py";
        const std::string script = R"PY(
import hashlib, importlib.util, json, lzma, os, random, sys
spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
oracle = importlib.util.module_from_spec(spec); spec.loader.exec_module(oracle)
key = bytes([0x11] * 32)
rng = random.Random(7)
objects, lines = [], []
os.makedirs("stored")
for i in range(int(sys.argv[2])):
    rel = "d%d/e%d/%s" % (i % 5, i % 3, "f%d" % i) if i % 4 else "d%d/f%d" % (i % 5, i)
    data = rng.randbytes(rng.choice([0, 1, 100, 4096, 4097, 70000]))
    if i % 7 == 0:
        rel += ".xz"
        data = lzma.compress(data)
    os.makedirs(os.path.dirname("src/" + rel), exist_ok=True)
    open("src/" + rel, "wb").write(data)
    body = os.path.abspath("stored/%d" % i)
    coding = "identity" if i % 10 == 0 else "x-ciphertext"
    stored = data if coding == "identity" else oracle.aes_py(key, data)
    open(body, "wb").write(stored)
    name = "C:\\tree\\" + rel.replace("/", "\\")
    objects.append({"fullpath": name, "versions": [{"versionId": "5", "stime": 5, "body_file": body,
                    "encoding": coding, "objectId": hashlib.sha1(stored).hexdigest()}]})
    lines.append("%s\t%d" % (name, len(stored)))
json.dump({"containers": {sys.argv[3]: {"objects": objects}}}, open("objects.json", "w"))
open("list", "w").write("\n".join(lines) + "\n")
)PY";
        TestPeers::writeFile(dir_.file("make.py"), script);
        shell("python3 make.py " + oracle + " " + std::to_string(kFiles) + " " + std::to_string(kContainer) +
              " && mkdir -p drive/out && ln -s drive/out out && (cd src && find . -type f -exec sha1sum {} + > ../sums)");
        Platform::setDriveFolder(L'D', dir_.file("drive"));
        std::string config;
        TestPeers::runShell(dir_.path(), "cat objects.json", &config);
        fake_.configure(config);
    }

    void queueAll(Ulvo::RestoreModel& model) {
        std::string list;
        TestPeers::runShell(dir_.path(), "cat list", &list);
        size_t at = 0;
        int count = 0;
        uint64_t bytes = 0;
        while (at < list.size()) {
            size_t tab = list.find('\t', at), end = list.find('\n', at);
            RestoreFile file;
            file.path = Quarnel::toUtf16(list.substr(at, tab - at));
            file.size = std::stoull(list.substr(tab + 1, end - tab - 1));
            file.stime = 5;
            model.queueFile(file);
            ++count;
            bytes += file.size;
            at = end + 1;
        }
        model.setTotals(count, bytes);
    }

    // A fresh destination and the whole tree queued again, the restore running from 0.
    void runAgain(Ulvo::RestoreModel& model) {
        shell("find out/ -mindepth 1 -delete");
        model.setProgress(0, 0);
        model.overwriteExisting = true;
        queueAll(model);
        restore_.adapter->clear();
        model.setState(Ulvo::RUNNING);
    }
    // The run ended as completed with every file counted once, and said so to the account service once.
    void expectCompleted(Ulvo::RestoreModel& model, RestoredFiles& restored) {
        ASSERT_TRUE(eventually([&] { return model.isEnded(); }, 240))
            << model.getProcessedCount() << " of " << kFiles << " state " << model.getState();
        // The reports follow the end state.
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> calls = restore_.adapter->calls();
            return std::count(calls.begin(), calls.end(), "transfer") > 0;
        }));
        EXPECT_EQ(model.getState(), Ulvo::COMPLETED);
        EXPECT_EQ(model.getProcessedCount(), kFiles);
        EXPECT_EQ(model.getFailedCount(), 0);
        restored.expectEachOnce(kFiles);
        const std::vector<std::string> calls = restore_.adapter->calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "status 42 completed"), 1);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "transfer"), 1);
        expectRestored();
    }
    // The GET requests for objects the fake recorded: target to the statuses answered, in order.
    std::map<std::string, std::vector<int64_t>> objectRequests() {
        std::map<std::string, std::vector<int64_t>> requests;
        for (const auto& record : fake_.records()) {
            const std::string& target = std::get<std::string>(record.at("target"));
            if (std::get<std::string>(record.at("method")) == "GET" && target.rfind("/namedObjects/9/", 0) == 0)
                requests[target].push_back(std::get<int64_t>(record.at("status")));
        }
        return requests;
    }

    int shell(const std::string& script) {
        std::string output;
        const int status = TestPeers::runShell(dir_.path(), script, &output);
        EXPECT_EQ(status, 0) << script << "\n" << output;
        return status;
    }
    // Whether the destination holds exactly the tree, byte for byte.
    void expectRestored() {
        shell("cd out && sha1sum --quiet -c \"" + dir_.file("sums") + "\"");
        shell("diff -r src out");
    }

    TestPeers::TempDir dir_{"online-restore-e2e"};
    TestSupport::ScopedEnvironment env_;
    StorageTest::StorageFake fake_{"{}"};
    ModelFakes::Restore restore_{true};
    std::shared_ptr<Ulvo::EnvironmentModel> environment_ = std::make_shared<Ulvo::EnvironmentModel>();
};

TEST_F(OnlineRestoreEndToEnd, TreeRestoredOnThreeChannelsAgainAfterPauseAndAfterANetworkCut) {
    Ulvo::RestoreModel& model = *restore_.model;
    // A drive of the backed-up kind: its folder is the test's own ("out" links to it).
    model.setDestination(L"D:\\out");
    queueAll(model);
    ASSERT_EQ(model.getTotalFileCount(), kFiles);
    restore_.adapter->clear();
    model.setState(Ulvo::RUNNING);
    model.readyToDownload = true;
    environment_->addRestoreModel(restore_.model);
    auto agent = std::make_shared<TestKeyAgent>(environment_);
    {
        RestoredFiles restored(model);
        agent->start();
        expectCompleted(model, restored);
        // One request per object, each answered whole.
        const auto requests = objectRequests();
        EXPECT_EQ(requests.size(), static_cast<size_t>(kFiles));
        for (const auto& [target, statuses] : requests) EXPECT_EQ(statuses, std::vector<int64_t>{200}) << target;
    }
    {
        SCOPED_TRACE("paused while files are in flight, then resumed");
        RestoredFiles restored(model);
        runAgain(model);
        ASSERT_TRUE(eventually([&] { return model.getProcessedCount() > 0; }));
        model.pause();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LT(model.getProcessedCount(), kFiles);
        model.resume();
        expectCompleted(model, restored);
        EXPECT_GE(agent->made.load(), 3);
    }
    {
        SCOPED_TRACE("the service killed in the middle and started again");
        RestoredFiles restored(model);
        // A slow service, so that the cut finds transfers under way however fast the client is.
        fake_.configure(withObjectDelay(0.05));
        fake_.clearRecords();
        runAgain(model);
        // Cut when a sixth of the objects was asked for: most of the tree is still to come.
        ASSERT_TRUE(eventually([&] { return objectRequests().size() >= kFiles / 6; }));
        fake_.kill();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(model.getProcessedCount(), kFiles);
        fake_.configure(withObjectDelay(0));
        fake_.restart();
        expectCompleted(model, restored);
        // The cut broke transfers that were asked for again, and every object was served in the end.
        const auto requests = objectRequests();
        EXPECT_EQ(requests.size(), static_cast<size_t>(kFiles));
        size_t askedAgain = 0;
        for (const auto& [target, statuses] : requests) askedAgain += statuses.size() > 1;
        EXPECT_GT(askedAgain, 0u);
        for (const auto& [target, statuses] : requests) {
            ASSERT_FALSE(statuses.empty());
            EXPECT_TRUE(statuses.back() == 200 || statuses.back() == 206) << target << " " << statuses.back();
        }
    }
}

// Every object answered with 500: each file is given up once its retries are spent, tried once more when
// the pass ends, and the restore ends with every file failed and nothing placed. The pause before each
// retry is cut short for the test.
TEST_F(OnlineRestoreEndToEnd, ServerErrorForEveryObjectEndsTheRestoreWithFailures) {
    auto pause = Quarnel::Config::lookup<unsigned long long>("restore.retrypause", 5000000ull);
    const unsigned long long oldPause = pause->val();
    pause->val(2000);
    std::string config;
    TestPeers::runShell(dir_.path(), "cat objects.json", &config);
    fake_.configure("{\"script\": [{\"status\": 500, \"times\": -1, \"body\": \"failed\"}], " + config.substr(1));
    Ulvo::RestoreModel& model = *restore_.model;
    model.setDestination(L"D:\\out");
    queueAll(model);
    model.setState(Ulvo::RUNNING);
    model.readyToDownload = true;
    environment_->addRestoreModel(restore_.model);
    auto agent = std::make_shared<TestKeyAgent>(environment_);
    agent->start();
    EXPECT_TRUE(eventually([&] { return model.isEnded(); }, 240))
        << model.getProcessedCount() << " of " << kFiles << " state " << model.getState();
    EXPECT_EQ(model.getState(), Ulvo::COMPLETED_WITH_FAILURES);
    EXPECT_EQ(model.getFailedCount(), kFiles);
    std::string placed;
    TestPeers::runShell(dir_.path(), "find out/ -type f | wc -l | tr -d ' \\n'", &placed);
    EXPECT_EQ(placed, "0");
    agent->stop();
    agent->join();
    pause->val(oldPause);
}

}  // namespace
