// The key trial on files that python3-cryptography enciphered, with the file replaced only on success.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <set>

#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/small_disk.h"

using Corvath::KeyManager;
using CorvathTest::randomBytes;

namespace {

// fortyKeys and pythonCiphertext each call this, so both depend on randomBytes giving the same 56
// bytes for the same seed.
std::string material(size_t index) { return randomBytes(56, 500 + unsigned(index)); }

// Forty keys: AES at even and Blowfish at odd positions, each from its own material.
KeyManager::EncryptionKeys fortyKeys() {
    // Built by hand instead of through makeEncryptionKeys, so that index i in the list is always
    // the key made from material(i).
    KeyManager::EncryptionKeys keys;
    for (size_t i = 0; i < 40; ++i) {
        KeyManager::EncryptionKey key;
        if (i % 2 == 0) {
            auto decrypt = std::make_shared<Corvath::AESSchedule>();
            auto encrypt = std::make_shared<Corvath::AESSchedule>();
            // Decrypt (false) and encrypt (true) schedules come from the same material.
            EXPECT_TRUE(KeyManager::setupKey(false, nullptr, decrypt.get(), material(i)));
            EXPECT_TRUE(KeyManager::setupKey(true, nullptr, encrypt.get(), material(i)));
            key.type = KeyManager::AES;
            key.aesDecrypt = decrypt;
            key.aesEncrypt = encrypt;
        } else {
            auto schedule = std::make_shared<Corvath::BlowfishSchedule>();
            EXPECT_TRUE(KeyManager::setupKey(false, schedule.get(), nullptr, material(i)));
            key.type = KeyManager::BLOWFISH;
            key.blowfish = schedule;
        }
        // Named as makeEncryptionKeys would name it, so log lines and matches work the same way.
        key.name = KeyManager::keyName(key.type, material(i));
        keys.push_back(key);
    }
    return keys;
}

// The file python enciphers with the key at that index of fortyKeys().
std::string pythonCiphertext(const TestPeers::TempDir& dir, size_t index, const std::string& plain) {
    TestPeers::writeFile(dir.file("plain"), plain);
    // AES gets the first 32 bytes, the part an AES schedule uses; Blowfish gets all 56.
    const std::string key = index % 2 == 0 ? material(index).substr(0, 32) : material(index);
    std::string output;
    // The script takes the mode, the hex key and input and output paths; a nonzero exit fails the
    // test and shows its output.
    EXPECT_EQ(TestPeers::runCommand({"python3", CorvathTest::sourceFile("cipher_oracle.py"), "encrypt",
                                     index % 2 == 0 ? "aes" : "bf", CorvathTest::hex(key), dir.file("plain"),
                                     dir.file("sealed")},
                                    &output),
              0)
        << output;
    return TestPeers::readFile(dir.file("sealed"));
}

// What the restore wrote when it deciphered with a wrong key: the cipher stream's output, whole blocks.
std::string decipheredWith(const KeyManager::EncryptionKey& key, std::string data) {
    // Deciphers in place from sector 0, as the restore would have done with a wrong key.
    if (key.type == KeyManager::AES)
        Corvath::aesSectors(false, data.data(), data.data(), data.size(), *key.aesDecrypt, 0);
    else
        Corvath::blowfishBlocks(false, data.data(), data.data(), data.size(), *key.blowfish);
    return data;
}

std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    // A folder that cannot be opened gives an empty set.
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// A material whose AES key deciphers the file's last block into valid-looking padding.
std::string decoyFor(const std::string& sealed) {
    // The start of the last 4096-byte sector: for 9008 bytes (9000 plus 8 of padding) that is 9007
    // / 4096 * 4096 = 8192.
    const size_t lastStart = (sealed.size() - 1) / 4096 * 4096;
    // Tries seeds from 9000 upward until one key's output ends in nonzero padding; the loop has no
    // other way out.
    for (unsigned seed = 9000;; ++seed) {
        std::string candidate = randomBytes(56, seed);
        Corvath::AESSchedule schedule;
        EXPECT_TRUE(schedule.set(false, candidate));
        std::string last = sealed.substr(lastStart);
        // The sector number passed is the sector index, 8192 / 4096 = 2 in that example, to match
        // where the sector lies in the file.
        Corvath::aesSectors(false, last.data(), last.data(), last.size(), schedule, lastStart / 4096);
        if (Corvath::pkcsPaddingLength(last.data(), last.size(), 16) != 0)
            return candidate;
    }
}

KeyManager::EncryptionKey aesKey(const std::string& material) {
    KeyManager::EncryptionKeys keys;
    // Type 17 puts the AES entry first, so index 0 is the AES key of this material.
    KeyManager::makeEncryptionKeys(17, {{3, material}}, keys);
    return keys[0];
}

}  // namespace

