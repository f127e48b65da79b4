// Names of this machine's file system in the local restores, and the part files written beside a file
// before it takes its place: on a real folder, with the characters Linux allows in a name.
#include <gtest/gtest.h>
#include <unistd.h>

#include "kivrel/restore/lib/LocalPaths.h"
#include "kivrel/restore/lib/PartFileName.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Ulvo;
using TestPeers::TempDir;
using TestPeers::writeFile;

namespace {

// Names that are patterns or Windows paths elsewhere, and the longest a name may be (85 three-byte
// characters).
const char* const kAwkwardNames[] = {"star*.txt", "what?.txt", "[ab].txt", "back\\slash.txt",
                                     "with space.txt"};

std::string longestName() {
    std::string name;
    for (int i = 0; i < 85; ++i) name += "日";
    return name;
}

}  // namespace

TEST(LocalPaths, ExistenceIsAskedOfTheExactName) {
    TempDir dir{"local-paths"};
    writeFile(dir.file("a.txt"), "a");  // what "[ab].txt" would match as a pattern
    for (const char* name : kAwkwardNames) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(localFileExists(dir.file(name)));
        writeFile(dir.file(name), "x");
        EXPECT_TRUE(localFileExists(dir.file(name)));
        std::string native;
        ASSERT_TRUE(localNativePath(Quarnel::toUtf16(dir.file(name)), native));
        EXPECT_EQ(native, dir.file(name));
        ASSERT_TRUE(localNativePath(L"\\\\?\\" + Quarnel::toUtf16(dir.file(name)), native));
        EXPECT_EQ(native, dir.file(name));
    }
    // A link is a name that stands, even one that leads nowhere; a folder is not a file.
    ASSERT_EQ(::symlink("nowhere", dir.file("dangling").c_str()), 0);
    EXPECT_TRUE(localFileExists(dir.file("dangling")));
    EXPECT_FALSE(localFileExists(dir.path()));
}

TEST(LocalPaths, RelativePathsSplitAtSlashesOnly) {
    using Parts = std::vector<std::string>;
    EXPECT_EQ(localRelativePath("Docs/x\\y.txt"), (Parts{"Docs", "x\\y.txt"}));
    EXPECT_EQ(localRelativePath("./a//b/"), (Parts{"a", "b"}));
    EXPECT_EQ(localRelativePath("C:\\a"), (Parts{"C:\\a"}));
    for (const char* refused : {"", "/etc/passwd", "a/../../b", ".."}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(localRelativePath(refused));
    }
}

TEST(PartFileNames, ShortBesideTheFileAndOnePerNameAndNumber) {
    const std::string longest = longestName();
    ASSERT_EQ(longest.size(), 255u);
    struct Case {
        std::wstring destination;
        std::wstring folder;
    };
    const Case cases[] = {
        {L"/out/" + Quarnel::toUtf16(longest), L"/out/"},
        {L"/out/back\\slash.txt", L"/out/"},
        {L"\\\\?\\/out/a\\b", L"\\\\?\\/out/"},
        {L"\\\\?\\C:\\out\\a.txt", L"\\\\?\\C:\\out\\"},
        {L"C:/out/a.txt", L"C:/out/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Quarnel::toUtf8(c.destination));
        const std::wstring part = shortPartFileName(c.destination, 0x1a);
        ASSERT_EQ(part.compare(0, c.folder.size(), c.folder), 0);
        const std::wstring leaf = part.substr(c.folder.size());
        EXPECT_EQ(leaf.find_first_of(L"/\\"), std::wstring::npos);
        EXPECT_LE(leaf.size(), 32u);
        EXPECT_EQ(leaf.substr(leaf.size() - 10), L".001a.part");
        EXPECT_EQ(part, shortPartFileName(c.destination, 0x1a));
        EXPECT_NE(part, shortPartFileName(c.destination, 0x1b));
        EXPECT_NE(part, shortPartFileName(c.destination + L"2", 0x1a));
    }
}

TEST(PartFileNames, AFreePartFileNeverNamesAnExistingFile) {
    TempDir dir{"part-files"};
    const std::string target = dir.file(longestName());
    for (int i = 0; i < 50; ++i) {
        const std::string part = freePartFile(target);
        ASSERT_EQ(part.rfind(dir.path() + "/", 0), 0u);
        ASSERT_FALSE(localFileExists(part));
        writeFile(part, "taken");
    }
}
