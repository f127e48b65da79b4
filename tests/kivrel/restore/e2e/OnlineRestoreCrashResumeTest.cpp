// An online restore of 2,000 files in nested folders, the program killed with SIGKILL part-way and started
// again: the second start loads the restore from its database and resumes it as a start with "/resume"
// does. Each start is a child process (this binary, re-run with a role) that builds the program's objects
// in start-up order: environment model, state persister on its database under $XDG_DATA_HOME, restore
// agent. The objects come from nginx through a relay that slows long replies, so that a few large files
// are still in transfer, their parts recorded, when the kill comes. Afterwards the tree is byte-identical,
// nothing placed before the kill is fetched or written again, no part file is left, and a kept part of a
// large file is continued by a range request that nginx answers 206.
// The account side is left out: the first start signs the user in with the key as the wizard would, and
// the second gets both back from the persister.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "corvath/storage_peers.h"
#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SingleFileRestore.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

constexpr int kContainer = 9;  // the restore's machine id names its container
constexpr int kRestoreId = 4711;
constexpr int kFiles = 2000;
const std::string kKey = std::string(32, '\x11');
// What a child is to do ("first" or "resumed") and the folder it shares with the test; set, the third
// has the first start replace existing files, as a second run of a restore does.
const char* const kRoleVariable = "ULVO_CRASH_RESUME_ROLE";
const char* const kDirVariable = "ULVO_CRASH_RESUME_DIR";
const char* const kOverwriteVariable = "ULVO_CRASH_RESUME_OVERWRITE";
// The test's certificate authority, made per process, is handed to the children as a file in that folder.
const char* const kAuthorityFile = "authority.pem";

using Clock = std::chrono::steady_clock;

template <class Predicate>
bool within(std::chrono::seconds limit, Predicate predicate) {
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

// Writes the certificates the test's client context trusts, as PEM.
void writeAuthority(const std::string& path) {
    FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(StorageTest::clientContext()));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            PEM_write_X509(out, certificate);
    std::fclose(out);
}

// The program's agent, its adapters made as the program makes them (the sign-on and keys of the restore's
// user) but trusting the parent test's authority.
class StorageAgent : public Ulvo::RestoreAgent {
public:
    // The context outlives the agent: adapters being stopped may still hold it.
    StorageAgent(Ulvo::EnvironmentModel::ptr environment, SSL_CTX* context)
        : RestoreAgent(std::move(environment)), m_context(context) {}
    ~StorageAgent() override {
        stop();
        join();
    }
    std::shared_ptr<Ulvo::ZephalClientAdapterIF> makeAdapter(const std::shared_ptr<Ulvo::RestoreModel>& model,
                                                             Quarnel::IOManager* io, int32_t channels) override {
        std::shared_ptr<Ulvo::PartnerModel> partner = model->getPartner().lock();
        std::shared_ptr<Ulvo::UserModel> user = partner ? partner->getUser().lock() : nullptr;
        if (!user) return nullptr;
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(m_context);
        Corvath::KeyManager::UserKeyList keys;
        for (const Ulvo::UserKeyHash& key : user->getUserKeys()) keys.emplace_back(key.kind, key.material);
        if (!adapter->init({Quarnel::toUtf8(user->username), Quarnel::toUtf8(user->password), "", false}, partner,
                           model, io, channels))
            return nullptr;
        adapter->setEncryptionKeys(keys.empty() ? 0 : 17, keys);
        return adapter;
    }

private:
    SSL_CTX* const m_context;
};

