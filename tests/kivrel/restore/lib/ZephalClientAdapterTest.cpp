// The storage adapter and the single-file restore against the fake storage service: objects enciphered by
// python's cryptography (an xz file among them) and patches made by the patch maker, restored and compared
// with cmp; the key trial; kept parts resumed by range, and restarted from 0 when they cannot continue;
// skips, links at the destination, authentication, and stops that always take effect.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "corvath/builtin_keys.h"
#include "corvath/key_manager.h"
#include "corvath/sha512.h"
#include "corvath/storage_peers.h"
#include "corvath/test_support.h"
#include "kivrel/restore/lib/KeySignature.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SingleFileRestore.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/ModelFakes.h"
#include "platform/path.h"
#include "quarnel/config.h"
#include "quarnel/iomanager.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/sample_data.h"
#include "support/scoped_environment.h"

using Code = OxbraeErrorCode;
using StorageTest::StorageFake;

namespace {

constexpr int kContainer = 9;  // the machine id of ModelFakes::Restore

class ZephalAdapterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        fake = new StorageFake("{}");
    }
    static void TearDownTestSuite() {
        delete fake;
        fake = nullptr;
    }

    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja");
        setStorageHost(fake->uri());
        fake->configure("{}");
        fake->clearRecords();
        restore_.model->overwriteExisting = false;
    }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    std::shared_ptr<Ulvo::ZephalClientAdapter> makeAdapter(const Ulvo::StorageSignOn& signOn = {"u@example.com", "pw", "", false},
                                                           int workers = 2) {
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(StorageTest::clientContext());
        EXPECT_TRUE(adapter->init(signOn, nullptr, restore_.model, &io_, workers));
        return adapter;
    }

    // One object version of the fake's container; its bytes from a file.
    // The object id is the SHA-1 of idFile (default: of the body).
    static std::string object(const std::string& name, const std::string& bodyFile, const std::string& encoding,
                              const std::string& extra = "", const std::string& idFile = "") {
        std::string objectId;
        TestPeers::runShell("/", "sha1sum '" + (idFile.empty() ? bodyFile : idFile) + "' | cut -c1-40 | tr -d '\\n'",
                            &objectId);
        return "{\"fullpath\": " + StorageTest::quoted(name) + ", \"versions\": [{\"versionId\": \"5\", \"stime\": 5, " +
               "\"body_file\": " + StorageTest::quoted(bodyFile) + ", \"encoding\": \"" + encoding +
               "\", \"objectId\": \"" + objectId + "\"" + extra + "}]}";
    }
    static void configure(const std::vector<std::string>& objects, const std::string& script = "[]") {
        std::string list;
        for (const std::string& o : objects) list += (list.empty() ? "" : ", ") + o;
        fake->configure("{\"containers\": {\"" + std::to_string(kContainer) + "\": {\"objects\": [" + list +
                        "]}}, \"script\": " + script + "}");
    }

    RestoreFile fileFor(const std::string& name, const std::string& destination, uint64_t size, int format = 0) {
        RestoreFile file;
        file.path = Quarnel::toUtf16(name);
        file.localPath = Quarnel::toUtf16(destination);
        file.stime = 5;
        file.size = size;
        file.format = format;
        return file;
    }

    // Runs one file restore on a fiber; what onDone saw goes to *done.
    Code restoreOne(const std::shared_ptr<Ulvo::ZephalClientAdapter>& adapter, const RestoreFile& file,
                    RestoreFile* done = nullptr, int worker = 0) {
        Code code = Code::UNKNOWN_ERROR;
        TestSupport::runOnFiber(io_, std::chrono::seconds(120), [&] {
            code = adapter->restoreSingleFile(file, restore_.model, worker, adapter, [&](RestoreFile f) {
                if (done) *done = f;
            });
        });
        return code;
    }

    std::vector<std::string> ranges() {
        std::vector<std::string> out;
        for (const auto& record : fake->records()) {
            if (std::get<std::string>(record.at("method")) != "GET") continue;
            std::string range = "-";
            for (const auto& h : std::get<Quarnel::JSON::Array>(record.at("headers"))) {
                const auto& pair = std::get<Quarnel::JSON::Array>(h);
                if (std::get<std::string>(pair[0]) == "Range") range = std::get<std::string>(pair[1]);
            }
            out.push_back(range);
        }
        return out;
    }
    // The header of the last request that has it.
    std::string header(const std::string& name) {
        std::string value = "(none)";
        for (const auto& record : fake->records())
            for (const auto& h : std::get<Quarnel::JSON::Array>(record.at("headers"))) {
                const auto& pair = std::get<Quarnel::JSON::Array>(h);
                if (std::get<std::string>(pair[0]) == name) value = std::get<std::string>(pair[1]);
            }
        return value;
    }

    static std::string cmp(const std::string& a, const std::string& b) {
        std::string report;
        return TestPeers::runCommand({"cmp", a, b}, &report) == 0 ? "same" : report;
    }
    // How many part files lie beside the destination.
    static std::string partsBeside(const std::string& destination) {
        std::string out;
        TestPeers::runShell("/", "ls '" + destination + "'.*.part 2>/dev/null | wc -l | tr -d ' \\n'", &out);
        return out;
    }
    int shell(const std::string& script) {
        std::string output;
        const int status = TestPeers::runShell(dir_.path(), script, &output);
        EXPECT_EQ(status, 0) << script << "\n" << output;
        return status;
    }
    std::string file(const std::string& name) { return dir_.file(name); }

    static StorageFake* fake;
    TestPeers::TempDir dir_{"zephal-adapter-test"};
    TestSupport::ScopedEnvironment env_;
    Quarnel::IOManager io_{2};
    ModelFakes::Restore restore_{false};
};

