/*
 * Converts between UTF-8 bytes and UTF-32 wide text for the Windows conversion calls.
 * MultiByteToWideChar runs decodeUtf8 over the input one character at a time, and
 * WideCharToMultiByte checks each wchar_t with validScalar before encodeUtf8 writes it. Both count
 * their output in the same pass that writes it. A size query (output count 0) therefore takes the
 * same path as a real conversion and only skips the stores.
 */
#include "platform/unicode.h"

#include <climits>
#include <cstring>
#include <cwchar>

#include "platform/error.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;
// Lies above U+10FFFF, so no value decodeUtf8 builds from well-formed bytes can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one character at s[i] and advances i. Ill-formed input yields kInvalid and skips its maximal
// subpart (the longest prefix of a well-formed sequence, at least one byte), so that one bad sequence
// becomes exactly one replacement character, as Unicode recommends.
char32_t decodeUtf8(const unsigned char* s, size_t n, size_t& i) {
    const unsigned char b = s[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
    char32_t cp;
    // C0 and C1 are left out because they could only start overlong two-byte forms. Lone
    // continuation bytes and F5 and above take the final branch as one invalid byte each.
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        cp = b & 0x0F;
        if (b == 0xE0) low = 0xA0;       // no overlong forms
        else if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        cp = b & 0x07;
        if (b == 0xF0) low = 0x90;
        else if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        ++i;
        return kInvalid;
    }
    size_t j = i + 1;
    for (size_t k = 1; k < length; ++k, ++j) {
        // A failing byte is not consumed. For E2 28, i stops at the 28, which is decoded next as
        // "(", and only E2 becomes a replacement. A truncated E2 82 at the end becomes a single
        // replacement.
        if (j >= n || s[j] < low || s[j] > high) {
            i = j;
            return kInvalid;
        }
        // Example E2 82 AC: cp starts as 2, becomes 0x82, then 0x82 << 6 | 0x2C = 0x20AC.
        cp = cp << 6 | (s[j] & 0x3F);
        low = 0x80;
        high = 0xBF;
    }
    i = j;
    return cp;
}

// A negative wchar_t, once converted to char32_t, lies above U+10FFFF and is rejected here too.
bool validScalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Expects a valid scalar and room for four bytes; U+20AC gives E2 82 AC.
size_t encodeUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

int fail(DWORD code) {
    SetLastError(code);
    return 0;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* multiByteStr, int multiByteCount,
                        wchar_t* wideCharStr, int wideCharCount) {
    if (codePage != CP_UTF8) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~MB_ERR_INVALID_CHARS) return fail(ERROR_INVALID_FLAGS);
    if (!multiByteStr || multiByteCount == 0 || multiByteCount < -1 || wideCharCount < 0 ||
        (wideCharCount > 0 && !wideCharStr) ||
        static_cast<const void*>(multiByteStr) == static_cast<const void*>(wideCharStr))
        return fail(ERROR_INVALID_PARAMETER);

    const auto* in = reinterpret_cast<const unsigned char*>(multiByteStr);
    const size_t n = multiByteCount == -1 ? std::strlen(multiByteStr) + 1 : static_cast<size_t>(multiByteCount);
    const bool strict = flags & MB_ERR_INVALID_CHARS;
    size_t produced = 0;
    for (size_t i = 0; i < n;) {
        char32_t cp = decodeUtf8(in, n, i);
        if (cp == kInvalid) {
            if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = kReplacement;
        }
        if (wideCharCount > 0) {
            // Fails as soon as one more character would not fit, leaving what was already written.
            if (produced >= static_cast<size_t>(wideCharCount)) return fail(ERROR_INSUFFICIENT_BUFFER);
            wideCharStr[produced] = static_cast<wchar_t>(cp);
        }
        ++produced;
    }
    // Never more characters than bytes, so the count fits.
    return static_cast<int>(produced);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const wchar_t* wideCharStr, int wideCharCount,
                        char* multiByteStr, int multiByteCount, const char* defaultChar, BOOL* usedDefaultChar) {
    if (codePage != CP_UTF8) return fail(ERROR_INVALID_PARAMETER);
    if (flags & ~WC_ERR_INVALID_CHARS) return fail(ERROR_INVALID_FLAGS);
    // UTF-8 represents every character, so a default character makes no sense for it.
    if (defaultChar || usedDefaultChar) return fail(ERROR_INVALID_PARAMETER);
    if (!wideCharStr || wideCharCount == 0 || wideCharCount < -1 || multiByteCount < 0 ||
        (multiByteCount > 0 && !multiByteStr) ||
        static_cast<const void*>(multiByteStr) == static_cast<const void*>(wideCharStr))
        return fail(ERROR_INVALID_PARAMETER);

    const size_t n = wideCharCount == -1 ? std::wcslen(wideCharStr) + 1 : static_cast<size_t>(wideCharCount);
    const bool strict = flags & WC_ERR_INVALID_CHARS;
    size_t produced = 0;
    char bytes[4];
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = static_cast<char32_t>(wideCharStr[i]);
        if (!validScalar(cp)) {
            if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
            cp = kReplacement;
        }
        const size_t size = encodeUtf8(cp, bytes);
        if (multiByteCount > 0) {
            // Compares against the remaining room so produced + size cannot overflow. A character
            // that only partly fits writes none of its bytes.
            if (size > static_cast<size_t>(multiByteCount) - produced) return fail(ERROR_INSUFFICIENT_BUFFER);
            std::memcpy(multiByteStr + produced, bytes, size);
        }
        produced += size;
    }
    // Up to four bytes per character: a size query for very long text may not fit the result type.
    if (produced > static_cast<size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
    return static_cast<int>(produced);
}
