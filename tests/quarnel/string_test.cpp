/*
 * Tests for the string helpers: base64 and hex conversion, MD5 and SHA-1 digests, conversion
 * between UTF-8 and wide strings, split, replaceAll and secondsSinceEpoch. Most checks compare
 * against fixed expected values, and several also run system tools (base64, md5sum, sha1sum,
 * openssl, iconv) through TestPeers on files in a temporary directory. The random input comes from
 * mt19937 engines seeded with fixed values, so every run produces the same data.
 */
#include "quarnel/string.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "platform/error.h"
#include "quarnel/exception.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

std::string randomBytes(size_t size, std::mt19937& random) {
    std::string bytes(size, '\0');
    // Each call to the engine gives a 32-bit value; the cast keeps only its low byte.
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// The first word of a tool's output line ("<digest>  <file>").
std::string firstWord(const std::string& line) { return line.substr(0, line.find_first_of(" \n")); }

}  // namespace

TEST(Base64, RfcVectorsBothWays) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64encode(plain), encoded);
        EXPECT_EQ(base64decode(encoded), plain);
    }
    // Bytes 0xFB 0xFF 0x00 split into 6-bit groups 62, 63, 60 and 0, which covers the two symbol
    // characters at the top of the alphabet.
    EXPECT_EQ(base64encode(std::string("\xFB\xFF\x00", 3)), "+/8A");
}

TEST(Base64, DecodingIsStrict) {
    const char* invalid[] = {
        "Zm9",       // last group short
        "Zm9vY",     // a single character left over
        "Zm=v",      // alphabet character after padding
        "Z===",      // three padding characters
        "====",      // padding only
        "Zg==Zm9v",  // padding before the last group
        "Zm9v Zg==", // blank
        "Zm9v\nZg==",  // line feed
        "Zm9-",      // URL-safe alphabet
        "Zm9_",
        "Zm9\x80",   // byte outside ASCII
    };
    // Invalid input gives an empty string rather than an exception.
    for (const char* text : invalid) EXPECT_EQ(base64decode(text), "") << text;
    // Left-over bits are dropped without a check.
    EXPECT_EQ(base64decode("Zh=="), "f");
}

TEST(Base64, AgreesWithCoreutilsOnRandomData) {
    std::mt19937 random(7);
    TestPeers::TempDir dir("base64");
    // Sizes 1 to 5 cover every remainder modulo 3; 57 bytes is 19 whole groups of three, making 76
    // characters, and 58 is one byte past that.
    for (size_t size : {1u, 2u, 3u, 4u, 5u, 57u, 58u, 1000u, 65537u}) {
        const std::string data = randomBytes(size, random);
        TestPeers::writeFile(dir.file("data"), data);
        std::string theirs;
        // -w0 turns off line wrapping, so the tool's output is a single line to compare as it is.
        ASSERT_EQ(TestPeers::runCommand({"base64", "-w0", dir.file("data")}, &theirs), 0);
        EXPECT_EQ(base64encode(data), theirs) << size;
        EXPECT_EQ(base64decode(theirs), data) << size;

        // And coreutils reads back what we wrote.
        TestPeers::writeFile(dir.file("encoded"), base64encode(data.data(), data.size()));
        ASSERT_EQ(TestPeers::runCommand({"base64", "-d", dir.file("encoded")}, &theirs), 0);
        EXPECT_EQ(theirs, data) << size;
    }
}

TEST(Hex, BothDirections) {
    EXPECT_EQ(hexstringFromData(std::string("\x00\xAB\xFF", 3)), "00abff");
    EXPECT_EQ(hexstringFromData(""), "");
    EXPECT_EQ(dataFromHexstring("00AbfF"), std::string("\x00\xAB\xFF", 3));
    EXPECT_EQ(dataFromHexstring(""), "");
}

TEST(Hex, BadTextThrowsAndKeepsWhatWasDecoded) {
    auto message = [](const std::string& text) -> std::string {
        try {
            dataFromHexstring(text);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no exception";
    };
    // An odd number of characters is reported as "length"; a character that is not a hex digit is
    // reported as "hexstring".
    EXPECT_EQ(message("abc"), "length");
    EXPECT_EQ(message("zz"), "hexstring");
    EXPECT_EQ(message("0g"), "hexstring");

    unsigned char buffer[3] = {1, 2, 3};
    // Six characters fill three bytes: the first two pairs are decoded and stored, then the third
    // pair throws, so buffer[2] keeps its old value 3.
    EXPECT_THROW(dataFromHexstring("ab12zz", 6, buffer), std::invalid_argument);
    EXPECT_EQ(buffer[0], 0xAB);
    EXPECT_EQ(buffer[1], 0x12);
    EXPECT_EQ(buffer[2], 3);
}

TEST(Digest, PublishedVectors) {
    const std::string million(1000000, 'a');
    const struct {
        std::string input;
        const char* md5;
        const char* sha1;
    } vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f",
         nullptr},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a", nullptr},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr,
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, nullptr, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto& v : vectors) {
        // A null entry means that vector has no expected value for that algorithm and the check is
        // skipped.
        if (v.md5) {
            EXPECT_EQ(md5(v.input), v.md5);
            // The digest forms return raw bytes, which must equal the hex text decoded.
            EXPECT_EQ(md5Digest(v.input.data(), v.input.size()), dataFromHexstring(v.md5));
        }
        if (v.sha1) {
            EXPECT_EQ(sha1(v.input), v.sha1);
            EXPECT_EQ(sha1Digest(v.input), dataFromHexstring(v.sha1));
        }
    }
}