StorageFake* ZephalAdapterTest::fake;

const std::string kRightKey = std::string(32, '\x11');
const std::string kWrongKey = std::string(32, '\x22');

TEST_F(ZephalAdapterTest, ObjectsRestoredByteExactWithTheirMetadata) {
    TestPeers::writeFile(file("plain"), TestSupport::sampleData(300 * 1024 + 77, 3));
    const std::string oracle = std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py";
    const std::string keyHex = CorvathTest::hex(kRightKey);
    shell("xz -c -T1 plain > plain.xz && python3 " + oracle + " encrypt aes " + keyHex + " plain.xz xz.aes && python3 " +
          oracle + " encrypt aes " + keyHex + " plain plain.aes && : > empty");
    const std::string meta = ", \"meta\": \"filesystem.read_only=true, filesystem.modification_time=\\\"Tue, 15 Nov 1994 08:12:31 GMT\\\"\"";
    configure({object("C:\\d\\plain.xz", file("xz.aes"), "x-ciphertext"),
               object("C:\\d\\plain", file("plain.aes"), "x-ciphertext", meta),
               object("C:\\d\\clear", file("plain"), "identity"), object("C:\\d\\empty", file("empty"), "identity")});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    struct Case {
        std::string name;
        std::string stored;
        std::string expected;
        int format;
    };
    // A record's default form asks for ciphertext only; a version stored as it is still comes, since
    // HTTP never lets a request refuse "identity" by leaving it out.
    const Case cases[] = {{"C:\\d\\plain.xz", "xz.aes", "plain.xz", 0},
                          {"C:\\d\\plain", "plain.aes", "plain", 0},
                          {"C:\\d\\clear", "plain", "plain", 0},
                          {"C:\\d\\clear", "plain", "plain", RestoreFile().format},
                          {"C:\\d\\empty", "empty", "empty", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " format " + std::to_string(c.format));
        const std::string destination = file("out/sub/" + c.stored);
        RestoreFile done;
        const uint64_t size = std::stoull([&] {
            std::string s;
            TestPeers::runShell(dir_.path(), "stat -c %s " + c.stored + " | tr -d '\\n'", &s);
            return s;
        }());
        restore_.model->overwriteExisting = true;
        EXPECT_EQ(restoreOne(adapter, fileFor(c.name, destination, size, c.format), &done), Code::SUCCESS);
        EXPECT_EQ(done.lastError, Code::SUCCESS);
        EXPECT_EQ(cmp(destination, file(c.expected)), "same");
        EXPECT_EQ(partsBeside(destination), "0");
        EXPECT_EQ(restore_.model->getFilePart(Quarnel::toUtf16(c.name)).first, 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(file("out/sub/plain.aes").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 784887151);
    EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(ZephalAdapterTest, KeyTrialFindsTheRightKeyAndRemembersIt) {
    TestPeers::writeFile(file("plain"), TestSupport::sampleData(50000, 4));
    TestPeers::writeFile(file("junk"), TestSupport::sampleData(50000, 5));
    const std::string oracle = std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py";
    shell("python3 " + oracle + " encrypt aes " + CorvathTest::hex(kRightKey) + " plain right.aes && python3 " + oracle +
          " encrypt aes " + CorvathTest::hex(std::string(32, '\x33')) + " junk nobody.aes && cp nobody.aes bad.aes");
    configure({object("right", file("right.aes"), "x-ciphertext"), object("nobody", file("nobody.aes"), "x-ciphertext"),
               // The id of other bytes: the download is what was wrong.
               object("bad", file("bad.aes"), "x-ciphertext", "", file("plain"))});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kWrongKey}, {3, kRightKey}});
    ASSERT_EQ(adapter->getCurrentKeyIndex(), 0);
    EXPECT_EQ(restoreOne(adapter, fileFor("right", file("right.out"), 50016)), Code::SUCCESS);
    EXPECT_EQ(cmp(file("right.out"), file("plain")), "same");
    EXPECT_EQ(adapter->getCurrentKeyIndex(), 1);

    // No key fits: the enciphered part is kept for a later attempt with other keys.
    EXPECT_EQ(restoreOne(adapter, fileFor("nobody", file("nobody.out"), 50016)), Code::PERSONAL_KEY_MISSING);
    EXPECT_EQ(partsBeside(file("nobody.out")), "1");
    EXPECT_NE(restore_.model->getFilePart(L"nobody").first, 0);
    // No key fits and the bytes are not the object: the part goes.
    EXPECT_EQ(restoreOne(adapter, fileFor("bad", file("bad.out"), 50016)), Code::FILE_HASH_FAILURE);
    EXPECT_EQ(partsBeside(file("bad.out")), "0");
    EXPECT_EQ(restore_.model->getFilePart(L"bad").first, 0);
    EXPECT_NE(::access(file("bad.out").c_str(), F_OK), 0);
}

