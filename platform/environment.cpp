#include "platform/environment.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/error.h"
#include "platform/unicode.h"

extern char** environ;

LPWCH GetEnvironmentStringsW() {
    const DWORD savedError = GetLastError();
    std::vector<wchar_t> block;
    std::vector<wchar_t> entry;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, *e, -1, nullptr, 0);
        if (length <= 1)
            continue;
        entry.resize(length);
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, *e, -1, entry.data(), length);
        block.insert(block.end(), entry.begin(), entry.end());
    }
    // An empty block still ends the way a walker expects: an empty entry.
    block.push_back(L'\0');
    if (block.size() == 1)
        block.push_back(L'\0');
    SetLastError(savedError);
    LPWCH result = new (std::nothrow) wchar_t[block.size()];
    if (result == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(result, block.data(), block.size() * sizeof(wchar_t));
    return result;
}

BOOL FreeEnvironmentStringsW(LPWCH block) {
    if (block == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    delete[] block;
    return TRUE;
}
