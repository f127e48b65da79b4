/*
 * Tests three things: loading and unloading user hives for a list of profiles, reading and writing
 * registry strings by full key path, and helpers for long paths and parent folders. UserHivesTest
 * gives each test its own machine settings file and temporary folder. profile() makes a folder,
 * can also make a hive at profileHivePath, and returns a SID built from the name. LoadUserHives
 * and UnloadUserHives work as a counted pair, which the first test walks through step by step.
 */
#include "libtarsel/path_queries.h"
#include "libtarsel/user_hives.h"

#include "platform/registry.h"
#include "platform/registry_hive.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

namespace {

class UserHivesTest : public ::testing::Test {
protected:
    void SetUp() override { m_env.set("ULVO_MACHINE_SETTINGS", m_dir.file("machine")); }

    // A profile folder, with a hive holding one value when asked.
    UserProfile profile(const std::string& name, bool withHive) {
        const std::wstring folder = Quarnel::toUtf16(m_dir.file(name));
        TestPeers::runShell(m_dir.path(), "mkdir -p " + name);
        if (withHive) {
            DWORD error = 0;
            // A hive that cannot be opened fails the test and prints error.
            auto hive = Platform::RegistryHive::open(Quarnel::toUtf8(profileHivePath(folder)), true, error);
            EXPECT_TRUE(hive) << error;
        }
        return {L"S-1-22-1-" + Quarnel::toUtf16(name), folder};
    }
    static bool loaded(const std::wstring& sid) {
        // A hive counts as loaded when its SID can be opened below HKEY_USERS.
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    TestPeers::TempDir m_dir{"user-hives"};
    TestSupport::ScopedEnvironment m_env;
};

}  // namespace

TEST_F(UserHivesTest, TheLastUserUnloadsWhatTheFirstLoaded) {
    const std::vector<UserProfile> profiles{profile("1001", true), profile("1002", false), profile("1003", true)};
    // Someone else's hive, loaded before: neither loaded again nor unloaded.
    ASSERT_EQ(ERROR_SUCCESS, RegLoadKeyW(HKEY_USERS, profiles[2].sid.c_str(), profileHivePath(profiles[2].folder).c_str()));
    // Each call of the source returns the same three profiles.
    const ProfileSource source = [&] { return profiles; };

    LoadUserHives(source);
    // The second load only raises the count, so the first unload below leaves 1001 loaded and the
    // second removes it. 1002 has no hive file and is never loaded.
    LoadUserHives(source);
    EXPECT_TRUE(loaded(profiles[0].sid));
    EXPECT_FALSE(loaded(profiles[1].sid));
    UnloadUserHives();
    EXPECT_TRUE(loaded(profiles[0].sid));
    UnloadUserHives();
    EXPECT_FALSE(loaded(profiles[0].sid));
    EXPECT_TRUE(loaded(profiles[2].sid));
    // An unbalanced release changes nothing and leaves the count usable.
    UnloadUserHives();
    LoadUserHives(source);
    EXPECT_TRUE(loaded(profiles[0].sid));
    UnloadUserHives();
    EXPECT_FALSE(loaded(profiles[0].sid));
    // The test loaded this hive by hand before starting, so it unloads it itself.
    EXPECT_EQ(ERROR_SUCCESS, RegUnLoadKeyW(HKEY_USERS, profiles[2].sid.c_str()));
}

TEST_F(UserHivesTest, StringValuesOfKeysNamedByPath) {
    const std::wstring path = L"HKLM\\Software\\UserHivesTest";
    EXPECT_EQ(L"", ReadRegistryString(path, L"Name"));
    // Writing fails while the key does not exist, and the key is not created.
    EXPECT_FALSE(WriteRegistryString(path, L"Name", L"x"));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, L"Software\\UserHivesTest", &key));
    const std::wstring expandable = L"%ULVO_HIVES_TEST%\\sub";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, L"Expand", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(expandable.c_str()),
                                            static_cast<DWORD>((expandable.size() + 1) * sizeof(wchar_t))));
    RegCloseKey(key);
    // This is set only after the value is stored, because the variable is expanded when
    // ReadRegistryString reads the value.
    m_env.set("ULVO_HIVES_TEST", "/srv");
    EXPECT_TRUE(WriteRegistryString(path, L"Name", L"value"));
    EXPECT_EQ(L"value", ReadRegistryString(path, L"Name"));
    EXPECT_EQ(L"/srv\\sub", ReadRegistryString(path, L"Expand"));
    EXPECT_EQ(L"", ReadRegistryString(path, L"Missing"));
}

TEST(PathQueries, FilesOfAnyLengthAndParentFolders) {
    TestPeers::TempDir dir("path-queries");
    std::string deep = dir.path();
    for (int i = 0; i < 40; ++i)
        deep += "/folder" + std::to_string(i);
    ASSERT_EQ(0, TestPeers::runShell("/", "mkdir -p '" + deep + "' && touch '" + deep + "/file.txt'"));
    // Forty levels of at least eight characters each put the path well past 300 characters.
    ASSERT_GT(deep.size(), 300u);
    EXPECT_TRUE(FileExistsLong(Quarnel::toUtf16(deep + "/file.txt")));
    // A folder does not count as a file for FileExistsLong.
    EXPECT_FALSE(FileExistsLong(Quarnel::toUtf16(deep)));
    EXPECT_FALSE(FileExistsLong(Quarnel::toUtf16(deep + "/missing")));

    const struct {
        const wchar_t* path;
        const wchar_t* parent;
    } cases[] = {
        {L"\\\\?\\C:\\a\\b.txt", L"C:\\a"}, {L"C:\\a\\b.txt", L"C:\\a"}, {L"C:\\b.txt", L"C:\\"},
        {L"/home/u/f", L"/home/u"},         {L"/f", L"/"},              {L"name", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.parent, ParentDirectory(c.path)) << c.path;
}
