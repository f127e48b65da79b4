#pragma once
// The fixed-width RFC 1123 date of the storage listings ("Sun, 06 Nov 1994 08:49:37 GMT"), read by fixed
// offsets straight into seconds since 1970-01-01 00:00:00 UTC: no allocation and no locale on success.
// Every failure is a std::invalid_argument; the listing reader then tries the general HTTP date reader.
// Stateless: safe on any number of threads.

#include <cstddef>
#include <cstdint>

namespace Corvath {

// Only the day, month, year digits, time and "GMT" are examined; the weekday and separators may be
// anything. The year is all four digits, as the HTTP date reader takes it. Dates before 1970 are refused.
int64_t parseRFC1123DateLW(const char* text, uint64_t length);

// The month (0 January to 11 December) of the abbreviation at text, judged from as few letters as
// tell the months apart; length is what may be read from text (the rest of the date, at least 3).
int getMonth(const char* text, size_t length);

// The value of the two decimal digits at text.
int getIntLength2(const char* text);

}  // namespace Corvath
