/*
 * Encodes and decodes the fields of one tar header block and the key=value records of pax extended
 * headers. Tar calls these codecs when it reads and writes headers. Numbers come in two forms:
 * octal text, and base-256 marked by the top bit of a field's first byte. Pax records carry a
 * decimal length that counts itself; paxRecord writes that length and PaxReader::next checks it.
 */
#include "quarnel/tar_header.h"

#include <cstring>
#include <limits>

namespace Quarnel::TarHeader {

// The checksum field's own bytes count as spaces, so the same sum comes out before and after the
// field is filled.
uint32_t computeChecksum(const unsigned char *block) {
    uint32_t sum = 0;
    for (size_t i = 0; i < BLOCK_SIZE; ++i)
        sum += (i >= CHECKSUM && i < CHECKSUM + CHECKSUM_LEN) ? ' ' : block[i];
    return sum;
}

bool isZeroBlock(const unsigned char *block) {
    for (size_t i = 0; i < BLOCK_SIZE; ++i)
        if (block[i])
            return false;
    return true;
}

// "ustar" with a space as the sixth byte is the GNU form, and any other sixth byte is taken as
// POSIX. An all-zero field marks an old pre-POSIX header.
Magic readMagic(const unsigned char *block) {
    const unsigned char *m = block + MAGIC;
    if (std::memcmp(m, "ustar", 5) == 0)
        return m[5] == ' ' ? Magic::GNU : Magic::POSIX;
    for (size_t i = 0; i < MAGIC_LEN; ++i)
        if (m[i])
            return Magic::UNKNOWN;
    return Magic::NONE;
}

std::string readString(const unsigned char *field, size_t width) {
    const void *zero = std::memchr(field, 0, width);
    size_t len = zero ? static_cast<const unsigned char *>(zero) - field : width;
    return std::string(reinterpret_cast<const char *>(field), len);
}

// Example: a 12-byte field of 0xFF bytes starts from all ones and stays there, giving -1. In both
// forms the check before each shift fails when the top byte holds anything but sign bits, which
// would be lost.
std::optional<int64_t> readNumber(const unsigned char *field, size_t width) {
    if (field[0] & 0x80) {
        // Two's complement, big-endian, over the whole field with the marker bit taken away
        // (0x80 for positive numbers, 0xFF for negative ones).
        bool negative = field[0] & 0x40;
        uint64_t value = negative ? ~uint64_t(0) : 0;
        for (size_t i = 0; i < width; ++i) {
            unsigned char byte = i == 0 ? (negative ? field[0] : field[0] & 0x7F) : field[i];
            if ((value >> 56) != (negative ? 0xFFu : 0u))
                return std::nullopt;
            value = value << 8 | byte;
        }
        int64_t result = static_cast<int64_t>(value);
        if ((result < 0) != negative)
            return std::nullopt;
        return result;
    }
    // Leading spaces are skipped and reading stops at the first non-octal byte, such as a zero or
    // space terminator. An empty field gives 0 rather than no value.
    size_t i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    uint64_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
        value = value << 3 | uint64_t(field[i] - '0');
    // 12 octal digits hold at most 36 bits, so the value always fits.
    return static_cast<int64_t>(value);
}

// Writes width-1 digits, zero-filled, then a terminating zero. Example: a 12-byte field holds 11
// digits, at most 8589934591. At 22 or more digits any 64-bit value fits, and skipping the check
// also avoids a shift of 64 or more.
bool writeOctal(unsigned char *field, size_t width, uint64_t value) {
    size_t digits = width - 1;
    if (digits < 22 && (value >> (3 * digits)) != 0)
        return false;
    for (size_t i = digits; i-- > 0; value >>= 3)
        field[i] = static_cast<unsigned char>('0' + (value & 7));
    field[digits] = 0;
    return true;
}

void writeBase256(unsigned char *field, size_t width, int64_t value) {
    // Shifting the signed value spreads its sign over the bytes beyond its 64 bits.
    int64_t v = value;
    // Bytes are filled from the end, lowest byte last. The marker byte then replaces the first
    // byte, so a 12-byte field keeps 88 value bits.
    for (size_t i = width; i-- > 0; v >>= 8)
        field[i] = static_cast<unsigned char>(v & 0xFF);
    field[0] = value < 0 ? 0xFF : 0x80;
}

// Six octal digits and a zero, then a space. Six digits reach 262143.
void writeChecksum(unsigned char *block) {
    uint32_t sum = computeChecksum(block);
    writeOctal(block + CHECKSUM, 7, sum);
    block[CHECKSUM + 7] = ' ';
}

// Example: key "path" with value "a" gives rest " path=a\n", 8 bytes; the length is 9, which takes
// one digit, so the result is "9 path=a\n". With a 98-byte rest the first guess is 100, three
// digits, so the length becomes 101.
std::string paxRecord(std::string_view key, std::string_view value) {
    std::string rest;
    rest.reserve(key.size() + value.size() + 3);
    rest += ' ';
    rest += key;
    rest += '=';
    rest += value;
    rest += '\n';
    size_t length = rest.size();
    length += std::to_string(length).size();
    // Writing the length may add a digit to it.
    if (std::to_string(length).size() + rest.size() != length)
        ++length;
    return std::to_string(length) + rest;
}

// A missing length or a zero length, or a record without '=', ends the walk quietly, while a
// length that does not fit the data is CORRUPT. Example: "9 path=a\n" has its blank at 1 and
// yields record "path=a". key and value point into the data being read.
PaxReader::Result PaxReader::next(std::string_view &key, std::string_view &value) {
    if (m_data.empty())
        return END;
    size_t blank = m_data.find(' ');
    if (blank == std::string_view::npos)
        return END;
    std::optional<uint64_t> length = parseUnsigned(m_data.substr(0, blank));
    if (!length || *length == 0)
        return END;
    if (*length > m_data.size() || *length < blank + 2 || m_data[*length - 1] != '\n')
        return CORRUPT;
    std::string_view record = m_data.substr(blank + 1, *length - blank - 2);
    size_t equals = record.find('=');
    if (equals == std::string_view::npos)
        return END;
    key = record.substr(0, equals);
    value = record.substr(equals + 1);
    m_data.remove_prefix(*length);
    return RECORD;
}

// Digits only: no sign, no blanks. The overflow check runs before the multiply.
std::optional<uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        uint64_t digit = uint64_t(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The fraction has to be digits but is otherwise dropped: "1.9" gives 1 and "-3.000" gives -3. A
// lone "." fails because its whole part is empty.
std::optional<int64_t> parseTime(std::string_view text) {
    bool negative = !text.empty() && text[0] == '-';
    if (negative)
        text.remove_prefix(1);
    std::string_view fraction;
    size_t dot = text.find('.');
    if (dot != std::string_view::npos) {
        fraction = text.substr(dot + 1);
        text = text.substr(0, dot);
        for (char c : fraction)
            if (c < '0' || c > '9')
                return std::nullopt;
    }
    std::optional<uint64_t> seconds = parseUnsigned(text);
    if (!seconds || *seconds > uint64_t(std::numeric_limits<int64_t>::max()) - 1)
        return std::nullopt;
    int64_t result = static_cast<int64_t>(*seconds);
    if (negative) {
        result = -result;
        // Round down: -1.5 seconds is in the second that starts at -2.
        if (fraction.find_first_not_of('0') != std::string_view::npos)
            --result;
    }
    return result;
}

}  // namespace Quarnel::TarHeader
