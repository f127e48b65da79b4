// The creation time of a restore in local time, for a given time zone, without touching the process
// environment.
#include "kivrel/restore/models/CreationDate.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ModelFakes.h"

using namespace Ulvo;

namespace {

TEST(CreationDate, TimeZoneNamesGiveTheirStandardOffset) {
    struct Case {
        const wchar_t* name;
        std::optional<long> west;
    };
    const Case cases[] = {
        {L"EST5EDT", 5 * 3600},      {L"JST-9", -9 * 3600},    {L"<+0530>-5:30", -(5 * 3600 + 30 * 60)},
        {L"UTC0", 0},                {L"Asia/Tokyo", -9 * 3600}, {L"America/New_York", 5 * 3600},
        {L"../../etc/passwd", std::nullopt}, {L"/etc/localtime", std::nullopt}, {L"No/Such_Zone", std::nullopt},
        {L"EST", 5 * 3600},  // a zone file of that name
        {L"XYZ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        EXPECT_EQ(standardOffsetWest(c.name), c.west);
    }
}

TEST(CreationDate, ServiceTimeBecomesLocalTime) {
    struct Case {
        const wchar_t* text;
        long localWest;
        const wchar_t* shown;  // "%c" in the classic locale
    };
    const Case cases[] = {
        // seven hours west of UTC at the service, five west here: two hours later
        {L"2026/12/11 04:11:03 -700", 5 * 3600, L"Fri Dec 11 06:11:03 2026"},
        {L"2026/12/11 23:30:00 -700", -9 * 3600, L"Sat Dec 12 15:30:00 2026"},
        {L"2026/12/11 04:11:03 +530", 0, L"Thu Dec 10 22:41:03 2026"},
        {L"2026/12/11 04:11:03", 0, L"Fri Dec 11 04:11:03 2026"},
        {L"Fri Dec 11 04:11:03 2026", 0, L""},
        {L"", 0, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.text)));
        EXPECT_EQ(convertCreationDate(c.text, c.localWest, std::locale::classic()), c.shown);
    }
}

TEST(CreationDate, DisplayNameUsesTheConvertedTimeAndLeavesTheEnvironmentAlone) {
    const char* before = std::getenv("TZ");
    std::string saved = before ? before : "(unset)";
    ModelFakes::Restore r;  // created "2026/12/11 04:11:03 -700", named "Name"
    EXPECT_EQ(r.model->creationDateText(std::locale::classic(), true, L"JST-9"), L"Fri Dec 11 20:11:03 2026");
    const char* after = std::getenv("TZ");
    EXPECT_EQ(after ? after : "(unset)", saved);
    // built once: the display name reuses the text
    EXPECT_EQ(r.model->getDisplayName(), L"Fri Dec 11 20:11:03 2026 - Name");
    EXPECT_EQ(r.model->creationDateText(std::locale::classic(), false, L""), L"2026/12/11 04:11:03 -700");

    auto local = std::make_shared<RestoreModel>(r.partner, 1, L"", L"Fri Dec 11 04:11:03 2026", L"", 1, L"", L"");
    EXPECT_EQ(local->getDisplayName(), L"Fri Dec 11 04:11:03 2026");
}

}  // namespace
