// Locales and UI languages from the POSIX locale settings, against their Windows behaviour.
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/error.h"

namespace {

// Sets the locale variables for one case and puts the old values back afterwards.
class LocaleEnvironment {
public:
    LocaleEnvironment(const char* language, const char* all, const char* messages, const char* lang) {
        set("LANGUAGE", language);
        set("LC_ALL", all);
        set("LC_MESSAGES", messages);
        set("LANG", lang);
    }
    ~LocaleEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value.second)
                ::setenv(name.c_str(), value.first.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, {old ? old : "", old != nullptr}});
        if (*value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> saved_;
};

std::vector<std::wstring> userUiLanguages() {
    ULONG count = 0, size = 0;
    EXPECT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
    std::vector<wchar_t> buffer(size);
    EXPECT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size));
    std::vector<std::wstring> names;
    for (const wchar_t* p = buffer.data(); *p; p += names.back().size() + 1) names.push_back(p);
    EXPECT_EQ(names.size(), count);
    return names;
}

std::wstring userLocaleName() {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    EXPECT_GT(GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH), 0);
    return name;
}

}  // namespace

TEST(Locale, UserLanguagesAndLocaleFollowTheEnvironment) {
    struct Case {
        const char *language, *all, *messages, *lang;
        std::vector<std::wstring> uiLanguages;
        std::wstring locale;
        LCID lcid;
    } cases[] = {
        {"", "", "", "ja_JP.UTF-8", {L"ja-JP"}, L"ja-JP", 0x0411},
        {"fr_FR:de:fr_FR", "", "", "en_US.UTF-8", {L"fr-FR", L"de"}, L"en-US", 0x0409},
        // gettext ignores LANGUAGE under the "C" locale.
        {"fr_FR", "", "", "C", {L"en-US"}, L"en-US", 0x0409},
        {"", "", "sr_RS.UTF-8@latin", "de_DE.UTF-8", {L"sr-Latn-RS"}, L"de-DE", 0x0407},
        {"", "pt_BR.UTF-8", "ja_JP", "de_DE", {L"pt-BR"}, L"pt-BR", 0x0416},
        {"", "", "", "", {L"en-US"}, L"en-US", 0x0409},
        {"not a locale::zh_TW", "", "", "zh_TW.UTF-8", {L"zh-TW"}, L"zh-TW", 0x0404},
        {"", "", "", "xx_YY", {L"xx-YY"}, L"xx-YY", LOCALE_CUSTOM_DEFAULT},
        {"", "", "", "es_ES", {L"es-ES"}, L"es-ES", 0x0C0A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + "|" + c.all + "|" + c.messages + "|" + c.lang);
        LocaleEnvironment environment(c.language, c.all, c.messages, c.lang);
        EXPECT_EQ(userUiLanguages(), c.uiLanguages);
        EXPECT_EQ(userLocaleName(), c.locale);
        EXPECT_EQ(GetUserDefaultLCID(), c.lcid);
    }
}

TEST(Locale, LanguageListBufferSizes) {
    LocaleEnvironment environment("de_DE:en", "", "", "de_DE.UTF-8");
    ULONG count = 0, size = 0;
    ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size));
    EXPECT_EQ(size, 10u);  // "de-DE\0en\0\0"
    EXPECT_EQ(count, 2u);

    std::vector<wchar_t> buffer(size, L'x');
    ULONG small = size - 1;
    SetLastError(0);
    EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, size);

    ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size));
    EXPECT_EQ(std::wstring(buffer.data(), size), std::wstring(L"de-DE\0en\0\0", 10));

    EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_ID, &count, buffer.data(), &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    wchar_t name[6];
    EXPECT_EQ(GetUserDefaultLocaleName(name, 5), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetUserDefaultLocaleName(name, 6), 6);
    EXPECT_EQ(std::wstring(name), L"de-DE");
}

TEST(Locale, SystemLocaleAndLanguageAgree) {
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    int length = GetSystemDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH);
    ASSERT_GT(length, 1);
    ULONG count = 0, size = LOCALE_NAME_MAX_LENGTH + 1;
    wchar_t languages[LOCALE_NAME_MAX_LENGTH + 1];
    ASSERT_TRUE(GetSystemPreferredUILanguages(MUI_LANGUAGE_NAME, &count, languages, &size));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::wstring(languages), std::wstring(name));
}

