/*
 * Tests how the library finds its data files and config folder. The first source is a DataPath
 * value under the product's machine key, used only when it names an existing folder. Without the
 * key it looks for Data and Config folders in the working directory. SetUp and TearDown call
 * ResetClientPaths around each test, after the environment set-up and before its clearing.
 */
#include "libtarsel/client_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libtarsel/client_environment.h"
#include "platform/registry.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/wide_path.h"

using namespace Tarsel;
using TestSupport::wide;

namespace {

class ClientPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("ULVO_MACHINE_SETTINGS", dir_.file("machine"));
        initEnvironment();
        ResetClientPaths();
    }
    void TearDown() override {
        ResetClientPaths();
        clearEnvironment();
    }
    // Creates the product key if needed and, for a non-null name, stores text as REG_SZ with
    // (length + 1) * 2 bytes, e.g. 6 for "ab". A null name only makes sure the key exists.
    void setProductValue(const wchar_t* name, const std::wstring& text) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"Software\\UlvoOxbrae\\kivrel", &key), ERROR_SUCCESS);
        if (name) {
            ASSERT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                     DWORD((text.size() + 1) * 2)),
                      ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }

    TestPeers::TempDir dir_{"libtarsel-test"};
    TestSupport::ScopedEnvironment env_;
};

}  // namespace

TEST_F(ClientPathsTest, FoldersNamedInTheProductKey) {
    ASSERT_EQ(mkdir(dir_.file("data").c_str(), 0700), 0);
    // The stored value ends in a slash, yet every expected path has none, so the slash is dropped
    // before file names are joined.
    setProductValue(L"DataPath", wide(dir_.file("data")) + L"/");
    const std::wstring data = wide(dir_.file("data"));
    struct Case {
        int kind;
        std::wstring path;
    } cases[] = {
        {DataFolder, data},
        {ManifestFile, data + L"/manifest.dat"},
        {StateFile, data + L"/state.dat"},
        {ProductLogFile, data + L"/kivrel.log"},
        {NoFile, L""},
        {11, L""},
    };
    // Both NoFile and the out-of-range kind 11 give an empty path.
    for (const Case& c : cases)
        EXPECT_EQ(GetDataFilePath(c.kind), c.path) << c.kind;
    // Only DataPath is set here, so the config path is empty.
    EXPECT_EQ(GetConfigPath(), L"") << "no ConfigPath value";
}

// Here the key exists, so the working-directory folders are not the source. Both a missing
// DataPath value and one naming a folder that does not exist give no path.
TEST_F(ClientPathsTest, NoDataFolderGivesNoPathAtTheRoot) {
    setProductValue(nullptr, L"");
    EXPECT_EQ(GetDataFilePath(StateFile), L"");
    setProductValue(L"DataPath", wide(dir_.file("missing")));
    EXPECT_EQ(GetDataFilePath(ManifestFile), L"") << "a folder that does not exist";
}

// The working directory is process-wide, so it is saved first and put back at the end.
TEST_F(ClientPathsTest, WithoutTheProductKeyTheWorkingDirectory) {
    char saved[4096];
    ASSERT_TRUE(getcwd(saved, sizeof saved));
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    // A path is given only once its folder exists: before Data is made there is none, afterwards
    // cache.dat lies inside it.
    EXPECT_EQ(GetDataFilePath(DataFolder), L"") << "no Data folder yet";
    ASSERT_EQ(mkdir(dir_.file("Data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("Config").c_str(), 0700), 0);
    EXPECT_EQ(GetDataFilePath(CacheFile), wide(dir_.file("Data/cache.dat")));
    EXPECT_EQ(GetConfigPath(), wide(dir_.file("Config")));
    ASSERT_EQ(chdir(saved), 0);
}
