// Locale names: the grammar, the LCID conversion and the name table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <string>

#include "kivrel/restore/lib/LocaleNameTable.h"
#include "kivrel/restore/lib/ResourcesHelper.h"

// Each case parses a name into five parts, checks every part and, when the parse succeeds,
// composes them back. The sort order follows an underscore, as in de-DE_phoneb, and a fourth
// hyphen-separated part is the variant, so sr-Latn-RS-x_tr gives variant x and sort order tr. An
// empty language (-x) or a one-letter region (en-U, sr-Latn-X) makes the parse fail.
TEST(LocaleNames, ParseAndCompose) {
    struct Case {
        const wchar_t* name;
        bool ok;
        const wchar_t *language, *script, *region, *variant, *sortOrder;
    } cases[] = {
        {L"sr-Latn-CS", true, L"sr", L"Latn", L"CS", L"", L""},
        {L"zh-CN", true, L"zh", L"", L"CN", L"", L""},
        {L"de-DE_phoneb", true, L"de", L"", L"DE", L"", L"phoneb"},
        {L"ja", true, L"ja", L"", L"", L"", L""},
        {L"zh-Hant", true, L"zh", L"Hant", L"", L"", L""},
        {L"ca-ES-valencia", true, L"ca", L"", L"ES", L"valencia", L""},
        {L"sr-Latn-RS-x_tr", true, L"sr", L"Latn", L"RS", L"x", L"tr"},
        {L"-x", false, L"", L"", L"", L"", L""},
        {L"en-U", false, L"en", L"", L"", L"", L""},
        {L"sr-Latn-X", false, L"sr", L"Latn", L"", L"", L""},  // the parts found before the fault stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
        // The outputs are new for each case, so after a failed parse they hold only what that
        // parse wrote.
        std::wstring language, script, region, variant, sortOrder;
        EXPECT_EQ(ResourcesHelper::parseLocaleName(c.name, language, script, region, variant, sortOrder), c.ok);
        EXPECT_EQ(language, c.language);
        EXPECT_EQ(script, c.script);
        EXPECT_EQ(region, c.region);
        EXPECT_EQ(variant, c.variant);
        EXPECT_EQ(sortOrder, c.sortOrder);
        // Composing is checked only for accepted names, and the rebuilt name must equal the input
        // exactly, separators included.
        if (c.ok) {
            EXPECT_EQ(ResourcesHelper::composeLocaleName(language, script, region, variant, sortOrder), c.name);
        }
    }
    // A variant needs a region to be written.
    EXPECT_EQ(ResourcesHelper::composeLocaleName(L"ca", L"", L"", L"valencia", L""), L"ca");
}

// Chinese names with the listed regions gain the script the region implies (zh-SG becomes
// zh-Hans-SG, zh-TW becomes zh-Hant-TW), and mn-MN gains Cyrl; a sort order is kept. A name that
// already has a script, another pair such as mn-CN, a lower-case region as in zh-tw, and an
// unparsable name all come back unchanged.
TEST(LocaleNames, NormaliseAndCombine) {
    const std::pair<const wchar_t*, const wchar_t*> normalised[] = {
        {L"zh-SG", L"zh-Hans-SG"}, {L"zh-CN", L"zh-Hans-CN"},   {L"zh-TW", L"zh-Hant-TW"},
        {L"zh-MO", L"zh-Hant-MO"}, {L"mn-MN", L"mn-Cyrl-MN"},   {L"zh-HK_radstr", L"zh-Hant-HK_radstr"},
        {L"zh-Hant-TW", L"zh-Hant-TW"}, {L"en-US", L"en-US"},   {L"mn-CN", L"mn-CN"},
        {L"zh-tw", L"zh-tw"},      {L"-x", L"-x"},
    };
    for (const auto& [in, out] : normalised) EXPECT_EQ(ResourcesHelper::normalizeLocaleName(in), out);

    // When both names share a language the second wins, so en-US with en-GB gives en-GB and ja
    // with ja-JP gives ja-JP; with different languages the first is kept.
    EXPECT_EQ(ResourcesHelper::combineLocaleNames(L"en-US", L"en-GB"), L"en-GB");
    EXPECT_EQ(ResourcesHelper::combineLocaleNames(L"fr-FR", L"en-US"), L"fr-FR");
    EXPECT_EQ(ResourcesHelper::combineLocaleNames(L"ja", L"ja-JP"), L"ja-JP");
}

TEST(LocaleNames, IdentifiersToNames) {
    const std::pair<LCID, const wchar_t*> cases[] = {
        {1033, L"en-US"},       {9, L"en"},           {2074, L"sr-Latn-CS"}, {127, L""},
        {1041, L"ja-JP"},       {1028, L"zh-Hant-TW"}, {3082, L"es-ES"},     {1034, L"es-ES"},
        {31748, L"zh-Hant"},    {1124, L"fil-PH"},    {1131, L"quz-BO"},
        {0x0999, L""},          // unknown
        {0x0430, L""},          // a locale the system lacks
        {0x2409, L""},          // a three-digit region does not fit the two-letter rule
    };
    // Two identifiers may give one name (1034 and 3082 both give es-ES), 127 gives the empty name,
    // and each identifier without a usable name comes back empty rather than failing.
    for (const auto& [lcid, name] : cases) EXPECT_EQ(ResourcesHelper::lcidToLocaleName(lcid), name) << lcid;
}

TEST(LocaleNames, UserDefaultFollowsTheEnvironment) {
    // The string getenv returns may change once setenv runs, so its text is copied before LC_ALL
    // is overridden; an LC_ALL that was unset is removed again afterwards.
    const char* saved = std::getenv("LC_ALL");
    std::string old = saved ? saved : "";
    ::setenv("LC_ALL", "de_AT.UTF-8", 1);
    EXPECT_EQ(ResourcesHelper::lcidToLocaleName(LOCALE_USER_DEFAULT), L"de-AT");
    if (saved)
        ::setenv("LC_ALL", old.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
}

TEST(LocaleNameTable, NamesToIdentifiers) {
    const std::pair<const wchar_t*, int32_t> cases[] = {
        {L"en-US", 1033},      {L"ja-JP", 1041},   {L"ja", 0x11},        {L"en", 9},
        {L"es-ES", 3082},      {L"sr-Latn-CS", 2074}, {L"sr-Latn", 2074}, {L"sr", 31770},
        {L"zh-Hans-CN", 2052}, {L"zh-CN", 2052},   {L"zh-Hant", 31748},  {L"az-Cyrl", 2092},
        {L"", 127},            {L"wen-DE", 1070},  {L"bs-Cyrl", 8218},
        {L"EN-US", 4096},      {L"en-us", 4096},   {L"xx-YY", 4096},
    };
    // build matches names exactly. Partial names such as sr-Latn or ja get their own table values,
    // the empty name gives 127, and any name not in the table, en-US in other letter cases
    // included, gives 4096.
    for (const auto& [name, lcid] : cases)
        EXPECT_EQ(LocaleNameTable::build(name), lcid) << std::string(name, name + std::wcslen(name));
}