TEST(Locale, IsoCodesOfIdentifiers) {
    struct Case {
        LCID lcid;
        LCTYPE type;
        const wchar_t* text;  // null: the call fails with `error`
        DWORD error;
    } cases[] = {
        {0x0409, LOCALE_SISO639LANGNAME, L"en", 0},
        {0x0409, LOCALE_SISO3166CTRYNAME, L"US", 0},
        {0x0009, LOCALE_SISO639LANGNAME, L"en", 0},  // neutral: the language alone
        {0x0C0A, LOCALE_SISO3166CTRYNAME, L"ES", 0},
        {0x040A, LOCALE_SISO3166CTRYNAME, L"ES", 0},  // a sort order is not a region
        {0x081A, LOCALE_SISO639LANGNAME, L"sr", 0},
        {0x081A, LOCALE_SISO3166CTRYNAME, L"CS", 0},  // a script is not a region
        {0x0464, LOCALE_SISO639LANGNAME, L"fil", 0},
        {0x0999, LOCALE_SISO639LANGNAME, nullptr, ERROR_INVALID_PARAMETER},
        {0x0409, 0x2, nullptr, ERROR_INVALID_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lcid);
        wchar_t buffer[16];
        SetLastError(0);
        int n = GetLocaleInfoW(c.lcid, c.type, buffer, 16);
        if (c.text == nullptr) {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(GetLastError(), c.error);
        } else {
            EXPECT_EQ(n, int(std::wcslen(c.text)) + 1);
            EXPECT_EQ(std::wstring(buffer), c.text);
        }
    }
    // Three characters hold a two-letter code only.
    wchar_t three[3];
    EXPECT_EQ(GetLocaleInfoW(0x0464, LOCALE_SISO639LANGNAME, three, 3), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetLocaleInfoW(0x0464, LOCALE_SISO639LANGNAME, nullptr, 0), 4);

    LocaleEnvironment environment("", "", "", "ja_JP.UTF-8");
    EXPECT_EQ(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, three, 3), 3);
    EXPECT_EQ(std::wstring(three), L"ja");
}

namespace {
std::vector<std::wstring> g_enumerated;
size_t g_stopAfter = 0;
BOOL collect(LPWSTR text) {
    g_enumerated.push_back(text);
    return g_enumerated.size() != g_stopAfter;
}
}  // namespace

TEST(Locale, EnumeratesTheTableUntilTold) {
    g_enumerated.clear();
    g_stopAfter = 0;
    ASSERT_TRUE(EnumSystemLocalesW(&collect, LCID_SUPPORTED));
    EXPECT_GT(g_enumerated.size(), 100u);
    EXPECT_NE(std::find(g_enumerated.begin(), g_enumerated.end(), L"00000409"), g_enumerated.end());
    EXPECT_NE(std::find(g_enumerated.begin(), g_enumerated.end(), L"00000C0A"), g_enumerated.end());
    for (const std::wstring& text : g_enumerated) {
        std::wstring name;
        EXPECT_TRUE(Platform::tableLocaleName(std::wcstoul(text.c_str(), nullptr, 16), name)) << text.size();
    }

    g_enumerated.clear();
    g_stopAfter = 3;
    ASSERT_TRUE(EnumSystemLocalesW(&collect, LCID_INSTALLED));
    EXPECT_EQ(g_enumerated.size(), 3u);

    EXPECT_FALSE(EnumSystemLocalesW(&collect, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(Locale, PosixNames) {
    struct Case {
        const char* posix;
        const wchar_t* name;  // null: not a locale
    } cases[] = {
        {"ja_JP.UTF-8", L"ja-JP"}, {"de", L"de"},           {"sr_RS@latin", L"sr-Latn-RS"},
        {"sr_RS.UTF-8@cyrillic", L"sr-Cyrl-RS"}, {"es_419.UTF-8", L"es-419"}, {"de_DE@euro", L"de-DE"},
        {"ast_ES", L"ast-ES"},     {"C", nullptr},          {"POSIX", nullptr},
        {"C.UTF-8", nullptr},      {"", nullptr},           {"EN_us", nullptr},
        {"en_us", nullptr},        {"e", nullptr},          {"en_U", nullptr},
    };
    for (const Case& c : cases) {
        std::wstring name;
        bool ok = Platform::localeNameFromPosix(c.posix, name);
        EXPECT_EQ(ok, c.name != nullptr) << c.posix;
        if (ok && c.name) {
            EXPECT_EQ(name, c.name) << c.posix;
        }
    }
}
