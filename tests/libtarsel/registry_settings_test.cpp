/*
 * Tests RegistrySettings, the cached reader and writer of product settings, with both hives in a
 * temporary folder. The fixture starts the environment, the settings stores and the state store in
 * that order and frees them in reverse. The tests cover the product key paths, text read as
 * numbers, variable expansion, forced values held in memory, keys outside the cache, and
 * concurrent first reads. They also cover a change made by a second process and message templates
 * from an OEM resource module.
 */
#include "libtarsel/registry_settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "libtarsel/client_environment.h"
#include "libtarsel/oem_module.h"
#include "tests/support/peer_process.h"
#include "tests/support/resource_module.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/wide_path.h"

using namespace Tarsel;

namespace {

const wchar_t kOptionsKey[] = L"Software\\UlvoOxbrae\\kivrel\\options";

// Both hives in a fresh folder, the library's environment set up, and torn down after the test.
class RegistrySettingsTest : public ::testing::Test {
protected:
    // The variables are set before the init calls so the stores open their hives in this test's
    // folder.
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("ULVO_MACHINE_SETTINGS", dir_.file("machine"));
        initEnvironment();
        initSettingsStores();
        initStateStore();
    }
    // Frees in the reverse order of SetUp.
    void TearDown() override {
        freeStateStore();
        freeSettingsStores();
        clearEnvironment();
    }

