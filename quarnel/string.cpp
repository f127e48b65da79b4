/*
 * Converts between bytes and text. Covers base64 and hex, MD5 and SHA-1 digests through OpenSSL's
 * EVP interface, and UTF-8 to UTF-16 conversion both ways through the Windows code-page calls.
 * Also encodes single code points and surrogate pairs as UTF-8, splits text at delimiters, and
 * turns a boost ptime into seconds since 1970. Bad input is reported differently: base64decode
 * returns an empty string, while dataFromHexstring throws std::invalid_argument. The two wide
 * conversions each keep a process-wide flag word that starts strict and falls to none once the
 * system rejects it.
 */
#include "quarnel/string.h"

#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <stdexcept>

#include "platform/error.h"
#include "platform/unicode.h"
#include "quarnel/exception.h"

namespace Quarnel {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789abcdef";

// The value of each base64 character, -1 for everything else.
struct Base64Values {
    signed char value[256];
    Base64Values() {
        std::memset(value, -1, sizeof value);
        // Filled once at static initialisation; the cast through unsigned char keeps characters
        // above 0x7F from indexing below the table.
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
    }
};
const Base64Values kBase64Values;

std::string digest(const EVP_MD* type, const void* data, size_t length) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the digest length, 16 bytes for MD5 and 20 for SHA-1, so the string returned
    // holds raw bytes rather than text.
    if (!EVP_Digest(data, length, md, &size, type, nullptr)) QUARNEL_THROW(std::runtime_error("EVP_Digest"));
    return std::string(reinterpret_cast<const char*>(md), size);
}

// The conversion flags start strict and drop to 0 for good once the system refuses them.
std::atomic<DWORD> g_wideToUtf8Flags{WC_ERR_INVALID_CHARS};
std::atomic<DWORD> g_utf8ToWideFlags{MB_ERR_INVALID_CHARS};

}  // namespace

std::string base64encode(const void* data, size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form a 24-bit group, read out as four 6-bit indices from high to low.
        const uint32_t group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        out += kBase64Alphabet[group >> 18 & 0x3F];
        out += kBase64Alphabet[group >> 12 & 0x3F];
        out += kBase64Alphabet[group >> 6 & 0x3F];
        out += kBase64Alphabet[group & 0x3F];
    }
    // One or two leftover bytes are padded with zero bits. A single byte 0xFF gives the group
    // 0xFF0000, the indices 63 and 48, and then two '='. Two bytes give three characters and one
    // '='.
    if (i < length) {
        const bool two = length - i == 2;
        const uint32_t group = in[i] << 16 | (two ? in[i + 1] << 8 : 0);
        out += kBase64Alphabet[group >> 18 & 0x3F];
        out += kBase64Alphabet[group >> 12 & 0x3F];
        out += two ? kBase64Alphabet[group >> 6 & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string base64encode(const std::string& data) { return base64encode(data.data(), data.size()); }

std::string base64decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    // Works in groups of four characters. A short group, a character outside the alphabet, a data
    // character after '=', padding before the last group or more than two '=' each return an empty
    // string, which an empty input returns as well.
    for (size_t start = 0; start < text.size(); start += 4) {
        const size_t end = std::min(start + 4, text.size());
        uint32_t group = 0;
        int padding = 0;
        for (size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // The shift happens for '=' too, so a padded group keeps its data bits in place: two
            // data characters and two '=' fill bits 23 to 12.
            group <<= 6;
            if (c == '=') {
                ++padding;
            } else {
                const int value = kBase64Values.value[c];
                if (value < 0 || padding) return {};
                group |= static_cast<uint32_t>(value);
            }
        }
        const bool last = end == text.size();
        if (end - start < 4 || (padding && !last) || padding > 2) return {};
        // Two '=' leave one byte, one '=' leaves two, and none leaves three.
        out += static_cast<char>(group >> 16);
        if (padding < 2) out += static_cast<char>(group >> 8);
        if (padding < 1) out += static_cast<char>(group);
    }
    return out;
}

std::string md5Digest(const void* data, size_t length) { return digest(EVP_md5(), data, length); }
std::string md5Digest(const std::string& data) { return md5Digest(data.data(), data.size()); }
std::string sha1Digest(const void* data, size_t length) { return digest(EVP_sha1(), data, length); }
std::string sha1Digest(const std::string& data) { return sha1Digest(data.data(), data.size()); }
std::string md5(const std::string& data) { return hexstringFromData(md5Digest(data)); }
std::string sha1(const std::string& data) { return hexstringFromData(sha1Digest(data)); }

// Takes either case; -1 marks any other character, which the decoder below treats as an error.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string hexstringFromData(const void* data, size_t length) {
    const auto* in = static_cast<const unsigned char*>(data);
    // Two lowercase digits per byte, high nibble first: 0xA5 becomes "a5".
    std::string out(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 0x0F];
    }
    return out;
}

