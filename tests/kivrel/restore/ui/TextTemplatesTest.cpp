// Text templates and size formatting: byte sizes against python's own formatting of the same rule, the
// remaining-time parts, and the plural choice by language with a module whose singular and plural texts
// differ.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kivrel/restore/ui/TextTemplates.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/resource_module.h"

namespace {

// "." as the decimal point and "," between groups of three, whatever locales the machine has.
struct GroupedNumbers : std::numpunct<wchar_t> {
    wchar_t do_decimal_point() const override { return L'.'; }
    wchar_t do_thousands_sep() const override { return L','; }
    // A grouping of "\3" repeats for every group, so 1023.999 is shown as "1,023.999".
    std::string do_grouping() const override { return "\3"; }
};

// Writes the size as the program's rule says, with python's formatting of the figure.
const char* const kSizeOracle = R"(
import sys
units = ["B", "KB", "MB", "GB", "TB", "PB"]
for arg in sys.argv[1:]:
    value, unit = float(int(arg)), 0
    while value >= 1024 and unit < 5:
        value, unit = value / 1024, unit + 1
    print(format(value, ",.3f").rstrip("0").rstrip(".") + " " + units[unit])
)";

// TearDown destroys the resources singleton, so each test loads only the module it asks for.
class TextTemplatesTest : public ::testing::Test {
protected:
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    static void loadJapanese() { ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR)); }
};

TEST_F(TextTemplatesTest, ByteSizesMatchPythonsFormattingOfTheSameRule) {
    loadJapanese();
    ASSERT_NE(ResourcesHelper::getModule(), nullptr);
    // The sizes sit on unit edges and at the top. The unit stops at PB, so 2^60 gives "1,024 PB",
    // and python's float of the largest value rounds to 2^64, giving "16,384 PB".
    std::vector<uint64_t> sizes = {0,           1,           1023,          1024,          1536,
                                   2048,        1048575,     1048576,       5000000000ull, 1099511627776ull,
                                   123456789ull, 999999999999ull, 1125899906842624ull,
                                   1125899906842624ull * 1023, 1125899906842624ull * 1024, 1125899906842624ull * 5000,
                                   18446744073709551615ull};
    // One python run gets every size and prints one line per size in the same order; those lines
    // are read back one by one below.
    std::vector<std::string> argv = {"python3", "-c", kSizeOracle};
    for (uint64_t s : sizes)
        argv.push_back(std::to_string(s));
    std::string expected;
    // On failure, what the command printed is shown.
    ASSERT_EQ(TestPeers::runCommand(argv, &expected), 0) << expected;
    std::istringstream lines(expected);
    // Starts from the classic locale with the grouping facet added; the locale takes ownership of
    // the facet made with new.
    std::locale grouped(std::locale::classic(), new GroupedNumbers);
    for (uint64_t s : sizes) {
        std::string line;
        std::getline(lines, line);
        // For example, 1048575 stays in KB as 1023.999..., which rounds to "1,023.999 KB". And
        // 1536 gives 1.500, whose trailing zeros and point are dropped, leaving "1.5 KB".
        EXPECT_EQ(Quarnel::toUtf8(Ulvo::formatByteSize(s, L"%number% %unit%", grouped)), line) << s;
    }
    // Whole figures keep their zeros; the template may use a placeholder twice.
    EXPECT_EQ(Ulvo::formatByteSize(100 * 1024, L"%number%%unit% (%number%)", grouped), L"100KB (100)");
}