// A file whose size no AES content can have skips the AES keys for itself only. Were the skip to stick,
// the next enciphered file would be read with the Blowfish key first, and this one's Blowfish output
// happens to end in valid padding: it would be placed as garbage and reported restored.
TEST_F(ZephalAdapterTest, KeySkippedForOneFileIsNotTheNextFilesKey) {
    const std::string oracle = std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py";
    TestPeers::writeFile(file("craft.py"), R"PY(
import importlib.util, random, sys
spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
oracle = importlib.util.module_from_spec(spec); spec.loader.exec_module(oracle)
from cryptography.hazmat.primitives.ciphers import Cipher, modes
key = bytes([0x11] * 32)
for seed in range(100000):
    plain = random.Random(seed).randbytes(100)
    stored = oracle.aes_py(key, plain)
    last = Cipher(oracle.Blowfish(key), modes.ECB()).decryptor().update(stored[-8:])
    if last[-1] == 1:
        break
open("plain", "wb").write(plain)
open("plain.aes", "wb").write(stored)
open("odd", "wb").write(b"x" * 101)
)PY");
    shell("python3 craft.py " + oracle);
    configure({object("odd", file("odd"), "identity"), object("enciphered", file("plain.aes"), "x-ciphertext")});
    auto adapter = makeAdapter();
    // The same material as an AES and a Blowfish key, the AES one first.
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    EXPECT_EQ(restoreOne(adapter, fileFor("odd", file("odd.out"), 101)), Code::SUCCESS);
    EXPECT_EQ(adapter->getCurrentKeyIndex(), 0);
    EXPECT_EQ(restoreOne(adapter, fileFor("enciphered", file("plain.out"), 112)), Code::SUCCESS);
    EXPECT_EQ(cmp(file("plain.out"), file("plain")), "same");
}

TEST_F(ZephalAdapterTest, KeptPartsResumeByRangeOrStartAgain) {
    const std::string content = TestSupport::sampleData(50000, 6);
    TestPeers::writeFile(file("plain"), content);
    configure({object("obj", file("plain"), "identity")});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    struct Case {
        std::string label;
        std::string part;      // the kept part's content
        std::string recorded;  // the coding its record names
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        // Continues from the last whole sector; what lies beyond it is written again.
        {"sector", content.substr(0, 8192) + std::string(1808, 'X'), "identity", {"bytes=8192-"}},
        // Longer than the object: the service answers 416, and the part starts again from 0.
        {"416", content + std::string(20000, 'Y'), "identity", {"bytes=69632-", "-"}},
        // Cut from an enciphered body: no range of this one continues it.
        {"coding", std::string(12288, 'Z'), "x-ciphertext", {"bytes=12288-", "-"}},
        // Recorded before its reply came (its coding unknown): started again without asking for a range.
        {"unknown", std::string(12288, 'W'), "", {"-"}},
    };
    int number = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake->clearRecords();
        const std::string destination = file("resumed-" + c.label);
        ++number;
        TestPeers::writeFile(Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(destination), number)), c.part);
        restore_.model->addFilePart(L"obj", number, c.recorded + "\n");
        EXPECT_EQ(restoreOne(adapter, fileFor("obj", destination, content.size())), Code::SUCCESS);
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(cmp(destination, file("plain")), "same");
        EXPECT_EQ(partsBeside(destination), "0");
    }
}

// A part at the file's own number without a record (its record lost when the program was killed) is
// taken over and written from 0, so nothing is left beside the file; one that a live attempt holds is not.
TEST_F(ZephalAdapterTest, LeftoverPartWithoutRecordTakenOverUnlessHeld) {
    const std::string content = TestSupport::sampleData(30000, 9);
    TestPeers::writeFile(file("plain"), content);
    configure({object("obj", file("plain"), "identity")});
    auto adapter = makeAdapter();
    const std::string destination = file("leftover.out");
    const std::string own =
        Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(destination), Ulvo::ownPartNumber(L"obj")));

    TestPeers::writeFile(own, std::string(40000, 'L'));
    EXPECT_EQ(restoreOne(adapter, fileFor("obj", destination, content.size())), Code::SUCCESS);
    EXPECT_EQ(cmp(destination, file("plain")), "same");
    EXPECT_EQ(partsBeside(destination), "0");

    ::unlink(destination.c_str());
    TestPeers::writeFile(own, "held");
    const int held = ::open(own.c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(restoreOne(adapter, fileFor("obj", destination, content.size())), Code::SUCCESS);
    ::close(held);
    EXPECT_EQ(cmp(destination, file("plain")), "same");
    EXPECT_EQ(TestPeers::readFile(own), "held");
}