std::string hexstringFromData(const std::string& data) { return hexstringFromData(data.data(), data.size()); }

void dataFromHexstring(const char* hex, size_t length, void* output) {
    // An odd length throws before anything is written; a bad digit throws after the bytes before
    // it are already in output.
    if (length % 2) QUARNEL_THROW(std::invalid_argument("length"));
    auto* out = static_cast<unsigned char*>(output);
    for (size_t i = 0; i < length; i += 2) {
        const int high = hexValue(hex[i]);
        const int low = hexValue(hex[i + 1]);
        if (high < 0 || low < 0) QUARNEL_THROW(std::invalid_argument("hexstring"));
        out[i / 2] = static_cast<unsigned char>(high << 4 | low);
    }
}

std::string dataFromHexstring(const char* hex, size_t length) {
    std::string out(length / 2, '\0');
    if (length) dataFromHexstring(hex, length, out.data());
    return out;
}

std::string dataFromHexstring(const std::string& hex) { return dataFromHexstring(hex.data(), hex.size()); }

std::string toUtf8(const wchar_t* text, size_t length) {
    // A length of ~0 means a null-terminated text, measured here.
    if (length == ~size_t(0)) length = std::wcslen(text);
    if (length == 0) return {};
    // The system call counts in int; refuse rather than convert a silently shortened text.
    if (length > INT_MAX) QUARNEL_THROW_FROM_ERROR(ERROR_INVALID_PARAMETER, "WideCharToMultiByte");
    const int count = static_cast<int>(length);
    DWORD flags = g_wideToUtf8Flags.load(std::memory_order_relaxed);
    // This first call has no output buffer and only measures; the result is sized exactly, then
    // filled by a second call with the same flags.
    int size = WideCharToMultiByte(CP_UTF8, flags, text, count, nullptr, 0, nullptr, nullptr);
    // A system that does not know the strict flag fails with ERROR_INVALID_FLAGS. The flag is then
    // dropped for all later calls, and this text is measured again and converted without that
    // check.
    if (size == 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        g_wideToUtf8Flags.store(flags = 0, std::memory_order_relaxed);
        size = WideCharToMultiByte(CP_UTF8, flags, text, count, nullptr, 0, nullptr, nullptr);
    }
    // A zero size also covers invalid characters rejected under the strict flag.
    if (size == 0) QUARNEL_THROW_FROM_ERROR(GetLastError(), "WideCharToMultiByte");
    std::string result(size, '\0');
    if (!WideCharToMultiByte(CP_UTF8, flags, text, count, result.data(), size, nullptr, nullptr))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "WideCharToMultiByte");
    return result;
}

std::string toUtf8(const std::wstring& text) { return toUtf8(text.data(), text.size()); }

