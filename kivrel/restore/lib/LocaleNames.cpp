/*
 * Handles locale names of the form language[-Script][-REGION[-variant]][_sort]. parseLocaleName
 * splits a name and composeLocaleName joins the parts again, and normalizeLocaleName uses both to
 * add a script for some Chinese and Mongolian regions. lcidToLocaleName turns an LCID into a name
 * by its fixed table or by the system's two-letter codes.
 */
#include "kivrel/restore/lib/ResourcesHelper.h"

#include "platform/locale.h"

namespace {

// ASCII-only tests, independent of the current C locale.
bool isUpper(wchar_t c) { return c >= L'A' && c <= L'Z'; }
bool isLower(wchar_t c) { return c >= L'a' && c <= L'z'; }

// The names that need a script, a three-letter language or a special form, which the two-letter rule
// cannot make.
struct FixedName {
    LCID lcid;
    const wchar_t* name;
};
// Searched linearly before any system call, so an entry here overrides what the system would
// report.
const FixedName kFixedNames[] = {
    {1028, L"zh-Hant-TW"}, {1044, L"nb-NO"},      {1064, L"tg-Cyrl-TJ"}, {1068, L"az-Latn-AZ"},
    {1070, L"wen-DE"},     {1091, L"uz-Latn-UZ"}, {1104, L"mn-Cyrl-MN"}, {1111, L"kok-IN"},
    {1114, L"syr-SY"},     {1117, L"iu-Cans-CA"}, {1124, L"fil-PH"},     {1128, L"ha-Latn-NG"},
    {1131, L"quz-BO"},     {1132, L"nso-ZA"},     {1146, L"arn-CL"},     {1148, L"moh-CA"},
    {1156, L"gsw-FR"},     {1157, L"sah-RU"},     {1158, L"qut-GT"},     {1164, L"gbz-AF"},
    {2052, L"zh-Hans-CN"}, {2074, L"sr-Latn-CS"}, {2092, L"az-Cyrl-AZ"}, {2094, L"dsb-DE"},
    {2115, L"uz-Cyrl-UZ"}, {2128, L"mn-Mong-CN"}, {2141, L"iu-Latn-CA"}, {2143, L"tmz-Latn-DZ"},
    {2155, L"quz-EC"},     {3076, L"zh-Hant-HK"}, {3098, L"sr-Cyrl-CS"}, {3179, L"quz-PE"},
    {4100, L"zh-Hans-SG"}, {4122, L"hr-BA"},      {4155, L"smj-NO"},     {5124, L"zh-Hant-MO"},
    {5146, L"bs-Latn-BA"}, {5179, L"smj-SE"},     {6170, L"sr-Latn-BA"}, {6203, L"sma-NO"},
    {7194, L"sr-Cyrl-BA"}, {7227, L"sma-SE"},     {8218, L"bs-Cyrl-BA"}, {8251, L"sms-FI"},
    {9275, L"smn-FI"},     {30746, L"bs"},        {31748, L"zh-Hant"},   {31770, L"sr"},
};

// The part after the "-" at `at` up to the next "-" or the end.
std::wstring partAt(const std::wstring& rest, size_t at, size_t& end) {
    // Example: rest "-Latn-CS" with at 0 gives "Latn" and end 5. With no later "-", end is npos
    // and the part runs to the end.
    end = rest.find(L'-', at + 1);
    return rest.substr(at + 1, end == std::wstring::npos ? std::wstring::npos : end - at - 1);
}

}  // namespace

bool ResourcesHelper::parseLocaleName(const std::wstring& name, std::wstring& language, std::wstring& script,
                                      std::wstring& region, std::wstring& variant, std::wstring& sortOrder) {
    language.clear();
    script.clear();
    region.clear();
    variant.clear();
    sortOrder.clear();
    // Everything before the first "-" is the language, or the whole name when there is no "-".
    size_t dash = name.find(L'-');
    language = name.substr(0, dash);
    std::wstring rest = dash == std::wstring::npos ? std::wstring() : name.substr(dash);
    // The last "_" starts the sort order. Example: "de-DE_phoneb" gives sortOrder "phoneb",
    // leaving rest "-DE".
    size_t underscore = rest.rfind(L'_');
    if (underscore != std::wstring::npos) {
        sortOrder = rest.substr(underscore + 1);
        rest.erase(underscore);
    }
    if (rest.empty()) return true;
    // On false, the outputs already set (language, and perhaps the sort order) are left filled.
    if (rest.size() < 3 || rest[0] != L'-') return false;
    // A script is told from a region by its case: "Latn" is upper then lower, while "DE" is not.
    // So "-DE" falls through as a region.
    if (isUpper(rest[1]) && isLower(rest[2])) {
        size_t end;
        script = partAt(rest, 0, end);
        rest = end == std::wstring::npos ? std::wstring() : rest.substr(end);
        if (rest.empty()) return true;
        if (rest.size() < 3 || rest[0] != L'-') return false;
    }
    size_t end;
    region = partAt(rest, 0, end);
    // The variant is everything after the region's "-", further dashes included.
    if (end != std::wstring::npos) variant = rest.substr(end + 1);
    return true;
}