TEST_F(ZephalAdapterTest, EncipheredPartResumedFromNginxByRange) {
    TestPeers::writeFile(file("plain"), TestSupport::sampleData(3 * 1024 * 1024 + 5, 8));
    shell("python3 " + std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py encrypt aes " +
          CorvathTest::hex(kRightKey) + " plain big.aes && head -c 1048676 plain > kept");
    std::string objectId;
    TestPeers::runShell(dir_.path(), "sha1sum big.aes | cut -c1-40 | tr -d '\\n'", &objectId);
    StorageTest::StorageNginx nginx(fake->port(), "", "\"/9/big/5\" \"" + objectId + "\";\n");
    nginx.put(kContainer, "big", "5", "x-ciphertext", TestPeers::readFile(file("big.aes")));
    setStorageHost(nginx.uri());
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    const std::string destination = file("big.out");
    TestPeers::writeFile(Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(destination), 0xbeef)),
                         TestPeers::readFile(file("kept")));
    restore_.model->addFilePart(L"big", 0xbeef, "x-ciphertext\n");
    EXPECT_EQ(restoreOne(adapter, fileFor("big", destination, 3 * 1024 * 1024 + 16)), Code::SUCCESS);
    EXPECT_EQ(cmp(destination, file("plain")), "same");
    EXPECT_EQ(nginx.accessLog(), "GET /9/big/5.x-ciphertext \"bytes=1048576-\" 206 2097168\n");
}

// After a kill with a part kept, the ranged reply carries one flipped byte: the object check covers the
// kept part too (enciphered again as stored), so the file is refused and its part dropped, never placed.
TEST_F(ZephalAdapterTest, ResumedDownloadCheckedAsAWhole) {
    const std::string content = TestSupport::sampleData(50000, 12);
    TestPeers::writeFile(file("plain"), content);
    const std::string oracle = std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py";
    shell("python3 " + oracle + " encrypt aes " + CorvathTest::hex(kRightKey) + " plain plain.aes");
    configure({object("clear", file("plain"), "identity"), object("enc", file("plain.aes"), "x-ciphertext")});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    struct Case {
        std::string name;
        std::string coding;
        uint64_t size;
        // The whole part is kept: the last sector is asked for again and checked with the rest.
        size_t kept;
    };
    const Case cases[] = {{"clear", "identity", 50000, 12288},
                          {"enc", "x-ciphertext", 50016, 12288},
                          {"clear", "identity", 50000, 50000}};
    int number = 0x300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.kept));
        const std::string destination = file("checked-" + c.name);
        ::unlink(destination.c_str());
        for (bool flipped : {true, false}) {
            ++number;
            TestPeers::writeFile(Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(destination), number)),
                                 content.substr(0, c.kept));
            restore_.model->addFilePart(Quarnel::toUtf16(c.name), number, c.coding + "\n");
            if (flipped)
                configure({object("clear", file("plain"), "identity"), object("enc", file("plain.aes"), "x-ciphertext")},
                          R"([{"path": "/namedObjects/9/)" + c.name + R"(", "fault": "flip", "at": 7}])");
            else
                configure({object("clear", file("plain"), "identity"), object("enc", file("plain.aes"), "x-ciphertext")});
            EXPECT_EQ(restoreOne(adapter, fileFor(c.name, destination, c.size)),
                      flipped ? Code::FILE_HASH_FAILURE : Code::SUCCESS);
            EXPECT_EQ(partsBeside(destination), "0");
            EXPECT_EQ(restore_.model->getFilePart(Quarnel::toUtf16(c.name)).first, 0);
            if (flipped)
                EXPECT_NE(::access(destination.c_str(), F_OK), 0) << "placed with a flipped byte";
            else
                EXPECT_EQ(cmp(destination, file("plain")), "same");
        }
    }
}

// A body that sends a byte within every read time-out is still given up once it stays below the least
// rate for the set stretch; the part is kept for the next attempt.
TEST_F(ZephalAdapterTest, DrippingBodyGivenUp) {
    auto limit = Quarnel::Config::lookup<unsigned long long>("restore.lowspeedlimit", 1024ull);
    auto stretch = Quarnel::Config::lookup<unsigned long long>("restore.lowspeedtime", 60ull);
    const unsigned long long oldLimit = limit->val(), oldStretch = stretch->val();
    limit->val(1000);
    stretch->val(1);
    TestPeers::writeFile(file("plain"), TestSupport::sampleData(4096, 13));
    configure({object("drip", file("plain"), "identity")},
              R"([{"path": "/namedObjects/9/drip", "fault": "drip", "interval": 0.05}])");
    auto adapter = makeAdapter();
    EXPECT_EQ(restoreOne(adapter, fileFor("drip", file("drip.out"), 4096)), Code::RECEIVE_FAILED);
    EXPECT_NE(::access(file("drip.out").c_str(), F_OK), 0);
    limit->val(oldLimit);
    stretch->val(oldStretch);
    // The next attempt, at full speed, completes.
    configure({object("drip", file("plain"), "identity")});
    EXPECT_EQ(restoreOne(adapter, fileFor("drip", file("drip.out"), 4096)), Code::SUCCESS);
    EXPECT_EQ(cmp(file("drip.out"), file("plain")), "same");
}