TEST(KeyTrial, FindsThe35thOfFortyKeysAndReplacesTheFile) {
    TestPeers::TempDir dir("corvath-trial");
    const KeyManager::EncryptionKeys keys = fortyKeys();
    // Longer than one 64-KiB chunk, and not a whole number of sectors.
    const std::string plain = randomBytes(150000, 1);
    const std::string path = dir.file("restored");
    // Index 34 is even, so the file is AES ciphertext.
    TestPeers::writeFile(path, pythonCiphertext(dir, 34, plain));
    ::chmod(path.c_str(), 0640);

    TestSupport::CapturedLog log("corvath:keymanager");
    // The result is the index of the key that worked; reEncrypt is false because the file still
    // holds raw ciphertext.
    EXPECT_EQ(KeyManager::reDecryptFile(path, 0, keys, false), 34);
    EXPECT_TRUE(TestPeers::readFile(path) == plain);
    EXPECT_TRUE(log.contains(Quarnel::INFO, "AES(34) is able to decrypt " + path));
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The replaced file keeps the 0640 mode of the original.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    // No temporary file is left next to the result.
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"plain", "restored", "sealed"}));
}

TEST(KeyTrial, UndoesTheWrongDecipheringFirst) {
    TestPeers::TempDir dir("corvath-trial");
    const KeyManager::EncryptionKeys keys = fortyKeys();
    struct Case {
        size_t right, current;
        size_t size;
    } cases[] = {{35, 5, 10000}, {34, 7, 8192}, {1, 0, 4096 * 3 + 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.right);
        const std::string plain = randomBytes(c.size, unsigned(c.size));
        const std::string sealed = pythonCiphertext(dir, c.right, plain);
        const std::string path = dir.file("restored");
        // The file holds what a restore with the wrong key wrote, so reDecryptFile must
        // re-encipher with keys[current] (reEncrypt true) before trying the keys.
        TestPeers::writeFile(path, decipheredWith(keys[c.current], sealed));
        EXPECT_EQ(KeyManager::reDecryptFile(path, int(c.current), keys, true), int(c.right));
        EXPECT_TRUE(TestPeers::readFile(path) == plain);
    }
}

TEST(KeyTrial, ValidPaddingAloneDoesNotWinOverTheCallersChecks) {
    TestPeers::TempDir dir("corvath-trial");
    const std::string right = randomBytes(56, 2);
    const std::string plain = randomBytes(9000, 3);  // 8 bytes of padding
    TestPeers::writeFile(dir.file("plain"), plain);
    std::string output;
    ASSERT_EQ(TestPeers::runCommand({"python3", CorvathTest::sourceFile("cipher_oracle.py"), "encrypt", "aes",
                                     CorvathTest::hex(right.substr(0, 32)), dir.file("plain"), dir.file("sealed")},
                                    &output),
              0)
        << output;
    const std::string sealed = TestPeers::readFile(dir.file("sealed"));
    // The decoy comes first, so only a check on the plaintext can make the trial pass over it to
    // index 1.
    const KeyManager::EncryptionKeys keys = {aesKey(decoyFor(sealed)), aesKey(right)};
    const std::string path = dir.file("restored");

    Corvath::PlaintextCheck bySize;
    bySize.size = plain.size();
    Corvath::PlaintextCheck byDigest;
    byDigest.sha1 = Quarnel::sha1Digest(plain);
    // Either a size check or a SHA-1 check on its own is enough to reject the decoy.
    for (const Corvath::PlaintextCheck& check : {bySize, byDigest}) {
        TestPeers::writeFile(path, sealed);
        EXPECT_EQ(KeyManager::reDecryptFile(path, 0, keys, false, check), 1);
        EXPECT_TRUE(TestPeers::readFile(path) == plain);
    }
    // Without a check the first key with valid padding is taken.
    TestPeers::writeFile(path, sealed);
    // Without a check the decoy at index 0 wins.
    EXPECT_EQ(KeyManager::reDecryptFile(path, 0, keys, false), 0);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"plain", "restored", "sealed"}));
}

