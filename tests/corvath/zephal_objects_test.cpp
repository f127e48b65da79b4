// Object versions through the storage client: the request as the service sees it, X-Meta properties,
// and real stored bytes from nginx: files compressed by xz and gzip and enciphered by python's
// cryptography and openssl enc, deciphered and decompressed and compared with cmp; a patch rebased over
// its base.

#include <gtest/gtest.h>

#include <map>

#include "corvath/builtin_keys.h"
#include "corvath/crypto_stream.h"
#include "corvath/key_schedule.h"
#include "corvath/storage_peers.h"
#include "corvath/test_support.h"
#include "corvath/vbi/rebase.h"
#include "corvath/zephal_client.h"
#include "quarnel/http/http_stream.h"
#include "quarnel/iomanager.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/lzma.h"
#include "quarnel/streams/transfer.h"
#include "quarnel/streams/zlib.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/sample_data.h"

using Corvath::ZephalClient;
using StorageTest::StorageFake;
using TestSupport::runOnFiber;
using Properties = std::map<std::string, std::string>;

namespace {

constexpr uint64_t kContainer = 42;

TEST(ZephalProperties, Grammar) {
    struct Case {
        std::string text;
        Properties expected;
    };
    const Case cases[] = {
        {"a=1, b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=\"x  y\", b=\"q\\\"uo\\\\te\"", {{"a", "x  y"}, {"b", "q\"uo\\te"}}},
        {"a=1,b=2,a=3", {{"a", "3"}, {"b", "2"}}},
        {"k=1;k2=2", {}},
        {" a=1", {}},
        {"a=1, b", {{"a", "1"}}},
        {"a=1, b=", {{"a", "1"}}},
        {"a=\"\"", {{"a", ""}}},
        {"\"quoted key\"=v", {{"quoted key", "v"}}},
        {"a \t= \t1 \t, \tb=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1\r\n ,b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1\r\n,b=2", {{"a", "1"}}},
        {"a=\"line\r\n folded\"", {{"a", "line\r\n folded"}}},
        {"a=\"bad\x01\"", {}},
        {"a=\"caf\xC3\xA9\ttab\"", {{"a", "caf\xC3\xA9\ttab"}}},
        {"a=\"open", {}},
        {"a=1, b=\"open", {{"a", "1"}}},
        {"a=1 ", {{"a", "1"}}},
        {"a=1,", {{"a", "1"}}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Corvath::parseProperties(c.text), c.expected) << c.text;
}

class ZephalObjects : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake = new StorageFake("{}"); }
    static void TearDownTestSuite() { delete fake; }
    void SetUp() override { fake->clearRecords(); }

    static StorageFake* fake;
    Quarnel::IOManager io{2};
};

StorageFake* ZephalObjects::fake;

std::string headerOf(const Quarnel::JSON::Object& record, const std::string& name) {
    for (const auto& h : std::get<Quarnel::JSON::Array>(record.at("headers"))) {
        const auto& pair = std::get<Quarnel::JSON::Array>(h);
        if (std::get<std::string>(pair[0]) == name)
            return std::get<std::string>(pair[1]);
    }
    return "(none)";
}

TEST_F(ZephalObjects, RequestAsTheServiceSeesIt) {
    fake->configure(R"({"containers": {"42": {"objects": [{"fullpath": "C:/dir/f x.txt", "versions": [
        {"versionId": "7", "stime": 10, "body_base64": "aGVsbG8=", "meta": "a=1, b=\"two words\""}]}]}}})");
    ZephalClient client(StorageTest::makeChain(io), fake->uri(), kContainer);
    struct Case {
        int mode;
        int64_t versionId;
        std::string acceptEncoding;
        std::string target;
    };
    const Case cases[] = {
        {0, -1, "identity, x-nimbal, x-ciphertext", "/namedObjects/42/C:%2Fdir%2Ff%20x.txt"},
        {1, 7, "x-ciphertext", "/namedObjects/42/C:%2Fdir%2Ff%20x.txt?versionId=7"},
        {2, 7, "x-nimbal", "/namedObjects/42/C:%2Fdir%2Ff%20x.txt?versionId=7"},
        {3, 7, "(none)", "/namedObjects/42/C:%2Fdir%2Ff%20x.txt?versionId=7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fake->clearRecords();
        runOnFiber(io, [&] {
            auto stream = client.getNamedObject("C:/dir/f x.txt", c.mode, c.versionId);
            try {
                stream->start();
            } catch (const Quarnel::HTTP::InvalidResponseException&) {
                // 406 for codings the stored version does not have: the request is what counts here.
            }
        });
        const auto records = fake->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(std::get<std::string>(records[0].at("method")), "GET");
        EXPECT_EQ(std::get<std::string>(records[0].at("target")), c.target);
        EXPECT_EQ(headerOf(records[0], "Accept-Encoding"), c.acceptEncoding);
    }
}