// Names this file system cannot take fail their own file with a reason, leaving the destination usable;
// a name just short of the limit leaves no room for the part's suffix and is still restored.
TEST_F(ZephalAdapterTest, NamesTheFileSystemRefusesFailTheirFileAlone) {
    TestPeers::writeFile(file("plain"), "content");
    configure({object("f", file("plain"), "identity")});
    auto adapter = makeAdapter();
    shell("mkdir -p names/folder/inner && echo x > names/file");
    restore_.model->overwriteExisting = true;
    struct Case {
        std::string destination;
        Code expected;
    };
    const Case cases[] = {
        {file("names/" + std::string(255, 'a')), Code::SUCCESS},
        {file("names/" + std::string(250, 'b')), Code::SUCCESS},
        {file("names/" + std::string(256, 'c')), Code::PATH_TOO_LONG},
        // A file whose name is a folder, and one below a file.
        {file("names/folder"), Code::ENTRY_EXTRACTION_FAILED},
        {file("names/file/below"), Code::ENTRY_EXTRACTION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination.substr(c.destination.size() - 12));
        EXPECT_EQ(restoreOne(adapter, fileFor("f", c.destination, 7)), c.expected);
        if (c.expected == Code::SUCCESS) EXPECT_EQ(TestPeers::readFile(c.destination), "content");
    }
    std::string left;
    TestPeers::runShell(dir_.path(), "find names -name '*.part' | wc -l | tr -d ' \\n'", &left);
    EXPECT_EQ(left, "0");
    EXPECT_EQ(TestPeers::readFile(file("names/file")), "x\n");
}

// A kept part that a live attempt holds (the same file handed out twice) is left to it: this attempt
// draws a part of its own.
TEST_F(ZephalAdapterTest, HeldKeptPartLeftToItsHolder) {
    const std::string content = TestSupport::sampleData(20000, 14);
    TestPeers::writeFile(file("plain"), content);
    configure({object("obj", file("plain"), "identity")});
    auto adapter = makeAdapter();
    const std::string destination = file("held.out");
    const std::string kept = Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(destination), 0x4444));
    TestPeers::writeFile(kept, std::string(8192, 'H'));
    restore_.model->addFilePart(L"obj", 0x4444, "identity\n");
    const int held = ::open(kept.c_str(), O_RDWR);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    fake->clearRecords();
    EXPECT_EQ(restoreOne(adapter, fileFor("obj", destination, content.size())), Code::SUCCESS);
    ::close(held);
    EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    EXPECT_EQ(cmp(destination, file("plain")), "same");
    EXPECT_EQ(TestPeers::readFile(kept), std::string(8192, 'H'));
}

// A file placed before a kill whose restored state was not yet kept is met again at the next start: it is
// taken as restored without a request, unless it changed since.
TEST_F(ZephalAdapterTest, PlacedFileTakenAsRestoredAfterRestart) {
    TestPeers::writeFile(file("plain"), TestSupport::sampleData(9000, 15));
    configure({object("f", file("plain"), "identity",
                      ", \"meta\": \"filesystem.modification_time=\\\"Tue, 15 Nov 1994 08:12:31 GMT\\\"\"")});
    auto adapter = makeAdapter();
    restore_.model->overwriteExisting = true;
    const RestoreFile placed = fileFor("f", file("placed.out"), 9000);
    EXPECT_EQ(restoreOne(adapter, placed), Code::SUCCESS);
    fake->clearRecords();
    EXPECT_EQ(restoreOne(adapter, placed), Code::SUCCESS);
    EXPECT_TRUE(fake->records().empty()) << "fetched again though in place";
    EXPECT_EQ(cmp(file("placed.out"), file("plain")), "same");
    // Changed since (its time), or of another version: fetched and written again.
    shell("touch placed.out");
    EXPECT_EQ(restoreOne(adapter, placed), Code::SUCCESS);
    EXPECT_EQ(fake->records().size(), 1u);
    RestoreFile other = placed;
    other.stime = 6;
    configure({object("f", file("plain"), "identity")});
    fake->clearRecords();
    restoreOne(adapter, other);
    EXPECT_EQ(fake->records().size(), 1u);
}

