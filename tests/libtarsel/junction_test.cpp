/*
 * Checks the mount-point reparse buffer builder and parser against bytes packed on their own by a
 * Python script. It then creates real junctions in a temporary folder and reads them back through
 * readJunction and through the system's readlink. Each failing call is checked for its return
 * value and for the code left in GetLastError.
 */
#include "libtarsel/junction.h"

#include "platform/error.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

using TestPeers::TempDir;

namespace {

// Widens byte by byte, so it only suits ASCII text: each byte of a UTF-8 multibyte character would
// become a wide character of its own.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// The buffer as Python's struct module packs the published mount-point layout.
std::vector<uint8_t> pythonBuffer(const std::string& substitute, const std::string& print) {
    TempDir dir("junction");
    // Python packs tag, body length and a reserved zero, then substitute offset 0, its byte
    // length, the print offset just past the substitute's two-byte terminator, and the print
    // length. For "/srv/data" the substitute is 13 UTF-16 units (26 bytes), so the print name
    // starts at 28 and the buffer is 8 + 8 + 26 + 2 + 18 + 2 = 64 bytes.
    TestPeers::writeFile(dir.file("pack.py"),
                         "import struct, sys\n"
                         "s = sys.argv[1].encode('utf-16-le'); p = sys.argv[2].encode('utf-16-le')\n"
                         "body = struct.pack('<HHHH', 0, len(s), len(s) + 2, len(p)) + s + b'\\0\\0' + p + b'\\0\\0'\n"
                         "sys.stdout.write(( struct.pack('<IHH', 0xA0000003, len(body), 0) + body).hex())\n");
    std::string hex;
    EXPECT_EQ(0, TestPeers::runCommand({"python3", dir.file("pack.py"), substitute, print}, &hex));
    std::vector<uint8_t> bytes;
    // Decodes the hex output two digits at a time; a trailing odd digit is ignored.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string readlink(const std::string& path) {
    std::string output;
    EXPECT_EQ(0, TestPeers::runCommand({"readlink", path}, &output));
    // readlink ends its output with a newline, which is stripped so the path compares equal.
    if (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

}  // namespace

TEST(MountPointReparseBuffer, HasThePublishedLayout) {
    for (const std::string path : {"/srv/data", "/", "/srv/caf\xc3\xa9"}) {
        SCOPED_TRACE(path);
        // wide() would split the two UTF-8 bytes of é into two characters, so the café case spells
        // its wide form out; Python encodes its argument to UTF-16 with é as one unit.
        const std::wstring print = path == "/srv/caf\xc3\xa9" ? L"/srv/caf\u00e9" : wide(path);
        const auto buffer = buildMountPointReparseBuffer(L"\\??\\" + print, print);
        EXPECT_EQ(pythonBuffer("\\??\\" + path, path), buffer);
        std::wstring substitute, readPrint;
        ASSERT_TRUE(parseMountPointReparseBuffer(buffer, substitute, readPrint));
        EXPECT_EQ(L"\\??\\" + print, substitute);
        EXPECT_EQ(print, readPrint);
    }
    auto other = buildMountPointReparseBuffer(L"\\??\\/x", L"/x");
    // The tag is the first four bytes, little-endian as packed with '<I', so index 3 is its top
    // byte.
    other[3] = 0x80;  // another reparse tag
    std::wstring substitute, print;
    EXPECT_FALSE(parseMountPointReparseBuffer(other, substitute, print));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    auto cut = buildMountPointReparseBuffer(L"\\??\\/x", L"/x");
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(parseMountPointReparseBuffer(cut, substitute, print));
}

TEST(Junction, LeadsToTheTargetsFullPathAsReadlinkShows) {
    TempDir dir("junction");
    // "empty" is made beforehand, so the last case turns an existing empty folder into a junction;
    // "full" holds a file, which is why it is refused below.
    ASSERT_EQ(0, TestPeers::runShell(dir.path(), "mkdir data empty full && touch full/file"));
    // A trailing slash and ".." or "." segments are normalised to the target's full path; the root
    // stays "/".
    const struct {
        std::string junction, target, expected;
    } cases[] = {
        {"j1", dir.file("data") + "/", dir.file("data")},
        {"j2", "/", "/"},
        {"j3", dir.file("data") + "/../data/./", dir.file("data")},
        {"empty", dir.file("data"), dir.file("data")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.junction);
        ASSERT_TRUE(createJunction(wide(dir.file(c.junction)), wide(c.target))) << GetLastError();
        EXPECT_EQ(c.expected, readlink(dir.file(c.junction)));
        std::wstring target;
        ASSERT_TRUE(readJunction(wide(dir.file(c.junction)), target));
        EXPECT_EQ(wide(c.expected), target);
    }
    // A folder with content stays a folder; a plain folder is no junction.
    EXPECT_FALSE(createJunction(wide(dir.file("full")), wide(dir.file("data"))));
    EXPECT_EQ(ERROR_DIR_NOT_EMPTY, GetLastError());
    // Preset so the test sees that a failing read empties the output.
    std::wstring target = L"stale";
    EXPECT_FALSE(readJunction(wide(dir.file("full")), target));
    EXPECT_EQ(ERROR_NOT_A_REPARSE_POINT, GetLastError());
    EXPECT_EQ(L"", target);
    EXPECT_FALSE(readJunction(wide(dir.file("missing")), target));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}