TEST(Digest, AgreesWithCoreutilsAndOpensslOnFiles) {
    std::mt19937 random(11);
    TestPeers::TempDir dir("digest");
    // 55, 56 and 64 bytes sit on either side of the point where the padding and 8-byte length of a
    // 64-byte block no longer fit in one block; 1048579 is 1 MiB plus 3 bytes.
    for (size_t size : {0u, 1u, 55u, 56u, 64u, 1048579u}) {
        const std::string data = randomBytes(size, random);
        const std::string path = dir.file("data");
        TestPeers::writeFile(path, data);
        std::string out;
        ASSERT_EQ(TestPeers::runCommand({"md5sum", path}, &out), 0);
        EXPECT_EQ(md5(data), firstWord(out)) << size;
        ASSERT_EQ(TestPeers::runCommand({"sha1sum", path}, &out), 0);
        EXPECT_EQ(sha1(data), firstWord(out)) << size;
        // With -r, openssl prints the digest first, so firstWord reads both tools' output the same
        // way.
        ASSERT_EQ(TestPeers::runCommand({"openssl", "dgst", "-md5", "-r", path}, &out), 0);
        EXPECT_EQ(md5(data), firstWord(out)) << size;
        ASSERT_EQ(TestPeers::runCommand({"openssl", "dgst", "-sha1", "-r", path}, &out), 0);
        EXPECT_EQ(sha1(data), firstWord(out)) << size;
    }
}

TEST(Utf, RoundTripsTextWithFourByteCharactersAsIconvWritesIt) {
    // U+1F600 and U+10348 need four bytes in UTF-8 and a surrogate pair on Windows; here one wchar_t each.
    const std::wstring wide = L"a\x00E9\x20AC\x1F600\x10348z";
    TestPeers::TempDir dir("utf");
    std::string utf32;
    for (wchar_t c : wide)
        for (int shift = 0; shift < 32; shift += 8) utf32 += static_cast<char>(static_cast<uint32_t>(c) >> shift);
    TestPeers::writeFile(dir.file("in"), utf32);
    ASSERT_EQ(TestPeers::runCommand({"iconv", "-f", "UTF-32LE", "-t", "UTF-8", "-o", dir.file("out"), dir.file("in")}),
              0);
    const std::string utf8 = TestPeers::readFile(dir.file("out"));
    // One byte for 'a', two for U+00E9, three for U+20AC, four each for the two characters above
    // U+FFFF, and one for 'z'.
    EXPECT_EQ(utf8.size(), 1u + 2 + 3 + 4 + 4 + 1);
    EXPECT_EQ(toUtf8(wide), utf8);
    EXPECT_EQ(toUtf16(utf8), wide);
    // The pointer forms: ~0 stops at the terminator, an explicit length keeps embedded zeros.
    EXPECT_EQ(toUtf16(utf8.c_str()), wide);
    EXPECT_EQ(toUtf16("a\0b", 3), std::wstring(L"a\0b", 3));
    EXPECT_EQ(toUtf8(L"a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(toUtf8(wide.c_str()), utf8);
    EXPECT_EQ(toUtf8(std::wstring()), "");
    EXPECT_EQ(toUtf16(std::string()), L"");
}

TEST(Utf, InvalidTextRaisesInvalidUnicodeWithTheFailingCall) {
    auto expectInvalid = [](auto convert, const char* api) {
        try {
            convert();
            ADD_FAILURE() << "no exception from " << api;
        } catch (const InvalidUnicodeException& e) {
            // The error carries the Windows last-error code for text that has no Unicode
            // translation, together with the name of the API call that failed.
            const DWORD* code = boost::get_error_info<errinfo_lasterror>(e);
            ASSERT_TRUE(code);
            EXPECT_EQ(*code, ERROR_NO_UNICODE_TRANSLATION);
            const char* const* function = boost::get_error_info<boost::errinfo_api_function>(e);
            ASSERT_TRUE(function);
            EXPECT_STREQ(*function, api);
        }
    };
    expectInvalid([] { toUtf16(std::string("\xFF")); }, "MultiByteToWideChar");
    expectInvalid([] { toUtf16(std::string("ok\xED\xA0\x80")); }, "MultiByteToWideChar");
    expectInvalid([] { toUtf16(std::string("\xF0\x9F\x98")); }, "MultiByteToWideChar");
    // A lone low surrogate and a value above U+10FFFF are both refused when converting to UTF-8.
    expectInvalid([] { toUtf8(std::wstring(1, wchar_t(0xDC00))); }, "WideCharToMultiByte");
    expectInvalid([] { toUtf8(std::wstring(1, wchar_t(0x110000))); }, "WideCharToMultiByte");
}

TEST(Utf, CodePointsToUtf8) {
    const std::pair<uint32_t, std::string> cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"},
        {0xD800, "\xED\xA0\x80"},  // not checked: a surrogate encodes as three bytes
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x21F600, "\xF0\x9F\x98\x80"},  // bits above the 21st are dropped
    };
    // The cases sit on the boundaries between the one-, two-, three- and four-byte forms.
    for (const auto& [codePoint, utf8] : cases) EXPECT_EQ(toUtf8(codePoint), utf8) << std::hex << codePoint;
    EXPECT_EQ(toUtf8(uint16_t(0x20AC)), "\xE2\x82\xAC");
    // Two 16-bit units given as a surrogate pair combine into one code point, for example 0xD83D
    // and 0xDE00 give the same four bytes as the table's entry for 0x1F600.
    EXPECT_EQ(toUtf8(uint16_t(0xD83D), uint16_t(0xDE00)), "\xF0\x9F\x98\x80");
    EXPECT_EQ(toUtf8(uint16_t(0xDBFF), uint16_t(0xDFFF)), "\xF4\x8F\xBF\xBF");
    EXPECT_EQ(toUtf8(uint16_t(0xD800), uint16_t(0xDC00)), "\xF0\x90\x80\x80");
}

