/*
 * Builds an ordered list of candidate languages (the explicit one, then the user's and the
 * system's UI languages with their locales, then English) and hands it to the system as the
 * preferred UI languages. It then loads the first candidate's "Kivrel.dll.mui" found below the
 * module folder, as a data file, into one process-wide instance. Every string loader goes through
 * getModule, so each gives empty text before createInstance has run and after destroyInstance.
 * Beside this sit the plural rule, the C-runtime name table, the country lookup and the program
 * locale that setAppLocale replaces.
 */
#include "kivrel/restore/lib/ResourcesHelper.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

#include "kivrel/restore/lib/OptionalApis.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:resources");

ResourcesHelper* g_instance = nullptr;
// Written once by the constructor, before any reader runs.
std::wstring g_language;

std::locale userDefaultLocale() {
    try {
        // std::locale("") takes the environment's locale and throws std::runtime_error when that
        // name is not one this system has.
        return std::locale("");
    } catch (const std::runtime_error&) {
        // A locale setting the system cannot make: the program still starts.
        return std::locale::classic();
    }
}

std::locale& appLocale() {
    // Made on first call, so the user's default is read only when something first asks for the
    // program locale; setAppLocale assigns through this reference.
    static std::locale locale = userDefaultLocale();
    return locale;
}

// The folder of the running program, absolute.
std::wstring programFolder() {
    char path[PATH_MAX];
    // One byte is held back because readlink writes no terminator, and the string is built from
    // the returned length. Failure gives an empty folder, which the constructor's absolute-path
    // test rejects, so no module loads.
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        return std::wstring();
    const std::string program(path, size_t(size));
    // Cuts at the last "/": "/opt/app/bin/prog" gives "/opt/app/bin".
    return Quarnel::toUtf16(program.substr(0, program.rfind('/')));
}

// A candidate that can only name one folder below the program's: a locale name.
bool isLanguageFolderName(const std::wstring& name) {
    if (name.empty() || name.size() > LOCALE_NAME_MAX_LENGTH)
        return false;
    // The character set leaves out "/" and ".", so a candidate can be neither a path nor "..", and
    // the empty name is already refused above.
    return std::all_of(name.begin(), name.end(), [](wchar_t c) {
        return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
               c == L'_';
    });
}

void addWithFallbacks(std::vector<std::wstring>& list, const std::wstring& name) {
    std::wstring language, script, region, variant, sortOrder;
    // The result of parseLocaleName is ignored: a malformed name still adds whatever parts were
    // read before the fault.
    ResourcesHelper::parseLocaleName(name, language, script, region, variant, sortOrder);
    auto add = [&list](const std::wstring& candidate) {
        if (std::find(list.begin(), list.end(), candidate) == list.end())
            list.push_back(candidate);
    };
    // The sort order is never kept, and parts are dropped from the end one at a time, each shorter
    // name being added: "sr-Latn-CS" adds "sr-Latn-CS", "sr-Latn" and "sr"; "de-DE_phoneb" adds
    // "de-DE" and "de". A name already in the list is not added again, so its first position
    // stands.
    add(ResourcesHelper::composeLocaleName(language, script, region, variant, std::wstring()));
    if (!variant.empty()) {
        variant.clear();
        add(ResourcesHelper::composeLocaleName(language, script, region, variant, std::wstring()));
    }
    if (!region.empty()) {
        region.clear();
        add(ResourcesHelper::composeLocaleName(language, script, region, variant, std::wstring()));
    }
    if (!script.empty()) {
        script.clear();
        add(ResourcesHelper::composeLocaleName(language, script, region, variant, std::wstring()));
    }
}

// The names of a double-null-terminated list, as the preferred-language calls give it.
std::vector<std::wstring> languageList(BOOL (*call)(ULONG*, LPWSTR, ULONG*)) {
    ULONG count = 0, size = 0;
    // The first call passes no buffer and only asks for the size in characters; a failing call or
    // a zero size gives no names.
    if (!call(&count, nullptr, &size) || size == 0)
        return {};
    std::vector<wchar_t> buffer(size);
    if (!call(&count, buffer.data(), &size))
        return {};
    std::vector<std::wstring> names;
    // Walks the buffer one name at a time and stops at the empty name that ends the list or at the
    // end of the buffer.
    for (const wchar_t* at = buffer.data(); at < buffer.data() + buffer.size() && *at; at += names.back().size() + 1)
        names.emplace_back(at);
    return names;
}

std::wstring defaultLocaleName(int (*call)(LPWSTR, int)) {
    // The optional call may be missing on this system; that reads as no default locale.
    if (call == nullptr)
        return std::wstring();
    wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
    // The call returns the number of characters written, so a result of zero or less means failure
    // and gives an empty name.
    return call(name, LOCALE_NAME_MAX_LENGTH) > 0 ? std::wstring(name) : std::wstring();
}

