/*
 * Checks the string helpers: adding and removing long-path prefixes, folder creation through
 * LongMkDir, hex and GUID text, and UTF-8 conversion.
 */
#include "libtarsel/string_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "tests/support/peer_process.h"
#include "tests/support/wide_path.h"

using namespace Tarsel;
using TestSupport::wide;

TEST(LongPathForm, AddsAndDropsThePrefixes) {
    struct Case {
        std::wstring path, longForm;
    } cases[] = {
        {L"\\\\server\\share\\a", L"\\\\?\\UNC\\server\\share\\a"},
        {L"C:\\a", L"\\\\?\\C:\\a"},
        {L"/tmp/a", L"\\\\?\\/tmp/a"},
    };
    for (const Case& c : cases) {
        std::wstring path = c.path;
        ToLongPathForm(path);
        EXPECT_EQ(path, c.longForm);
        ToLongPathForm(path);
        EXPECT_EQ(path, c.longForm) << "a long path stays as it is";
        EXPECT_EQ(FromLongPathForm(path), c.path);
    }
    EXPECT_EQ(FromLongPathForm(L"C:\\a"), L"C:\\a");
}

TEST(LongMkDir, MakesEveryMissingLevelAndLeavesTheLongForm) {
    TestPeers::TempDir dir("libtarsel-test");
    std::wstring path = wide(dir.path()) + L"\\a/b\\c";
    // Mixed separators are accepted. On success LongMkDir returns 0 and rewrites path in place to
    // the long form, ending in a separator.
    ASSERT_EQ(LongMkDir(path), 0u);
    // For a temp dir /tmp/d this is first /tmp/d/a/b/c/ and then becomes /tmp\d\a\b\c\.
    std::wstring expected = wide(dir.path()) + L"/a/b/c/";
    std::replace(expected.begin() + 1, expected.end(), L'/', L'\\');  // the separators after the root
    EXPECT_EQ(path, L"\\\\?\\" + expected);
    struct stat st;
    ASSERT_EQ(stat((dir.path() + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    std::wstring again = wide(dir.path()) + L"/a/b";
    EXPECT_EQ(LongMkDir(again), 0u) << "an existing folder is success";

    TestPeers::writeFile(dir.file("file"), "x");
    std::wstring blocked = wide(dir.path()) + L"/file/below";
    EXPECT_NE(LongMkDir(blocked), 0u) << "a file in the way is the first error";
}

TEST(HexText, DigestsAndBytes) {
    const std::wstring hex = L"00112233445566778899aabbccddeeff0A1b2C3d";
    uint8_t digest[20];
    ASSERT_TRUE(HexToDigest(hex, digest));
    EXPECT_EQ(digest[0], 0x00);
    EXPECT_EQ(digest[10], 0xaa);
    EXPECT_EQ(digest[16], 0x0a);
    EXPECT_EQ(digest[19], 0x3d);
    EXPECT_EQ(BytesToHex(digest, 20), L"00112233445566778899aabbccddeeff0a1b2c3d");

    // 39 characters are one short of the 40 that a 20-byte digest needs, and '-' is not a hex
    // digit. Either one makes HexToDigest fail.
    EXPECT_FALSE(HexToDigest(hex.substr(0, 39), digest));
    EXPECT_FALSE(HexToDigest(L"0011223344556677889-aabbccddeeff0a1b2c3d", digest));
}

TEST(GuidText, WindowsFieldOrderAndFreshValues) {
    // The first three fields are stored least significant byte first, so 33 22 11 00 prints as
    // 00112233. The last eight bytes print in order.
    Guid guid = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(GuidToString(guid, false), L"00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(GuidToString(guid, true), L"{00112233-4455-6677-8899-aabbccddeeff}");

    std::wstring a = NewGuidString(), b = NewGuidString();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    // Index 14 is the version digit of the third group, which is 4 for random GUIDs.
    EXPECT_EQ(a[14], L'4') << "a random GUID says so";
}

TEST(Utf8Text, RoundTripsAndReplacesBrokenSequences) {
    const std::wstring text = L"K\u00e4se \u65e5\u672c \U0001F600";
    EXPECT_EQ(FromUtf8String(ToUtf8String(text)), text);
    // The literal is split so that the b is not read as another digit of \xff. The lone \xff and
    // the cut-off sequence at the end each become one U+FFFD.
    EXPECT_EQ(FromUtf8String("a\xff" "b\xe2\x82"), L"a\uFFFDb\uFFFD");
}
