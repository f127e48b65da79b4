// Key texts against an independent python oracle, and the key lists of key data and key files.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "corvath/key_manager.h"
#include "corvath/test_support.h"
#include "support/peer_process.h"

using Corvath::KeyManager;
using CorvathTest::hex;
using CorvathTest::randomBytes;
using CorvathTest::unhex;

namespace {

// The four outputs of compressUserKey, in the order of its out-parameters.
struct Forms {
    std::string digest, wide, cutWide, bytes;
};

// Asks for all four forms at once. removeLineFeeds is passed through and is true by default.
Forms forms(const std::string& text, bool removeLineFeeds = true) {
    Forms f;
    KeyManager::compressUserKey(text, &f.digest, &f.wide, &f.cutWide, &f.bytes, removeLineFeeds);
    return f;
}

// Passing null for the other outputs asks for the digest alone; line feeds are kept or removed as
// told.
std::string digestForm(const std::string& text, bool removeLineFeeds) {
    std::string digest;
    KeyManager::compressUserKey(text, &digest, nullptr, nullptr, nullptr, removeLineFeeds);
    return digest;
}

// Asks for the wide form alone, with line feeds removed.
std::string wideForm(const std::string& text) {
    std::string wide;
    KeyManager::compressUserKey(text, nullptr, &wide, nullptr, nullptr, true);
    return wide;
}

// Asks for the byte form alone. Because no wide form is requested, this still works for texts
// whose wide form throws, as the oracle test relies on.
std::string byteForm(const std::string& text) {
    std::string bytes;
    KeyManager::compressUserKey(text, nullptr, nullptr, nullptr, &bytes, true);
    return bytes;
}

// Maps the oracle's markers "-" and "=" to an empty string and hex-decodes every other field.
std::string fromOracle(const std::string& field) { return field == "-" || field == "=" ? std::string() : unhex(field); }

}  // namespace

TEST(KeyTexts, FormsAgreeWithAnIndependentOracle) {
    // 40 copies of five code points (a, b, é, a CJK character, an emoji) packed in ten bytes: 200
    // code points and 400 bytes in all.
    std::string long200;
    for (int i = 0; i < 40; ++i)
        long200 += "ab\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a b e-acute a-CJK-character an-emoji
    // Texts around 56 bytes, a 0x1A byte, line feeds and CR-LF, and byte strings that are not
    // valid UTF-8: repeated 0xC3, the 0xFF 0xFE pair, an encoded surrogate and an overlong form.
    const std::vector<std::string> texts = {
        "abc",
        std::string(57, 'A'),
        std::string(57, '\xC3'),  // not UTF-8
        "0123456789012345678901234567890123456789",
        std::string("ab\x1A" "cd", 5),
        long200,
        "pass\nphrase\n",
        "a\r\nb",
        std::string(56, 'z'),
        std::string(55, 'y') + "\xC3\xA9\xC3\xA9",
        "\xE1\xA8\x80 high byte 1A in UTF-16",
        "\xFF\xFE",
        "\xED\xA0\x80 encoded surrogate",
        "\xC0\x80 overlong",
        randomBytes(300, 1),
    };
    // Each text goes to the oracle hex-encoded, so any byte survives the command line.
    std::vector<std::string> argv = {"python3", CorvathTest::sourceFile("key_text_oracle.py")};
    for (const std::string& text : texts)
        argv.push_back(hex(text));
    std::string output;
    ASSERT_EQ(TestPeers::runCommand(argv, &output), 0) << output;
    // The oracle answers four whitespace-separated fields per text, in the texts' order: the
    // digest in hex, then the wide, cut-wide and byte forms.
    std::istringstream lines(output);
    for (const std::string& text : texts) {
        SCOPED_TRACE(hex(text));
        std::string digest, wide, cut, bytes;
        ASSERT_TRUE(lines >> digest >> wide >> cut >> bytes);
        // A "-" in the wide field marks a text with no wide form. compressUserKey must then throw,
        // the digest it had already written must still match, and the byte form asked for alone
        // must still agree.
        if (wide == "-") {
            // The digest form is assigned before the wide form fails.
            Forms f;
            EXPECT_THROW(KeyManager::compressUserKey(text, &f.digest, &f.wide, &f.cutWide, &f.bytes, true),
                         Quarnel::InvalidUnicodeException);
            EXPECT_EQ(hex(f.digest), digest);
            EXPECT_EQ(hex(byteForm(text)), hex(fromOracle(bytes)));
            continue;
        }
        Forms f = forms(text);
        EXPECT_EQ(hex(f.digest), digest);
        EXPECT_EQ(hex(f.wide), hex(fromOracle(wide)));
        EXPECT_EQ(hex(f.cutWide), hex(fromOracle(cut)));
        EXPECT_EQ(hex(f.bytes), hex(fromOracle(bytes)));
    }
}