void addUiLanguages(std::vector<std::wstring>& list, const std::vector<std::wstring>& uiLanguages,
                    const std::wstring& defaultLocale) {
    const std::wstring locale = ResourcesHelper::normalizeLocaleName(defaultLocale);
    for (const std::wstring& ui : uiLanguages) {
        const std::wstring normalized = ResourcesHelper::normalizeLocaleName(ui);
        // Each UI language is tried first as combined with the default locale, then on its own
        // when that differs. With UI "en-US" and locale "en-GB", this adds "en-GB" and "en", then
        // "en-US".
        const std::wstring combined = ResourcesHelper::combineLocaleNames(normalized, locale);
        addWithFallbacks(list, combined);
        if (combined != normalized)
            addWithFallbacks(list, normalized);
    }
}

std::wstring loadString(UINT id, int size) {
    HMODULE module = ResourcesHelper::getModule();
    if (module == nullptr)
        return std::wstring();
    std::vector<wchar_t> buffer(size);
    // LoadStringW returns the number of characters copied, without the terminator, and 0 when the
    // string is missing. A string longer than the buffer comes back cut short.
    const int length = LoadStringW(module, id, buffer.data(), size);
    return std::wstring(buffer.data(), length > 0 ? size_t(length) : 0);
}

// Compares only the first wcslen(prefix) characters, so "fr" matches "fr-CA"; with ignoreCase,
// each pair is lowered before the comparison.
bool startsWith(const std::wstring& text, const wchar_t* prefix, bool ignoreCase) {
    const size_t length = std::wcslen(prefix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        wchar_t a = text[i], b = prefix[i];
        if (ignoreCase) {
            a = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(a)));
            b = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(b)));
        }
        if (a != b)
            return false;
    }
    return true;
}

constexpr Ulvo::GEOCLASS kGeoClassNation = 16;
constexpr Ulvo::GEOTYPE kGeoIso2 = 4;

}  // namespace

ResourcesHelper::ResourcesHelper(const std::wstring& language, const std::wstring& moduleFolder) {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::vector<std::wstring> candidates = getPreferredLanguages(language);
    // The system takes the list up to the first empty name.
    std::wstring joined;
    for (const std::wstring& candidate : candidates) {
        joined += candidate;
        joined += L'\0';
    }
    joined += L'\0';
    Ulvo::loadOptionalApis();
    ULONG count = 0;
    // Only one of the two calls is made: the process-wide one when this system has it, otherwise
    // the one for the calling thread only. The count of languages set is not read.
    if (Ulvo::OptionalApi::SetProcessPreferredUILanguages)
        Ulvo::OptionalApi::SetProcessPreferredUILanguages(MUI_LANGUAGE_NAME, joined.c_str(), &count);
    else if (Ulvo::OptionalApi::SetThreadPreferredUILanguages)
        Ulvo::OptionalApi::SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, joined.c_str(), &count);
    // Only an absolute folder is searched; an empty or relative one leaves the module unloaded.
    if (!moduleFolder.empty() && moduleFolder[0] == L'/') {
        for (const std::wstring& candidate : candidates) {
            if (!isLanguageFolderName(candidate))
                continue;
            const std::wstring path = moduleFolder + L"/" + candidate + L"/Kivrel.dll.mui";
            // Candidates are tried in list order and the first module that loads wins. The name
            // test skips the empty candidate, while "en" and "en-US", which come after it and so
            // never reach the system's list, are still tried here.
            m_module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
            if (m_module) {
                g_language = candidate;
                break;
            }
        }
    }
    // A missing module is logged but not fatal: every string loader then gives empty text.
    if (m_module == nullptr)
        QUARNEL_LOG_ERROR(g_log) << "FAILURE: Could not load resources";
}

ResourcesHelper::~ResourcesHelper() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_module == nullptr)
        return;
    // When FreeLibrary fails, the handle is kept and the error logged; destroyInstance deletes the
    // instance anyway.
    if (FreeLibrary(m_module))
        m_module = nullptr;
    else
        QUARNEL_LOG_ERROR(g_log) << "FAILURE: Unable to unload the resource container, last error = "
                                 << GetLastError();
}

// The production form searches the folder of the running program.
void ResourcesHelper::createInstance(const std::wstring& language) { createInstance(language, programFolder()); }

void ResourcesHelper::createInstance(const std::wstring& language, const std::wstring& moduleFolder) {
    if (g_instance == nullptr)
        g_instance = new ResourcesHelper(language, moduleFolder);
}

void ResourcesHelper::destroyInstance() {
    if (g_instance == nullptr)
        return;
    delete g_instance;
    g_instance = nullptr;
    // Cleared after the instance is gone, so getLanguage reports empty once no module is loaded.
    g_language.clear();
}

HMODULE ResourcesHelper::getModule() {
    if (g_instance == nullptr)
        return nullptr;
    // The instance's mutex is held only while the handle is read.
    std::lock_guard<std::mutex> lock(g_instance->m_lock);
    return g_instance->m_module;
}

std::wstring ResourcesHelper::getLanguage() { return g_language; }

std::wstring ResourcesHelper::loadTitle() { return loadString(103, 100); }

std::wstring ResourcesHelper::loadRegistryKeyName() { return loadString(186, 100); }

// A missing string 102 still gives "-oxbrae-win" on its own.
std::string ResourcesHelper::getClientTag() { return Quarnel::toUtf8(loadString(102, 256)) + "-oxbrae-win"; }