// What the wizard leaves behind for a confirmed online restore: the user signed in with its key, the
// restore selected (and so saved with them), its destination, its files queued and expanded, then added to
// the restores to run.
Ulvo::RestoreModel::ptr confirmRestore(const Ulvo::EnvironmentModel::ptr& environment,
                                       const std::shared_ptr<Ulvo::PartnerModel>& partner, const std::string& dir) {
    std::shared_ptr<Ulvo::UserModel> user = partner->getUser().lock();
    user->authenticate(L"u@example.com", L"pw");
    user->addUserKey(3, kKey);
    Ulvo::RestoreModel::ptr restore = partner->createRestoreModel(
        kRestoreId, L"Crash", L"2026/12/13 05:00:00 +000", L"machine", kContainer, L"hash", L"{}");
    user->setSelectedPartner(partner);
    partner->setSelectedRestoreModel(restore);
    environment->setSelectedRestoreModel(restore);
    restore->setDestination(L"D:\\out");
    restore->overwriteExisting = std::getenv(kOverwriteVariable) != nullptr;
    std::istringstream list(TestPeers::readFile(dir + "/list"));
    std::string line;
    int count = 0;
    uint64_t bytes = 0;
    while (std::getline(list, line)) {
        const size_t tab = line.find('\t');
        RestoreFile file;
        file.path = Quarnel::toUtf16(line.substr(0, tab));
        file.size = std::stoull(line.substr(tab + 1));
        file.stime = 5;
        restore->queueFile(file);
        ++count;
        bytes += file.size;
    }
    restore->setTotals(count, bytes);
    restore->setExpansionComplete();
    environment->addRestoreModel(restore);
    return restore;
}

// One start of the program, run by the test below in a child process of its own; it ends when killed, or
// when the restore has ended and the program quit.
TEST(OnlineRestoreCrashResumeChild, StartsTheProgram) {
    const char* role = std::getenv(kRoleVariable);
    const char* dir = std::getenv(kDirVariable);
    if (!role || !dir) GTEST_SKIP() << "run by OnlineRestoreCrashResume.KilledMidRestoreResumesEveryFileOnce";
    Quarnel::loadOpenSSLProviders();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(SSL_CTX_load_verify_locations(context, (std::string(dir) + "/" + kAuthorityFile).c_str(), nullptr), 1);
    ResourcesHelper::createInstance(L"ja");
    // What the agent and the storage adapter report goes to the child's output, for the test's messages.
    TestSupport::CapturedLog agentLog("restore:restoreagent", Quarnel::INFO);
    TestSupport::CapturedLog adapterLog("restore:zephalclientadapter", Quarnel::INFO);
    TestSupport::CapturedLog persisterLog("restore:persist", Quarnel::WARN);
    std::weak_ptr<Ulvo::RestoreModel> restoreGone;
    {
        auto environment = std::make_shared<Ulvo::EnvironmentModel>();
        // A short commit interval keeps the test short; a kill still loses the writes since the last commit.
        Ulvo::StatePersister::Options options;
        options.commitInterval = std::chrono::milliseconds(1000);
        auto persister = std::make_shared<Ulvo::StatePersister>(environment, L"/opt/ulvo/UlvoOxbrae", options);
        auto agent = std::make_shared<StorageAgent>(environment, context);
        agent->start();

        // The signed-in user and partner of the first start live as long as the program; the second
        // start's are the persister's.
        std::shared_ptr<Ulvo::UserModel> user;
        std::shared_ptr<Ulvo::PartnerModel> partner;
        Ulvo::RestoreModel::ptr restore;
        if (std::string(role) == "first") {
            user = std::make_shared<Ulvo::UserModel>();
            partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
            restore = confirmRestore(environment, partner, dir);
        } else {
            ASSERT_EQ(environment->getRestoreModels().size(), 1u);
            restore = environment->getRestoreModels().front();
        }
        std::printf("STARTED %s\n", role);
        std::fflush(stdout);
        restoreGone = restore;
        const bool ended = within(std::chrono::seconds(150), [&] { return restore->isEnded(); });
        std::shared_ptr<Ulvo::PartnerModel> owner = restore->getPartner().lock();
        std::shared_ptr<Ulvo::UserModel> signedIn = owner ? owner->getUser().lock() : nullptr;
        std::printf("RESULT ended=%d state=%d processed=%d failed=%d user=%s keys=%d\n", int(ended),
                    int(restore->getState()), restore->getProcessedCount(), restore->getFailedCount(),
                    signedIn ? Quarnel::toUtf8(signedIn->username).c_str() : "-",
                    signedIn ? int(signedIn->getUserKeys().size()) : -1);
        std::fflush(stdout);
        environment->quit();
        agent->stop();
        agent->join();
    }
    // A job of the restore's own account-service adapter (reporting the end) may still hold the model; the
    // process must not wind up under it.
    EXPECT_TRUE(within(std::chrono::seconds(60), [&] { return restoreGone.expired(); }));
    for (const TestSupport::CapturedLog* log : {&agentLog, &adapterLog, &persisterLog})
        for (const std::string& line : log->lines())
            if (line.find("Successfully restored") == std::string::npos) std::printf("%s\n", line.c_str());
    ResourcesHelper::destroyInstance();
    SSL_CTX_free(context);
}

