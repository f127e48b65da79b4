// The key list: its order, which materials give which entries, the names against openssl's SHA-512, and the
// schedules against each other.

#include <gtest/gtest.h>

#include "corvath/builtin_keys.h"
#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "support/peer_process.h"

using Corvath::AESSchedule;
using Corvath::BlowfishSchedule;
using Corvath::KeyManager;
using CorvathTest::randomBytes;

namespace {

// "AES:<material>" or "BF:<material>" per entry, "generic" for the generic key; materials by their names.
std::vector<std::string> describe(const KeyManager::EncryptionKeys& keys,
                                  const std::vector<std::pair<std::string, std::string>>& materials) {
    std::vector<std::string> result;
    for (const auto& key : keys) {
        // The generic entry is recognised by its fixed name, because its name is not derived from
        // any user material.
        if (key.name == "ULVO_GENERIC_KEY") {
            result.push_back("generic");
            continue;
        }
        // "?" stays when no given material hashes to this entry's name, so an unexpected entry
        // shows up in the failure output instead of being dropped.
        std::string label = "?";
        // Each material is matched by recomputing keyName under the entry's own type and comparing
        // it with the stored name; if two materials matched, the later one in the list would win.
        for (const auto& [name, material] : materials)
            if (key.name == KeyManager::keyName(key.type, material))
                label = name;
        result.push_back((key.type == KeyManager::AES ? "AES:" : "BF:") + label);
    }
    return result;
}

// Enciphers (first argument true) the whole buffer so that two schedules can be compared by what
// they output rather than by their internals; the block size must be a whole number of Blowfish
// blocks.
std::string blowfishBlock(const BlowfishSchedule& schedule, const std::string& block) {
    std::string out(block.size(), '\0');
    Corvath::blowfishBlocks(true, block.data(), out.data(), block.size(), schedule);
    return out;
}

std::string aesSector(const AESSchedule& schedule, const std::string& data, uint64_t sector) {
    std::string out(data.size(), '\0');
    // The direction comes from the schedule's own encrypting() flag, so this one helper serves
    // both the encrypt and the decrypt schedule; both sides of a round trip must pass the same
    // sector number.
    Corvath::aesSectors(schedule.encrypting(), data.data(), out.data(), data.size(), schedule, sector);
    return out;
}

// SHA-512 of SHA-512 of the bytes, by the openssl command-line tool.
std::string opensslDoubleSha512(const std::string& bytes) {
    TestPeers::TempDir dir("corvath-keyname");
    TestPeers::writeFile(dir.file("in"), bytes);
    std::string output;
    // The shell gets the input path as $0, hashes the file, pipes the binary digest into a second
    // hash and writes that to "<in>.out"; the tool's output is kept only for the failure message.
    int status = TestPeers::runCommand(
        {"sh", "-c", "openssl dgst -sha512 -binary \"$0\" | openssl dgst -sha512 -binary > \"$0.out\"", dir.file("in")},
        &output);
    EXPECT_EQ(status, 0) << output;
    return TestPeers::readFile(dir.file("in.out"));
}

}  // namespace

TEST(EncryptionKeys, OrderForEachAccountType) {
    // A and C are too short for an AES schedule (32 bytes are needed), while B (56) and D (32) are
    // long enough.
    const std::string A = randomBytes(40, 1), B = randomBytes(56, 2), C = randomBytes(10, 3), D = randomBytes(32, 4);
    // In the expectations the kind-3 materials B and D come first in list order, then A and C in
    // list order; under type 17 all AES entries come before any Blowfish entry, and the generic
    // key comes last.
    const KeyManager::UserKeyList user = {{1, A}, {3, B}, {2, C}, {3, D}};
    const std::vector<std::pair<std::string, std::string>> names = {{"A", A}, {"B", B}, {"C", C}, {"D", D}};
    struct Case {
        int type;
        std::vector<std::string> expected;
    } cases[] = {
        {17, {"AES:B", "AES:D", "BF:B", "BF:D", "BF:A", "BF:C", "generic"}},
        {1, {"BF:B", "BF:D", "BF:A", "BF:C", "generic"}},
        {0, {"generic"}},
    };
    for (const Case& c : cases) {
        KeyManager::EncryptionKeys keys;
        // Each case uses a fresh list, because makeEncryptionKeys appends to what it is given.
        KeyManager::makeEncryptionKeys(c.type, user, keys);
        EXPECT_EQ(describe(keys, names), c.expected) << "type " << c.type;
    }
}