TEST_F(ZephalObjects, MetadataFromTheReply) {
    fake->configure(R"({"containers": {"42": {"objects": [
        {"fullpath": "m", "versions": [{"versionId": "1", "body_base64": "eA==", "meta": "a=1, b=\"two words\""}]},
        {"fullpath": "n", "versions": [{"versionId": "1", "body_base64": "eA=="}]}]}}})");
    ZephalClient client(StorageTest::makeChain(io), fake->uri(), kContainer);
    runOnFiber(io, [&] {
        // Without a GET, one HEAD.
        EXPECT_EQ(ZephalClient::getObjectMetadata(client.getNamedObject("m", 0)),
                  (Properties{{"a", "1"}, {"b", "two words"}}));
        EXPECT_EQ(ZephalClient::getObjectMetadata(client.getNamedObject("n", 0)), Properties());
        // After the GET started, nothing more.
        auto stream = client.getNamedObject("m", 0);
        stream->start();
        EXPECT_EQ(ZephalClient::getObjectMetadata(stream).size(), 2u);
    });
    std::vector<std::string> methods;
    for (const auto& r : fake->records())
        methods.push_back(std::get<std::string>(r.at("method")));
    EXPECT_EQ(methods, (std::vector<std::string>{"HEAD", "HEAD", "GET"}));
}

// Stored files made by real tools, served by nginx, read back through the client and compared by cmp.
class ZephalStoredBytes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        dir = new TestPeers::TempDir("zephal-bytes");
        fake = new StorageFake("{}");
    }
    static void TearDownTestSuite() {
        delete fake;
        delete dir;
    }

    static std::string aesKey() { return CorvathTest::randomBytes(32, 7); }
    static std::string blowfishKey() { return CorvathTest::randomBytes(16, 8); }

    static std::string file(const std::string& name) { return dir->file(name); }
    static int shell(const std::string& script) {
        std::string output;
        int status = TestPeers::runShell(dir->path(), script, &output);
        EXPECT_EQ(status, 0) << script << "\n" << output;
        return status;
    }
    static std::string cmp(const std::string& a, const std::string& b) {
        std::string report;
        return TestPeers::runCommand({"cmp", a, b}, &report) == 0 ? "same" : report;
    }

    static TestPeers::TempDir* dir;
    static StorageFake* fake;
    Quarnel::IOManager io{4};
};

TestPeers::TempDir* ZephalStoredBytes::dir;
StorageFake* ZephalStoredBytes::fake;