class OnlineRestoreCrashResume : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quarnel::loadOpenSSLProviders(); }

    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja");
    }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    // The backup of that many files (one in bigEvery of some MiB) stored in nginx behind the slowing relay,
    // and the program's database.
    void prepare(int files, int bigEvery = 333) {
        makeTree(files, bigEvery);
        writeAuthority(dir_.file(kAuthorityFile));
        nginx_ = std::make_unique<StorageTest::StorageNginx>(fake_.port(), "", TestPeers::readFile(dir_.file("ids")));
        const std::string stored = nginx_->path(kContainer, "x", "5", "identity");
        shell("cp -r stored/. '" + stored.substr(0, stored.size() - std::string("/9/x/5.identity").size()) + "'");
        startRelay();
        ASSERT_NO_FATAL_FAILURE(setStorageHost("https://127.0.0.1:" + std::to_string(relayPort_)));
        database_ = Ulvo::StatePersister::defaultDatabasePath();
        ASSERT_FALSE(database_.empty());
    }

    // src/ the tree (a few files of some MiB among small ones), stored/ the bodies as nginx keeps them
    // (most enciphered), ids the X-Objectid map, list the server path and size of each file, sums sha1sum's.
    // An object's name is its server path as it stands: one name, backslashes and all.
    void makeTree(int files, int bigEvery) {
        const std::string oracle = std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py";
        const std::string script = R"PY(
import hashlib, importlib.util, os, random, sys
spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
oracle = importlib.util.module_from_spec(spec); spec.loader.exec_module(oracle)
key = bytes([0x11] * 32)
rng = random.Random(11)
ids, lines = [], []
for i in range(int(sys.argv[2])):
    rel = "d%d/e%d/g%d/f%d" % (i % 4, i % 3, i % 5, i) if i % 3 else "d%d/f%d" % (i % 4, i)
    if i % int(sys.argv[4]) == 17:
        rel = "big/b%d" % i
        data = rng.randbytes(2 * 1024 * 1024 + rng.randrange(2 * 1024 * 1024))
    else:
        data = rng.randbytes(rng.choice([0, 1, 100, 4096, 4097, 20000]))
    os.makedirs(os.path.dirname("src/" + rel), exist_ok=True)
    open("src/" + rel, "wb").write(data)
    coding = "x-ciphertext"
    stored = oracle.aes_py(key, data)
    name = "C:\\tree\\" + rel.replace("/", "\\")
    body = "stored/%s/%s/5.%s" % (sys.argv[3], name, coding)
    os.makedirs(os.path.dirname(body), exist_ok=True)
    open(body, "wb").write(stored)
    ids.append('"/%s/%s/5" "%s";' % (sys.argv[3], name.replace("\\", "\\\\"), hashlib.sha1(stored).hexdigest()))
    lines.append("%s\t%d" % (name, len(stored)))
open("ids", "w").write("\n".join(ids) + "\n")
open("list", "w").write("\n".join(lines) + "\n")
)PY";
        TestPeers::writeFile(dir_.file("make.py"), script);
        shell("python3 make.py " + oracle + " " + std::to_string(files) + " " + std::to_string(kContainer) + " " +
              std::to_string(bigEvery) +
              " && mkdir -p 'data/Restored drives/D/out' && ln -s 'data/Restored drives/D/out' out && (cd src && "
              "find . -type f -exec sha1sum {} + > ../sums)");
    }

    // A TCP relay to nginx that lets a reply's first 256 KiB pass at once and the rest at 1 MiB/s, so
    // that small files come quickly and large ones stay in transfer for seconds.
    void startRelay() {
        const std::string script = R"PY(
import asyncio, sys, time
listen, target = int(sys.argv[1]), int(sys.argv[2])
rate, burst = 1024 * 1024.0, 256 * 1024.0
async def pump(reader, writer, slow):
    tokens, last = burst, time.monotonic()
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if slow:
                now = time.monotonic()
                tokens, last = min(burst, tokens + (now - last) * rate), now
                if tokens < len(data):
                    await asyncio.sleep((len(data) - tokens) / rate)
                    tokens, last = 0.0, time.monotonic()
                else:
                    tokens -= len(data)
            writer.write(data)
            await writer.drain()
    except Exception:
        pass
    finally:
        writer.close()
async def relay(client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target)
    except Exception:
        client_writer.close()
        return
    await asyncio.gather(pump(client_reader, server_writer, False), pump(server_reader, client_writer, True))
async def main():
    server = await asyncio.start_server(relay, "127.0.0.1", listen)
    async with server:
        await server.serve_forever()
asyncio.run(main())
)PY";
        TestPeers::writeFile(dir_.file("relay.py"), script);
        relayPort_ = TestPeers::freeLoopbackPort(AF_INET);
        relay_ = std::make_unique<TestPeers::PeerProcess>(
            std::vector<std::string>{"python3", dir_.file("relay.py"), std::to_string(relayPort_),
                                     std::to_string(nginx_->port())},
            dir_.file("relay.log"));
        ASSERT_TRUE(TestPeers::waitForListener(AF_INET, relayPort_, 10000)) << TestPeers::readFile(dir_.file("relay.log"));
    }

    int shell(const std::string& script, std::string* output = nullptr) {
        std::string text;
        const int status = TestPeers::runShell(dir_.path(), script, &text);
        EXPECT_EQ(status, 0) << script << "\n" << text;
        if (output) *output = text;
        return status;
    }
    std::string run(const std::string& script) {
        std::string output;
        shell(script, &output);
        return output;
    }
    std::unique_ptr<TestPeers::PeerProcess> startChild(const std::string& role, const std::string& log,
                                                       bool overwrite = false) {
        env_.set(kRoleVariable, role);
        env_.set(kDirVariable, dir_.path());
        if (overwrite) env_.set(kOverwriteVariable, "1");
        auto child = std::make_unique<TestPeers::PeerProcess>(
            std::vector<std::string>{"/proc/self/exe", "--gtest_filter=OnlineRestoreCrashResumeChild.*"}, log);
        env_.unset(kRoleVariable);
        env_.unset(kDirVariable);
        env_.unset(kOverwriteVariable);
        return child;
    }
    // The files in place below out/ ("d0/f4"), part files left out.
    std::set<std::string> placedFiles() {
        std::istringstream in(run("cd out && find . -type f ! -name '*.part' -printf '%P\\n'"));
        std::set<std::string> placed;
        for (std::string line; std::getline(in, line);) placed.insert(line);
        return placed;
    }

    // "<rel>" of a server path "C:\tree\<rel>", with "/" between folders.
    static std::string relOfPath(const std::string& serverPath) {
        std::string rel = serverPath.substr(std::string("C:\\tree\\").size());
        for (char& c : rel)
            if (c == '\\') c = '/';
        return rel;
    }
    std::string localOf(const std::string& serverPath) { return dir_.file("out/" + relOfPath(serverPath)); }
    static uint64_t sizeOf(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    }

    // A kept part worth resuming: one whose record the database holds (committed) with the reply's coding,
    // and that holds at least one whole block while the file is not yet in place. Its server path and part
    // file, or empty.
    std::pair<std::string, std::string> committedPartInTransfer() {
        std::string rows;
        // Only a part whose record names the reply's coding (the signature's first line) can be continued.
        TestPeers::runCommand(
            {"sqlite3", "-batch", database_, "SELECT path, filepart FROM fileparts WHERE instr(keySignature, X'0A') > 1;"},
            &rows);
        std::istringstream in(rows);
        std::string row;
        while (std::getline(in, row)) {
            const size_t bar = row.find('|');
            if (bar == std::string::npos || row.compare(0, 12, "C:\\tree\\big\\") != 0) continue;
            const std::string path = row.substr(0, bar);
            const std::string part = Quarnel::toUtf8(
                Ulvo::partFileName(Quarnel::toUtf16(localOf(path)), std::atoi(row.c_str() + bar + 1)));
            struct stat st {};
            if (sizeOf(part) >= 65536 && ::lstat(localOf(path).c_str(), &st) != 0) return {path, part};
        }
        return {};
    }

    // nginx's log lines from the line numbered `from` on, by the object's path below the tree ("d0/f4"),
    // taken from the stored file of the line ("/9/C:\x5Ctree\x5Cd0\x5Cf4/5.x-ciphertext").
    std::map<std::string, std::vector<std::string>> fetches(size_t from, size_t to = std::string::npos) {
        std::map<std::string, std::vector<std::string>> byObject;
        std::istringstream in(nginx_->accessLog());
        std::string line;
        for (size_t n = 0; n < to && std::getline(in, line); ++n) {
            if (n < from) continue;
            const size_t start = line.find(' ') + 1;
            std::string stored = line.substr(start, line.find(' ', start) - start);
            for (size_t at; (at = stored.find("\\x5C")) != std::string::npos;) stored.replace(at, 4, "\\");
            const size_t name = stored.find('/', 1) + 1;
            byObject[relOfPath(stored.substr(name, stored.rfind("/5.") - name))].push_back(line);
        }
        return byObject;
    }

    TestPeers::TempDir dir_{"crash-resume-e2e"};
    TestSupport::ScopedEnvironment env_;
    StorageTest::StorageFake fake_{"{}"};
    std::unique_ptr<StorageTest::StorageNginx> nginx_;
    uint16_t relayPort_ = 0;
    std::unique_ptr<TestPeers::PeerProcess> relay_;
    std::string database_;
};