TEST(KeyTrial, NoKeyLeavesTheFileAsItWas) {
    TestPeers::TempDir dir("corvath-trial");
    KeyManager::EncryptionKeys keys = fortyKeys();
    const std::string sealed = pythonCiphertext(dir, 34, randomBytes(20000, 4));
    // Removing index 34 leaves 39 keys, none of which is right.
    keys.erase(keys.begin() + 34);
    const std::string path = dir.file("restored");
    struct Case {
        std::string content;
        bool reEncrypt;
    } cases[] = {
        {sealed, false},
        {decipheredWith(keys[2], sealed), true},
        {sealed + "abc", false},  // fits no block size
    };
    // Of 39 wrong keys one or another is bound to end in valid-looking padding: the size rules them out.
    Corvath::PlaintextCheck check;
    check.size = 20000;
    for (const Case& c : cases) {
        TestPeers::writeFile(path, c.content);
        TestSupport::CapturedLog log("corvath:keymanager");
        // -1 means no key worked; current index 2 matters only for the re-encrypting case.
        EXPECT_EQ(KeyManager::reDecryptFile(path, 2, keys, c.reEncrypt, check), -1);
        // A failed trial leaves the file byte for byte as it was.
        EXPECT_TRUE(TestPeers::readFile(path) == c.content);
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Could not decrypt " + path));
    }
    TestPeers::writeFile(path, "");
    // An empty file gives -1 without any check.
    EXPECT_EQ(KeyManager::reDecryptFile(path, 2, keys, false), -1);
    EXPECT_EQ(filesIn(dir.path()), (std::set<std::string>{"plain", "restored", "sealed"}));
}

TEST(KeyTrial, AFailureMidwayLeavesTheOriginalIntact) {
    TestPeers::TempDir dir("corvath-trial");
    const KeyManager::EncryptionKeys keys = fortyKeys();
    const std::string folder = dir.file("small");
    const std::string path = folder + "/restored";
    // Written before the disk is made small, in case the limit is on file sizes rather than a small mount.
    ::mkdir(folder.c_str(), 0700);
    std::string content = pythonCiphertext(dir, 34, randomBytes(19990, 5));
    TestPeers::writeFile(path, content);
    // Limits the folder to 16384 bytes; if that worked, a smaller ciphertext is written so that
    // the original fits but a full copy beside it does not.
    TestPeers::SmallDisk disk(folder, 16384);
    if (disk.mounted()) {
        content = pythonCiphertext(dir, 34, randomBytes(11990, 6));
        TestPeers::writeFile(path, content);
    }
    // The replacement write fails with a native error, which propagates instead of becoming -1.
    EXPECT_THROW(KeyManager::reDecryptFile(path, 0, keys, false), Quarnel::NativeException);
    EXPECT_TRUE(TestPeers::readFile(path) == content);
    // The original is unchanged and no partial temporary file remains in the folder.
    EXPECT_EQ(filesIn(folder), std::set<std::string>{"restored"});
}

TEST(KeyTrial, AMissingFile) {
    TestPeers::TempDir dir("corvath-trial");
    // A missing file throws instead of returning -1.
    EXPECT_THROW(KeyManager::reDecryptFile(dir.file("missing"), 0, fortyKeys(), false),
                 Quarnel::FileNotFoundException);
}
