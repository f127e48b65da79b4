/*
 * Slices two-digit fields at fixed offsets, checks day, hour, minute and second ranges, and turns
 * the civil date into days since 1970 before adding the time of day; out-of-range fields and
 * pre-1970 results leave through badTime.
 */
#include "corvath/rfc1123_date.h"

#include <stdexcept>
#include <string>

#include "quarnel/exception.h"

namespace Corvath {

namespace {

constexpr size_t kLength = 29;

bool isLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int64_t year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Month is 0-based, so index 1 is February, which gets 29 days in Gregorian leap years: 2000
    // does, 1900 does not.
    return month == 1 && isLeap(year) ? 29 : days[month];
}

// Days from 1970-01-01 to the date (month 1 to 12), in 64 bits for any year.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Years count from March so that February's leap day ends the counted year; January and
    // February belong to the year before.
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // For 1970-01-01: year 1969, era 4, yearOfEra 369, dayOfYear (153*10+2)/5 = 306, dayOfEra
    // 135080, and 4*146097 + 135080 - 719468 = 0.
    const int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

[[noreturn]] void badTime() { QUARNEL_THROW(std::invalid_argument(" failed to convert struct tm to gmtime ")); }

}  // namespace

int getIntLength2(const char* text) {
    if (text[0] < '0' || text[0] > '9' || text[1] < '0' || text[1] > '9')
        QUARNEL_THROW(std::invalid_argument(" bad date string format, encountered non numeric where number expected "));
    return (text[0] - '0') * 10 + (text[1] - '0');
}

int getMonth(const char* text, size_t length) {
    switch (text[0]) {
        case 'J':
            if (text[1] == 'a')
                return 0;
            return text[2] == 'n' ? 5 : 6;
        case 'F':
            return 1;
        case 'M':
            return text[2] == 'r' ? 2 : 4;
        case 'A':
            return text[1] == 'p' ? 3 : 7;
        case 'S':
            return 8;
        case 'O':
            return 9;
        case 'N':
            return 10;
        case 'D':
            return 11;
    }
    QUARNEL_THROW(std::invalid_argument(" Invalid month: " + std::string(text, length)));
}

int64_t parseRFC1123DateLW(const char* text, uint64_t length) {
    if (length != kLength)
        QUARNEL_THROW(std::invalid_argument(" Invalid string length "));
    if (text[26] != 'G' || text[27] != 'M' || text[28] != 'T')
        QUARNEL_THROW(std::invalid_argument(" Unexpected time format "));
    const int day = getIntLength2(text + 5);
    const int month = getMonth(text + 8, kLength - 8);
    const int64_t year = getIntLength2(text + 12) * 100 + getIntLength2(text + 14);
    const int hour = getIntLength2(text + 17);
    const int minute = getIntLength2(text + 20);
    const int second = getIntLength2(text + 23);
    if (day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        badTime();
    // The header's example gives 9075 days plus 31777 seconds of the day: 784111777.
    const int64_t seconds = daysFromCivil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Dates before 1970 come out negative and are refused here.
    if (seconds < 0)
        badTime();
    return seconds;
}

}  // namespace Corvath
