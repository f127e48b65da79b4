// The language resource module: candidate languages from the locale settings, loading from the program's
// folder only, the strings every part of the program reads, and the language rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/resource.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/resource_module.h"
#include "support/scoped_environment.h"

namespace {

// Turns wide test text into UTF-8 for gtest traces and failure messages, which take narrow
// strings.
std::string narrow(const std::wstring& text) { return Quarnel::toUtf8(text); }

class ResourcesHelperTest : public ::testing::Test {
protected:
    // Only the test's own settings count: no system locale file names a language on the test machines,
    // and the user's come from these variables.
    void locale(const char* language, const char* all, const char* messages, const char* lang) {
        // A null value unsets the variable rather than setting it empty, so each case sees exactly
        // the four settings it names; env_ restores them all after the test.
        const std::pair<const char*, const char*> settings[] = {
            {"LANGUAGE", language}, {"LC_ALL", all}, {"LC_MESSAGES", messages}, {"LANG", lang}};
        for (const auto& [name, value] : settings) {
            if (value)
                env_.set(name, value);
            else
                env_.unset(name);
        }
    }
    void TearDown() override { ResourcesHelper::destroyInstance(); }

    TestSupport::ScopedEnvironment env_;
};

// An explicit name comes first, then shorter forms made by dropping trailing subtags, then the
// user's locale and its language. A suffix after an underscore is dropped, so de-DE_phoneb gives
// de-DE. Without an explicit name, LC_ALL outranks LC_MESSAGES and LANG, LANGUAGE is a
// colon-separated list, and zh_TW becomes zh-Hant-TW.
TEST_F(ResourcesHelperTest, CandidatesFromTheLocaleSettings) {
    const struct {
        const wchar_t* explicitName;
        const char *language, *all, *messages, *lang;
        std::vector<std::wstring> first;  // the list starts with these
    } cases[] = {
        {L"ja-JP", nullptr, nullptr, nullptr, "en_US.UTF-8", {L"ja-JP", L"ja", L"en-US", L"en"}},
        {L"ja", nullptr, nullptr, nullptr, "C", {L"ja", L"en-US", L"en"}},
        {L"de-DE_phoneb", nullptr, nullptr, nullptr, "C", {L"de-DE", L"de", L"en-US"}},
        {L"zh-Hant-TW", nullptr, nullptr, nullptr, "C", {L"zh-Hant-TW", L"zh-Hant", L"zh", L"en-US"}},
        // The UI language takes the default locale's region when they share the language.
        {L"", nullptr, nullptr, "fr_CA.UTF-8", "fr_FR.UTF-8", {L"fr-FR", L"fr", L"fr-CA"}},
        {L"", nullptr, nullptr, "en_US.UTF-8", "en_GB.UTF-8", {L"en-GB", L"en", L"en-US"}},
        {L"", nullptr, "ja_JP.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", {L"ja-JP", L"ja"}},
        {L"", "pt_BR:pt", nullptr, nullptr, "pt_BR.UTF-8", {L"pt-BR", L"pt"}},
        {L"", nullptr, nullptr, nullptr, "zh_TW.UTF-8", {L"zh-Hant-TW", L"zh-Hant", L"zh"}},
        // LANGUAGE is not read in the C locale.
        {L"", "de", nullptr, nullptr, "C", {L"en-US", L"en", L""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.explicitName) + " LANGUAGE=" + (c.language ? c.language : "") +
                     " LANG=" + (c.lang ? c.lang : ""));
        // The locale is set again for every case because the list is computed from the environment
        // at each call.
        locale(c.language, c.all, c.messages, c.lang);
        const std::vector<std::wstring> list = ResourcesHelper::getPreferredLanguages(c.explicitName);
        // A case fixes only the head of the list; later entries may hold further fallbacks, so
        // only a prefix is compared.
        ASSERT_GE(list.size(), c.first.size());
        EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), list.begin()));
        // Never a name twice; the empty name once, with "en" and "en-US" at its latest after it.
        std::vector<std::wstring> sorted = list;
        std::sort(sorted.begin(), sorted.end());
        // Sorting brings equal names together, so adjacent_find returning end means no name occurs
        // twice.
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
        const auto empty = std::find(list.begin(), list.end(), std::wstring());
        ASSERT_NE(empty, list.end());
        EXPECT_NE(std::find(list.begin(), list.end(), L"en"), list.end());
        EXPECT_NE(std::find(list.begin(), list.end(), L"en-US"), list.end());
        // list.end() - empty counts the empty name plus every entry after it, so at most two names
        // may follow it. In the last case, en-US, en and the empty name, it stands at the very
        // end.
        EXPECT_LE(list.end() - empty, 3);
    }
}