TEST(Split, AtOneDelimiterOrASet) {
    using Parts = std::vector<std::string>;
    // A part limit stops splitting once the limit is reached, and the last part keeps the rest,
    // delimiters included.
    EXPECT_EQ(split("key:value:more", ':', 2), (Parts{"key", "value:more"}));
    EXPECT_EQ(split("a,b,c,d", ',', 3), (Parts{"a", "b", "c,d"}));
    EXPECT_EQ(split("a,b,c,d", ','), (Parts{"a", "b", "c", "d"}));
    EXPECT_EQ(split("plain", ':', 2), (Parts{"plain"}));
    EXPECT_EQ(split("a:", ':', 2), (Parts{"a", ""}));
    EXPECT_EQ(split(":a", ':', 2), (Parts{"", "a"}));
    // An empty input gives no parts at all rather than one empty part.
    EXPECT_EQ(split("", ':', 2), Parts{});
    EXPECT_EQ(split("a:b", ':', 1), (Parts{"a:b"}));
    // Limits of 1 and 0 both leave the text unsplit.
    EXPECT_EQ(split("a:b", ':', 0), (Parts{"a:b"}));

    // With a set, each delimiter character splits on its own, so "\r\n" produces an empty part
    // between the two characters.
    EXPECT_EQ(split("one\r\ntwo\nthree", "\r\n"), (Parts{"one", "", "two", "three"}));
    EXPECT_EQ(split("a;b,c", ";,", 2), (Parts{"a", "b,c"}));
    EXPECT_EQ(split("", "\r\n"), Parts{});
}

TEST(ReplaceAll, EveryOccurrenceInPlace) {
    std::string name = "log_level__x";
    replaceAll(name, '_', '.');
    EXPECT_EQ(name, "log.level..x");
}

TEST(SecondsSinceEpoch, TruncatesTowardZeroAndMapsSpecialValues) {
    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // 1.999999 s becomes 1, -0.5 s becomes 0 and -1.5 s becomes -1: the fraction is cut toward
    // zero, not floored.
    EXPECT_EQ(secondsSinceEpoch(time_from_string("1970-01-01 00:00:01.999999")), 1);
    EXPECT_EQ(secondsSinceEpoch(time_from_string("1969-12-31 23:59:59.5")), 0);
    EXPECT_EQ(secondsSinceEpoch(time_from_string("1969-12-31 23:59:58.5")), -1);
    EXPECT_EQ(secondsSinceEpoch(time_from_string("2001-09-09 01:46:40")), 1000000000);
    // Beyond a signed 32-bit count of seconds, in both directions, without wrapping.
    EXPECT_EQ(secondsSinceEpoch(time_from_string("2100-01-01 00:00:00")), 4102444800);
    EXPECT_EQ(secondsSinceEpoch(time_from_string("1900-01-01 00:00:00")), -2208988800);
    // Not-a-date-time and positive infinity both map to the same fixed value, and negative
    // infinity maps to its negation.
    EXPECT_EQ(secondsSinceEpoch(ptime(boost::date_time::not_a_date_time)), 2077252342);
    EXPECT_EQ(secondsSinceEpoch(ptime(boost::date_time::pos_infin)), 2077252342);
    EXPECT_EQ(secondsSinceEpoch(ptime(boost::date_time::neg_infin)), -2077252342);
}