// Two server paths that become one local path (".." made safe is the same text as a real "__"): the later
// never replaces the earlier, which keeps its bytes, and fails with its reason instead.
TEST_F(ZephalAdapterTest, CollidingLocalNamesNeverReplaceEachOther) {
    TestPeers::writeFile(file("first"), "first");
    TestPeers::writeFile(file("second"), "second");
    configure({object("C:\\d\\__\\f", file("first"), "identity"), object("C:\\d\\..\\f", file("second"), "identity")});
    auto adapter = makeAdapter();
    restore_.model->setDestination(Quarnel::toUtf16(dir_.file("coll")));
    restore_.model->setCommonRootPath(L"C:\\d\\");
    for (bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite);
        shell("rm -rf coll");
        restore_.model->overwriteExisting = overwrite;
        RestoreFile first = fileFor("C:\\d\\__\\f", "", 5), second = fileFor("C:\\d\\..\\f", "", 6);
        restore_.model->localPathFor(first, true);
        restore_.model->localPathFor(second, true);
        ASSERT_EQ(first.localPath, second.localPath);
        EXPECT_EQ(restoreOne(adapter, first), Code::SUCCESS);
        fake->clearRecords();
        EXPECT_EQ(restoreOne(adapter, second), Code::ENTRY_EXTRACTION_FAILED);
        EXPECT_TRUE(fake->records().empty());
        std::string placed;
        ASSERT_TRUE(Platform::nativePath(first.localPath.c_str(), placed));
        EXPECT_EQ(TestPeers::readFile(placed), "first");
    }
}

TEST_F(ZephalAdapterTest, PatchBodyRebuiltAndItsPartNeverKept) {
    if (Corvath::BuiltinKeys::get()->genericKey.empty()) Corvath::BuiltinKeys::set(std::string(56, '\x5A'), {});
    std::string output;
    ASSERT_EQ(TestPeers::runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py",
                                     ULVO_SOURCE_DIR, dir_.path(),
                                     Quarnel::hexstringFromData(Corvath::BuiltinKeys::genericKey())},
                                    &output),
              0)
        << output;
    configure({object("patched", file("compressed-xz.patch"), "x-nimbal")});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    EXPECT_EQ(restoreOne(adapter, fileFor("patched", file("patched.out"), 0, 2)), Code::SUCCESS);
    EXPECT_EQ(cmp(file("patched.out"), file("compressed-xz.expected")), "same");

    // A patch form is never resumed, even from a part its record names.
    restore_.model->addFilePart(L"patched", 0x77, "x-nimbal\n");
    TestPeers::writeFile(Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(file("again.out")), 0x77)), "junk");
    fake->clearRecords();
    EXPECT_EQ(restoreOne(adapter, fileFor("patched", file("again.out"), 0, 2)), Code::SUCCESS);
    EXPECT_EQ(ranges(), std::vector<std::string>{"-"});
    EXPECT_EQ(cmp(file("again.out"), file("compressed-xz.expected")), "same");
    EXPECT_EQ(partsBeside(file("again.out")), "0");
}

