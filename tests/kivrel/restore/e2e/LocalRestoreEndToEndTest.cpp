// Local restores end to end through the restore agent: an archive made by bsdtar or zip, files the user
// holds enciphered with the user's key, and a shipped drive's packages made by GNU tar through openssl enc.
// Each restore is added to the environment model and expanded; the agent alone runs it to COMPLETED, and
// the destination is compared with the source by diff -r.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/LocalRestoreFixture.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/scoped_environment.h"

using namespace Ulvo;
using TestPeers::runCommand;
using TestPeers::runShell;

namespace {

using LocalRestore::encipher;
using LocalRestore::kPackageKey;

// Builds the 32 bytes 0, 1, …, 31, the same key as bytes(range(32)) in the enciphering script, so
// the model can decrypt what python enciphered.
std::string userKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += char(i);
    return key;
}

// The destructor calls stop() and then join(), so an Agent that goes out of scope, even after a
// failed ASSERT, has been told to stop and waited for before the test goes on.
class Agent : public RestoreAgent {
public:
    using RestoreAgent::RestoreAgent;
    ~Agent() override {
        stop();
        join();
    }
};

// Polls every 10 ms for up to seconds * 100 tries (6000 for the default 60 s), then checks once
// more after the loop so a predicate that turns true right at the deadline still counts.
template <class Predicate>
bool eventually(Predicate predicate, int seconds = 60) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

class LocalRestoreEndToEnd : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any test uses the OpenSSL-backed code paths.
    static void SetUpTestSuite() { Quarnel::loadOpenSSLProviders(); }

    // Each test gets a fresh source tree plus an empty out/ directory beside it; out/ is where
    // every restore writes.
    void SetUp() override {
        LocalRestore::makeTree(m_dir.path());
        ASSERT_EQ(runShell(m_dir.path(), "mkdir out"), 0);
    }

    std::string out() const { return m_dir.file("out"); }

    // Hands the restore to the environment, expands it, and lets the agent run it to its end.
    void restoreThroughAgent(const std::shared_ptr<RestoreModel>& model) {
        // The destination is set before the model reaches the environment, so the agent never sees
        // it without one.
        model->setDestination(Quarnel::toUtf16(out()));
        m_environment->addRestoreModel(model);
        // The agent is started before expansion, so the model is expanded while an agent is
        // already running.
        Agent agent(m_environment);
        agent.start();
        LocalRestore::expand(*model);
        // ASSERT here returns only from this helper, not from the calling test.
        ASSERT_TRUE(model->readyToDownload.load());
        // Waits for either end state; a halted run then fails the COMPLETED check below instead of
        // sitting out the full timeout.
        EXPECT_TRUE(eventually([&] { return model->isEnded() || model->isHalted(); }));
        EXPECT_EQ(model->getState(), COMPLETED);
        EXPECT_EQ(model->getProcessedCount(), model->getTotalFileCount());
        EXPECT_EQ(model->getFailedCount(), 0);
        EXPECT_GT(model->getStartTime(), 0);
    }

    // Two packages, each a pax tar with its total-files header, AES-256-CBC enciphered behind a random IV.
    std::vector<std::wstring> makePackages() {
        std::string output;
        // Run in src/ and written to its parent; one.tar holds a.txt and empty.bin, two.tar holds
        // docs, each tagged with totalfiles=2, giving the 4 files checked later. On failure the
        // shell output is printed.
        EXPECT_EQ(
            runShell(m_dir.file("src"),
                     "tar --format=pax --pax-option=ULVO.totalfiles=2 -cf ../one.tar a.txt empty.bin && " +
                         encipher("../one.tar", "../one.tar.x") +
                         " && tar --format=pax --pax-option=ULVO.totalfiles=2 -cf ../two.tar docs && " +
                         encipher("../two.tar", "../two.tar.x"),
                     &output),
            0)
            << output;
        return {Quarnel::toUtf16(m_dir.file("one.tar.x")), Quarnel::toUtf16(m_dir.file("two.tar.x"))};
    }

    std::string leftovers() {
        std::string output;
        // Lists anything under out/ named *.part* or *.decoded; an empty result means the run left
        // no such files behind.
        runShell(out(), "find . -name '*.part*' -o -name '*.decoded'", &output);
        return output;
    }

    TestPeers::TempDir m_dir{"local-restore-e2e"};
    LocalRestore::Owner m_owner;
    // Tests may replace this environment, as the restart test does for each simulated start.
    std::shared_ptr<EnvironmentModel> m_environment = std::make_shared<EnvironmentModel>();
};

}  // namespace

