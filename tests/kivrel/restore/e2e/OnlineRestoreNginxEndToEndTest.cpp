// An online restore end to end with the stored versions served by nginx (tests/fakes/nginx-storage.conf)
// and everything else, the listing included, answered by the fake storage service behind it: the files
// listed through nginx are downloaded by the agent on its three channels through the real storage adapter
// and checked with sha1sum -c and diff -r. A large file whose download is cut off part-way by stopping
// the agent is resumed by a new agent with a range request that nginx answers 206.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "corvath/storage_peers.h"
#include "corvath/zephal_client.h"
#include "kivrel/restore/e2e/TestKeyAgent.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/ModelFakes.h"
#include "platform/path.h"
#include "quarnel/iomanager.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/scoped_environment.h"

namespace {

constexpr int kContainer = 9;  // the machine id of ModelFakes::Restore
constexpr int kFiles = 200;    // besides the large file
constexpr int kLargeSize = 5 * 1024 * 1024 + 5;
const std::string kKey = TestKeyAgent::kKey;
const std::string kLarge = "C:\\tree\\large\\big.bin";

template <class Predicate>
bool eventually(Predicate predicate, int seconds = 120) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return predicate();
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// The tree: src/ the files, stored/ their stored bodies, objects.json the fake's container, objectid.map
// and meta.map nginx's maps, place a line per body (index, name, coding), sums the sources' SHA-1.
// Every file carries a modification time in its metadata.
const char* const kMaker = R"PY(
import hashlib, importlib.util, json, lzma, os, random, sys
spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
oracle = importlib.util.module_from_spec(spec); spec.loader.exec_module(oracle)
count, container, large = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
key = bytes([0x11] * 32)
rng = random.Random(11)
objects, ids, metas, place = [], [], [], []
os.makedirs("stored")
def conf(text):  # a quoted nginx string
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
for i in range(count + 1):
    if i == count:
        rel, data = "large/big.bin", rng.randbytes(large)
    else:
        rel = "d%d/e%d/f%d" % (i % 5, i % 3, i) if i % 4 else "d%d/f%d" % (i % 5, i)
        data = rng.randbytes(rng.choice([0, 1, 100, 4096, 4097, 70000]))
        if i % 7 == 0:
            rel += ".xz"
            data = lzma.compress(data)
    os.makedirs(os.path.dirname("src/" + rel), exist_ok=True)
    open("src/" + rel, "wb").write(data)
    coding = "identity" if i % 10 == 0 and i != count else "x-ciphertext"
    stored = data if coding == "identity" else oracle.aes_py(key, data)
    body = os.path.abspath("stored/%d" % i)
    open(body, "wb").write(stored)
    name = "C:\\tree\\" + rel.replace("/", "\\")
    digest = hashlib.sha1(stored).hexdigest()
    objects.append({"fullpath": name, "versions": [{"versionId": "5", "stime": 5, "size": len(stored),
                    "body_file": body, "encoding": coding, "objectId": digest}]})
    key_ = conf("/%s/%s/5" % (container, name))
    ids.append("%s %s;" % (key_, conf(digest)))
    metas.append("%s %s;" % (key_, conf('filesystem.modification_time="Tue, 15 Nov 1994 08:12:31 GMT"')))
    place.append("%d\t%s\t%s" % (i, name, coding))
json.dump({"containers": {container: {"objects": objects}}}, open("objects.json", "w"))
for path, rows in (("objectid.map", ids), ("meta.map", metas), ("place", place)):
    open(path, "w").write("\n".join(rows) + "\n")
)PY";

// Passes TCP both ways between the client and nginx; toward the client it holds everything past the
// first LIMIT bytes of a connection until the file RELEASE exists.
const char* const kRelay = R"PY(
import os, socket, sys, threading, time
port, target, limit, release = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def pump(src, dst, limited):
    sent = 0
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if limited and sent + len(data) > limit and not os.path.exists(release):
                dst.sendall(data[:max(0, limit - sent)])
                data, sent = data[max(0, limit - sent):], max(sent, limit)
                while not os.path.exists(release):
                    time.sleep(0.01)
            dst.sendall(data)
            sent += len(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(16)
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", target))
    threading.Thread(target=pump, args=(client, upstream, False), daemon=True).start()
    threading.Thread(target=pump, args=(upstream, client, True), daemon=True).start()
)PY";

class OnlineRestoreFromNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quarnel::loadOpenSSLProviders(); }

    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        // Drive folders are kept once made; this test's data home is a new one.
        Platform::setDriveFolder(L'D', dir_.file("data/Restored drives/D"));
        ResourcesHelper::createInstance(L"ja");
        makeTree();
        setStorageHost(nginx_->uri());
        restore_.model->setDestination(L"D:\\out");
        environment_->addRestoreModel(restore_.model);
    }
    void TearDown() override {
        ResourcesHelper::destroyInstance();
        Platform::setDriveFolder(L'D', "");
    }

    void makeTree() {
        TestPeers::writeFile(dir_.file("make.py"), kMaker);
        ASSERT_EQ(shell("python3 make.py " + std::string(ULVO_SOURCE_DIR) +
                        "/tests/corvath/cipher_oracle.py " + std::to_string(kFiles) + " " +
                        std::to_string(kContainer) + " " + std::to_string(kLargeSize) +
                        " && mkdir -p 'data/Restored drives/D/out' && ln -s 'data/Restored drives/D/out' out"
                        " && (cd src && find . -type f -exec sha1sum {} + > ../sums)"),
                  0);
        fake_.configure(TestPeers::readFile(dir_.file("objects.json")));
        nginx_ = std::make_unique<StorageTest::StorageNginx>(fake_.port(),
                                                             TestPeers::readFile(dir_.file("meta.map")),
                                                             TestPeers::readFile(dir_.file("objectid.map")));
        std::istringstream place(TestPeers::readFile(dir_.file("place")));
        for (std::string index, name, coding; std::getline(place, index, '\t') &&
                                              std::getline(place, name, '\t') && std::getline(place, coding);)
            nginx_->put(kContainer, name, "5", coding, TestPeers::readFile(dir_.file("stored/" + index)));
    }

    // Queues the newest version of every file the service lists under prefix (through nginx, which passes
    // listings on to the fake); the number queued.
    int queueListed(const std::string& prefix) {
        Quarnel::IOManager io(1);
        Corvath::ZephalClient client(StorageTest::makeChain(io), nginx_->uri(), kContainer);
        Corvath::ZephalClient::ListOptions options;
        options.prefix = prefix;
        options.recurse = true;
        options.includeVersions = true;
        options.includeDirectories = false;
        std::vector<RestoreFile> files;
        TestSupport::runOnFiber(io, [&] {
            client.list(options, [&](const Corvath::NamedObject& object) {
                if (object.versions.empty()) return;
                const Corvath::NamedObject::Version& newest = *object.versions.rbegin();
                RestoreFile file;
                file.path = Quarnel::toUtf16(object.fullpath);
                file.stime = newest.stime;
                file.size = newest.size;
                file.format = newest.format;  // as the expander takes it
                files.push_back(file);
            });
        });
        uint64_t bytes = 0;
        for (const RestoreFile& file : files) {
            restore_.model->queueFile(file);
            bytes += file.size;
        }
        restore_.model->setTotals(static_cast<int32_t>(files.size()), bytes);
        restore_.model->readyToDownload = true;
        return static_cast<int>(files.size());
    }

    // The failed files' codes and attempts, for a failure message.
    std::string failures() {
        std::string text = "; failed:";
        for (const RestoreFile& file : *restore_.model->getFailedFiles())
            text += " " + std::to_string(int(file.lastError)) + "/" + std::to_string(file.failureCount);
        return text;
    }

    int shell(const std::string& script) {
        std::string output;
        const int status = TestPeers::runShell(dir_.path(), script, &output);
        EXPECT_EQ(status, 0) << script << "\n" << output;
        return status;
    }
    // The stored file of the name's version 5 as nginx's access log writes it (a backslash as "\x5C").
    static std::string logged(const std::string& name, const std::string& coding) {
        std::string text = "/" + std::to_string(kContainer) + "/";
        for (char c : name) text += c == '\\' ? std::string("\\x5C") : std::string(1, c);
        return text + "/5." + coding;
    }
    // The lines of the access log about that stored file.
    std::vector<std::string> accessLines(const std::string& stored) {
        std::vector<std::string> lines;
        std::istringstream log(nginx_->accessLog());
        for (std::string line; std::getline(log, line);)
            if (line.find(" " + stored + " ") != std::string::npos) lines.push_back(line);
        return lines;
    }
    // The path below the test's folder of the one file under out/ whose name matches pattern, or "".
    std::string findOut(const std::string& pattern) {
        std::string path;
        TestPeers::runShell(dir_.path(), "find out/ -name '" + pattern + "' | head -1 | tr -d '\\n'", &path);
        return path;
    }

    TestPeers::TempDir dir_{"online-restore-nginx"};
    TestSupport::ScopedEnvironment env_;
    StorageTest::StorageFake fake_{"{}"};
    std::unique_ptr<StorageTest::StorageNginx> nginx_;
    ModelFakes::Restore restore_{true};
    std::shared_ptr<Ulvo::EnvironmentModel> environment_ = std::make_shared<Ulvo::EnvironmentModel>();
};

