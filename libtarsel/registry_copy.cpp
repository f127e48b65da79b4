/*
 * Copies a registry key's values and sub-keys to another key, recursing through copyRegistryKey
 * for each sub-key. copyRegistryKey opens the source, creates the destination, then runs
 * copyValues and copySubKeys. Each of these enumerates by index and grows its buffers on
 * ERROR_MORE_DATA. The first error stops the whole copy and is returned unchanged, and a
 * destination the failing call created is deleted again.
 */
#include "libtarsel/registry_copy.h"

#include <cwctype>

#include "platform/error.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

DWORD copyValues(HKEY source, HKEY destination) {
    std::vector<wchar_t> name(256);
    std::vector<BYTE> data(1024);
    // The index advances only after a value is written, so a retry with bigger buffers asks for
    // the same value again.
    for (DWORD index = 0;;) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LSTATUS error = RegEnumValueW(source, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
        if (error == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (error == ERROR_MORE_DATA) {
            // Either buffer may be the short one; grow both and ask again.
            name.resize(std::max<std::size_t>(name.size() * 2, nameLength + 1));
            data.resize(std::max<std::size_t>(data.size(), dataSize + sizeof(wchar_t)));
            continue;
        }
        if (error != ERROR_SUCCESS)
            return error;
        if (const LSTATUS written = RegSetValueExW(destination, name.data(), 0, type, data.data(), dataSize))
            return written;
        ++index;
    }
}

DWORD copySubKeys(HKEY source, HKEY destination, DWORD securityInformation, DWORD keyOptions, bool copyValuesToo,
                  bool allowExisting) {
    std::vector<wchar_t> name(256);
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        LSTATUS error = RegEnumKeyExW(source, index, name.data(), &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_MORE_DATA) {
            name.resize(name.size() * 2);
            // Undoes the loop's increment, so the same sub-key is requested again with a doubled
            // name buffer.
            --index;
            continue;
        }
        if (error == ERROR_NO_MORE_ITEMS)
            return ERROR_SUCCESS;
        if (error != ERROR_SUCCESS)
            return error;
        const std::wstring subKey(name.data(), nameLength);
        // Each sub-key keeps its name and is copied with sub-keys on, so the whole tree below gets
        // the same value and existing-key choices.
        error = copyRegistryKey(source, subKey, destination, subKey, securityInformation, keyOptions, true,
                                copyValuesToo, allowExisting);
        if (error != ERROR_SUCCESS)
            return error;
    }
}

// Registry names compare without case; "\\" separates keys.
bool isSameOrBelow(const std::wstring& path, const std::wstring& ancestor) {
    auto fold = [](std::wstring text) {
        while (!text.empty() && text.back() == L'\\') text.pop_back();
        for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
        return text;
    };
    const std::wstring p = fold(path), a = fold(ancestor);
    // An empty ancestor contains every path. Otherwise the path must equal it or go on with a
    // backslash, so "Soft\AB" is not below "soft\a" but "Soft\A\B" is.
    return a.empty() || p == a || (p.size() > a.size() && p.compare(0, a.size(), a) == 0 && p[a.size()] == L'\\');
}

}  // namespace

DWORD copyRegistryKey(HKEY sourceRoot, const std::wstring& sourceSubKey, HKEY destinationRoot,
                      const std::wstring& destinationSubKey, DWORD securityInformation, DWORD keyOptions,
                      bool copySubKeys, bool copyValues, bool allowExisting) {
    // A tree copied into itself would meet the keys it has just made, for ever.
    if (copySubKeys && sourceRoot == destinationRoot && isSameOrBelow(destinationSubKey, sourceSubKey))
        return ERROR_INVALID_PARAMETER;
    // Only the rights needed for the chosen parts are requested on the source.
    const REGSAM sourceAccess = (securityInformation ? READ_CONTROL : 0) | (copySubKeys ? KEY_ENUMERATE_SUB_KEYS : 0) |
                                (copyValues ? KEY_QUERY_VALUE : 0);
    HKEY source = nullptr;
    // The two lowest option bits are cleared for the open.
    LSTATUS error = RegOpenKeyExW(sourceRoot, sourceSubKey.c_str(), keyOptions & ~DWORD(3), sourceAccess, &source);
    // With backup-restore semantics, a refused open is retried as a create with the given options.
    if ((error == ERROR_ACCESS_DENIED || error == ERROR_PRIVILEGE_NOT_HELD) && (keyOptions & REG_OPTION_BACKUP_RESTORE))
        error = RegCreateKeyExW(sourceRoot, sourceSubKey.c_str(), 0, nullptr, keyOptions, sourceAccess, nullptr, &source,
                                nullptr);
    if (error != ERROR_SUCCESS)
        return error;

    const REGSAM destinationAccess = (copySubKeys ? KEY_CREATE_SUB_KEY : 0) | (copyValues ? KEY_SET_VALUE : 0) | DELETE |
                                     KEY_ENUMERATE_SUB_KEYS;
    HKEY destination = nullptr;
    DWORD disposition = 0;
    error = RegCreateKeyExW(destinationRoot, destinationSubKey.c_str(), 0, nullptr, keyOptions & ~REG_OPTION_OPEN_LINK,
                            destinationAccess, nullptr, &destination, &disposition);
    // A destination that already exists and is not allowed ends the call here; this call did not
    // create it, so it is not deleted below.
    if (error == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY && !allowExisting)
        error = ERROR_ALREADY_EXISTS;
    if (error == ERROR_SUCCESS && copyValues)
        error = ::copyValues(source, destination);
    if (error == ERROR_SUCCESS && copySubKeys)
        error = ::copySubKeys(source, destination, securityInformation, keyOptions, copyValues, allowExisting);
    RegCloseKey(source);
    if (destination)
        RegCloseKey(destination);
    // Only a destination this call created is removed, together with anything already copied into
    // it.
    if (error != ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
        SHDeleteKeyW(destinationRoot, destinationSubKey.c_str());
    return error;
}
