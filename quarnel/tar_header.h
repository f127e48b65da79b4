#pragma once
// The byte layout of tar headers and pax records: pure functions over 512-byte blocks and record text,
// with no stream and no exceptions, so that every rule of the format can be tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quarnel::TarHeader {

constexpr size_t BLOCK_SIZE = 512;

// Offsets and widths of the ustar fields.
constexpr size_t NAME = 0, NAME_LEN = 100;
constexpr size_t MODE = 100, MODE_LEN = 8;
constexpr size_t SIZE = 124, SIZE_LEN = 12;
constexpr size_t MTIME = 136, MTIME_LEN = 12;
constexpr size_t CHECKSUM = 148, CHECKSUM_LEN = 8;
constexpr size_t TYPEFLAG = 156;
constexpr size_t LINKNAME = 157, LINKNAME_LEN = 100;
constexpr size_t MAGIC = 257, MAGIC_LEN = 6;
constexpr size_t VERSION = 263;
constexpr size_t UNAME = 265, UNAME_LEN = 32;
constexpr size_t GNAME = 297, GNAME_LEN = 32;
constexpr size_t PREFIX = 345, PREFIX_LEN = 155;
// Old GNU sparse headers: the flag that says another block of data areas follows, in the header and in
// each such extension block.
constexpr size_t OLD_SPARSE_EXTENDED = 482;
constexpr size_t SPARSE_EXTENSION_EXTENDED = 504;

// The largest value of an 11-digit octal field.
constexpr uint64_t MAX_OCTAL_11 = 077777777777ULL;

inline uint64_t paddedSize(uint64_t size) { return (size + BLOCK_SIZE - 1) / BLOCK_SIZE * BLOCK_SIZE; }

// Sum of all bytes as unsigned values, the checksum field counted as blanks.
uint32_t computeChecksum(const unsigned char *block);
bool isZeroBlock(const unsigned char *block);

enum class Magic { POSIX, GNU, NONE, UNKNOWN };
// "ustar\0" (POSIX, with a prefix field), "ustar " (GNU, whose bytes 345 on hold other data), six zero
// bytes (old archives) or anything else.
Magic readMagic(const unsigned char *block);

// A text field: up to its first zero byte, or the whole width.
std::string readString(const unsigned char *field, size_t width);

// A numeric field: octal digits after leading blanks (none reads as 0), or a base-256 number when the
// first byte has its high bit set. Empty when a base-256 value does not fit in 63 bits and a sign.
std::optional<int64_t> readNumber(const unsigned char *field, size_t width);

// width - 1 octal digits, zero-filled, then a zero byte. False, leaving the field alone, when the value
// needs more digits.
bool writeOctal(unsigned char *field, size_t width, uint64_t value);
// Base-256 over the whole width (high bit of the first byte set), for numbers no octal field can hold.
void writeBase256(unsigned char *field, size_t width, int64_t value);
// Six octal digits, a zero byte and a blank, computed over the block as it stands.
void writeChecksum(unsigned char *block);

// One pax record: the decimal length of the whole record (its own digits included), a blank, the key,
// "=", the value and a line feed.
std::string paxRecord(std::string_view key, std::string_view value);

// Walks the records of a pax header's data. Lengths are checked against the bytes that remain and
// against the record's closing line feed before anything inside the record is looked at.
class PaxReader {
public:
    enum Result { RECORD, END, CORRUPT };

    explicit PaxReader(std::string_view data) : m_data(data) {}

    // RECORD fills key and value; END when the data is used up, or at a record without a length or
    // without "="; CORRUPT when a length overruns the data or the record does not end in a line feed.
    Result next(std::string_view &key, std::string_view &value);

private:
    std::string_view m_data;
};

// A pax number: unsigned decimal digits only. Empty for anything else.
std::optional<uint64_t> parseUnsigned(std::string_view text);
// A pax time: an optional sign, decimal digits and an optional fraction, taken as whole seconds
// (rounded down). Empty when the text is not such a number or the seconds do not fit.
std::optional<int64_t> parseTime(std::string_view text);

}  // namespace Quarnel::TarHeader