    // Writes straight through the registry API, past RegistrySettings, as a change made from
    // outside would.
    static void setRaw(const std::wstring& name, DWORD type, const void* data, DWORD size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kOptionsKey, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void setText(const std::wstring& name, const std::wstring& text, DWORD type = REG_SZ) {
        setRaw(name, type, text.c_str(), DWORD((text.size() + 1) * 2));
    }

    TestPeers::TempDir dir_{"libtarsel-test"};
    TestSupport::ScopedEnvironment env_;
};

// Reads until the value differs from `before`; the change arrives through the registry's watcher.
int32_t readUntilChanged(RegistrySettings& settings, const std::wstring& name, int32_t before) {
    int32_t value = before;
    // At most 1000 tries 10 ms apart, about ten seconds; on timeout the old value comes back, so
    // the caller's check fails showing it.
    for (int tries = 0; tries < 1000 && value == before; ++tries) {
        value = settings.GetInt(name, before);
        if (value == before) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return value;
}

}  // namespace

TEST_F(RegistrySettingsTest, KeyPathsCarryABuiltInProductNameWithoutTheOemModule) {
    EXPECT_EQ(GetMachineProductKeyPath(), L"HKLM\\Software\\UlvoOxbrae\\kivrel");
    EXPECT_EQ(GetUserProductKeyPath(), L"HKCU\\Software\\UlvoOxbrae\\kivrel");
    EXPECT_EQ(GetForcedKeyPath(), L"HKLM\\Software\\UlvoOxbrae\\kivrel\\forced");

    RegistrySettings& options = *optionsStore();
    // The doubled backslash leaves an empty product segment between Software and options.
    RegistryKey emptyProduct(L"HKLM\\Software\\\\options");
    EXPECT_FALSE(options.WriteString(emptyProduct, L"x", L"y")) << "no write under an empty product name";
    HKEY software;
    // Nor is the empty segment collapsed into Software\options.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\options", 0, KEY_READ, &software), ERROR_SUCCESS);
}

TEST_F(RegistrySettingsTest, NumbersStoredAsText) {
    struct Case {
        const wchar_t* text;
        int32_t expected;
    } cases[] = {
        {L"0x10", 16}, {L"010", 8}, {L"42", 42}, {L"-1", -1}, {L"", 0}, {L"12abc", 7}, {L"abc", 7},
    };
    // Hex with 0x and octal with a leading 0 are accepted; empty text reads as 0, not the default,
    // while text with characters left over, like 12abc, gives the default 7.
    for (const Case& c : cases) {
        setText(L"number", c.text);
        RegistrySettings settings(L"options");  // a fresh cache per case
        EXPECT_EQ(settings.GetInt(L"number", 7), c.expected) << c.text;
    }
    DWORD dword = 5;
    setRaw(L"dword", REG_DWORD, &dword, 4);
    setText(L"big", L"-9000000000");
    setText(L"blank", L" ");
    RegistrySettings& options = *optionsStore();
    EXPECT_EQ(options.GetInt(L"dword", 0), 5);
    EXPECT_EQ(options.GetInt64(L"dword", -1), -1) << "a number is no string";
    // -9000000000 is beyond 32 bits, hence GetInt64.
    EXPECT_EQ(options.GetInt64(L"big", 0), -9000000000LL);
    // A single space gives GetInt64's default 3, whereas empty text gave GetInt 0 above.
    EXPECT_EQ(options.GetInt64(L"blank", 3), 3);
    EXPECT_EQ(getLocalBackupNumVersionsToArchive(), 5);
    EXPECT_EQ(getLocalBackupMaxArchiveSize(), -1);
}

TEST_F(RegistrySettingsTest, ExpandedTextAndSelfReference) {
    env_.set("LIBTARSEL_HOME", "/home/x");
    env_.set("LIBTARSEL_SELF", "%LIBTARSEL_SELF%!");
    // %UNKNOWN_NAME% is unset and stays, LIBTARSEL_SELF is expanded only once so its own
    // %LIBTARSEL_SELF% survives, and the lone % of 100% is kept.
    setText(L"path", L"%LIBTARSEL_HOME%\\data %UNKNOWN_NAME% %LIBTARSEL_SELF% 100%", REG_EXPAND_SZ);
    std::wstring value;
    ASSERT_TRUE(optionsStore()->ReadString(optionsStore()->machineKey(), L"path", value));
    EXPECT_EQ(value, L"/home/x\\data %UNKNOWN_NAME% %LIBTARSEL_SELF%! 100%");
}

TEST_F(RegistrySettingsTest, ForcedValuesComeFromMemory) {
    RegistrySettings& options = *optionsStore();
    // A value of 1 under the forced key for options.localbackuppath marks that setting as forced.
    ASSERT_TRUE(options.WriteInt(options.forcedKey(), L"options.localbackuppath", 1));
    EXPECT_TRUE(isLocalBackupPathForced());
    ASSERT_TRUE(setLocalBackupPath(L"/forced/path"));
    // Changed behind the store's back; the forced value in memory must still win.
    setText(L"localbackuppath", L"/changed/behind");
    std::wstring value;
    ASSERT_TRUE(options.ReadString(options.machineKey(), L"localbackuppath", value));
    EXPECT_EQ(value, L"/forced/path");

    // Without the forced flag a write is no override: the registry's value is read.
    ASSERT_TRUE(options.WriteString(options.machineKey(), L"other", L"one"));
    setText(L"other", L"two");
    ASSERT_TRUE(options.ReadString(options.machineKey(), L"other", value));
    EXPECT_EQ(value, L"two");
}

TEST_F(RegistrySettingsTest, AForeignKeyIsNeverCached) {
    setText(L"free", L"1");
    // The full HKEY_LOCAL_MACHINE spelling gives a key outside the store's own, read from the
    // registry each time.
    RegistryKey foreign(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kOptionsKey);
    RegistrySettings& options = *optionsStore();
    uint32_t value = 0;
    // ReadInt parses the REG_SZ text "1" into the number.
    ASSERT_TRUE(options.ReadInt(foreign, L"free", value));
    EXPECT_EQ(value, 1u);
    setText(L"free", L"2");
    ASSERT_TRUE(options.ReadInt(foreign, L"free", value));
    EXPECT_EQ(value, 2u) << "read again at once, with no monitor to wait for";
}

// Caches are filled from several threads at once on first use; the thread sanitizer build checks this.
TEST_F(RegistrySettingsTest, ConcurrentFirstReads) {
    DWORD dword = 9;
    setRaw(L"shared", REG_DWORD, &dword, 4);
    RegistrySettings settings(L"options");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // Four threads, 50 rounds each, read a value present as a DWORD and one absent with its
        // default; any wrong answer is counted.
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (settings.GetInt(L"shared", 0) != 9) ++wrong;
                if (settings.GetInt64(L"absent", 4) != 4) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

// The other process of the test below: runs this test binary again with only this test selected.
TEST(RegistrySettingsPeer, Child) {
    // Set only when the test below starts this binary, so a plain run skips this test.
    const char* value = getenv("LIBTARSEL_SETTINGS_PEER");
    if (!value) GTEST_SKIP() << "runs only as the peer of another settings test";
    HKEY key;
    // No fixture here: the inherited ULVO_MACHINE_SETTINGS makes this write land in the parent's
    // hive.
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, kOptionsKey, &key), ERROR_SUCCESS);
    DWORD number = DWORD(std::stoul(value));
    EXPECT_EQ(RegSetValueExW(key, L"vsstimeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST_F(RegistrySettingsTest, AChangeByAnotherProcessReachesTheNextReads) {
    RegistrySettings& options = *optionsStore();
    // The first read finds no value and caches its default, 240.
    EXPECT_EQ(options.GetInt(L"vsstimeout", 240), 240);
    EXPECT_EQ(options.GetInt(L"vsstimeout", 100), 240) << "the default is kept in the cache";

    // Set in this process's environment, it is inherited by the child run below, which writes 600.
    env_.set("LIBTARSEL_SETTINGS_PEER", "600");
    std::string output;
    // /proc/self/exe is this test binary; the filter runs only the child test.
    ASSERT_EQ(TestPeers::runCommand({"/proc/self/exe", "--gtest_filter=RegistrySettingsPeer.Child"}, &output), 0)
        << output;
    EXPECT_EQ(readUntilChanged(options, L"vsstimeout", 240), 600);
}

TEST(OemMessages, OnlyTheGivenInsertsAndABoundedLength) {
    // Only %1 and %2 have inserts; %3 and %10 stay as written, and %% becomes a single %.
    EXPECT_EQ(formatMessageTemplate(L"%1 and %2, not %3 or %10; 100%%", {L"a", L"b"}), L"a and b, not %3 or %10; 100%");
    EXPECT_EQ(formatMessageTemplate(L"%1%1", {L"%1"}), L"%1%1") << "an insert is not read again";
    std::wstring many;
    for (int i = 0; i < 100; ++i)
        many += L"%1";
    // 100 copies of a 1000-character insert would be 100000 characters; the result is cut to
    // kMaxMessageLength.
    EXPECT_EQ(formatMessageTemplate(many, {std::wstring(1000, L'x')}).size(), kMaxMessageLength);
    // With no module there is no string 1847, so the message is empty.
    EXPECT_EQ(formatResourceMessage(1847, {L"kivrel"}), L"") << "no module beside the test";
}

// String 1847 lives in block 116 as its eighth entry; an empty entry in the invariant block sends the
// lookup on to the English one.
TEST_F(RegistrySettingsTest, TheOemModuleNamesTheProduct) {
    // 1840 = 16 × 115, so 1840 to 1855 form block 116; the invariant table's 1840 and 1848 create
    // that block with 1847, index 7, left empty.
    const std::string module = TestPeers::buildResourceModule(dir_.path(), R"(LANGUAGE 0x7F, 0x00
STRINGTABLE
BEGIN
    1840 "invariant neighbour"
    1848 "after"
END
LANGUAGE 0x09, 0x01
STRINGTABLE
BEGIN
    1847 "Brand\\%1 %2"
END
)", "oem.dll");
    ASSERT_FALSE(module.empty());
    // Once loaded, string 1847 takes the place of the built-in product name in the key paths.
    initOemModule(TestSupport::wide(module));
    EXPECT_EQ(loadResourceString(1840), L"invariant neighbour");
    EXPECT_EQ(loadResourceString(1847), L"Brand\\%1 %2");
    // The key path formats 1847 with the single insert "kivrel", so %2 stays.
    EXPECT_EQ(GetMachineProductKeyPath(), L"HKLM\\Software\\Brand\\kivrel %2") << "only the insert given";
    freeOemModule();
    // Freeing the module brings the built-in name back.
    EXPECT_EQ(GetMachineProductKeyPath(), L"HKLM\\Software\\UlvoOxbrae\\kivrel");
}