std::wstring ResourcesHelper::composeLocaleName(const std::wstring& language, const std::wstring& script,
                                                const std::wstring& region, const std::wstring& variant,
                                                const std::wstring& sortOrder) {
    std::wstring name = language;
    if (!script.empty()) name += L"-" + script;
    if (!region.empty()) {
        name += L"-" + region;
        // A variant without a region is dropped.
        if (!variant.empty()) name += L"-" + variant;
    }
    if (!sortOrder.empty()) name += L"_" + sortOrder;
    return name;
}

std::wstring ResourcesHelper::normalizeLocaleName(const std::wstring& name) {
    std::wstring language, script, region, variant, sortOrder;
    // Unparsable names and names that already carry a script come back unchanged. "zh-CN" becomes
    // "zh-Hans-CN".
    if (!parseLocaleName(name, language, script, region, variant, sortOrder) || !script.empty()) return name;
    if (language == L"mn" && region == L"MN")
        script = L"Cyrl";
    else if (language == L"zh" && (region == L"CN" || region == L"SG"))
        script = L"Hans";
    else if (language == L"zh" && (region == L"HK" || region == L"MO" || region == L"TW"))
        script = L"Hant";
    else
        return name;
    return composeLocaleName(language, script, region, variant, sortOrder);
}

std::wstring ResourcesHelper::combineLocaleNames(const std::wstring& uiLanguage, const std::wstring& defaultLocale) {
    std::wstring uiParts[5], defaultParts[5];
    // Parse results are ignored; only the two languages are compared. With UI "en-US" and default
    // "en-GB" the result is "en-GB", while UI "fr-FR" with that default gives "fr-FR".
    parseLocaleName(uiLanguage, uiParts[0], uiParts[1], uiParts[2], uiParts[3], uiParts[4]);
    parseLocaleName(defaultLocale, defaultParts[0], defaultParts[1], defaultParts[2], defaultParts[3],
                    defaultParts[4]);
    return uiParts[0] == defaultParts[0] ? defaultLocale : uiLanguage;
}

std::wstring ResourcesHelper::lcidToLocaleName(LCID lcid) {
    // The two default pseudo-LCIDs are swapped for the actual LCIDs and looked up again.
    if (lcid == LOCALE_USER_DEFAULT) return lcidToLocaleName(GetUserDefaultLCID());
    if (lcid == LOCALE_SYSTEM_DEFAULT) return lcidToLocaleName(GetSystemDefaultLCID());
    if (lcid == LOCALE_INVARIANT) return std::wstring();
    for (const FixedName& fixed : kFixedNames)
        if (fixed.lcid == lcid) return fixed.name;
    // Three characters: a two-letter code and its terminator; longer codes need the table above.
    wchar_t language[3];
    if (GetLocaleInfoW(lcid, LOCALE_SISO639LANGNAME, language, 3) == 0) return std::wstring();
    // Bits 10 to 15 are the sublanguage. Example: 1033 (0x409) gives (0x409 >> 10) & 0x3F = 1,
    // which is in range, so a country is appended.
    const DWORD sublanguage = (lcid >> 10) & 0x3F;
    // Outside 1..29 the name is the language code alone.
    if (sublanguage < 1 || sublanguage > 29) return language;
    wchar_t country[3];
    // A country code that does not fit makes the whole name empty.
    if (GetLocaleInfoW(lcid, LOCALE_SISO3166CTRYNAME, country, 3) == 0) return std::wstring();
    return std::wstring(language) + L"-" + country;
}
