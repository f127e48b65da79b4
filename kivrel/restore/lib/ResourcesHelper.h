#pragma once
// The language side of the program: the process-wide language resource module and the choice of its
// language, the plural rule of counted texts, the C-runtime locale name of a language, the user's country,
// and locale names ("en-US", "sr-Latn-CS", "de-DE_phoneb") taken apart, put together and converted from
// locale identifiers (LCIDs), with the program's own table where the system's conversions are missing on
// older Windows versions.
//
// The module of a language is "<language>/Kivrel.dll.mui" inside the program's own folder (an absolute
// path), loaded as data: never from the working directory, never for an empty candidate, and only for a
// candidate that is a locale name (letters, digits, "-" and "_"), so no language setting can point it
// elsewhere.
//
// createInstance and destroyInstance run on the user-interface thread at start-up and at the end of
// shutdown; in between, every reader may run on any thread, since nothing changes.

#include <locale>
#include <mutex>
#include <string>
#include <vector>

#include "platform/locale.h"
#include "platform/types.h"

class ResourcesHelper {
public:
    // Creates the singleton and loads the module of the first candidate language that has one; a second
    // call does nothing. The folder form is for tests, which load modules they built: an absolute folder
    // that holds the language folders.
    static void createInstance(const std::wstring& language);
    static void createInstance(const std::wstring& language, const std::wstring& moduleFolder);
    // Unloads the module and deletes the singleton.
    static void destroyInstance();
    // Null without a module or a singleton.
    static HMODULE getModule();
    // The candidate whose folder held the module; empty when none loaded.
    static std::wstring getLanguage();
    // Strings 103 (the title), 186 (the program's folder and registry key name) and 102 followed by
    // "-oxbrae-win" in UTF-8 (the client tag); empty when missing.
    static std::wstring loadTitle();
    static std::wstring loadRegistryKeyName();
    static std::string getClientTag();

    // Ordered, without repeats: the explicit name, the user's then the system's UI languages combined with
    // their default locales, each with its shorter fallbacks; then the empty name; then "en" and "en-US".
    static std::vector<std::wstring> getPreferredLanguages(const std::wstring& explicitLanguage);
    static bool usePluralForm(const std::wstring& language, int32_t count);
    // "english-us", "japanese", ... ; empty for a language without one.
    static std::wstring toCrtLocaleName(const std::wstring& language);
    // The user's nation as two letters ("US", "JP"; "XX" when the system names none).
    static std::wstring getCountryCode();

    // Language, then optional "-" script, "-" region, "-" variant and "_" sort order; a script is told
    // from a region by its case ("Latn"). False for a malformed name ("-x", "en-U"); the parts then hold
    // what was found before the fault.
    static bool parseLocaleName(const std::wstring& name, std::wstring& language, std::wstring& script,
                                std::wstring& region, std::wstring& variant, std::wstring& sortOrder);
    // A variant without a region is not written.
    static std::wstring composeLocaleName(const std::wstring& language, const std::wstring& script,
                                          const std::wstring& region, const std::wstring& variant,
                                          const std::wstring& sortOrder);
    // Adds the script that Mongolian in Mongolia and Chinese by region imply ("zh-TW" -> "zh-Hant-TW").
    static std::wstring normalizeLocaleName(const std::wstring& name);
    // The default locale when it speaks the UI language's language, else the UI language.
    static std::wstring combineLocaleNames(const std::wstring& uiLanguage, const std::wstring& defaultLocale);
    // Empty when the LCID has no name.
    static std::wstring lcidToLocaleName(LCID lcid);

private:
    explicit ResourcesHelper(const std::wstring& language, const std::wstring& moduleFolder);
    ~ResourcesHelper();
    ResourcesHelper(const ResourcesHelper&) = delete;
    ResourcesHelper& operator=(const ResourcesHelper&) = delete;

    std::mutex m_lock;
    HMODULE m_module = nullptr;
};

// A copy of the program locale, which formats dates and numbers for display: the user's default locale
// until setAppLocale replaces it. The global locale of the standard library stays the classic one.
std::locale getAppLocale();
// Start-up's choice for an explicit language: the locale a C-runtime name of toCrtLocaleName stands for
// ("japanese" is ja_JP.UTF-8). An empty name, or one this system has no locale for, gives the user's
// default locale.
void setAppLocale(const std::wstring& crtLocaleName);