std::wstring toUtf16(const char* text, size_t length) {
    if (length == ~size_t(0)) length = std::strlen(text);
    if (length == 0) return {};
    // As in toUtf8: the count is passed as int, and the strict flag is dropped for good on
    // ERROR_INVALID_FLAGS.
    if (length > INT_MAX) QUARNEL_THROW_FROM_ERROR(ERROR_INVALID_PARAMETER, "MultiByteToWideChar");
    const int count = static_cast<int>(length);
    DWORD flags = g_utf8ToWideFlags.load(std::memory_order_relaxed);
    int size = MultiByteToWideChar(CP_UTF8, flags, text, count, nullptr, 0);
    if (size == 0 && flags && GetLastError() == ERROR_INVALID_FLAGS) {
        g_utf8ToWideFlags.store(flags = 0, std::memory_order_relaxed);
        size = MultiByteToWideChar(CP_UTF8, flags, text, count, nullptr, 0);
    }
    if (size == 0) QUARNEL_THROW_FROM_ERROR(GetLastError(), "MultiByteToWideChar");
    std::wstring result(size, L'\0');
    if (!MultiByteToWideChar(CP_UTF8, flags, text, count, result.data(), size))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "MultiByteToWideChar");
    return result;
}

std::wstring toUtf16(const std::string& text) { return toUtf16(text.data(), text.size()); }

// Encodes one code point in 1, 2, 3 or 4 bytes, chosen by its range: 0xE9 is above 0x7F and at
// most 0x7FF, so it gives 0xC3 0xA9.
std::string toUtf8(uint32_t c) {
    std::string out;
    if (c <= 0x7F) {
        out += static_cast<char>(c);
    } else if (c <= 0x7FF) {
        out += static_cast<char>(0xC0 | (c >> 6 & 0x1F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
        out += static_cast<char>(0xE0 | (c >> 12 & 0x0F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18 & 0x07));
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// A lone UTF-16 unit is encoded as the code point of the same value.
std::string toUtf8(uint16_t unit) { return toUtf8(static_cast<uint32_t>(unit)); }

std::string toUtf8(uint16_t high, uint16_t low) {
    // A surrogate pair becomes a code point: 0xD83D, 0xDE00 gives (0x3D << 10 | 0x200) + 0x10000 =
    // 0x1F600.
    return toUtf8(static_cast<uint32_t>(((high - 0xD800u) << 10 | (low - 0xDC00u)) + 0x10000u));
}

namespace {

template <class FindDelimiter>
std::vector<std::string> splitAt(const std::string& text, size_t maxParts, FindDelimiter find) {
    std::vector<std::string> parts;
    if (text.empty()) return parts;
    size_t start = 0;
    if (maxParts >= 2) {
        // Neighbouring delimiters give empty parts and a final delimiter gives an empty last part:
        // "a,,b" split at ',' gives "a", "", "b", and "a," gives "a", "".
        for (size_t pos; parts.size() < maxParts - 1 && (pos = find(start)) != std::string::npos; start = pos + 1)
            parts.push_back(text.substr(start, pos - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

std::vector<std::string> split(const std::string& text, char delimiter, size_t maxParts) {
    return splitAt(text, maxParts, [&](size_t from) { return text.find(delimiter, from); });
}

std::vector<std::string> split(const std::string& text, const char* delimiters, size_t maxParts) {
    // Splits at any single character found in delimiters.
    return splitAt(text, maxParts, [&](size_t from) { return text.find_first_of(delimiters, from); });
}

void replaceAll(std::string& text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
}

}  // namespace Quarnel

int64_t secondsSinceEpoch(const boost::posix_time::ptime& time) {
    // Not-a-date-time and positive infinity map to the same fixed positive value, and negative
    // infinity to its negation.
    if (time.is_not_a_date_time() || time.is_pos_infinity()) return 2077252342;
    if (time.is_neg_infinity()) return -2077252342;
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // Counted in ticks so that times beyond 2038 do not wrap as a 32-bit count of seconds would.
    const boost::posix_time::time_duration since = time - epoch;
    // Integer division truncates toward zero, so a time half a second before 1970 gives 0, not -1.
    return since.ticks() / since.ticks_per_second();
}
