/*
 * Checks the UTF-8 conversions MultiByteToWideChar and WideCharToMultiByte against the iconv
 * command-line tool, which serves as the reference both for valid text and for which sequences
 * count as invalid, and also against the Windows error codes and argument rules. runIconv passes
 * bytes through temporary files and iconv, and utf32le turns a wide string into the UTF-32LE bytes
 * that iconv reads, because each wchar_t here holds one whole code point. decode and encode wrap
 * each API in the usual pair of calls, the first for the size and the second for the conversion,
 * and they read the last error right after the first call. The remaining tests call the APIs
 * directly to check how the terminator is counted, which codes failures set, and that a success
 * leaves the last error untouched.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/error.h"
#include "support/peer_process.h"

namespace {

// Runs iconv from one encoding to another over the given bytes; returns false when iconv refuses them.
bool runIconv(const std::string& from, const std::string& to, const std::string& input, std::string& output) {
    TestPeers::TempDir dir("iconv");
    TestPeers::writeFile(dir.file("in"), input);
    // A nonzero exit status means iconv refused the input; the output file is read either way, and
    // callers that expect a refusal ignore it.
    const int status = TestPeers::runCommand({"iconv", "-f", from, "-t", to, "-o", dir.file("out"), dir.file("in")});
    output = TestPeers::readFile(dir.file("out"));
    return status == 0;
}

// Each wchar_t becomes four bytes, lowest first, and the char cast keeps only the low byte of each
// shift: U+20AC gives AC 20 00 00.
std::string utf32le(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        const auto v = static_cast<uint32_t>(c);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(v >> shift));
    }
    return bytes;
}

// The first call, with a null buffer and size 0, only measures, and that is also where
// MB_ERR_INVALID_CHARS rejects the input, so the error is captured there. A size of 0 yields an
// empty string, and callers tell failure from empty input by the error.
std::wstring decode(const std::string& utf8, DWORD flags, DWORD* error = nullptr) {
    SetLastError(ERROR_SUCCESS);
    const int size = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (error) *error = GetLastError();
    if (size == 0) return L"";
    // Sized exactly to the measured count; no terminator is included because the input length is
    // explicit.
    std::wstring result(size, L'\0');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(utf8.size()), result.data(), size),
              size);
    return result;
}

// Mirrors decode for the other direction: measure first, capture the error, then fill a buffer of
// exactly that size.
std::string encode(const std::wstring& text, DWORD flags, DWORD* error = nullptr) {
    SetLastError(ERROR_SUCCESS);
    const int size = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    if (error) *error = GetLastError();
    if (size == 0) return "";
    std::string result(size, '\0');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), result.data(), size,
                                  nullptr, nullptr),
              size);
    return result;
}

}  // namespace

TEST(UnicodeConversion, AgreesWithIconvOnRandomTextOfEveryLength) {
    // The fixed seed makes the random text the same on every run.
    std::mt19937 random(20240611);
    // Characters of one, two, three and four bytes in UTF-8, the edges of each range included.
    const std::pair<uint32_t, uint32_t> ranges[] = {
        {0x01, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
    // Each range edge comes first so that every boundary is tested even if the random draws miss
    // it.
    std::wstring text = L"\x7F\x80\x7FF\x800\xD7FF\xE000\xFFFF\x10000\x10FFFF\x1F600";
    for (int i = 0; i < 4000; ++i) {
        const auto& range = ranges[random() % std::size(ranges)];
        // Picks a range uniformly and then a code point within it, so the short one-byte range
        // gets as many draws as the large ranges.
        text.push_back(static_cast<wchar_t>(range.first + random() % (range.second - range.first + 1)));
    }
    std::string utf8;
    ASSERT_TRUE(runIconv("UTF-32LE", "UTF-8", utf32le(text), utf8));
    EXPECT_EQ(encode(text, WC_ERR_INVALID_CHARS), utf8);
    // Decoding iconv's bytes must give back exactly the original text, which closes the round
    // trip.
    EXPECT_EQ(decode(utf8, MB_ERR_INVALID_CHARS), text);
}

TEST(UnicodeConversion, InvalidUtf8IsRefusedLikeIconvOrReplaced) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring lax;  // what the conversion without the flag gives
    } cases[] = {
        {"lone 0xFF", "\xFF", L"\xFFFD"},
        {"stray continuation", "a\x80z", L"a\xFFFDz"},
        {"overlong slash", "\xC0\xAF", L"\xFFFD\xFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"truncated four-byte", "x\xF0\x9F\x98", L"x\xFFFD"},
        {"truncated before ASCII", "\xE2\x82" "A", L"\xFFFD" L"A"},
    };
    // Lax results follow the cases: a truncated but well-formed prefix such as F0 9F 98 becomes a
    // single U+FFFD, whereas bytes that cannot start or continue a valid sequence, as in C0 AF or
    // F4 90 80 80, each become one.
    for (const Case& c : cases) {
        std::string ignored;
        // Every case must also be refused by iconv, so the table holds only real errors.
        EXPECT_FALSE(runIconv("UTF-8", "UTF-32LE", c.bytes, ignored)) << c.name;
        DWORD error = 0;
        // With the flag the whole conversion fails: no partial text comes back, only
        // ERROR_NO_UNICODE_TRANSLATION.
        EXPECT_EQ(decode(c.bytes, MB_ERR_INVALID_CHARS, &error), L"") << c.name;
        EXPECT_EQ(error, ERROR_NO_UNICODE_TRANSLATION) << c.name;
        EXPECT_EQ(decode(c.bytes, 0), c.lax) << c.name;
    }
}

TEST(UnicodeConversion, InvalidWideCharactersAreRefusedOrReplaced) {
    // A surrogate value is not a character in UTF-32, paired or not; nor is anything above U+10FFFF.
    const std::wstring cases[] = {std::wstring(1, wchar_t(0xD800)), std::wstring(1, wchar_t(0xDFFF)),
                                  std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, std::wstring(1, wchar_t(0x110000)),
                                  std::wstring(1, wchar_t(-1))};
    for (const std::wstring& text : cases) {
        std::string ignored;
        // The first unit is printed in hex so that a failure names the case.
        EXPECT_FALSE(runIconv("UTF-32LE", "UTF-8", utf32le(text), ignored)) << std::hex << uint32_t(text[0]);
        DWORD error = 0;
        EXPECT_EQ(encode(text, WC_ERR_INVALID_CHARS, &error), "");
        EXPECT_EQ(error, ERROR_NO_UNICODE_TRANSLATION);
        std::string replaced;
        // Each invalid unit is replaced by EF BF BD, the UTF-8 form of U+FFFD, so the surrogate
        // pair gives 6 bytes.
        for (size_t i = 0; i < text.size(); ++i) replaced += "\xEF\xBF\xBD";
        EXPECT_EQ(encode(text, 0), replaced);
    }
}

TEST(UnicodeConversion, ZeroTerminatedInputCountsTheTerminator) {
    wchar_t wide[8];
    // A length of -1 means the input ends at its zero, and the zero is converted too: 'a', the
    // euro sign and the terminator give 3 wide units.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xE2\x82\xAC", -1, nullptr, 0), 3);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xE2\x82\xAC", -1, wide, 8), 3);
    // Building the wstring relies on the terminator having been written.
    EXPECT_EQ(std::wstring(wide), L"a\x20AC");

    char narrow[8];
    // In the other direction the count is 1 byte for 'a', 3 for the euro sign and 1 for the
    // terminator, which makes 5.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a\x20AC", -1, nullptr, 0, nullptr, nullptr), 5);
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"a\x20AC", -1, narrow, 8, nullptr, nullptr), 5);
    EXPECT_STREQ(narrow, "a\xE2\x82\xAC");
}

TEST(UnicodeConversion, FailuresSetWindowsErrorCodes) {
    wchar_t wide[4];
    char narrow[4];
    BOOL used = FALSE;
    struct Outcome {
        int result;
        DWORD error;
    };
    // Each call runs as the table is built, so that the last error is read right after it.
    auto mb = [](UINT cp, DWORD flags, const char* s, int n, wchar_t* out, int size) {
        SetLastError(ERROR_SUCCESS);
        const int r = MultiByteToWideChar(cp, flags, s, n, out, size);
        return Outcome{r, GetLastError()};
    };
    auto wc = [](DWORD flags, const wchar_t* s, int n, char* out, int size, const char* def, BOOL* usedDef) {
        SetLastError(ERROR_SUCCESS);
        const int r = WideCharToMultiByte(CP_UTF8, flags, s, n, out, size, def, usedDef);
        return Outcome{r, GetLastError()};
    };
    // Columns: the case name, the result and error captured while the table was built, and the
    // error expected. For example, "abcde" needs 5 wide units but only 4 fit, and a zero-length
    // input counts as an error rather than an empty success.
    const struct {
        const char* name;
        Outcome outcome;
        DWORD expected;
    } cases[] = {
        {"other code page", mb(1252, 0, "abc", 3, wide, 4), ERROR_INVALID_PARAMETER},
        {"unsupported flag", mb(CP_UTF8, 0x01, "abc", 3, wide, 4), ERROR_INVALID_FLAGS},
        {"null input", mb(CP_UTF8, 0, nullptr, 3, wide, 4), ERROR_INVALID_PARAMETER},
        {"zero-length input", mb(CP_UTF8, 0, "abc", 0, wide, 4), ERROR_INVALID_PARAMETER},
        {"negative length", mb(CP_UTF8, 0, "abc", -2, wide, 4), ERROR_INVALID_PARAMETER},
        {"null output with a size", mb(CP_UTF8, 0, "abc", 3, nullptr, 4), ERROR_INVALID_PARAMETER},
        {"output too small", mb(CP_UTF8, 0, "abcde", 5, wide, 4), ERROR_INSUFFICIENT_BUFFER},
        {"wide unsupported flag", wc(0x400, L"abc", 3, narrow, 4, nullptr, nullptr), ERROR_INVALID_FLAGS},
        {"default character", wc(0, L"abc", 3, narrow, 4, "?", nullptr), ERROR_INVALID_PARAMETER},
        {"used-default flag", wc(0, L"abc", 3, narrow, 4, nullptr, &used), ERROR_INVALID_PARAMETER},
        {"wide zero-length input", wc(0, L"abc", 0, narrow, 4, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        // The euro sign needs three bytes and only two are left: nothing is split.
        {"wide output too small", wc(0, L"ab\x20AC", 3, narrow, 4, nullptr, nullptr), ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        // Every failure must return 0, whatever error it sets.
        EXPECT_EQ(c.outcome.result, 0) << c.name;
        EXPECT_EQ(c.outcome.error, c.expected) << c.name;
    }
}

TEST(UnicodeConversion, SuccessLeavesTheLastErrorAlone) {
    wchar_t wide[4];
    SetLastError(ERROR_ACCESS_DENIED);
    // Three ASCII bytes give three wide units, and the ERROR_ACCESS_DENIED set beforehand must
    // still be there afterwards.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "abc", 3, wide, 4), 3);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}