TEST_F(OnlineRestoreCrashResume, KilledMidRestoreResumesEveryFileOnce) {
    ASSERT_NO_FATAL_FAILURE(prepare(kFiles));
    const std::string firstLog = dir_.file("first.log"), resumedLog = dir_.file("resumed.log");
    std::pair<std::string, std::string> kept;  // server path, part file
    std::map<std::string, std::string> placed;  // rel -> inode, of the files in place at the kill
    {
        std::unique_ptr<TestPeers::PeerProcess> first = startChild("first", firstLog);
        ASSERT_TRUE(within(std::chrono::seconds(90), [&] {
            if (!first->running()) return true;
            kept = committedPartInTransfer();
            return !kept.first.empty();
        })) << "no part of a large file was recorded in time\n"
            << TestPeers::readFile(firstLog);
        ASSERT_TRUE(first->running()) << "the restore ended before the kill\n" << TestPeers::readFile(firstLog);
        first->stop(SIGKILL);
    }
    // nginx logs a reply cut short once the relay has seen the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const std::string firstAccessLog = nginx_->accessLog();
    const size_t firstLines = std::count(firstAccessLog.begin(), firstAccessLog.end(), '\n');
    {
        std::istringstream in(run("cd out && find . -type f ! -name '*.part' -printf '%i %P\\n'"));
        std::string line;
        while (std::getline(in, line)) placed[line.substr(line.find(' ') + 1)] = line.substr(0, line.find(' '));
    }
    const uint64_t keptSize = sizeOf(kept.second);
    ASSERT_GT(keptSize, 0u) << kept.second;
    EXPECT_GT(placed.size(), 0u);
    EXPECT_LT(placed.size(), size_t(kFiles));
    EXPECT_EQ(run("sqlite3 -batch '" + database_ + "' 'PRAGMA integrity_check;'"), "ok\n");

    {
        std::unique_ptr<TestPeers::PeerProcess> resumed = startChild("resumed", resumedLog);
        ASSERT_TRUE(within(std::chrono::seconds(170), [&] { return !resumed->running(); }))
            << TestPeers::readFile(resumedLog);
    }
    const std::string log = TestPeers::readFile(resumedLog);
    EXPECT_NE(log.find("RESULT ended=1 state=" + std::to_string(Ulvo::COMPLETED) + " processed=" +
                       std::to_string(kFiles) + " failed=0 user=u@example.com keys=1"),
              std::string::npos)
        << log << "\nthe restores in the database, and its folder:\n"
        << run("sqlite3 -batch '" + database_ +
               "' 'SELECT id, selected, state, downloadedCount FROM restores; SELECT status, count(*) FROM files "
               "GROUP BY status;'; ls -la \"$(dirname '" + database_ + "')\"")
        << TestPeers::readFile(firstLog);
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
    // A sanitizer's report in a child does not fail the child's test; it fails this one.
    for (const std::string& child : {firstLog, resumedLog})
        EXPECT_EQ(TestPeers::readFile(child).find("Sanitizer"), std::string::npos) << TestPeers::readFile(child);

    // Byte-identical, and nothing left beside the files.
    shell("cd out && sha1sum --quiet -c " + dir_.file("sums"));
    shell("diff -r src out");
    EXPECT_EQ(run("find out/ -name '*.part'"), "");

    // Nothing in place at the kill was fetched or written again; every object was fetched at most once
    // by each start; the kept part was continued from its last whole block.
    const auto before = fetches(0, firstLines), after = fetches(firstLines);
    auto joined = [](const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    };
    for (const auto& [object, lines] : before) EXPECT_EQ(lines.size(), 1u) << joined(lines);
    for (const auto& [object, lines] : after) {
        EXPECT_EQ(lines.size(), 1u) << joined(lines);
        EXPECT_EQ(placed.count(object), 0u) << "fetched again though in place: " << lines[0];
    }
    {
        std::istringstream in(run("cd out && find . -type f -printf '%i %P\\n'"));
        std::string line;
        std::map<std::string, std::string> now;
        while (std::getline(in, line)) now[line.substr(line.find(' ') + 1)] = line.substr(0, line.find(' '));
        for (const auto& [rel, inode] : placed) EXPECT_EQ(now[rel], inode) << rel << " was written again";
    }
    const std::string keptObject = relOfPath(kept.first);
    const uint64_t from = keptSize / 4096 * 4096;
    ASSERT_EQ(after.count(keptObject), 1u) << kept.first << "\n" << nginx_->accessLog();
    EXPECT_NE(after.at(keptObject)[0].find("\"bytes=" + std::to_string(from) + "-\" 206 "), std::string::npos)
        << after.at(keptObject)[0] << ": kept " << keptSize << " bytes";
}

