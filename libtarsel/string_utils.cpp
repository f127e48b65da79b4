/*
 * Converts between GUIDs, bytes, hexadecimal text and UTF-8, and prepares Windows paths for
 * long-path calls. The path helpers share the three prefix strings: ToLongPathForm adds a long
 * prefix once, FromLongPathForm strips it, and LongMkDir, GetFileSizeByPath and FindFirstFileLong
 * call the system with the long form. UTF-8 is decoded one sequence at a time, and any malformed
 * sequence becomes U+FFFD rather than failing.
 */
#include "libtarsel/string_utils.h"

#include <openssl/rand.h>

#include "libtarsel/library_thread.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/find_file.h"
#include "platform/handle.h"

namespace Tarsel {

const std::wstring kLongPathPrefix = L"\\\\?\\";
const std::wstring kLongUncPathPrefix = L"\\\\?\\UNC\\";
const std::wstring kUncPathPrefix = L"\\\\";

namespace {

const wchar_t kHexDigits[] = L"0123456789abcdef";

void appendHex(std::wstring& text, uint8_t byte) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0xF];
}

bool isSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Decodes one UTF-8 sequence at `at`, or U+FFFD for a malformed one; moves `at` past what it read.
wchar_t decodeUtf8(const std::string& text, size_t& at) {
    unsigned char lead = text[at++];
    if (lead < 0x80) return lead;
    // Lead bytes 0x80 to 0xC1 are continuation bytes or could only start overlong two-byte forms,
    // so they are rejected at once.
    int extra = lead >= 0xF0 && lead <= 0xF4 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
    if (extra < 0) return 0xFFFD;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t code = lead & (0x3F >> extra);
    for (int i = 0; i < extra; ++i) {
        // A missing or non-continuation byte ends the sequence; `at` stays on that byte, so it is
        // decoded next as a new lead.
        if (at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (static_cast<unsigned char>(text[at++]) & 0x3F);
    }
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // E0 80 80 decodes to 0, below the 0x800 least for three bytes, so it is rejected as overlong;
    // values past U+10FFFF and surrogate halves are rejected too.
    if (code < least[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
    return static_cast<wchar_t>(code);
}

}  // namespace

std::wstring NewGuidString() {
    Guid guid;
    RAND_bytes(guid.data(), int(guid.size()));
    guid[7] = (guid[7] & 0x0F) | 0x40;  // version 4, in the little-endian third field
    guid[8] = (guid[8] & 0x3F) | 0x80;  // the RFC 4122 variant
    return GuidToString(guid, false);
}

std::wstring GuidToString(const Guid& guid, bool withBraces) {
    // A -1 places a hyphen. The first three fields are printed byte-reversed and the last eight
    // bytes as stored, so bytes 00 01 02 … 0f give 03020100-0504-0706-0809-0a0b0c0d0e0f.
    static const int order[] = {3, 2, 1, 0, -1, 5, 4, -1, 7, 6, -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
    std::wstring text;
    if (withBraces) text += L'{';
    for (int index : order) {
        if (index < 0)
            text += L'-';
        else
            appendHex(text, guid[index]);
    }
    if (withBraces) text += L'}';
    return text;
}

std::wstring BytesToHex(const void* bytes, size_t count) {
    std::wstring text;
    text.reserve(2 * count);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < count; ++i)
        appendHex(text, p[i]);
    return text;
}

bool HexToDigest(const std::wstring& text, uint8_t digest[20]) {
    if (text.size() < 40) return false;
    for (size_t i = 0; i < 40; ++i) {
        wchar_t c = text[i];
        int value;
        if (c >= L'0' && c <= L'9')
            value = c - L'0';
        else if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'))
            value = ((c | 0x20) - L'a' + 10) & 0xF;  // g-z carry no meaning, as documented
        else
            return false;
        // Even positions set the high nibble and odd ones OR in the low nibble: "a5" gives 0xA5.
        if (i % 2 == 0)
            digest[i / 2] = uint8_t(value << 4);
        else
            digest[i / 2] |= uint8_t(value);
    }
    return true;
}

std::string ToUtf8String(const std::wstring& text) {
    std::string result;
    result.reserve(text.size());
    for (wchar_t w : text) {
        uint32_t c = static_cast<uint32_t>(w);
        // Surrogates and values past U+10FFFF are written as U+FFFD, so no surrogate is ever
        // encoded.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            result += char(c);
        } else if (c < 0x800) {
            result += char(0xC0 | (c >> 6));
            result += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            result += char(0xE0 | (c >> 12));
            result += char(0x80 | ((c >> 6) & 0x3F));
            result += char(0x80 | (c & 0x3F));
        } else {
            result += char(0xF0 | (c >> 18));
            result += char(0x80 | ((c >> 12) & 0x3F));
            result += char(0x80 | ((c >> 6) & 0x3F));
            result += char(0x80 | (c & 0x3F));
        }
    }
    return result;
}

std::wstring FromUtf8String(const std::string& text) {
    std::wstring result;
    result.reserve(text.size());
    for (size_t at = 0; at < text.size();)
        result += decodeUtf8(text, at);
    return result;
}

void ToLongPathForm(std::wstring& path) {
    if (path.rfind(kLongPathPrefix, 0) == 0) return;
    // \\server\share becomes \\?\UNC\server\share: the two leading backslashes are replaced, not
    // kept.
    if (path.rfind(kUncPathPrefix, 0) == 0)
        path = kLongUncPathPrefix + path.substr(2);
    else
        path = kLongPathPrefix + path;
}

std::wstring FromLongPathForm(const std::wstring& path) {
    if (path.rfind(kLongUncPathPrefix, 0) == 0) return kUncPathPrefix + path.substr(kLongUncPathPrefix.size());
    if (path.rfind(kLongPathPrefix, 0) == 0) return path.substr(kLongPathPrefix.size());
    return path;
}

DWORD LongMkDir(std::wstring& path) {
    // The trailing backslash gives the last component a separator, so the loop below creates the
    // folder itself as well.
    if (path.empty() || !isSeparator(path.back())) path += L'\\';
    ToLongPathForm(path);
    if (CreateDirectoryW(path.c_str(), nullptr)) return 0;
    DWORD error = GetLastError();
    // The single direct attempt covers a folder whose parent exists; parents are created one by
    // one only after another error.
    if (error == ERROR_ALREADY_EXISTS || error == 0) return 0;

    // Separators are searched after the prefix, and the first one found (behind "C:" in
    // "\\?\C:\a\b\") is passed over, so the drive root is never created; the loop then makes
    // "\\?\C:\a" and "\\?\C:\a\b" in turn.
    size_t start = path.rfind(kLongUncPathPrefix, 0) == 0 ? kLongUncPathPrefix.size() : kLongPathPrefix.size();
    size_t first = path.find_first_of(L"\\/", start);
    if (first == std::wstring::npos) return ERROR_BAD_PATHNAME;
    for (size_t at = path.find_first_of(L"\\/", first + 1); at != std::wstring::npos;
         at = path.find_first_of(L"\\/", at + 1)) {
        // Cutting the string at the separator makes c_str() name only the part before it; each
        // separator is written back as a backslash.
        path[at] = L'\0';
        BOOL made = CreateDirectoryW(path.c_str(), nullptr);
        error = made ? 0 : GetLastError();
        path[at] = L'\\';
        if (error != 0 && error != ERROR_ALREADY_EXISTS) return error;
    }
    return 0;
}

bool GetFileSizeByPath(const std::wstring& path, uint64_t& size) {
    std::wstring longPath = path;
    ToLongPathForm(longPath);
    HANDLE file = CreateFileW(longPath.c_str(), 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length;
    BOOL ok = GetFileSizeEx(file, &length);
    CloseHandle(file);
    if (!ok) return false;
    size = static_cast<uint64_t>(length.QuadPart);
    return true;
}

bool FolderExists(const std::wstring& path) {
    DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

HANDLE FindFirstFileLong(const std::wstring& path, _WIN32_FIND_DATAW* findData) {
    HANDLE found = FindFirstFileW(path.c_str(), findData);
    // A retry is made only when the first call failed on a path of 259 or more characters that is
    // not already in long form.
    if (found != INVALID_HANDLE_VALUE || path.size() < 259 || path.rfind(kLongPathPrefix, 0) == 0) return found;
    std::wstring longPath = path;
    ToLongPathForm(longPath);
    return FindFirstFileW(longPath.c_str(), findData);
}

bool ShouldThreadStop() {
    LibraryThread* thread = LibraryThread::current();
    return thread && thread->stopRequested();
}

}  // namespace Tarsel
