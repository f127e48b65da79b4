/*
 * Supplies the library's system queries where the Windows calls are missing: two answer as an
 * unavailable system would, well-known SIDs are built from a small table, and paging files come
 * from the swap list. Each sets the last error as the matching Windows call would.
 */
#include "libtarsel/system_queries.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "libtarsel/utf8.h"
#include "platform/error.h"
#include "platform/registry.h"

namespace Tarsel {
namespace {

// The SID reads S-1-<authority>-<sub-authorities in order>; `type` is the number a caller asks
// for.
struct WellKnownSid {
    int type;
    uint8_t authority;
    std::vector<uint32_t> subAuthorities;
};

// S-1-5-4, S-1-5-18, S-1-5-19, S-1-5-20, S-1-5-32-544, S-1-5-32-545, S-1-5-32-551.
const WellKnownSid kWellKnownSids[] = {
    {11, 5, {4}},       {22, 5, {18}},       {23, 5, {19}},       {24, 5, {20}},
    {26, 5, {32, 544}}, {27, 5, {32, 545}},  {33, 5, {32, 551}},
};

// /proc/swaps writes blanks and other bytes in names as octal escapes ("\040").
std::string unescape(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash is read as an escape only when three more characters follow and the first is
        // a digit; those characters are parsed as an octal number, so "\040" becomes a space.
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            result += char(std::stoi(text.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            result += text[i];
        }
    }
    return result;
}

}  // namespace

bool IsWindows2000() {
    return false;
}

BOOL GetVolumePathNamesForVolumeNameOptional(LPCWSTR, LPWSTR, DWORD, DWORD*) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
}

BOOL CreateWellKnownSidFallback(int type, void* sid, DWORD* size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const WellKnownSid& known : kWellKnownSids) {
        if (known.type != type) continue;
        // Revision, sub-authority count, the 48-bit authority big endian, the sub-authorities little endian.
        std::vector<uint8_t> bytes = {1, uint8_t(known.subAuthorities.size()), 0, 0, 0, 0, 0, known.authority};
        for (uint32_t sub : known.subAuthorities) {
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(uint8_t(sub >> shift));
        }
        // The SID takes 8 + 4 × sub-authority bytes, so S-1-5-32-544 takes 16. *size gets that
        // length before the buffer check, so a first call with no buffer learns the size to
        // allocate.
        DWORD available = *size;
        *size = DWORD(bytes.size());
        if (!sid || available < bytes.size()) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(sid, bytes.data(), bytes.size());
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
}

bool EnumPagingFilesIn(const std::string& swapsPath, const std::function<bool(const std::wstring& path)>& callback) {
    std::ifstream swaps(swapsPath);
    std::string line;
    // An empty list has no header line and fails the same way as a missing file.
    if (!swaps || !std::getline(swaps, line)) {  // the first line names the columns
        SetLastError(ERROR_BADKEY);
        return false;
    }
    while (std::getline(swaps, line)) {
        std::istringstream fields(line);
        std::string name, type;
        if (!(fields >> name >> type) || type != "file") continue;
        // A callback returning false ends the walk early, but the result is still true with last
        // error 0.
        if (!callback(FromUtf8String(unescape(name)))) break;
    }
    SetLastError(ERROR_SUCCESS);
    return true;
}

bool EnumPagingFiles(const std::function<bool(const std::wstring& path)>& callback) {
    return EnumPagingFilesIn("/proc/swaps", callback);
}

}  // namespace Tarsel
