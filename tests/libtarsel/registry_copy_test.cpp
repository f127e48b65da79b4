/*
 * Tests copyRegistryKey on a machine hive that each test gets in its own temporary folder through
 * ULVO_MACHINE_SETTINGS. SetUp writes a source tree of three nested keys, and dump flattens any
 * tree into a multimap so that a copy can be compared with its source entry by entry. The cases
 * are a full copy, values or subkeys alone, an existing destination, a missing source and a
 * destination inside the source.
 */
#include "libtarsel/registry_copy.h"

#include "platform/error.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <map>

namespace {

class RegistryCopyTest : public ::testing::Test {
protected:
    // Source gets two values, Child one value with a long name and 700 characters of data, and
    // Grandchild only its default value under the empty name.
    void SetUp() override {
        // Set first, so the writes below land in this test's folder.
        m_env.set("ULVO_MACHINE_SETTINGS", m_dir.file("machine"));
        set(L"Software\\Source", L"Text", REG_SZ, std::wstring(L"caf\u00e9"));
        set(L"Software\\Source", L"Number", REG_DWORD, std::wstring(L"\x2a"));
        set(L"Software\\Source\\Child", L"Long name of a value that does not fit a small buffer at all, by far",
            REG_BINARY, std::wstring(700, L'x'));
        set(L"Software\\Source\\Child\\Grandchild", L"", REG_EXPAND_SZ, std::wstring(L"%TEMP%"));
    }
    // Writes the string's wide characters and terminator as raw bytes, (size + 1) *
    // sizeof(wchar_t) of them, under any type given; a failing assertion returns from this helper
    // only.
    static void set(const std::wstring& path, const std::wstring& name, DWORD type, const std::wstring& data) {
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyW(HKEY_LOCAL_MACHINE, path.c_str(), &key));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                                                static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))));
        RegCloseKey(key);
    }
    // Every key below the path with its values, as "key|name|type|bytes".
    static std::multimap<std::wstring, std::string> dump(const std::wstring& path) {
        std::multimap<std::wstring, std::string> all;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
            return all;
        // Each key adds an entry with empty name and text, so empty keys count too; after
        // prefixing, Child's becomes "Child\".
        all.emplace(L"", "");
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD nameLength = 256, type = 0, size = 4096;
            BYTE data[4096];
            // Enumeration stops at the first result other than success, which also happens for a
            // name over 256 characters or data over 4096 bytes; the test's data stays below both.
            if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS)
                break;
            // The type and the raw bytes make the text, so a copy must match both.
            all.emplace(std::wstring(name, nameLength), std::to_string(type) + ":" + std::string(data, data + size));
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            if (RegEnumKeyW(key, i, name, 256) != ERROR_SUCCESS)
                break;
            // Recurses and prefixes the child's entries with its name, so Grandchild's default
            // value lands on "Child\Grandchild\" beside that key's own marker; the multimap keeps
            // both.
            for (const auto& [sub, text] : dump(path + L"\\" + name))
                all.emplace(std::wstring(name) + L"\\" + sub, text);
        }
        RegCloseKey(key);
        return all;
    }

    TestPeers::TempDir m_dir{"registry-copy"};
    TestSupport::ScopedEnvironment m_env;
};

}  // namespace

TEST_F(RegistryCopyTest, CopiesTheWholeTree) {
    ASSERT_EQ(ERROR_SUCCESS, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                             L"Software\\Copy", 0, REG_OPTION_BACKUP_RESTORE, true, true, false));
    EXPECT_EQ(dump(L"Software\\Source"), dump(L"Software\\Copy"));
    // Seven entries: the markers of Source, Child and Grandchild, Source's two values, Child's
    // value and Grandchild's default value.
    EXPECT_EQ(7u, dump(L"Software\\Copy").size());
}

TEST_F(RegistryCopyTest, ValuesOnlyOrKeysOnly) {
    // The seventh and eighth flags choose subkeys and values; values alone copy only the top key's
    // values, not those of its children.
    ASSERT_EQ(ERROR_SUCCESS, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                             L"Software\\Values", 0, 0, false, true, false));
    EXPECT_EQ(3u, dump(L"Software\\Values").size());  // the key and its two values
    ASSERT_EQ(ERROR_SUCCESS, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                             L"Software\\Keys", 0, 0, true, false, false));
    EXPECT_EQ(3u, dump(L"Software\\Keys").size());  // the key, the child and the grandchild
}

TEST_F(RegistryCopyTest, AnExistingDestinationIsLeftAloneUnlessAllowed) {
    set(L"Software\\Existing", L"Own", REG_SZ, L"kept");
    const auto before = dump(L"Software\\Existing");
    // Without the last flag an existing destination makes the call fail with ERROR_ALREADY_EXISTS
    // and leaves it as it was.
    EXPECT_EQ(ERROR_ALREADY_EXISTS, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                                    L"Software\\Existing", 0, 0, true, true, false));
    EXPECT_EQ(before, dump(L"Software\\Existing"));
    EXPECT_EQ(ERROR_SUCCESS, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                             L"Software\\Existing", 0, 0, true, true, true));
    // With it the tree is merged in: the copied entries share the Existing marker and add to its
    // own value, 2 + 6 = 8.
    EXPECT_EQ(8u, dump(L"Software\\Existing").size());
}

TEST_F(RegistryCopyTest, AMissingSourceCreatesNothing) {
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Missing", HKEY_LOCAL_MACHINE,
                                                    L"Software\\Nowhere", 0, 0, true, true, false));
    // dump returns an empty map when the key cannot be opened, so empty means the destination was
    // not created.
    EXPECT_TRUE(dump(L"Software\\Nowhere").empty());
}

TEST_F(RegistryCopyTest, ATreeIsNotCopiedIntoItself) {
    const auto before = dump(L"Software\\Source");
    // Names compare without case, and the source itself counts as inside; all three are refused
    // with ERROR_INVALID_PARAMETER although overwriting is allowed.
    for (const wchar_t* into : {L"Software\\Source\\Child\\Copy", L"software\\SOURCE\\copy", L"Software\\Source"})
        EXPECT_EQ(ERROR_INVALID_PARAMETER, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                                           into, 0, 0, true, true, true));
    // The refused copies leave the source unchanged.
    EXPECT_EQ(before, dump(L"Software\\Source"));
    // A sibling that only shares the name's beginning is no descendant.
    EXPECT_EQ(ERROR_SUCCESS, copyRegistryKey(HKEY_LOCAL_MACHINE, L"Software\\Source", HKEY_LOCAL_MACHINE,
                                             L"Software\\SourceCopy", 0, 0, true, true, false));
}