TEST_F(LocalRestoreEndToEnd, ArchivesOfBsdtarAndZip) {
    struct Case {
        const char* tool;
        const char* command;
    };
    // Both tools write to the same ../a.archive, which is removed before each case.
    const Case cases[] = {{"bsdtar", "bsdtar -cf ../a.archive ."}, {"zip", "zip -qr ../a.archive ."}};
    // Incremented per case so the two models get distinct ids (1, then 2).
    int32_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // The fixture is shared by both cases, so out/ and the previous archive are cleared first.
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf a.archive out && mkdir out"), 0);
        std::string output;
        ASSERT_EQ(runShell(m_dir.file("src"), c.command, &output), 0) << output;
        auto model = std::make_shared<ArchiveRestoreModel>(m_owner.partner, id++,
                                                           Quarnel::toUtf16(m_dir.file("a.archive")),
                                                           L"archive", L"", L"machine", L"{}");
        restoreThroughAgent(model);
        // An empty diff -r report means out/ matches src/ exactly.
        EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
        EXPECT_EQ(leftovers(), "");
    }
}

TEST_F(LocalRestoreEndToEnd, FilesEncipheredWithTheUsersKey) {
    // Every file of src/ enciphered whole with the user's key (AES per 4096-byte sector) into in/, the
    // cipher made by python's cryptography; the chosen folder and a chosen file are decrypted into out/.
    const std::string script = R"PY(
import importlib.util, os, sys
spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
oracle = importlib.util.module_from_spec(spec); spec.loader.exec_module(oracle)
key = bytes(range(32))
for root, dirs, files in os.walk("src"):
    for name in files:
        source = os.path.join(root, name)
        target = os.path.join("in", os.path.relpath(source, "src"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        open(target, "wb").write(oracle.aes_py(key, open(source, "rb").read()))
)PY";
    TestPeers::writeFile(m_dir.file("encipher.py"), script);
    std::string output;
    // The oracle module's path goes in as argv[1]; expected/ gets just a.txt and docs/, the two
    // inputs chosen below, so empty.bin is not expected in out/.
    ASSERT_EQ(runShell(m_dir.path(),
                       "python3 encipher.py " ULVO_SOURCE_DIR "/tests/corvath/cipher_oracle.py && "
                       "mkdir expected && cp src/a.txt expected/ && "
                       "cp -r src/docs expected/docs",
                       &output),
              0)
        << output;
    auto model = std::make_shared<DecryptFileRestoreModel>(
        m_owner.partner, 20,
        std::vector<std::wstring>{Quarnel::toUtf16(m_dir.file("in/a.txt")),
                                  Quarnel::toUtf16(m_dir.file("in/docs"))},
        L"decrypt", L"", L"machine", L"{}");
    // The user's key is registered under 3 before the run; without it the decrypt restore could
    // not read in/.
    model->setUserKeys({{3, userKey()}});
    restoreThroughAgent(model);
    EXPECT_EQ(LocalRestore::differences(m_dir.file("expected"), out()), "");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(LocalRestoreEndToEnd, ShippedDrivePackagesOfGnuTarThroughOpensslEnc) {
    const std::vector<std::wstring> packages = makePackages();
    // The request handed to the model is written from the same packages and package key.
    auto model =
        std::make_shared<MediaRestoreModel>(m_owner.partner, 100001, packages, kPackageKey, L"device", L"",
                                            L"machine", writeDeviceRestoreRequest(packages, kPackageKey));
    restoreThroughAgent(model);
    // Two packages, each declaring totalfiles=2, make 4.
    EXPECT_EQ(model->getTotalFileCount(), 4);
    EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(LocalRestoreEndToEnd, StoppingTheAgentStopsTheRunAndTheNextAgentFinishesIt) {
    ASSERT_EQ(runShell(m_dir.file("src"), "zip -qr ../a.zip ."), 0);
    auto model = std::make_shared<ArchiveRestoreModel>(
        m_owner.partner, 30, Quarnel::toUtf16(m_dir.file("a.zip")), L"archive", L"", L"machine", L"{}");
    model->setDestination(Quarnel::toUtf16(out()));
    // Here expansion happens before the model is added and before any agent starts, unlike
    // restoreThroughAgent.
    LocalRestore::expand(*model);
    m_environment->addRestoreModel(model);
    {
        auto first = std::make_unique<Agent>(m_environment);
        // The first restored file makes the agent stop itself, so its run ends after exactly one
        // file.
        boost::signals2::scoped_connection watch = model->fileRestoredSignal.connect(
            [&](RestoreModel::ptr, RestoreFile) { first->RestoreAgent::stop(); });
        first->start();
        ASSERT_TRUE(eventually([&] { return model->getProcessedCount() > 0; }));
        // join() waits for the stopped run, and the connection is cut before the first agent is
        // destroyed at the end of this block.
        first->join();
        watch.disconnect();
        EXPECT_EQ(model->getProcessedCount(), 1);
        EXPECT_FALSE(model->isEnded());
    }
    // A new agent on the same environment must pick up the half-done model and restore the
    // remaining files.
    Agent second(m_environment);
    second.start();
    EXPECT_TRUE(eventually([&] { return model->isEnded() || model->isHalted(); }));
    EXPECT_EQ(model->getState(), COMPLETED);
    EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
    EXPECT_EQ(leftovers(), "");
}

TEST_F(LocalRestoreEndToEnd, ShippedDriveRestoreResumedAfterARestartRunsOnceTheKeyIsGivenAgain) {
    // XDG data and config paths point into the temp dir, and the resource instance created here is
    // destroyed at the end of the test.
    TestSupport::ScopedEnvironment environment;
    environment.set("XDG_DATA_HOME", m_dir.file("data"));
    environment.set("XDG_CONFIG_HOME", m_dir.file("config"));
    ResourcesHelper::createInstance(L"ja");
    const std::vector<std::wstring> packages = makePackages();
    int32_t id = 100002;
    // Stored once expanded, and stored before its expansion ended.
    for (bool expanded : {true, false}) {
        SCOPED_TRACE(expanded);
        // The database and out/ are cleared so each loop pass starts with no stored restores.
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf out state.db* && mkdir out"), 0);
        StatePersister::Options options;
        options.databasePath = m_dir.file("state.db");
        options.autostartFolder = m_dir.file("autostart");
        m_environment = std::make_shared<EnvironmentModel>();
        {
            // The persister is built before the model is added, on the same environment, and
            // shares its options with the second start so both open the same state.db.
            auto persister =
                std::make_unique<StatePersister>(m_environment, L"/opt/ulvo/UlvoOxbrae", options);
            auto model = std::make_shared<MediaRestoreModel>(
                m_owner.partner, id++, packages, kPackageKey, L"device", L"", L"machine",
                writeDeviceRestoreRequest(packages, kPackageKey));
            model->setDestination(Quarnel::toUtf16(out()));
            m_environment->restoreSelected(model);  // as the wizard's finish makes it
            m_environment->addRestoreModel(model);
            if (expanded) LocalRestore::expand(*model);
            // quit() runs while the persister still exists; the block then ends, destroying model
            // and persister before the next start.
            m_environment->quit();
        }
        // The next start: the restore comes back without its key and waits for it.
        m_environment = std::make_shared<EnvironmentModel>();
        auto persister = std::make_unique<StatePersister>(m_environment, L"/opt/ulvo/UlvoOxbrae", options);
        // The second persister must load exactly the one stored restore from state.db.
        ASSERT_EQ(m_environment->getRestoreModels().size(), 1u);
        auto model = std::dynamic_pointer_cast<MediaRestoreModel>(m_environment->getRestoreModels().front());
        ASSERT_TRUE(model);
        auto agent = std::make_unique<Agent>(m_environment);
        agent->start();
        // Restored without its package key, the model must move to WRONG_PRIVATE_KEY while the
        // agent runs.
        EXPECT_TRUE(eventually([&] { return model->getState() == WRONG_PRIVATE_KEY; }));
        std::shared_ptr<UserModel> user = model->getPartner().lock()->getUser().lock();
        ASSERT_TRUE(user);
        // A wrong key is refused and changes nothing; the right one lets the restore run to its end.
        EXPECT_FALSE(user->setPackageKey(std::string(32, 'w')));
        EXPECT_EQ(model->getState(), WRONG_PRIVATE_KEY);
        EXPECT_TRUE(user->setPackageKey(kPackageKey));
        EXPECT_TRUE(eventually([&] { return model->isEnded(); }));
        EXPECT_EQ(model->getState(), COMPLETED);
        EXPECT_EQ(model->getProcessedCount(), 4);
        EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
        EXPECT_EQ(leftovers(), "");
        // The agent is destroyed before quit(), so its run is stopped and joined first.
        agent.reset();
        m_environment->quit();
    }
    ResourcesHelper::destroyInstance();
}