TEST(EncryptionKeys, WhichMaterialsGiveEntries) {
    const std::string m56 = randomBytes(56, 5), m20 = randomBytes(20, 6);
    // what names the case in the failure output.
    struct Case {
        const char* what;
        int type;
        KeyManager::UserKeyList user;
        std::vector<std::string> expected;
    } cases[] = {
        {"empty list, type 1", 1, {}, {"generic"}},
        {"56-byte kind 3, type 17", 17, {{3, m56}}, {"AES:m56", "BF:m56", "generic"}},
        {"20-byte kind 3 is too short for AES", 17, {{3, m20}}, {"BF:m20", "generic"}},
        {"kind 7 and empty material are ignored", 17, {{7, m56}, {1, ""}, {3, ""}}, {"generic"}},
        {"same material under kinds 3 and 1", 1, {{1, m20}, {3, m20}}, {"BF:m20", "BF:m20", "generic"}},
    };
    // The cases show that kind 7 and empty materials give no entry, that a 20-byte material gives
    // Blowfish but no AES, and that the same material under two kinds is not merged but gives two
    // entries.
    for (const Case& c : cases) {
        KeyManager::EncryptionKeys keys;
        KeyManager::makeEncryptionKeys(c.type, c.user, keys);
        EXPECT_EQ(describe(keys, {{"m56", m56}, {"m20", m20}}), c.expected) << c.what;
    }
}

TEST(EncryptionKeys, AnUnknownTypeAppendsNothing) {
    KeyManager::EncryptionKeys keys;
    // Type 0 with no user keys leaves exactly the generic entry, which gives the list a known size
    // of 1.
    KeyManager::makeEncryptionKeys(0, {}, keys);
    for (int type : {2, 16, -1}) {
        // Each unknown type must throw before appending anything, so the size stays at 1 after
        // every attempt.
        EXPECT_THROW(KeyManager::makeEncryptionKeys(type, {{3, randomBytes(56, 7)}}, keys),
                     Corvath::UnknownEncryptionTypeException);
        EXPECT_EQ(keys.size(), 1u);
    }
}

TEST(EncryptionKeys, EntriesCarryTheirSchedulesAndCopiesShareThem) {
    KeyManager::EncryptionKeys keys;
    // One 56-byte kind-3 material under type 17 gives three entries: AES, Blowfish, generic.
    KeyManager::makeEncryptionKeys(17, {{3, randomBytes(56, 8)}}, keys);
    ASSERT_EQ(keys.size(), 3u);
    // An AES entry holds a separate decrypting and encrypting schedule and no Blowfish one; a
    // Blowfish entry holds only its one schedule.
    EXPECT_TRUE(keys[0].aesDecrypt && keys[0].aesEncrypt && !keys[0].blowfish);
    EXPECT_FALSE(keys[0].aesDecrypt->encrypting());
    EXPECT_TRUE(keys[0].aesEncrypt->encrypting());
    EXPECT_TRUE(keys[1].blowfish && !keys[1].aesDecrypt && !keys[1].aesEncrypt);
    // Copying the list copies the shared pointers, so both lists point at the same schedule
    // objects.
    KeyManager::EncryptionKeys copy = keys;
    EXPECT_EQ(copy[0].aesDecrypt.get(), keys[0].aesDecrypt.get());
    // The copy outlives the original list.
    keys.clear();
    std::string sector = randomBytes(4096, 9);
    // Enciphering sector 3 and deciphering it again with the copy's schedules, after the original
    // list is gone, shows that the copy's shared ownership keeps them alive.
    EXPECT_EQ(aesSector(*copy[0].aesDecrypt, aesSector(*copy[0].aesEncrypt, sector, 3), 3), sector);
}

TEST(EncryptionKeys, SchedulesUseTheFirst56Or32BytesAndNamesHashAll) {
    const std::string long1 = randomBytes(100, 10);
    std::string long2 = long1;
    long2[80] ^= 1;  // differs beyond the 56 bytes a schedule uses
    BlowfishSchedule bf1, bf2, bfCut;
    // For Blowfish the first argument is false here; fortyKeys in the trial test passes false for
    // an AES decrypt schedule and true for an encrypt one.
    ASSERT_TRUE(KeyManager::setupKey(false, &bf1, nullptr, long1));
    ASSERT_TRUE(KeyManager::setupKey(false, &bf2, nullptr, long2));
    ASSERT_TRUE(KeyManager::setupKey(false, &bfCut, nullptr, long1.substr(0, 56)));
    const std::string block = randomBytes(8, 11);
    // Equal output from long1 and long2, which differ only at byte 80, shows that Blowfish ignores
    // everything past byte 56.
    EXPECT_EQ(blowfishBlock(bf1, block), blowfishBlock(bf2, block));
    EXPECT_EQ(blowfishBlock(bf1, block), blowfishBlock(bfCut, block));
    // The names differ anyway, so keyName hashes the whole material and not just the part a
    // schedule uses.
    EXPECT_NE(KeyManager::keyName(1, long1), KeyManager::keyName(1, long2));

    AESSchedule aes1, aes32;
    ASSERT_TRUE(KeyManager::setupKey(true, nullptr, &aes1, long1));
    ASSERT_TRUE(KeyManager::setupKey(true, nullptr, &aes32, long1.substr(0, 32)));
    const std::string data = randomBytes(64, 12);
    // AES uses only the first 32 bytes: the full 100 bytes and the 32-byte prefix encipher alike.
    EXPECT_EQ(aesSector(aes1, data, 0), aesSector(aes32, data, 0));
}

