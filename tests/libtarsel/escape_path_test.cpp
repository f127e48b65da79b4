/*
 * Turns ?, *, <, >, |, newline and carriage return into % plus two lowercase hex digits. It leaves
 * %, / and spaces alone, and empty text stays empty.
 */
#include "libtarsel/volume_location.h"

#include <gtest/gtest.h>

TEST(EscapePathChars, ReplacesEachSpecialCharacterByItsHexCode) {
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"a?b", L"a%3fb"},
        {L"line\nfeed\r", L"line%0afeed%0d"},
        {L"*<>|", L"%2a%3c%3e%7c"},
        {L"100% plain/path", L"100% plain/path"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring text = c.in;
        EscapePathChars(text);
        EXPECT_EQ(c.out, text);
    }
}