TEST_F(OnlineRestoreFromNginx, ListedTreeRestoredOnThreeChannels) {
    Ulvo::RestoreModel& model = *restore_.model;
    ASSERT_EQ(queueListed("C:\\tree\\"), kFiles + 1);
    auto agent = std::make_shared<TestKeyAgent>(environment_);
    agent->start();
    ASSERT_TRUE(eventually([&] { return model.isEnded(); }))
        << model.getProcessedCount() << " of " << kFiles + 1 << " state " << model.getState() << failures();
    EXPECT_EQ(model.getState(), Ulvo::COMPLETED);
    EXPECT_EQ(model.getFailedCount(), 0);
    shell("cd out && sha1sum --quiet -c \"" + dir_.file("sums") + "\"");
    shell("diff -r src out");
    // Each file's time from its metadata; each object fetched once, whole.
    shell(
        "test -z \"$(find -L out -type f ! -newermt '1994-11-15 08:12:30' -o -type f -newermt "
        "'1994-11-15 08:12:32')\"");
    std::istringstream log(nginx_->accessLog());
    int requests = 0;
    for (std::string line; std::getline(log, line); ++requests)
        EXPECT_NE(line.find(" \"-\" 200 "), std::string::npos) << line;
    EXPECT_EQ(requests, kFiles + 1);
}

// The large file's download stalls part-way (a relay holds what nginx sends past the first 2 MiB); the
// agent is stopped, and a new agent continues from the part kept beside the destination.
TEST_F(OnlineRestoreFromNginx, LargeFileStoppedPartWayResumesByRange) {
    Ulvo::RestoreModel& model = *restore_.model;
    constexpr int kHeld = 2 * 1024 * 1024;
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::writeFile(dir_.file("relay.py"), kRelay);
    TestPeers::PeerProcess relay(
        {"python3", dir_.file("relay.py"), std::to_string(port), std::to_string(nginx_->port()),
         std::to_string(kHeld), dir_.file("release")},
        dir_.file("relay.log"));
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port, 15000))
        << TestPeers::readFile(dir_.file("relay.log"));
    setStorageHost("https://127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(queueListed(kLarge), 1);

    // The part lies beside the destination as "<destination>.<4+ hex digits>.part".
    auto partSize = [&] {
        const std::string path = findOut("big.bin.*.part");
        return path.empty() ? 0 : fileSize(dir_.file(path));
    };
    const std::string stored = logged(kLarge, "x-ciphertext");
    {
        auto agent = std::make_shared<TestKeyAgent>(environment_);
        agent->start();
        // Held: the part stops growing below the whole. How much of what the relay let through is in the
        // part by then depends on how the reads fell; some whole blocks are.
        uint64_t last = 0;
        int steady = 0;
        ASSERT_TRUE(eventually([&] {
            const uint64_t now = partSize();
            steady = now == last ? steady + 1 : 0;
            last = now;
            return now >= 64 * 1024 && steady >= 50;
        })) << partSize() << " state " << model.getState() << failures();
    }
    const uint64_t kept = partSize();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, static_cast<uint64_t>(kHeld));
    EXPECT_EQ(findOut("big.bin"), "");
    // nginx writes the line once the relay has passed the connection's end on.
    ASSERT_TRUE(eventually([&] { return accessLines(stored).size() == 1; }, 10)) << nginx_->accessLog();

    TestPeers::writeFile(dir_.file("release"), "");
    auto agent = std::make_shared<TestKeyAgent>(environment_);
    agent->start();
    ASSERT_TRUE(eventually([&] { return model.isEnded(); }))
        << model.getProcessedCount() << " state " << model.getState() << failures();
    EXPECT_EQ(model.getState(), Ulvo::COMPLETED);
    shell("cmp src/large/big.bin " + findOut("big.bin"));
    EXPECT_EQ(partSize(), 0u);
    // Resumed from the last whole sector of the part.
    const uint64_t from = kept / 4096 * 4096;
    const uint64_t size = fileSize(dir_.file("stored/" + std::to_string(kFiles)));
    const std::vector<std::string> lines = accessLines(stored);
    ASSERT_EQ(lines.size(), 2u) << nginx_->accessLog();
    EXPECT_EQ(lines[0].substr(0, lines[0].find(" 200 ")), "GET " + stored + " \"-\"");
    EXPECT_EQ(lines[1], "GET " + stored + " \"bytes=" + std::to_string(from) + "-\" 206 " +
                            std::to_string(size - from));
}

}  // namespace