TEST_F(ZephalStoredBytes, CompressedAndEncipheredFilesReadBackByteExact) {
    TestPeers::writeFile(file("original"), TestSupport::sampleData(3 * 1024 * 1024 + 123, 5));
    const std::string oracle = CorvathTest::sourceFile("cipher_oracle.py");
    const std::string aesHex = CorvathTest::hex(aesKey()), bfHex = CorvathTest::hex(blowfishKey());
    shell("xz -c -T1 original > original.xz && gzip -c -n original > original.gz");
    struct Case {
        std::string name;
        std::string make;  // shell commands writing <name>.stored
        bool aes;
        bool xz;
    };
    const Case cases[] = {
        {"xz-aes-py", "python3 " + oracle + " encrypt aes " + aesHex + " original.xz xz-aes-py.stored", true, true},
        {"gz-aes-py", "python3 " + oracle + " encrypt aes " + aesHex + " original.gz gz-aes-py.stored", true, false},
        {"gz-bf-ossl", "openssl enc -bf-ecb -K " + bfHex +
                           " -provider legacy -provider default < original.gz > gz-bf-ossl.stored",
         false, false},
        {"xz-bf-ossl", "openssl enc -bf-ecb -K " + bfHex +
                           " -provider legacy -provider default < original.xz > xz-bf-ossl.stored",
         false, true},
    };
    StorageTest::StorageNginx nginx(fake->port(), "\"/42/xz-aes-py/3\" \"cipher=aes, tool=\\\"python cryptography\\\"\";\n");
    for (const Case& c : cases) {
        ASSERT_EQ(shell(c.make), 0);
        nginx.put(kContainer, c.name, "3", "x-ciphertext", TestPeers::readFile(file(c.name + ".stored")));
    }
    ZephalClient client(StorageTest::makeChain(io), nginx.uri(), kContainer, [](size_t n) { return n < 3; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runOnFiber(io, [&] {
            std::shared_ptr<Quarnel::HTTPStream> stored = client.getNamedObject(c.name, 1, 3);
            stored->start();
            EXPECT_EQ(stored->response().entity.contentEncoding, std::vector<std::string>{"x-ciphertext"});
            Quarnel::Stream::ptr plain;
            if (c.aes) {
                Corvath::AESSchedule schedule;
                ASSERT_TRUE(schedule.set(false, aesKey()));
                plain = std::make_shared<Corvath::AESStream>(schedule, stored, false, 0);
            } else {
                Corvath::BlowfishSchedule schedule;
                ASSERT_TRUE(schedule.set(blowfishKey()));
                plain = std::make_shared<Corvath::BlowfishStream>(schedule, stored, false, 0);
            }
            Quarnel::Stream::ptr decoded;
            if (c.xz)
                decoded = std::make_shared<Quarnel::LZMAStream>(plain);
            else
                decoded = std::make_shared<Quarnel::GzipStream>(plain);
            Quarnel::FileStream out(file(c.name + ".out"), Quarnel::FileStream::WRITE,
                                    Quarnel::FileStream::CREATE_ALWAYS);
            Quarnel::transferStream(decoded, out);
            out.close();

            // A seek deep into the stored bytes reads on with a range.
            const std::string compressed = TestPeers::readFile(file(c.xz ? "original.xz" : "original.gz"));
            const long long middle = 40960;
            ASSERT_EQ(plain->seek(middle), middle);
            Quarnel::Buffer rest;
            while (plain->read(rest, 65536) > 0) {
            }
            EXPECT_TRUE(rest.toString() == compressed.substr(middle)) << "from " << middle;
        });
        EXPECT_EQ(cmp(file(c.name + ".out"), file("original")), "same");
    }
    runOnFiber(io, [&] {
        EXPECT_EQ(ZephalClient::getObjectMetadata(client.getNamedObject("xz-aes-py", 1, 3)),
                  (Properties{{"cipher", "aes"}, {"tool", "python cryptography"}}));
    });
}

TEST_F(ZephalStoredBytes, PatchRebasedOverItsBase) {
    if (Corvath::BuiltinKeys::get()->genericKey.empty())
        Corvath::BuiltinKeys::set(std::string(56, '\x5A'), {});
    std::string output;
    ASSERT_EQ(TestPeers::runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py", ULVO_SOURCE_DIR,
                                     dir->path(), Quarnel::hexstringFromData(Corvath::BuiltinKeys::genericKey())},
                                    &output),
              0)
        << output;
    StorageTest::StorageNginx nginx(fake->port());
    for (const std::string name : {"reference", "compressed-xz"})
        nginx.put(kContainer, "C:\\Users\\" + name, "current", "x-nimbal", TestPeers::readFile(file(name + ".patch")));
    ZephalClient client(StorageTest::makeChain(io), nginx.uri(), kContainer);
    for (const std::string name : {"reference", "compressed-xz"}) {
        SCOPED_TRACE(name);
        runOnFiber(io, [&] {
            std::shared_ptr<Quarnel::HTTPStream> patch = client.getNamedObject("C:\\Users\\" + name, 2);
            patch->start();
            EXPECT_EQ(patch->response().entity.contentEncoding, std::vector<std::string>{"x-nimbal"});
            Quarnel::Stream::ptr base;
            if (name == "reference")
                base = std::make_shared<Quarnel::FileStream>(file(name + ".base"), Quarnel::FileStream::READ,
                                                             Quarnel::FileStream::OPEN_EXISTING);
            auto out = std::make_shared<Quarnel::FileStream>(file(name + ".out"), Quarnel::FileStream::READWRITE,
                                                             Quarnel::FileStream::CREATE_ALWAYS);
            Corvath::VBI::rebase(base, patch, out, "");
        });
        EXPECT_EQ(cmp(file(name + ".out"), file(name + ".expected")), "same");
    }
}

}  // namespace