TEST_F(ResourcesHelperTest, LoadsTheBuiltJapaneseModule) {
    locale(nullptr, nullptr, nullptr, "en_US.UTF-8");
    // ja-JP is asked for, but getLanguage reports ja, the candidate whose module loaded.
    ResourcesHelper::createInstance(L"ja-JP");
    ASSERT_NE(ResourcesHelper::getModule(), nullptr);
    EXPECT_EQ(ResourcesHelper::getLanguage(), L"ja");
    EXPECT_EQ(ResourcesHelper::loadTitle(), L"Ulvo Oxbrae");
    EXPECT_EQ(ResourcesHelper::loadRegistryKeyName(), L"Ulvo Oxbrae");
    EXPECT_EQ(ResourcesHelper::getClientTag(), "ulvo-oxbrae-win");
    // A second creation keeps the first.
    ResourcesHelper::createInstance(L"de");
    EXPECT_EQ(ResourcesHelper::getLanguage(), L"ja");
    ResourcesHelper::destroyInstance();
    EXPECT_EQ(ResourcesHelper::getModule(), nullptr);
    EXPECT_EQ(ResourcesHelper::getLanguage(), L"");
    EXPECT_EQ(ResourcesHelper::loadTitle(), L"");
    // The tag's leading part comes from the module; with none loaded only -oxbrae-win is left,
    // while the other texts become empty.
    EXPECT_EQ(ResourcesHelper::getClientTag(), "-oxbrae-win");
}

TEST_F(ResourcesHelperTest, WithoutAModuleTheProgramGoesOnWithEmptyTexts) {
    locale(nullptr, nullptr, nullptr, "C");
    TestPeers::TempDir dir;
    TestSupport::CapturedLog log("restore:resources");
    // An empty temporary folder gives no module; the error is logged and texts come back empty,
    // with nothing thrown.
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir.path()));
    EXPECT_EQ(ResourcesHelper::getModule(), nullptr);
    EXPECT_EQ(ResourcesHelper::loadTitle(), L"");
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "FAILURE: Could not load resources"));
}

// Only the absolute folder given, and only below it by a locale name: a relative folder, the working
// directory, or a language that climbs out never load a module placed there.
TEST_F(ResourcesHelperTest, ModuleOnlyFromTheAbsoluteFolder) {
    locale(nullptr, nullptr, nullptr, "C");
    TestPeers::TempDir dir;
    ASSERT_EQ(TestPeers::runShell(dir.path(), "mkdir -p ja en-US sub/empty"), 0);
    const std::string module = TestPeers::buildResourceModule(dir.file("ja"), "STRINGTABLE\nBEGIN\n 103 \"planted\"\nEND\n");
    ASSERT_FALSE(module.empty());
    // The same module sits in ja, in en-US, which the C locale falls back to, and in the folder
    // itself. A relative folder or a climbing language name would therefore find a copy wherever
    // it resolved.
    ASSERT_EQ(TestPeers::runShell(dir.path(), "cp ja/Kivrel.dll.mui en-US/ && cp ja/Kivrel.dll.mui Kivrel.dll.mui"), 0);
    // Runs the cases from inside the temporary folder so that the relative folders resolve to it;
    // the destructor restores the old working directory when the test ends.
    struct WorkingDirectory {
        char saved[4096] = {};
        explicit WorkingDirectory(const std::string& path) {
            EXPECT_NE(::getcwd(saved, sizeof saved), nullptr);
            EXPECT_EQ(::chdir(path.c_str()), 0);
        }
        ~WorkingDirectory() { EXPECT_EQ(::chdir(saved), 0); }
    } inDir(dir.path());
    const struct {
        const wchar_t* language;
        std::wstring folder;
    } cases[] = {
        {L"ja", L"."},
        {L"ja", L""},
        {L"ja", L"sub/.."},
        {L"../../ja", Quarnel::toUtf16(dir.file("sub/empty"))},
        {L"..", Quarnel::toUtf16(dir.file("sub/empty"))},
    };
    // destroyInstance after each case is needed because createInstance keeps an existing instance,
    // so a later case would otherwise test nothing.
    for (const auto& c : cases) {
        ResourcesHelper::createInstance(c.language, c.folder);
        EXPECT_EQ(ResourcesHelper::getModule(), nullptr) << narrow(c.language) << " in " << narrow(c.folder);
        ResourcesHelper::destroyInstance();
    }
    // The same files load from the absolute folder.
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir.path()));
    // loadTitle returns string 103, so planted proves the module came from the absolute folder.
    EXPECT_EQ(ResourcesHelper::loadTitle(), L"planted");
}