// Killed again and again at random moments (seeded), the first start included, until the restore ends:
// every file arrives byte-exact, no part is left, both databases stay whole, and only files in flight at
// a kill are fetched again (a file in place at a kill, whether or not its state was kept, never is). The
// first start replaces existing files, so that nothing but the program's own record keeps a placed file
// from being fetched again.
TEST_F(OnlineRestoreCrashResume, KilledAtRandomUntilDoneFetchesOnlyWhatWasInFlight) {
    constexpr int kLoopFiles = 200;
    constexpr int kKills = 10;
    ASSERT_NO_FATAL_FAILURE(prepare(kLoopFiles, 40));
    std::mt19937 random(20261213);
    // After the start has its restore running; the first start is cut soon after it kept its restore.
    std::uniform_int_distribution<int> firstMoment(0, 300), moment(100, 1500);
    std::vector<size_t> logLines{0};            // nginx's log length at each start
    std::vector<std::set<std::string>> placed;  // the files in place at each kill
    int kills = 0;
    std::string log;
    for (int start = 0;; ++start) {
        // A first start killed before it kept its restore leaves nothing to resume: the wizard's part runs again.
        const bool kept = run("sqlite3 -batch '" + database_ + "' 'SELECT count(*) FROM restores WHERE selected = 1;' "
                              "2>/dev/null || echo 0") == "1\n";
        const std::string childLog = dir_.file("start" + std::to_string(start) + ".log");
        std::unique_ptr<TestPeers::PeerProcess> child = startChild(kept ? "resumed" : "first", childLog, !kept);
        if (kills < kKills) {
            ASSERT_TRUE(within(std::chrono::seconds(60), [&] {
                return !child->running() || TestPeers::readFile(childLog).find("STARTED") != std::string::npos;
            })) << TestPeers::readFile(childLog);
            std::this_thread::sleep_for(std::chrono::milliseconds(start == 0 ? firstMoment(random) : moment(random)));
            if (child->running()) {
                child->stop(SIGKILL);
                ++kills;
                // nginx logs a reply cut short once the relay has seen the kill.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                placed.push_back(placedFiles());
                const std::string access = nginx_->accessLog();
                logLines.push_back(std::count(access.begin(), access.end(), '\n'));
                continue;
            }
        }
        ASSERT_TRUE(within(std::chrono::seconds(170), [&] { return !child->running(); }))
            << TestPeers::readFile(childLog);
        log = TestPeers::readFile(childLog);
        break;
    }
    EXPECT_GE(kills, 10);
    EXPECT_NE(log.find("RESULT ended=1 state=" + std::to_string(Ulvo::COMPLETED) + " processed=" +
                       std::to_string(kLoopFiles) + " failed=0"),
              std::string::npos)
        << log;

    shell("cd out && sha1sum --quiet -c " + dir_.file("sums"));
    shell("diff -r src out");
    EXPECT_EQ(run("find out/ -name '*.part'"), "");
    EXPECT_EQ(run("sqlite3 -batch '" + database_ + "' 'PRAGMA integrity_check;'"), "ok\n");
    // The settings hive is the other database the program writes.
    EXPECT_EQ(run("for f in $(find config -type f); do [ \"$(head -c 15 \"$f\")\" = 'SQLite format 3' ] && "
                  "sqlite3 -batch \"$f\" 'PRAGMA integrity_check;'; done | sort -u"),
              "ok\n");

    // What each start fetched that was in place at the kill before it.
    const std::string access = nginx_->accessLog();
    logLines.push_back(std::count(access.begin(), access.end(), '\n'));
    std::map<std::string, int> fetchCount;
    size_t refetchedInPlace = 0;
    for (size_t start = 0; start + 1 < logLines.size(); ++start) {
        for (const auto& [object, lines] : fetches(logLines[start], logLines[start + 1])) {
            fetchCount[object] += int(lines.size());
            if (start > 0 && placed[start - 1].count(object)) {
                ++refetchedInPlace;
                ADD_FAILURE() << "fetched again though in place at kill " << start << ": " << lines[0];
            }
        }
    }
    const size_t fetchedAgain = size_t(std::count_if(fetchCount.begin(), fetchCount.end(),
                                                     [](const auto& entry) { return entry.second > 1; }));
    std::printf("%d kills: %zu of %zu objects fetched more than once, %zu of them while in place\n", kills,
                fetchedAgain, fetchCount.size(), refetchedInPlace);
    EXPECT_EQ(refetchedInPlace, 0u);
}

}  // namespace