TEST_F(ZephalAdapterTest, SkipsAndLinksAtTheDestination) {
    TestPeers::writeFile(file("plain"), "content");
    configure({object("f", file("plain"), "identity")});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    TestPeers::writeFile(file("exists"), "old");
    TestPeers::writeFile(file("outside"), "outside");
    ASSERT_EQ(::symlink(file("outside").c_str(), file("link").c_str()), 0);
    struct Case {
        std::string destination;
        bool overwrite;
        Code expected;
    };
    const Case cases[] = {
        {file("x..namedfork") + "\\rsrc", false, Code::INSIGNIFICANT_FILE},
        {file("exists"), false, Code::FILE_EXISTS},
        {file("link"), false, Code::FILE_EXISTS},
        {"", false, Code::FILE_OPEN_ERROR},
        {file("named..namedfork"), false, Code::SUCCESS},
        {file("exists"), true, Code::SUCCESS},
        // The link is replaced, never written through.
        {file("link"), true, Code::SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        restore_.model->overwriteExisting = c.overwrite;
        RestoreFile done;
        done.lastError = Code::UNKNOWN_ERROR;
        EXPECT_EQ(restoreOne(adapter, fileFor("f", c.destination, 7), &done), c.expected);
        EXPECT_EQ(done.lastError, c.expected);
        if (c.expected == Code::SUCCESS) {
            EXPECT_EQ(TestPeers::readFile(c.destination), "content");
        }
    }
    EXPECT_EQ(TestPeers::readFile(file("outside")), "outside");
    struct stat st {};
    ASSERT_EQ(::lstat(file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(ZephalAdapterTest, BearerTokenOnlyForSingleSignOnWithoutPassword) {
    TestPeers::writeFile(file("plain"), "content");
    struct Case {
        Ulvo::StorageSignOn signOn;
        int challenges;  // 401 replies to the object's requests (-1: all)
        Code expected;
        std::string authorization;  // of the last request
        size_t requests;
    };
    const std::string basic = "Basic " + Quarnel::base64encode("u@example.com:pw");
    const Case cases[] = {
        {{"u@example.com", "", "Tok-EN", true}, 0, Code::SUCCESS, "Bearer " + Quarnel::base64encode("Tok-EN"), 1},
        {{"u@example.com", "pw", "Tok-EN", true}, 0, Code::SUCCESS, basic, 1},
        // A rejected password is not sent again.
        {{"u@example.com", "pw", "", false}, -1, Code::AUTHENTICATION_ERROR, basic, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization);
        configure({object("f", file("plain"), "identity")},
                  c.challenges == 0 ? "[]"
                                    : R"([{"path": "/namedObjects/9/f", "status": 401, "times": )" +
                                          std::to_string(c.challenges) +
                                          R"(, "headers": {"WWW-Authenticate": "Basic realm=\"storage\""}}])");
        fake->clearRecords();
        ::unlink(file("f.out").c_str());
        auto adapter = makeAdapter(c.signOn, 1);
        adapter->setEncryptionKeys(17, {{3, kRightKey}});
        EXPECT_EQ(restoreOne(adapter, fileFor("f", file("f.out"), 7)), c.expected);
        EXPECT_EQ(header("Authorization"), c.authorization);
        EXPECT_EQ(fake->records().size(), c.requests);
    }
}

TEST_F(ZephalAdapterTest, StopAlwaysTakesEffect) {
    TestPeers::writeFile(file("plain"), "content");
    configure({object("f", file("plain"), "identity")},
              R"([{"path": "/namedObjects/9/f", "status": 503, "times": -1}])");
    const RestoreFile file1 = fileFor("f", file("f.out"), 7);

    // Not initialised, or stopped before init: no download, and the callback still hears of it.
    for (bool stopFirst : {false, true}) {
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(StorageTest::clientContext());
        if (stopFirst) {
            adapter->stop();
            EXPECT_TRUE(adapter->init({"u", "p", "", false}, nullptr, restore_.model, &io_, 1));
        }
        RestoreFile done;
        EXPECT_EQ(restoreOne(adapter, file1, &done), Code::ADAPTER_STOPPED);
        EXPECT_EQ(done.lastError, Code::ADAPTER_STOPPED);
    }

    // init and stop racing on two threads: whichever runs first, the stop holds.
    for (int round = 0; round < 20; ++round) {
        auto raced = std::make_shared<Ulvo::ZephalClientAdapter>(StorageTest::clientContext());
        std::jthread initThread([&] { raced->init({"u", "p", "", false}, nullptr, restore_.model, &io_, 2); });
        raced->stop();
        initThread.join();
        for (int worker : {0, 1}) EXPECT_EQ(restoreOne(raced, file1, nullptr, worker), Code::ADAPTER_STOPPED);
    }
    EXPECT_TRUE(fake->records().empty());

    // A stop during a retry pause ends the pause and the file as stopped, not as failed.
    auto adapter = makeAdapter({"u", "p", "", false}, 1);
    adapter->setEncryptionKeys(17, {{3, kRightKey}});
    std::jthread stopper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (fake->records().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        bool called = false;
        adapter->stopThen([&] { called = true; });
        EXPECT_TRUE(called);
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(restoreOne(adapter, file1), Code::ADAPTER_STOPPED);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(4));
    EXPECT_EQ(fake->records().size(), 1u);
    // A new file on the stopped adapter does not start.
    EXPECT_EQ(restoreOne(adapter, file1), Code::ADAPTER_STOPPED);
    EXPECT_EQ(fake->records().size(), 1u);

    // The part the stopped download made stays known to the model, so that the next attempt takes it up
    // and nothing is left beside the file.
    EXPECT_NE(restore_.model->getFilePart(L"f").first, 0);
    configure({object("f", file("plain"), "identity")});
    auto again = makeAdapter({"u", "p", "", false}, 1);
    again->setEncryptionKeys(17, {{3, kRightKey}});
    EXPECT_EQ(restoreOne(again, file1), Code::SUCCESS);
    EXPECT_EQ(cmp(file("f.out"), file("plain")), "same");
    EXPECT_EQ(partsBeside(file("f.out")), "0");
}

// Every object answered with 500, for many files at once: each file ends with a code once its retries
// are spent, and nothing crashes. The pause before each retry is cut short for the test.
TEST_F(ZephalAdapterTest, ServerErrorForEveryObjectEndsEachFile) {
    auto pause = Quarnel::Config::lookup<unsigned long long>("restore.retrypause", 5000000ull);
    const unsigned long long oldPause = pause->val();
    pause->val(2000);
    TestPeers::writeFile(file("plain"), "content");
    std::vector<std::string> objects;
    for (int i = 0; i < 24; ++i) objects.push_back(object("f" + std::to_string(i), file("plain"), "identity"));
    for (const char* headers : {"{}", R"({"Connection": "close"})"}) {
    SCOPED_TRACE(headers);
    configure(objects, std::string(R"([{"status": 500, "times": -1, "body": "failed", "headers": )") + headers + "}]");
    auto adapter = makeAdapter();
    std::vector<std::future<Code>> results;
    for (int i = 0; i < 24; ++i) {
        auto done = std::make_shared<std::promise<Code>>();
        results.push_back(done->get_future());
        const RestoreFile one = fileFor("f" + std::to_string(i), file("err" + std::to_string(i)), 7);
        io_.schedule([this, adapter, one, done, i] {
            done->set_value(adapter->restoreSingleFile(one, restore_.model, i % 2, adapter, {}));
        });
    }
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        // 500 itself, or the failure of a request queued behind one on its connection.
        EXPECT_NE(result.get(), Code::SUCCESS);
    }
    }
    pause->val(oldPause);
    std::string left;
    TestPeers::runShell(dir_.path(), "ls | grep -c '^err' | tr -d '\\n'", &left);
    EXPECT_EQ(left, "0");
}