TEST(EncryptionKeys, SetupKeyRefusals) {
    BlowfishSchedule bf;
    AESSchedule aes;
    // An empty material sets up no Blowfish schedule.
    EXPECT_FALSE(KeyManager::setupKey(false, &bf, nullptr, ""));
    // 31 bytes is one byte short of the 32 that AES needs.
    EXPECT_FALSE(KeyManager::setupKey(false, nullptr, &aes, randomBytes(31, 13)));
    // A too-short AES request sets up nothing, not even the Blowfish schedule asked for beside it.
    EXPECT_FALSE(KeyManager::setupKey(false, &bf, &aes, randomBytes(20, 14)));
    // Neither schedule is set, so the length check runs before either one is touched.
    EXPECT_FALSE(bf.isSet());
    EXPECT_FALSE(aes.isSet());
    // A single byte is enough for Blowfish.
    EXPECT_TRUE(KeyManager::setupKey(false, &bf, nullptr, "x"));
}

TEST(EncryptionKeys, NamesAgreeWithOpenssl) {
    // The name is the double SHA-512 of the type written in decimal followed by the material, so
    // type 1 and "abc" hash the bytes "1abc".
    EXPECT_EQ(KeyManager::keyName(1, "abc"), opensslDoubleSha512("1abc"));
    const std::string material = randomBytes(100, 15);
    EXPECT_EQ(KeyManager::keyName(0, material), opensslDoubleSha512("0" + material));
    // The name is the raw 64-byte binary digest, not hex.
    EXPECT_EQ(KeyManager::keyName(1, material).size(), 64u);
}

TEST(EncryptionKeys, GenericKeyIsTheConfiguredOne) {
    const std::string& generic = CorvathTest::testBuiltinKeys().generic;
    std::string bytes = "prefix";
    // appendGenericKey appends to what the string already holds instead of replacing it.
    KeyManager::appendGenericKey(bytes);
    EXPECT_EQ(bytes, "prefix" + generic);

    KeyManager::EncryptionKeys keys;
    // Type 0 ignores the user's materials and yields only the generic entry.
    KeyManager::makeEncryptionKeys(0, {{3, randomBytes(56, 16)}}, keys);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].name, "ULVO_GENERIC_KEY");
    BlowfishSchedule expected;
    ASSERT_TRUE(expected.set(generic));
    const std::string block = randomBytes(16, 17);
    // The entry's schedule must match one set directly from the generic bytes; 16 bytes covers two
    // Blowfish blocks.
    EXPECT_EQ(blowfishBlock(*keys[0].blowfish, block), blowfishBlock(expected, block));
}

TEST(EncryptionKeys, WithoutAGenericKeyOnlyTheListsThatNeedItFail) {
    struct Reinstall {
        // Restoring the test keys in a destructor runs even when an ASSERT leaves the test early,
        // so later tests still see built-in keys.
        ~Reinstall() { CorvathTest::installTestBuiltinKeys(); }
    } reinstall;
    // From here on no generic key is installed.
    Corvath::BuiltinKeys::reset();
    const std::string key = randomBytes(56, 18);
    const std::vector<std::pair<std::string, std::string>> names = {{"K", key}, {"abc", "abc"}};
    const struct {
        int type;
        KeyManager::UserKeyList user;
        std::vector<std::string> expected;  // empty: MissingBuiltinKeyException, nothing appended
    } cases[] = {
        {0, {{3, key}}, {}},
        {17, {{3, key}}, {"AES:K", "BF:K"}},
        {1, {{1, "abc"}, {7, key}}, {"BF:abc"}},
        // Nothing of the user's makes a key: the generic key would be the whole list.
        {17, {}, {}},
        {1, {{1, ""}, {7, key}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        // The list starts with one default entry, so a throw can be checked by the size staying 1
        // and a success by new entries being appended after it.
        KeyManager::EncryptionKeys keys = {KeyManager::EncryptionKey()};
        if (c.expected.empty()) {
            EXPECT_THROW(KeyManager::makeEncryptionKeys(c.type, c.user, keys), Corvath::MissingBuiltinKeyException);
            EXPECT_EQ(keys.size(), 1u);
        } else {
            KeyManager::makeEncryptionKeys(c.type, c.user, keys);
            // The placeholder is removed before describe, which would otherwise label it "BF:?" or
            // similar.
            keys.erase(keys.begin());
            EXPECT_EQ(describe(keys, names), c.expected);
        }
    }
}

TEST(EncryptionKeys, FilterKeysKeepsOrder) {
    KeyManager::UserKeyList list = {{3, "a"}, {1, "b"}, {3, "c"}, {0, "d"}};
    // filterKeys keeps only the given kind and keeps the original order: "a" before "c".
    EXPECT_EQ(KeyManager::filterKeys(list, 3), (KeyManager::UserKeyList{{3, "a"}, {3, "c"}}));
    // A kind that is absent gives an empty list, not an error.
    EXPECT_TRUE(KeyManager::filterKeys(list, 2).empty());
}
