#pragma once
// Text-form helpers: base64, hexadecimal, MD5 and SHA-1 digests, UTF-8 and wide text, splitting, and
// seconds since 1970. Wide text is std::wstring, as the wide-character platform calls take it; on Linux
// each wchar_t holds a whole code point.

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Quarnel {

std::string base64encode(const void* data, size_t length);
std::string base64encode(const std::string& data);
// Strict: anything but whole four-character groups of the standard alphabet, with "=" padding only at
// the very end, gives an empty result. White space is not skipped.
std::string base64decode(const std::string& text);

// Raw digests (16 and 20 bytes) and their lower-case hexadecimal forms.
std::string md5Digest(const void* data, size_t length);
std::string md5Digest(const std::string& data);
std::string sha1Digest(const void* data, size_t length);
std::string sha1Digest(const std::string& data);
std::string md5(const std::string& data);
std::string sha1(const std::string& data);

// The value of one hexadecimal digit of either case; -1 for any other character.
int hexValue(char c);
std::string hexstringFromData(const void* data, size_t length);
std::string hexstringFromData(const std::string& data);
// Accepts either case. Throws std::invalid_argument "length" for an odd length and "hexstring" for a
// character that is no hexadecimal digit (bytes decoded before it stay in the buffer). The buffer takes
// at least length / 2 bytes.
void dataFromHexstring(const char* hex, size_t length, void* output);
std::string dataFromHexstring(const char* hex, size_t length);
std::string dataFromHexstring(const std::string& hex);

// A length of ~0 means up to the terminating zero. Invalid input throws InvalidUnicodeException.
std::string toUtf8(const wchar_t* text, size_t length = ~size_t(0));
std::string toUtf8(const std::wstring& text);
std::wstring toUtf16(const char* text, size_t length = ~size_t(0));
std::wstring toUtf16(const std::string& text);

// One code point, one UTF-16 unit, or a surrogate pair to UTF-8. Values are not checked: a surrogate
// encodes as three bytes and bits above the 21st are dropped.
std::string toUtf8(uint32_t codePoint);
std::string toUtf8(uint16_t unit);
std::string toUtf8(uint16_t high, uint16_t low);

// Cuts at a delimiter (or at any character of a set) into at most maxParts parts; the last part keeps
// the rest, delimiters included. Empty text gives no parts; a limit below 2 gives the text whole.
std::vector<std::string> split(const std::string& text, char delimiter, size_t maxParts = ~size_t(0));
std::vector<std::string> split(const std::string& text, const char* delimiters, size_t maxParts = ~size_t(0));

void replaceAll(std::string& text, char from, char to);

}  // namespace Quarnel

// Whole seconds from 1970-01-01 00:00:00, truncated toward zero; not-a-date-time and positive infinity
// give 2077252342, negative infinity -2077252342.
int64_t secondsSinceEpoch(const boost::posix_time::ptime& time);