TEST_F(ZephalAdapterTest, RetriesAreBounded) {
    auto adapter = makeAdapter({"u", "p", "", false}, 1);
    TestSupport::CapturedLog log("restore:zephalclientadapter");
    bool retried = true;
    TestSupport::runOnFiber(io_, [&] {
        try {
            throw std::runtime_error("failed");
        } catch (...) {
            retried = adapter->retryAfterFailure(5);
        }
    });
    EXPECT_FALSE(retried);
    EXPECT_EQ(log.count(Quarnel::ERROR, "Connection failed. Too many retries."), 1u);
}

// The key signature kept with a part is keyed with the user's own secret: the record holds nothing that the
// passphrase alone gives (its forms, their digests, the key names made of them). A part recorded with a
// bare key name, as earlier releases kept it, names no key of ours and starts again.
TEST_F(ZephalAdapterTest, KeptPartKeySignatureNeedsTheUsersSecret) {
    typedef Corvath::KeyManager KM;
    const std::string passphrase = "correct horse battery staple";
    std::string digest, wide, cutWide, bytes;
    KM::compressUserKey(passphrase, &digest, &wide, &cutWide, &bytes, true);
    const std::string keyName = KM::keyName(KM::BLOWFISH, digest);
    const std::string content = TestSupport::sampleData(50000, 6);
    TestPeers::writeFile(file("plain"), content);
    shell("python3 " + std::string(ULVO_SOURCE_DIR) + "/tests/corvath/cipher_oracle.py encrypt aes " +
          CorvathTest::hex(std::string(32, '\x33')) + " plain other.aes");
    configure({object("other", file("other.aes"), "x-ciphertext"), object("obj", file("plain"), "identity")});
    auto adapter = makeAdapter();
    adapter->setEncryptionKeys(17, {{1, digest}});

    // No key of the user deciphers it: the part stays, recorded with the signature of the key tried.
    EXPECT_EQ(restoreOne(adapter, fileFor("other", file("other.out"), 50016)), Code::PERSONAL_KEY_MISSING);
    const std::string record = restore_.model->getFilePart(L"other").second;
    ASSERT_EQ(record.substr(0, 13), "x-ciphertext\n");
    const std::string signature = record.substr(13);
    EXPECT_EQ(signature.size(), 64u);
    std::vector<std::string> fromPassphrase;
    for (const std::string& form : {passphrase, digest, wide, cutWide, bytes}) {
        fromPassphrase.push_back(form);
        fromPassphrase.push_back(Corvath::sha512(form));
        fromPassphrase.push_back(Corvath::sha512(Corvath::sha512(form)));
        for (int type : {KM::AES, KM::BLOWFISH}) fromPassphrase.push_back(KM::keyName(type, form));
    }
    for (const std::string& value : fromPassphrase) {
        EXPECT_EQ(record.find(value), std::string::npos) << CorvathTest::hex(value);
        EXPECT_EQ(record.find(value.substr(0, 16)), std::string::npos) << CorvathTest::hex(value);
    }
    // Another user (another secret) signs the same key otherwise; this user signs it the same way again.
    env_.set("XDG_CONFIG_HOME", dir_.file("another-user"));
    EXPECT_NE(Ulvo::keySignature(keyName), signature);
    env_.set("XDG_CONFIG_HOME", dir_.file("config"));
    EXPECT_EQ(Ulvo::keySignature(keyName), signature);

    struct Case {
        std::string label;
        std::string recordedKey;
        std::vector<std::string> ranges;
    };
    const Case cases[] = {
        {"keyed", signature, {"bytes=8192-"}},
        {"bare key name", keyName, {"-"}},
    };
    int number = 0x200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake->clearRecords();
        const std::string destination = file("kept-" + std::to_string(++number));
        TestPeers::writeFile(Quarnel::toUtf8(Ulvo::partFileName(Quarnel::toUtf16(destination), number)),
                             content.substr(0, 8192));
        restore_.model->clearFileParts(L"obj");
        restore_.model->addFilePart(L"obj", number, "identity\n" + c.recordedKey);
        EXPECT_EQ(restoreOne(adapter, fileFor("obj", destination, content.size())), Code::SUCCESS);
        EXPECT_EQ(ranges(), c.ranges);
        EXPECT_EQ(cmp(destination, file("plain")), "same");
        EXPECT_EQ(partsBeside(destination), "0");
    }
}

}  // namespace
