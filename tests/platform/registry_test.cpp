// Registry keys and values against their Windows behaviour: typed round trips, sizes counted in UTF-16,
// results and error codes, enumeration, deletion.
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/event.h"
#include "platform/wait.h"
#include "support/peer_process.h"

namespace {

// Points both hives of the process at a fresh folder for the test's life.
class RegistryTest : public ::testing::Test {
protected:
    // Saves both hive variables before overriding them. Points the user hive at a "config"
    // subfolder and the machine hive at a "machine" subfolder of the temporary folder. Then
    // creates Software\Test under HKEY_CURRENT_USER, which most tests use through key_.
    void SetUp() override {
        save("XDG_CONFIG_HOME", config_);
        save("ULVO_MACHINE_SETTINGS", machine_);
        setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        setenv("ULVO_MACHINE_SETTINGS", dir_.file("machine").c_str(), 1);
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key_, nullptr),
                  ERROR_SUCCESS);
    }
    // Closes key_ while the variables still point at the test's folders, then puts them back.
    void TearDown() override {
        RegCloseKey(key_);
        restore("XDG_CONFIG_HOME", config_);
        restore("ULVO_MACHINE_SETTINGS", machine_);
    }

    // Records whether the variable was set at all, since restore must unset an absent one rather
    // than set it to empty text.
    static void save(const char* name, std::pair<bool, std::string>& saved) {
        const char* value = getenv(name);
        saved = {value != nullptr, value ? value : ""};
    }
    static void restore(const char* name, const std::pair<bool, std::string>& saved) {
        if (saved.first)
            setenv(name, saved.second.c_str(), 1);
        else
            unsetenv(name);
    }

    TestPeers::TempDir dir_{"registry-test"};
    std::pair<bool, std::string> config_, machine_;
    HKEY key_ = nullptr;
};

// Gives the BYTE pointer that the registry calls take, for any data.
const BYTE* bytes(const void* data) { return static_cast<const BYTE*>(data); }

// Text with a character outside the BMP: 2 + 4 + 2 UTF-16 bytes plus the terminator.
const std::wstring kWide = L"a\U0001F600\u00e9";
constexpr DWORD kWideSize = 10;