// Only the two largest nonzero units are shown. 4294967295 minutes is 2982616 days, 4 hours and 15
// minutes, so the minutes are dropped. 1445 is 1 day and 5 minutes, so the empty hours are
// skipped.
TEST_F(TextTemplatesTest, RemainingTimeInOneOrTwoParts) {
    loadJapanese();
    const struct {
        uint32_t minutes;
        const wchar_t* text;
    } cases[] = {
        {0, L"計算中..."},          {45, L"残り 45 分"},         {60, L"残り 1 時間"},
        {120, L"残り 2 時間"},       {125, L"残り 2 時間と 5 分"}, {1439, L"残り 23 時間と 59 分"},
        {1440, L"残り 1 日"},        {1445, L"残り 1 日と 5 分"},  {1500, L"残り 1 日と 1 時間"},
        {2880, L"残り 2 日"},        {4294967295u, L"残り 2982616 日と 4 時間"},
    };
    // On failure, the minutes of the case are printed.
    for (const auto& c : cases)
        EXPECT_EQ(Ulvo::formatTimeRemaining(c.minutes, L"ja"), c.text) << c.minutes;
}

TEST_F(TextTemplatesTest, FileProgressKeepsWhatTheTemplateLacks) {
    loadJapanese();
    EXPECT_EQ(Ulvo::formatFileProgress(3, 10, L"%numfiles% / %totalfiles% %filesstring% 完了", L"ja"),
              L"3 / 10 ファイル 完了");
    // This template has no %filesstring%, so no word for files is added.
    EXPECT_EQ(Ulvo::formatFileProgress(3, 10, L"%numfiles% of %totalfiles%", L"ja"), L"3 of 10");
    EXPECT_EQ(Ulvo::formatFailedFiles(7, L"ja"), L"<a>不完全 -- 7 ファイル 失敗</a>");
}

// A module whose singular and plural texts differ shows which one each language's rule picks.
TEST_F(TextTemplatesTest, PluralFormFollowsTheLanguage) {
    TestPeers::TempDir dir;
    // The module is built in a folder named for the language, inside the folder later given to
    // createInstance.
    TestPeers::runCommand({"mkdir", "-p", dir.file("fr")});
    // The singular and plural templates begin with "one:" and "many:", so each result shows which
    // string the plural rule picked.
    TestPeers::buildResourceModule(dir.file("fr"), R"(LANGUAGE 0x0C, 0x01
STRINGTABLE
BEGIN
    116 "%firstnum% %firstunit%"
    113 "%firstnum% %firstunit% %secondnum% %secondunit%"
    122 "one: %number% %files%"
    151 "many: %number% %files%"
    176 "day"
    177 "days"
    178 "hour"
    179 "hours"
    180 "minute"
    181 "minutes"
    189 "file"
    190 "files"
END
)");
    ResourcesHelper::createInstance(L"fr", Quarnel::toUtf16(dir.path()));
    ASSERT_NE(ResourcesHelper::getModule(), nullptr);
    // Every text comes from this one module, and the language only picks singular or plural. In
    // fr, 0 and 1 are singular; in en only 1 is; ja is always singular.
    const struct {
        const wchar_t* language;
        uint32_t count;
        const wchar_t* failed;
    } cases[] = {
        {L"fr", 0, L"one: 0 file"},    {L"fr", 1, L"one: 1 file"},     {L"fr", 2, L"many: 2 files"},
        {L"en", 0, L"many: 0 files"},  {L"en", 1, L"one: 1 file"},     {L"ja", 5, L"one: 5 file"},
        {L"pt-BR", 1, L"one: 1 file"}, {L"en", 4000000000u, L"many: 4000000000 files"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Ulvo::formatFailedFiles(c.count, c.language), c.failed) << Quarnel::toUtf8(c.language) << c.count;
    // 1501 minutes is 1 day, 1 hour and 1 minute; the two-part template keeps only the day and the
    // hour.
    EXPECT_EQ(Ulvo::formatTimeRemaining(1501, L"en"), L"1 day 1 hour");
    // 2881 minutes is 2 days and 1 minute, giving plural "days" and singular "minute", with the
    // empty hours skipped.
    EXPECT_EQ(Ulvo::formatTimeRemaining(2 * 1440 + 1, L"en"), L"2 days 1 minute");
    // A single unit uses the one-part template.
    EXPECT_EQ(Ulvo::formatTimeRemaining(1, L"fr"), L"1 minute");
}

}  // namespace