TEST(KeyTexts, FoldingAndCutting) {
    Forms abc = forms("abc");
    // ASCII widens to UTF-16LE, with a zero byte after each character. With no 0x1A present, the
    // cut form equals the wide form.
    EXPECT_EQ(abc.wide, std::string("a\0b\0c\0", 6));
    EXPECT_EQ(abc.cutWide, abc.wide);
    EXPECT_EQ(abc.bytes, "abc");

    const unsigned char v = 0x41;
    // 57 bytes of 0x41 fold into 56. The byte past the limit lands on the first by addition, 0x41
    // + 0x41 = 0x82, and the other 55 stay. The wide form is also 56 bytes: the 0x82 unit followed
    // by 27 units of 0x41.
    Forms same = forms(std::string(57, static_cast<char>(v)));
    EXPECT_EQ(same.bytes, std::string(1, static_cast<char>(2 * v)) + std::string(55, static_cast<char>(v)));
    std::string wide = std::string(1, static_cast<char>(2 * v)) + '\0';
    for (int i = 0; i < 27; ++i)
        wide += std::string(1, static_cast<char>(v)) + '\0';
    EXPECT_EQ(same.wide, wide);

    // 40 characters widen to 80 bytes, which are cut to 56, while the byte form keeps all 40.
    Forms forty = forms(std::string(40, 'q'));
    EXPECT_EQ(forty.wide.size(), 56u);
    EXPECT_EQ(forty.bytes, std::string(40, 'q'));

    // The cut wide form stops at 0x1A, so "ab\x1Acd" becomes a\0b\0.
    Forms sub = forms(std::string("ab\x1A" "cd", 5));
    EXPECT_EQ(sub.cutWide, std::string("a\0b\0", 4));
}

TEST(KeyTexts, EmptyTexts) {
    // Empty text throws KeyEmptyException, and so does text that is empty once its line feeds are
    // removed.
    EXPECT_THROW(forms(""), Corvath::KeyEmptyException);
    EXPECT_THROW(forms("\n\n"), Corvath::KeyEmptyException);
    // With line feeds kept, "\n" counts as text: its digest is 56 bytes and equals the digest from
    // the full call.
    EXPECT_EQ(digestForm("\n", false), forms("\n", false).digest);
    EXPECT_EQ(digestForm("\n", false).size(), 56u);
}