// Each type is set and read back. size counts UTF-16 bytes, while memory counts the caller's
// wchar_t buffer, which is larger where wchar_t is four bytes, as on Linux. For "multi", the ten
// wchar_t of one, NUL, U+10348, two, NUL, NUL become eleven UTF-16 units, one more for the
// surrogate pair, which gives 22.
TEST_F(RegistryTest, EveryTypeRoundTripsWithItsSizeInUtf16Bytes) {
    const wchar_t multi[] = L"one\0\U00010348two\0";
    const DWORD dword = 0x12345678;
    const ULONGLONG qword = 0x0123456789abcdefULL;
    const BYTE binary[] = {0, 1, 0xff, 0x80};
    struct Case {
        const wchar_t* name;
        DWORD type;
        const void* data;
        DWORD size;      // as the caller gives and reads it
        size_t memory;   // bytes of the caller's data as it lies in memory
    } cases[] = {
        {L"sz", REG_SZ, kWide.c_str(), kWideSize, (kWide.size() + 1) * sizeof(wchar_t)},
        {L"expand", REG_EXPAND_SZ, L"%HOME%\\x", 18, 9 * sizeof(wchar_t)},
        {L"multi", REG_MULTI_SZ, multi, 22, sizeof multi},
        {L"dword", REG_DWORD, &dword, 4, 4},
        {L"qword", REG_QWORD, &qword, 8, 8},
        {L"binary", REG_BINARY, binary, 4, 4},
        {L"empty", REG_BINARY, nullptr, 0, 0},
        {L"", REG_SZ, L"default", 16, 8 * sizeof(wchar_t)},
    };
    for (const Case& c : cases) {
        // Labels any failure in this pass with the value's type.
        SCOPED_TRACE(testing::Message() << "value " << c.type);
        ASSERT_EQ(RegSetValueExW(key_, c.name, 0, c.type, bytes(c.data), c.size), ERROR_SUCCESS);
        DWORD type = 0, size = 0;
        // Null data asks only for the type and the size.
        ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        // Room for the data plus 16 spare bytes; the size passed is the buffer's byte count.
        std::vector<BYTE> buffer(c.memory + 16, 0xAA);
        size = DWORD(buffer.size());
        ASSERT_EQ(RegQueryValueExW(key_, c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.size);
        if (c.memory) {
            // The data comes back in the caller's in-memory form, wchar_t for text, not as the
            // stored UTF-16.
            EXPECT_EQ(std::memcmp(buffer.data(), c.data, c.memory), 0);
        }
    }
    // A null name is the default value.
    wchar_t text[16] = {};
    DWORD size = sizeof text;
    ASSERT_EQ(RegQueryValueExW(key_, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(text), L"default");
}

TEST_F(RegistryTest, ResultsAndErrorCodes) {
    ASSERT_EQ(RegSetValueExW(key_, L"wide", 0, REG_SZ, bytes(kWide.c_str()), kWideSize), ERROR_SUCCESS);
    HKEY readOnly = nullptr;
    // A path in a different case opens the same key, read-only.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"software\\TEST", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
    HKEY setOnly = nullptr;
    // A null sub-key name opens key_ itself again, with only the right to set values.
    ASSERT_EQ(RegOpenKeyExW(key_, nullptr, 0, KEY_SET_VALUE, &setOnly), ERROR_SUCCESS);
    wchar_t text[8];
    BYTE* out = reinterpret_cast<BYTE*>(text);
    const DWORD one = 1;
    HKEY opened = nullptr;
    struct Case {
        const char* what;
        LSTATUS result;
        LSTATUS expected;
    };
    // Gives back both the result and the size the call reported, from a room of the given bytes.
    auto query = [&](HKEY key, const wchar_t* name, BYTE* data, DWORD room) {
        DWORD size = room;
        LSTATUS result = RegQueryValueExW(key, name, nullptr, nullptr, data, &size);
        return std::make_pair(result, size);
    };
    // One byte short of the 10 needed gives ERROR_MORE_DATA, with the needed size reported.
    EXPECT_EQ(query(key_, L"wide", out, kWideSize - 1), std::make_pair(LSTATUS(ERROR_MORE_DATA), kWideSize));
    EXPECT_EQ(query(key_, L"wide", out, kWideSize), std::make_pair(LSTATUS(ERROR_SUCCESS), kWideSize));
    EXPECT_EQ(std::wstring(text), kWide);
    // Value names match without regard to case, and null data with zero room still gets the size.
    EXPECT_EQ(query(key_, L"WIDE", nullptr, 0), std::make_pair(LSTATUS(ERROR_SUCCESS), kWideSize));
    // Braced-list elements are evaluated in order, so these calls run as listed. The queries
    // through setOnly come before it is closed, and "close twice" follows "closed handle". The
    // 256-character name is one past the 255 that a key name may hold.
    Case cases[] = {
        {"missing value", query(key_, L"nothing", out, 16).first, ERROR_FILE_NOT_FOUND},
        {"data without size", RegQueryValueExW(key_, L"wide", nullptr, nullptr, out, nullptr), ERROR_INVALID_PARAMETER},
        {"missing key", RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Absent", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND},
        {"leading backslash", RegOpenKeyExW(HKEY_CURRENT_USER, L"\\Software", 0, KEY_READ, &opened), ERROR_BAD_PATHNAME},
        {"empty name inside", RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\\\Test", 0, KEY_READ, &opened), ERROR_BAD_PATHNAME},
        {"name too long", RegCreateKeyW(key_, std::wstring(256, L'n').c_str(), &opened), ERROR_INVALID_PARAMETER},
        {"set without the right", RegSetValueExW(readOnly, L"x", 0, REG_DWORD, bytes(&one), 4), ERROR_ACCESS_DENIED},
        {"create without the right", RegCreateKeyW(readOnly, L"new", &opened), ERROR_ACCESS_DENIED},
        {"query without the right", query(setOnly, L"wide", out, 16).first, ERROR_ACCESS_DENIED},
        {"enumerate without the right", RegEnumKeyW(setOnly, 0, text, 8), ERROR_ACCESS_DENIED},
        {"null data with a size", RegSetValueExW(key_, L"x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS},
        {"closed handle", RegCloseKey(setOnly) == ERROR_SUCCESS ? query(setOnly, L"wide", out, 16).first : -1, ERROR_INVALID_HANDLE},
        {"close twice", RegCloseKey(setOnly), ERROR_INVALID_HANDLE},
        {"unknown handle", RegQueryValueExW(reinterpret_cast<HKEY>(uintptr_t(0x7777770)), L"x", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE},
        {"delete missing value", RegDeleteValueW(key_, L"nothing"), ERROR_FILE_NOT_FOUND},
        {"close predefined", RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
    RegCloseKey(readOnly);
}

TEST_F(RegistryTest, StringSizeCountsUtf16AndNeverSplitsACharacter) {
    const std::wstring text = L"a\U0001F600b";
    // 6 bytes hold "a" and the pair; 4 bytes hold "a" alone, since half a pair is never stored.
    for (auto [given, kept] : {std::make_pair(6u, 6u), std::make_pair(4u, 2u), std::make_pair(5u, 2u)}) {
        // A given size of 5 also keeps 2: the three bytes after "a" fall short of the four the
        // pair needs.
        ASSERT_EQ(RegSetValueExW(key_, L"t", 0, REG_SZ, bytes(text.c_str()), given), ERROR_SUCCESS);
        DWORD size = 0;
        ASSERT_EQ(RegQueryValueExW(key_, L"t", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, kept) << given;
    }
    // A value without terminator comes back without one, as stored.
    wchar_t out[4] = {L'x', L'x', L'x', L'x'};
    // Room for 8 bytes. The 6 stored bytes fill out[0] and out[1], since the pair is one wchar_t
    // here, and out[2] keeps its 'x'.
    DWORD size = 8;
    ASSERT_EQ(RegSetValueExW(key_, L"t", 0, REG_SZ, bytes(text.c_str()), 6), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryValueExW(key_, L"t", nullptr, nullptr, reinterpret_cast<BYTE*>(out), &size), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(out, 3), L"a\U0001F600x");
    // A size beyond the text's end is not read past its terminator (or a list's closing empty string).
    const wchar_t shortText[] = L"ab";
    const wchar_t list[] = L"x\0y\0";
    for (auto [type, data, kept] : {std::make_tuple(REG_SZ, shortText, 6u), std::make_tuple(REG_EXPAND_SZ, shortText, 6u),
                                    std::make_tuple(REG_MULTI_SZ, list, 10u)}) {
        // 4096 bytes are claimed. "ab" stops at its terminator, 3 units or 6 bytes. The list stops
        // at its closing empty string: x, NUL, y, NUL, NUL, 5 units or 10 bytes.
        ASSERT_EQ(RegSetValueExW(key_, L"t", 0, type, bytes(data), 4096), ERROR_SUCCESS);
        size = 0;
        ASSERT_EQ(RegQueryValueExW(key_, L"t", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, kept) << type;
    }
    // Text that no UTF-16 can hold is refused.
    const wchar_t bad[] = {wchar_t(0x110000), 0};
    // 0x110000 is one past the last Unicode code point; the size 4 covers it and the terminator.
    EXPECT_EQ(RegSetValueExW(key_, L"t", 0, REG_SZ, bytes(bad), 4), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, EnumerationOrderAndNameBuffers) {
    // Created out of order and in mixed case; enumeration returns them sorted without regard to
    // case.
    for (const wchar_t* name : {L"charlie", L"Alpha", L"bravo\U0001F600"}) {
        HKEY sub;
        ASSERT_EQ(RegCreateKeyW(key_, name, &sub), ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    const DWORD value = 7;
    for (const wchar_t* name : {L"z", L"y", L"x", L"Z"})
        ASSERT_EQ(RegSetValueExW(key_, name, 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);

    std::vector<std::wstring> keys;
    wchar_t name[64];
    DWORD index = 0;
    for (;; ++index) {
        DWORD length = 64;
        LSTATUS result = RegEnumKeyExW(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(result, ERROR_SUCCESS);
        // Length counts UTF-16 units, so "bravo" with U+1F600 gives 7 against its 6 wchar_t.
        EXPECT_EQ(length, wcslen(name) + (std::wstring(name) == L"bravo\U0001F600" ? 1 : 0));
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"bravo\U0001F600", L"charlie"}));
    EXPECT_EQ(RegEnumKeyW(key_, 3, name, 64), ERROR_NO_MORE_ITEMS);
    // "bravo" and the pair are 7 units: 8 with the terminator.
    EXPECT_EQ(RegEnumKeyW(key_, 1, name, 7), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKeyW(key_, 1, name, 8), ERROR_SUCCESS);

    // Values come in the order first set; setting "Z" again kept the place of "z".
    std::vector<std::wstring> values;
    for (index = 0;; ++index) {
        DWORD length = 64, type = 0, data = 0, size = 4;
        LSTATUS result = RegEnumValueW(key_, index, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(result, ERROR_SUCCESS);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(data, 7u);
        values.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::wstring>{L"z", L"y", L"x"}));
    DWORD length = 64, size = 2;
    BYTE small[4];
    // Two bytes of data room for a four-byte DWORD give ERROR_MORE_DATA, with size set to the 4
    // needed.
    EXPECT_EQ(RegEnumValueW(key_, 0, name, &length, nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    // A name room of one unit cannot hold "z" and its terminator.
    length = 1;
    EXPECT_EQ(RegEnumValueW(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    // "long" with U+1F600 is a name of 6 UTF-16 units, the longest value name, and its 10 bytes
    // are the largest data.
    ASSERT_EQ(RegSetValueExW(key_, L"long\U0001F600", 0, REG_SZ, bytes(kWide.c_str()), kWideSize), ERROR_SUCCESS);
    DWORD subKeys = 0, maxSubKey = 0, count = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &count, &maxName,
                               &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    // The maxima are in UTF-16 units without the terminator: 7 for "bravo" and the pair, 6 for the
    // new value's name. count is the three DWORD values plus the new one.
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSubKey, 7u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, kWideSize);
}

TEST_F(RegistryTest, CreateOpensExistingKeysWhateverTheirCase) {
    HKEY first, second;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(key_, L"Deep\\Er\\Key", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &first, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // Every part differs in case and a trailing backslash is allowed, yet the existing key is
    // opened.
    ASSERT_EQ(RegCreateKeyExW(key_, L"DEEP\\er\\KEY\\", 0, nullptr, 0, KEY_READ, nullptr, &second, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    const DWORD value = 3;
    ASSERT_EQ(RegSetValueExW(first, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    DWORD read = 0, size = 4;
    // Written through one handle and read through the other, under another case.
    ASSERT_EQ(RegQueryValueExW(second, L"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(read, 3u);
    wchar_t name[16];
    ASSERT_EQ(RegEnumKeyW(key_, 0, name, 16), ERROR_SUCCESS);
    // The name keeps the case it was created with.
    EXPECT_EQ(std::wstring(name), L"Deep");
    RegCloseKey(first);
    RegCloseKey(second);
}

TEST_F(RegistryTest, DeletingKeysAndTrees) {
    HKEY leaf, open;
    ASSERT_EQ(RegCreateKeyW(key_, L"tree\\a\\b", &leaf), ERROR_SUCCESS);
    RegCloseKey(leaf);
    ASSERT_EQ(RegCreateKeyW(key_, L"tree\\c", &leaf), ERROR_SUCCESS);
    const DWORD value = 1;
    ASSERT_EQ(RegSetValueExW(leaf, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);

    // A key with sub-keys is not deleted alone.
    EXPECT_EQ(RegDeleteKeyW(key_, L"tree"), ERROR_ACCESS_DENIED);
    // A missing key under an existing parent is not found, rather than denied.
    EXPECT_EQ(RegDeleteKeyW(key_, L"tree\\missing"), ERROR_FILE_NOT_FOUND);
    // The childless leaf goes, and its parent "a" stays.
    EXPECT_EQ(RegDeleteKeyW(key_, L"tree\\a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(key_, L"tree\\a\\b", 0, KEY_READ, &open), ERROR_FILE_NOT_FOUND);

    // A handle to a deleted key says so.
    EXPECT_EQ(SHDeleteKeyW(key_, L"tree"), DWORD(ERROR_SUCCESS));
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExW(leaf, L"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(leaf, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_KEY_DELETED);
    RegCloseKey(leaf);
    EXPECT_EQ(RegOpenKeyExW(key_, L"tree", 0, KEY_READ, &open), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteTreeW(key_, L"tree"), ERROR_FILE_NOT_FOUND);

    // Without a sub-key the tree below goes and the key stays.
    ASSERT_EQ(RegCreateKeyW(key_, L"x\\y", &leaf), ERROR_SUCCESS);
    RegCloseKey(leaf);
    ASSERT_EQ(RegSetValueExW(key_, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    // A null sub-key empties key_ of sub-keys and values, and key_ stays usable for the query
    // below.
    EXPECT_EQ(RegDeleteTreeW(key_, nullptr), ERROR_SUCCESS);
    // Both start at 1, so zeros can only come from the query.
    DWORD subKeys = 1, values = 1;
    ASSERT_EQ(RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);

    // The hive's top is never deleted.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L""), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, MachineHiveIsSeparateAndReadOnlyWithoutRights) {
    HKEY machine;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"Software\\Test", &machine), ERROR_SUCCESS);
    const DWORD value = 5;
    ASSERT_EQ(RegSetValueExW(machine, L"m", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    // key_ lies in the user hive, so the machine value is not found there.
    EXPECT_EQ(RegQueryValueExW(key_, L"m", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(machine);
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes whatever the file modes say";
    // A machine folder the user may not write: reads work, writes are access denied.
    const std::string other = dir_.file("locked");
    // A new machine folder. The key is created there first so that its database file exists before
    // the modes change.
    setenv("ULVO_MACHINE_SETTINGS", other.c_str(), 1);
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"Software\\Test", &machine), ERROR_SUCCESS);
    RegCloseKey(machine);
    // A read-only file in a folder without write permission stands for a machine store the user
    // may not change.
    ASSERT_EQ(chmod((other + "/HKEY_LOCAL_MACHINE.db").c_str(), 0400), 0);
    ASSERT_EQ(chmod(other.c_str(), 0500), 0);
    setenv("ULVO_MACHINE_SETTINGS", (other + "/.").c_str(), 1);  // a path not yet opened by this process
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Test", 0, KEY_READ, &machine), ERROR_SUCCESS);
    RegCloseKey(machine);
    EXPECT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"Software\\Other", &machine), ERROR_ACCESS_DENIED);
    chmod(other.c_str(), 0700);
}

TEST_F(RegistryTest, ThreadsShareAHiveAndItsNotifications) {
    constexpr DWORD kThreads = 4, kWrites = 25;
    // Manual-reset, so the signal from the first write stays set until the wait after the joins.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Watches key_ and everything below it, where each thread's key lies.
    ASSERT_EQ(RegNotifyChangeKeyValue(key_, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    std::vector<std::thread> threads;
    for (DWORD t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            HKEY own;
            // Each thread opens its own key by full path from the root, through its own handle.
            std::wstring name = L"Software\\Test\\thread" + std::to_wstring(t);
            ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, name.c_str(), &own), ERROR_SUCCESS);
            for (DWORD i = 0; i < kWrites; ++i) {
                std::wstring value = L"v" + std::to_wstring(i);
                ASSERT_EQ(RegSetValueExW(own, value.c_str(), 0, REG_DWORD, bytes(&i), 4), ERROR_SUCCESS);
            }
            RegCloseKey(own);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    CloseHandle(event);
    for (DWORD t = 0; t < kThreads; ++t) {
        HKEY own;
        std::wstring name = L"thread" + std::to_wstring(t);
        ASSERT_EQ(RegOpenKeyExW(key_, name.c_str(), 0, KEY_READ, &own), ERROR_SUCCESS);
        DWORD values = 0;
        ASSERT_EQ(RegQueryInfoKeyW(own, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                                   nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        // Every thread's key holds 25 values, so no write was lost to the others.
        EXPECT_EQ(values, kWrites);
        RegCloseKey(own);
    }
}

// What the peer process of the tests below does, named by ULVO_REGISTRY_PEER; it runs this test binary
// again with only RegistryPeer.Child selected, and shares the test's hive folders through the environment.
TEST(RegistryPeer, Child) {
    const char* command = getenv("ULVO_REGISTRY_PEER");
    if (!command)
        GTEST_SKIP() << "runs only as the peer of another registry test";
    std::string what(command);
    HKEY key;
    // rfind at position 0 is a starts-with test.
    if (what.rfind("read-loaded ", 0) == 0) {
        // 12 skips "read-loaded " with its space. The rest, plain ASCII here, is widened char by
        // char.
        std::wstring path = std::wstring(what.begin() + 12, what.end()) + L"\\Environment";
        ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegQueryValueExW(key, L"TEMP", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        RegCloseKey(key);
        return;
    }
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Shared", &key), ERROR_SUCCESS);
    if (what == "set") {
        const DWORD value = 42;
        EXPECT_EQ(RegSetValueExW(key, L"from-peer", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    } else if (what.rfind("write ", 0) == 0) {
        // substr(6) skips "write ", leaving the count of values to write.
        for (DWORD i = 0, count = DWORD(std::stoul(what.substr(6))); i < count; ++i) {
            std::wstring name = L"child-" + std::to_wstring(i);
            ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, bytes(&i), 4), ERROR_SUCCESS);
        }
    }
    RegCloseKey(key);
}

class RegistryProcessTest : public RegistryTest {
protected:
    // The command reaches the child through the environment. The arguments rerun this binary with
    // only the child test selected.
    static std::vector<std::string> peer(const std::string& command) {
        setenv("ULVO_REGISTRY_PEER", command.c_str(), 1);
        return {"/proc/self/exe", "--gtest_filter=RegistryPeer.Child"};
    }
    // Unset first, so no later test in this process sees a peer command.
    void TearDown() override {
        unsetenv("ULVO_REGISTRY_PEER");
        RegistryTest::TearDown();
    }
    // Runs the peer to completion. A nonzero exit fails the test and shows the peer's output.
    static int runPeer(const std::string& command) {
        std::string output;
        int status = TestPeers::runCommand(peer(command), &output);
        EXPECT_EQ(status, 0) << output;
        return status;
    }
};

TEST_F(RegistryProcessTest, TwoProcessesWriteOneKeyAtOnce) {
    constexpr DWORD kCount = 150;
    HKEY shared;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Shared", &shared), ERROR_SUCCESS);
    {
        // The child starts writing while the parent writes its own 150 names to the same key.
        TestPeers::PeerProcess child(peer("write " + std::to_string(kCount)));
        for (DWORD i = 0; i < kCount; ++i) {
            std::wstring name = L"parent-" + std::to_wstring(i);
            ASSERT_EQ(RegSetValueExW(shared, name.c_str(), 0, REG_DWORD, bytes(&i), 4), ERROR_SUCCESS);
        }
        // Polls every 100 ms for up to 600 rounds, 60 s in all, for the child to finish.
        for (int waited = 0; child.running() && waited < 600; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_FALSE(child.running());
    }
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(shared, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    // 150 values from each process: no write replaced or lost another's.
    EXPECT_EQ(values, 2 * kCount);
    for (DWORD i = 0; i < kCount; ++i) {
        DWORD read = ~0u, size = 4;
        std::wstring name = L"child-" + std::to_wstring(i);
        ASSERT_EQ(RegQueryValueExW(shared, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(read, i);
    }
    RegCloseKey(shared);
}

TEST_F(RegistryProcessTest, ChangeNotificationSeesOtherProcessesAndOnlyItsFilter) {
    HKEY shared, sibling;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Shared", &shared), ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Software\\Sibling", &sibling), ERROR_SUCCESS);
    // Auto-reset, so each successful wait clears the signal for the next check.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    ASSERT_EQ(RegNotifyChangeKeyValue(shared, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    // Nothing is signalled before the peer writes.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    runPeer("set");
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);

    // Changes the filter does not ask about, or of other keys, leave the event alone.
    ASSERT_EQ(RegNotifyChangeKeyValue(shared, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    const DWORD value = 1;
    ASSERT_EQ(RegSetValueExW(sibling, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    HKEY child;
    // Creating a sub-key changes names, not values, so the LAST_SET filter ignores it.
    ASSERT_EQ(RegCreateKeyW(shared, L"child", &child), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    // A change below the key is seen with the subtree only.
    ASSERT_EQ(RegSetValueExW(child, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    // A value of the key itself fires the request that has stayed pending since the one above.
    ASSERT_EQ(RegSetValueExW(shared, L"own", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);

    ASSERT_EQ(RegNotifyChangeKeyValue(shared, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(child, L"v", 0, REG_DWORD, bytes(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);

    // Deleting the key, or closing its handle, ends the request with the event signalled.
    ASSERT_EQ(RegNotifyChangeKeyValue(child, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyW(shared, L"child"), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(RegNotifyChangeKeyValue(shared, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    RegCloseKey(shared);
    // Closing the handle signals at once, so no wait is needed.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // A request that is not asynchronous is refused.
    EXPECT_EQ(RegNotifyChangeKeyValue(sibling, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, FALSE), ERROR_INVALID_PARAMETER);
    RegCloseKey(child);
    RegCloseKey(sibling);
    CloseHandle(event);
}

TEST_F(RegistryProcessTest, HiveFilesArePrivateAndReadableBySqlite) {
    ASSERT_EQ(RegSetValueExW(key_, L"v", 0, REG_SZ, bytes(kWide.c_str()), kWideSize), ERROR_SUCCESS);
    // The user hive lives in a folder under the config folder; both must be private to their
    // owner.
    const std::string folder = dir_.file("config") + "/UlvoOxbrae";
    const std::string file = folder + "/HKEY_CURRENT_USER.db";
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string output;
    // Read with the sqlite3 tool in read-only mode. Each row gives the key name, value name, type
    // 1 (REG_SZ) and the data in hex.
    ASSERT_EQ(TestPeers::runCommand({"sqlite3", "-readonly", file,
                                     "SELECT k.name, v.name, v.type, hex(v.data) FROM key_values v"
                                     " JOIN keys k ON k.id = v.key"},
                                    &output),
              0)
        << output;
    // UTF-16LE: 'a', the surrogate pair of U+1F600, U+00E9 and the terminator.
    EXPECT_EQ(output, "Test|v|1|61003DD800DEE9000000\n");

    // A value the tool writes is read as any other.
    ASSERT_EQ(TestPeers::runCommand({"sqlite3", file,
                                     "INSERT INTO key_values(key, name, folded, type, data)"
                                     " SELECT id, 'Tool', 'tool', 4, x'2a000000' FROM keys WHERE name = 'Test'"},
                                    &output),
              0)
        << output;
    // The tool's row supplies the name, its lowercase folded form and type 4, REG_DWORD. The
    // lookup under "TOOL" finds it, and its four bytes read as 42.
    DWORD read = 0, size = 4;
    ASSERT_EQ(RegQueryValueExW(key_, L"TOOL", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size), ERROR_SUCCESS);
    EXPECT_EQ(read, 42u);
}

TEST_F(RegistryProcessTest, LoadedHivesAppearUnderTheirRootForEveryProcess) {
    // A hive file made as another user's HKEY_CURRENT_USER.
    setenv("XDG_CONFIG_HOME", dir_.file("profile").c_str(), 1);
    HKEY environment;
    ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, L"Environment", &environment), ERROR_SUCCESS);
    // 28 bytes: "%USERPROFILE%" is 13 units plus the terminator.
    ASSERT_EQ(RegSetValueExW(environment, L"TEMP", 0, REG_EXPAND_SZ, bytes(L"%USERPROFILE%"), 28), ERROR_SUCCESS);
    RegCloseKey(environment);
    setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
    const std::string hive = dir_.file("profile") + "/UlvoOxbrae/HKEY_CURRENT_USER.db";
    // Widened char by char, which holds for this ASCII path.
    const std::wstring hiveW(hive.begin(), hive.end());
    const wchar_t* sid = L"S-1-5-21-1000";

    ASSERT_EQ(RegLoadKeyW(HKEY_USERS, sid, hiveW.c_str()), ERROR_SUCCESS);
    // The name stays taken while the hive is loaded.
    EXPECT_EQ(RegLoadKeyW(HKEY_USERS, sid, hiveW.c_str()), ERROR_ACCESS_DENIED);
    // The loaded name matches without regard to case.
    ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, L"s-1-5-21-1000\\Environment", 0, KEY_READ, &environment), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(environment, L"TEMP", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    wchar_t name[32];
    // HKEY_USERS lists just the loaded hive.
    ASSERT_EQ(RegEnumKeyW(HKEY_USERS, 0, name, 32), ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name), sid);
    EXPECT_EQ(RegEnumKeyW(HKEY_USERS, 1, name, 32), ERROR_NO_MORE_ITEMS);
    // Another process sees the same loaded hive under HKEY_USERS.
    runPeer("read-loaded S-1-5-21-1000");

    // Not while a key of it is open.
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, sid), ERROR_ACCESS_DENIED);
    RegCloseKey(environment);
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, sid), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExW(HKEY_USERS, L"S-1-5-21-1000\\Environment", 0, KEY_READ, &environment), ERROR_FILE_NOT_FOUND);
    // Unloading a name that is not loaded is an invalid parameter.
    EXPECT_EQ(RegUnLoadKeyW(HKEY_USERS, sid), ERROR_INVALID_PARAMETER);
    // The name cannot be created directly under HKEY_USERS.
    EXPECT_EQ(RegCreateKeyW(HKEY_USERS, L"S-1-5-21-1000", &environment), ERROR_ACCESS_DENIED);

    // Under the machine root a loaded hive sits beside the machine's own keys.
    HKEY software;
    ASSERT_EQ(RegCreateKeyW(HKEY_LOCAL_MACHINE, L"Software", &software), ERROR_SUCCESS);
    RegCloseKey(software);
    ASSERT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM_restore", hiveW.c_str()), ERROR_SUCCESS);
    // "software" collides, case aside, with the machine's existing Software key.
    EXPECT_EQ(RegLoadKeyW(HKEY_LOCAL_MACHINE, L"software", hiveW.c_str()), ERROR_ACCESS_DENIED);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM_restore\\Environment", 0, KEY_READ, &environment),
              ERROR_SUCCESS);
    RegCloseKey(environment);
    std::vector<std::wstring> names;
    for (DWORD index = 0; RegEnumKeyW(HKEY_LOCAL_MACHINE, index, name, 32) == ERROR_SUCCESS; ++index)
        names.push_back(name);
    // Sorted without regard to case.
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Software", L"SYSTEM_restore"}));
    EXPECT_EQ(RegUnLoadKeyW(HKEY_LOCAL_MACHINE, L"SYSTEM_restore"), ERROR_SUCCESS);

    const std::string text = dir_.file("text.dat");
    // Text long enough to be read but not a hive, so loading it gives ERROR_BADDB.
    TestPeers::writeFile(text, "not a hive at all, but long enough to be read as one......");
    struct Case {
        HKEY root;
        const wchar_t* name;
        std::wstring file;
        LSTATUS expected;
    } cases[] = {
        {HKEY_USERS, L"bad", L"/nonexistent/ntuser.dat", ERROR_FILE_NOT_FOUND},
        {HKEY_USERS, L"bad", std::wstring(text.begin(), text.end()), ERROR_BADDB},
        {HKEY_CURRENT_USER, L"bad", hiveW, ERROR_INVALID_PARAMETER},
        {HKEY_USERS, L"two\\levels", hiveW, ERROR_INVALID_PARAMETER},
    };
    // A missing file is not found. HKEY_CURRENT_USER takes no load, and the name must be a single
    // level.
    for (const Case& c : cases)
        EXPECT_EQ(RegLoadKeyW(c.root, c.name, c.file.c_str()), c.expected) << c.expected;
}

}  // namespace
