// The fixed-width listing date against python's email.utils, and its refusals.

#include "corvath/rfc1123_date.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvath/test_support.h"
#include "quarnel/http/date.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using Corvath::parseRFC1123DateLW;

namespace {

int64_t parse(const std::string& text) { return parseRFC1123DateLW(text.data(), text.size()); }

std::string failure(const std::string& text) {
    try {
        parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

// Dates written by python spread over 1970 to the end of the given year.
std::vector<std::pair<int64_t, std::string>> pythonDates(const char* count, const char* lastYear) {
    std::string output;
    EXPECT_EQ(TestPeers::runCommand(
                  {"python3", CorvathTest::sourceFile("date_oracle.py"), "--sample", count, lastYear}, &output),
              0)
        << output;
    std::istringstream lines(output);
    std::string line;
    std::vector<std::pair<int64_t, std::string>> dates;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << line;
        if (tab != std::string::npos) dates.emplace_back(std::stoll(line.substr(0, tab)), line.substr(tab + 1));
    }
    return dates;
}

// Across 2038 where a 32-bit count wraps.
TEST(RFC1123Date, AgreesWithPythonFromEpochTo2099) {
    const auto dates = pythonDates("2000", "2099");
    for (const auto& [seconds, text] : dates) EXPECT_EQ(parse(text), seconds) << text;
    EXPECT_GT(dates.size(), 2000u);
}

// The listing reads dates of every century as the HTTP date reader does, which it falls back to.
TEST(RFC1123Date, AgreesWithTheHttpDateReaderInEveryCentury) {
    auto dates = pythonDates("2000", "9999");
    for (const char* text : {"Fri, 01 Jan 2100 00:00:00 GMT", "Tue, 29 Feb 2400 12:00:00 GMT",
                             "Fri, 31 Dec 9999 23:59:59 GMT", "Thu, 01 Jan 3001 00:00:00 GMT",
                             "Sat, 01 Jan 2000 00:00:00 GMT"})
        dates.emplace_back(-1, text);
    for (const auto& [seconds, text] : dates) {
        const int64_t http = secondsSinceEpoch(Quarnel::HTTP::parseHttpDate(text.data(), text.size()));
        EXPECT_EQ(parse(text), http) << text;
        if (seconds >= 0) {
            EXPECT_EQ(http, seconds) << text;
        }
    }
    EXPECT_GT(dates.size(), 2000u);
}

// Texts python reads too: what both accept must agree, and what python refuses must fail here.
TEST(RFC1123Date, EdgeTextsAgreeWithPython) {
    const std::string texts[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT", "Thu, 01 Jan 1970 00:00:00 GMT", "Wed, 29 Feb 2012 10:00:00 GMT",
        "Tue, 19 Jan 2038 03:14:08 GMT", "Thu, 31 Dec 2099 23:59:59 GMT", "Tue, 01 Mar 2000 00:00:00 GMT",
    };
    std::vector<std::string> argv = {"python3", CorvathTest::sourceFile("date_oracle.py")};
    argv.insert(argv.end(), std::begin(texts), std::end(texts));
    std::string output;
    ASSERT_EQ(TestPeers::runCommand(argv, &output), 0) << output;
    std::istringstream lines(output);
    for (const std::string& text : texts) {
        std::string expected;
        ASSERT_TRUE(lines >> expected);
        EXPECT_EQ(std::to_string(parse(text)), expected) << text;
    }
}

TEST(RFC1123Date, FixedPositionReading) {
    struct Case {
        const char* text;
        const char* sameAs;
    };
    const Case cases[] = {
        // Weekday and separators are not examined.
        {"Xxx? 06_Nov_1994/08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
        // J-u-x reads as July (not "n" third), M-a-x as May, A-x-x as August.
        {"Mon, 01 Jux 2013 00:00:00 GMT", "Mon, 01 Jul 2013 00:00:00 GMT"},
        {"Wed, 01 Max 2013 00:00:00 GMT", "Wed, 01 May 2013 00:00:00 GMT"},
        {"Thu, 01 Axx 2013 00:00:00 GMT", "Thu, 01 Aug 2013 00:00:00 GMT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), parse(c.sameAs)) << c.text;
}

TEST(RFC1123Date, Refusals) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GM", " Invalid string length "},
        {"Sun, 06 Nov 1994 08:49:37 GMT ", " Invalid string length "},
        {"Sun, 06 Nov 1994 08:49:37 UTC", " Unexpected time format "},
        {"Fri, 29 Feb 2013 00:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Tue, 29 Feb 2100 00:00:00 GMT", " failed to convert struct tm to gmtime "},  // not a leap year
        {"Tue, 29 Feb 2000 00:00:00 GMT", "accepted"},
        {"Sun, 06 Nov 1994 08:49:60 GMT", " failed to convert struct tm to gmtime "},
        {"Sun, 06 Nov 1994 24:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Sun, 00 Nov 1994 08:49:37 GMT", " failed to convert struct tm to gmtime "},
        {"Sun, 31 Nov 1994 08:49:37 GMT", " failed to convert struct tm to gmtime "},
        {"Wed, 31 Dec 1969 23:59:59 GMT", " failed to convert struct tm to gmtime "},
        {"Sun,  6 Nov 1994 08:49:37 GMT", " bad date string format, encountered non numeric where number expected "},
        {"Sun, 06 Nov 19x4 08:49:37 GMT", " bad date string format, encountered non numeric where number expected "},
        {"Sun, 06 nov 1994 08:49:37 GMT", " Invalid month: nov 1994 08:49:37 GMT"},
        {"Mon, 01 Jan 1913 00:00:00 GMT", " failed to convert struct tm to gmtime "},
        {"Mon, 01 Jan 3013 00:00:00 GMT", "accepted"},
        {"Sun, 06 Nov x994 08:49:37 GMT", " bad date string format, encountered non numeric where number expected "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), c.error) << c.text;
}

}  // namespace