TEST(KeyData, KeyTextsGiveEveryCandidateInOrder) {
    const std::string phrase = "correct horse battery";
    using List = KeyManager::UserKeyList;
    // A text gives five candidates, in this order: the data as given (kind 1), the digest of the
    // text without its trailing line feed and then with it (kind 3), then the wide form (kind 1)
    // and the byte form (kind 2).
    EXPECT_EQ(KeyManager::parseKeyData(phrase + "\n"),
              (List{{1, phrase + "\n"},
                    {3, digestForm(phrase, false)},
                    {3, digestForm(phrase + "\n", false)},
                    {1, wideForm(phrase)},
                    {2, byteForm(phrase)}}));
    // A 0x1A cuts kind-0 entries of the data and of its wide form.
    const std::string sub("ab\x1A" "cd", 5);
    // With a 0x1A, kind-0 entries follow the raw data and the wide form, each cut before the 0x1A
    // ("ab" and a\0b\0). The two digests are of the data with line feeds removed and with them
    // kept.
    EXPECT_EQ(KeyManager::parseKeyData(sub),
              (List{{1, sub},
                    {0, "ab"},
                    {3, digestForm(sub, true)},
                    {3, digestForm(sub, false)},
                    {1, wideForm(sub)},
                    {0, std::string("a\0b\0", 4)},
                    {2, sub}}));
    // Carriage returns and line feeds leave the wide and byte forms.
    List crlf = KeyManager::parseKeyData("ab\r\ncd\r\n");
    // There is no 0x1A, so there are no kind-0 entries and still five candidates.
    ASSERT_EQ(crlf.size(), 5u);
    EXPECT_EQ(crlf[3], (std::pair<int, std::string>{1, wideForm("abcd")}));
    EXPECT_EQ(crlf[4], (std::pair<int, std::string>{2, "abcd"}));
}

TEST(KeyData, HeaderKeysAndBytesThatAreNotText) {
    using List = KeyManager::UserKeyList;
    // Data after a "ULVOKEY3" header that is not text, here because the first byte is 0xFF, gives
    // one kind-3 entry holding the bytes after the header, and nothing else.
    std::string notText = randomBytes(56, 2);
    notText[0] = '\xFF';
    EXPECT_EQ(KeyManager::parseKeyData("ULVOKEY3" + notText), (List{{3, notText}}));

    // A bare header gives an empty kind-3 entry, followed by candidates that treat "ULVOKEY3"
    // itself as text.
    List header = KeyManager::parseKeyData("ULVOKEY3");
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(header[0], (std::pair<int, std::string>{3, ""}));
    EXPECT_EQ(header[1], (std::pair<int, std::string>{1, "ULVOKEY3"}));

    // 100 non-text bytes with a 0x1A at index 10 give exactly three entries: the first 56 bytes
    // (kind 1), the 10 bytes before the 0x1A (kind 0), and the digest of all 100 bytes with line
    // feeds kept (kind 3).
    std::string hundred = randomBytes(100, 3);
    hundred[0] = '\xFF';
    hundred[10] = '\x1A';
    EXPECT_EQ(KeyManager::parseKeyData(hundred),
              (List{{1, hundred.substr(0, 56)}, {0, hundred.substr(0, 10)}, {3, digestForm(hundred, false)}}));
}

TEST(KeyData, EmptyData) {
    // Data made only of CR and LF bytes counts as empty, just like empty data.
    for (const char* data : {"", "\n\n", "\r\n\r"})
        EXPECT_THROW(KeyManager::parseKeyData(data), Corvath::KeyEmptyException) << hex(data);
}

TEST(KeyFiles, ReadsTheFirst4096BytesOfAnExistingFile) {
    TestPeers::TempDir dir("corvath-keyfile");
    std::string big = std::string(5000, 'k');
    TestPeers::writeFile(dir.file("big"), big);
    // Only the first 4096 of the 5000 bytes are read, and loadKeyFile parses exactly those.
    EXPECT_EQ(KeyManager::readKeyFile(dir.file("big")), big.substr(0, 4096));
    EXPECT_EQ(KeyManager::loadKeyFile(dir.file("big")), KeyManager::parseKeyData(big.substr(0, 4096)));

    TestPeers::writeFile(dir.file("empty"), "");
    EXPECT_THROW(KeyManager::loadKeyFile(dir.file("empty")), Corvath::KeyEmptyException);
    EXPECT_THROW(KeyManager::loadKeyFile(dir.file("missing")), Quarnel::FileNotFoundException);
    // Root can read a file of mode 0 anyway, so the access check runs only for other users.
    if (::geteuid() != 0) {
        TestPeers::writeFile(dir.file("locked"), "secret");
        ::chmod(dir.file("locked").c_str(), 0);
        EXPECT_THROW(KeyManager::loadKeyFile(dir.file("locked")), Quarnel::AccessDeniedException);
    }
}