std::vector<std::wstring> ResourcesHelper::getPreferredLanguages(const std::wstring& explicitLanguage) {
    std::vector<std::wstring> list;
    if (!explicitLanguage.empty())
        addWithFallbacks(list, explicitLanguage);
    // This platform is Windows 6.0 or later in every respect these calls need.
    Ulvo::loadOptionalApis();
    addUiLanguages(list, languageList(&Ulvo::getUserPreferredUILanguages),
                   defaultLocaleName(Ulvo::OptionalApi::GetUserDefaultLocaleName));
    addUiLanguages(list, languageList(&Ulvo::getSystemPreferredUILanguages),
                   defaultLocaleName(Ulvo::OptionalApi::GetSystemDefaultLocaleName));
    // The empty name marks where the list given to the system ends. Adding "en-US" then adds only
    // "en-US", since its fallback "en" is already present.
    list.push_back(std::wstring());
    addWithFallbacks(list, L"en");
    addWithFallbacks(list, L"en-US");
    return list;
}

bool ResourcesHelper::usePluralForm(const std::wstring& language, int32_t count) {
    // French and Brazilian Portuguese treat 0 and 1 as singular, Japanese and Chinese never use
    // the plural, and any other language uses it for every count but 1. For a count of 0, "fr-FR"
    // gives false and "de-DE" gives true.
    if (startsWith(language, L"fr", true) || startsWith(language, L"pt-br", true))
        return count != 0 && count != 1;
    if (startsWith(language, L"ja", true) || startsWith(language, L"zh", true))
        return false;
    return count != 1;
}

std::wstring ResourcesHelper::toCrtLocaleName(const std::wstring& language) {
    // Matched exactly, and before the table, because the table's "en" prefix would otherwise map
    // it to "english-us".
    if (language == L"en-uk")
        return L"english-uk";
    const struct {
        const wchar_t* prefix;
        const wchar_t* name;
    } names[] = {
        {L"en", L"english-us"}, {L"de", L"german"},  {L"fr", L"french"},
        {L"it", L"italian"},    {L"es", L"spanish"}, {L"pt", L"portuguese-brazilian"},
        {L"ja", L"japanese"},
    };
    // A case-sensitive prefix test in table order where the first match wins: "pt-PT" also gives
    // "portuguese-brazilian", while "EN-US" gives nothing.
    for (const auto& n : names)
        if (startsWith(language, n.prefix, false))
            return n.name;
    return std::wstring();
}

std::wstring ResourcesHelper::getCountryCode() {
    Ulvo::loadOptionalApis();
    // -1 stays when the call is missing, and the same branch handles -1 when the call returns it.
    Ulvo::GEOID nation = -1;
    if (Ulvo::OptionalApi::GetUserGeoID)
        nation = Ulvo::OptionalApi::GetUserGeoID(kGeoClassNation);
    else
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    switch (nation) {
        // These nation ids are answered from this table, not by the system's two-letter lookup.
        case 127: case 258: case 305: case 326: case 327: case 329: case 338: case 21242: return L"UM";
        case 303: case 348: return L"SH";
        case 308: return L"UK";
        case 314: return L"IO";
        case 323: return L"US";
        case 340: case 341: case 346: return L"MP";
        case -1: {
            // The buffer starts as "US", which is returned when GetLocaleInfoW writes nothing;
            // three characters hold two letters and the terminator.
            wchar_t code[3] = L"US";
            GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SISO3166CTRYNAME, code, 3);
            return code;
        }
        default: {
            wchar_t code[3] = {};
            // The count GetGeoInfoW returns includes the terminator, so only exactly two letters
            // are accepted. Any other result, or a missing call, gives "XX".
            if (Ulvo::OptionalApi::GetGeoInfoW &&
                Ulvo::OptionalApi::GetGeoInfoW(nation, kGeoIso2, code, 3, 0) == 3)
                return code;
            return L"XX";
        }
    }
}

// Returns a copy, so a later setAppLocale does not change a locale already handed out.
std::locale getAppLocale() { return appLocale(); }

void setAppLocale(const std::wstring& crtLocaleName) {
    const struct {
        const wchar_t* crt;
        const char* posix;
    } names[] = {
        {L"english-us", "en_US.UTF-8"}, {L"english-uk", "en_GB.UTF-8"}, {L"german", "de_DE.UTF-8"},
        {L"french", "fr_FR.UTF-8"},     {L"italian", "it_IT.UTF-8"},    {L"spanish", "es_ES.UTF-8"},
        {L"portuguese-brazilian", "pt_BR.UTF-8"}, {L"japanese", "ja_JP.UTF-8"},
    };
    for (const auto& n : names) {
        if (crtLocaleName != n.crt)
            continue;
        // A locale this system lacks throws. That ends the search and falls through to the user's
        // default, just as an unknown or empty name does.
        try {
            appLocale() = std::locale(n.posix);
            return;
        } catch (const std::runtime_error&) {
            break;
        }
    }
    appLocale() = userDefaultLocale();
}