// Every string id the program reads, from the module the build makes.
TEST_F(ResourcesHelperTest, EveryStringTheProgramReadsIsInTheModule) {
    locale(nullptr, nullptr, nullptr, "C");
    ResourcesHelper::createInstance(L"ja");
    HMODULE module = ResourcesHelper::getModule();
    ASSERT_NE(module, nullptr);
    std::vector<UINT> ids;
    for (UINT id = 102; id <= 203; ++id)
        ids.push_back(id);
    for (UINT id : {206u, 207u, 1494u, 1557u, 1737u, 1754u, 1761u, 1855u, 1857u, 1859u, 8002u, 8004u, 16010u,
                    16012u, 16014u, 20001u, 20023u, 20025u, 20026u, 20027u, 20028u, 20029u})
        ids.push_back(id);
    for (UINT id = 300; id <= 317; ++id)
        ids.push_back(id);
    // The ids are 102 to 203, 300 to 317 and a list of single ids. LoadStringW returns the number
    // of characters copied, so zero marks a missing string.
    for (UINT id : ids) {
        wchar_t buffer[1024];
        EXPECT_GT(LoadStringW(module, id, buffer, 1024), 0) << "string " << id;
    }
    // Strings 204 and 205 belong to another module.
    wchar_t buffer[16];
    // The zero return for 204 shows the check can tell a missing string from a present one.
    EXPECT_EQ(LoadStringW(module, 204, buffer, 16), 0);
    // Texts arrive as they were written, through UTF-16.
    const struct {
        UINT id;
        const wchar_t* text;
    } texts[] = {
        {104, L"計算中..."},
        {109, L"ULVOOXBRAE"},
        {120, L"UlvoOxbrae.db"},
        {166, L"ファイルにキーが含まれていませんでした。\n有効なキー ファイルを指定してください。"},
        {182, L"Ulvo オンライン バックアップ"},
        {197, L" リストア定義ファイルが無効です。"},
        {315, L"VSS 最終ステータス: "},
        {20029, L"パッケージの出荷暗号化キーが正しくありません:\n\n%s"},
    };
    // Comparing whole strings, Japanese text, ellipsis, newline and format marker included,
    // catches any change of encoding between the source and the loaded text.
    for (const auto& t : texts) {
        wchar_t text[1024];
        LoadStringW(module, t.id, text, 1024);
        EXPECT_EQ(std::wstring(text), t.text) << t.id;
    }
    // The CA bundle is a CACERTS resource of type X509, the type SocketClient::initialize is given
    // in the service tests.
    HRSRC certificates = FindResourceExW(module, L"X509", L"CACERTS", 0x411);
    ASSERT_NE(certificates, nullptr);
    const std::string pem(static_cast<const char*>(LoadResource(module, certificates)),
                          SizeofResource(module, certificates));
    size_t count = 0;
    // Each search starts one past the last match, so every BEGIN marker is counted once; six
    // markers means six certificates.
    for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
        ++count;
    EXPECT_EQ(count, 6u);
}

// Language matching ignores case (FR, pt-br). French and Brazilian Portuguese treat 0 and 1 as
// singular, while European Portuguese and German make 0 plural. A negative count is plural in
// English, Japanese and Chinese never use the plural, and an empty language gives plural for 2.
TEST(ResourcesHelperRules, PluralForms) {
    const struct {
        const wchar_t* language;
        int32_t count;
        bool plural;
    } cases[] = {
        {L"fr-FR", 0, false}, {L"fr-FR", 1, false}, {L"FR", 2, true},     {L"pt-BR", 1, false},
        {L"pt-br", 0, false}, {L"pt-PT", 0, true},  {L"de", 0, true},     {L"de", 1, false},
        {L"en-US", -1, true}, {L"ja-JP", 5, false}, {L"zh-Hant", 2, false}, {L"", 2, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResourcesHelper::usePluralForm(c.language, c.count), c.plural)
            << narrow(c.language) << " " << c.count;
}

// Names are matched as written: en-uk gives english-uk and the other English names english-us, and
// pt-PT gives portuguese-brazilian. An unlisted language, upper-case JA or an empty name give an
// empty string.
TEST(ResourcesHelperRules, CrtLocaleNames) {
    const struct {
        const wchar_t* language;
        const wchar_t* crt;
    } cases[] = {
        {L"en-uk", L"english-uk"}, {L"en-GB", L"english-us"}, {L"en-UK", L"english-us"}, {L"de-AT", L"german"},
        {L"fr", L"french"},        {L"it-IT", L"italian"},     {L"es-MX", L"spanish"},   {L"pt-PT", L"portuguese-brazilian"},
        {L"ja-JP", L"japanese"},   {L"nl-NL", L""},            {L"JA", L""},             {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResourcesHelper::toCrtLocaleName(c.language), c.crt) << narrow(c.language);
}

// LC_ALL is unset so that LANG alone decides; the C locale names no country and gives US.
TEST(ResourcesHelperRules, CountryFromTheUserLocale) {
    TestSupport::ScopedEnvironment env;
    env.unset("LC_ALL");
    const struct {
        const char* lang;
        const wchar_t* country;
    } cases[] = {{"ja_JP.UTF-8", L"JP"}, {"de_AT.UTF-8", L"AT"}, {"C", L"US"}};
    for (const auto& c : cases) {
        env.set("LANG", c.lang);
        EXPECT_EQ(ResourcesHelper::getCountryCode(), c.country) << c.lang;
    }
}

TEST(ResourcesHelperRules, AppLocaleNeverFailsStartUp) {
    // The system may lack the locale a language stands for; the program then keeps the user's default.
    for (const wchar_t* name : {L"japanese", L"english-us", L"no such locale", L""}) {
        EXPECT_NO_THROW(setAppLocale(name)) << narrow(name);
        // Reading the locale back after a set that could not take effect must not throw either.
        EXPECT_NO_THROW(getAppLocale());
    }
}

}  // namespace
