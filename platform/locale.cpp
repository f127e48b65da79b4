/*
 * Answers the Windows locale calls from POSIX settings: environment variables for the user, and
 * LANG lines of two configuration files for the system. localeNameFromPosix turns each setting
 * into a Windows name, with en-US as the fallback. Identifiers and ISO codes come from linear
 * searches of the built-in table. Names leave through copyName (one terminated name) or
 * copyLanguages (a list ended by an extra zero). Nothing is cached, so each call rereads its
 * sources.
 */
#include "platform/locale.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/locale_table.h"

namespace Platform {
namespace {

const wchar_t kFallbackLocale[] = L"en-US";

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The language and the region of a table name ("sr-Latn-CS" -> "sr", "CS"; "es-ES_tradnl" -> "es", "ES").
void nameParts(const std::string& name, std::string& language, std::string& region) {
    std::string text = name.substr(0, name.find('_'));
    size_t dash = text.find('-');
    language = text.substr(0, dash);
    region.clear();
    while (dash != std::string::npos) {
        size_t next = text.find('-', dash + 1);
        std::string part = text.substr(dash + 1, next == std::string::npos ? std::string::npos : next - dash - 1);
        // A four-character part that starts upper case and then lower case is a script such as
        // Latn and is skipped. Any other part overwrites the region, so the last such part wins.
        if (!(part.size() == 4 && isUpper(part[0]) && isLower(part[1]))) region = part;
        dash = next;
    }
}

// An exact identifier wins. Only when none matches does a neutral value (nonzero, within the low
// ten bits) take the first entry whose low ten bits equal it; since the table ascends, the lowest
// such identifier wins. An absent identifier above 0x3FF gives null.
const LocaleEntry* entryOf(LCID locale) {
    size_t count;
    const LocaleEntry* table = localeTable(count);
    for (size_t i = 0; i < count; ++i)
        if (table[i].lcid == locale) return &table[i];
    // A neutral identifier stands for its language: the first locale of that language speaks for it.
    if (locale != 0 && locale <= 0x3FF)
        for (size_t i = 0; i < count; ++i)
            if ((table[i].lcid & 0x3FF) == locale) return &table[i];
    return nullptr;
}

LCID lcidOf(const std::wstring& name) {
    size_t count;
    const LocaleEntry* table = localeTable(count);
    for (size_t i = 0; i < count; ++i)
        if (widen(table[i].name) == name) return table[i].lcid;
    return LOCALE_CUSTOM_DEFAULT;
}

// Only the first non-empty variable decides. With LC_ALL="C" and LANG="de_DE.UTF-8" the answer is
// en-US, because an unusable value falls back at once instead of trying the later variables.
std::wstring localeFrom(std::initializer_list<const char*> variables) {
    for (const char* variable : variables) {
        std::string value = environment(variable);
        if (value.empty()) continue;
        std::wstring name;
        return localeNameFromPosix(value, name) ? name : kFallbackLocale;
    }
    return kFallbackLocale;
}

std::wstring userLocaleName() { return localeFrom({"LC_ALL", "LANG"}); }

std::wstring systemLocaleName() {
    for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("LANG=", 0) != 0) continue;
            std::string value = line.substr(5);
            // Strips one pair of matching quotes, so LANG="de_DE.UTF-8" gives de_DE.UTF-8; a lone
            // or mismatched quote stays in the value.
            if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
                value = value.substr(1, value.size() - 2);
            std::wstring name;
            if (localeNameFromPosix(value, name)) return name;
        }
    }
    return kFallbackLocale;
}

std::vector<std::wstring> userUiLanguages() {
    std::string messages;
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        messages = environment(variable);
        if (!messages.empty()) break;
    }
    std::wstring locale;
    if (!localeNameFromPosix(messages, locale)) return {kFallbackLocale};
    std::vector<std::wstring> languages;
    std::string list = environment("LANGUAGE");
    // The <= bound gives the piece after the last colon its turn, or the whole list when there is
    // no colon; an empty list yields one empty piece, which fails to parse. For example,
    // "pt_BR:pt:pt_BR" gives pt-BR, pt: the repeat is dropped and first order is kept.
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(':', at);
        if (end == std::string::npos) end = list.size();
        std::wstring name;
        if (localeNameFromPosix(list.substr(at, end - at), name)) {
            bool seen = false;
            for (const std::wstring& l : languages) seen = seen || l == name;
            if (!seen) languages.push_back(name);
        }
        at = end + 1;
    }
    if (languages.empty()) languages.push_back(locale);
    return languages;
}

// Sizes count the terminator, so "en-US" needs 6. A size of 0 only reports that need. A negative
// size, or a null buffer with a nonzero size, is invalid. The default-name calls reject size 0
// before they get here, so only GetLocaleInfoW uses the query form.
int copyName(const std::wstring& text, LPWSTR buffer, int size) {
    const int needed = int(text.size()) + 1;
    if (size < 0 || (size > 0 && buffer == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return needed;
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return needed;
}

BOOL copyLanguages(const std::vector<std::wstring>& languages, DWORD flags, ULONG* numLanguages, LPWSTR buffer,
                   ULONG* bufferSize) {
    if ((flags != 0 && flags != MUI_LANGUAGE_NAME) || numLanguages == nullptr || bufferSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // One unit per name plus its terminator, plus the closing zero: {"pt-BR", "pt"} needs 6 + 3 +
    // 1 = 10.
    ULONG needed = 1;
    for (const std::wstring& l : languages) needed += ULONG(l.size()) + 1;
    // A null buffer is a size query that succeeds with both outputs filled in. A short buffer
    // fails with only *bufferSize written, leaving *numLanguages as it was.
    if (buffer != nullptr && *bufferSize < needed) {
        *bufferSize = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    *bufferSize = needed;
    *numLanguages = ULONG(languages.size());
    if (buffer != nullptr) {
        for (const std::wstring& l : languages) {
            buffer = std::copy(l.begin(), l.end(), buffer);
            *buffer++ = L'\0';
        }
        *buffer = L'\0';
    }
    return TRUE;
}

}  // namespace

// Drops the @modifier first and then the .codeset, keeping only latin and cyrillic as scripts:
// "sr_RS@latin" gives "sr-Latn-RS" and "de_DE@euro" gives "de-DE". The language must be two or
// three lower-case letters, so "C" and "POSIX" fail. When an underscore is present, the region
// must be two capitals or three digits, so "es_419" gives "es-419" and "en_" fails.
bool localeNameFromPosix(const std::string& posix, std::wstring& name) {
    std::string text = posix, modifier;
    size_t at = text.find('@');
    if (at != std::string::npos) {
        modifier = text.substr(at + 1);
        text.erase(at);
    }
    text = text.substr(0, text.find('.'));
    size_t underscore = text.find('_');
    std::string language = text.substr(0, underscore);
    std::string region = underscore == std::string::npos ? "" : text.substr(underscore + 1);
    if (language.size() < 2 || language.size() > 3) return false;
    for (char c : language)
        if (!isLower(c)) return false;
    if (underscore != std::string::npos) {
        bool letters = region.size() == 2 && isUpper(region[0]) && isUpper(region[1]);
        bool digits = region.size() == 3 && isDigit(region[0]) && isDigit(region[1]) && isDigit(region[2]);
        if (!letters && !digits) return false;
    }
    std::string result = language;
    if (modifier == "latin") result += "-Latn";
    if (modifier == "cyrillic") result += "-Cyrl";
    if (!region.empty()) result += "-" + region;
    name = widen(result);
    return true;
}

bool tableLocaleName(LCID locale, std::wstring& name) {
    size_t count;
    const LocaleEntry* table = localeTable(count);
    for (size_t i = 0; i < count; ++i)
        if (table[i].lcid == locale) {
            name = widen(table[i].name);
            return true;
        }
    return false;
}

}  // namespace Platform

LCID GetUserDefaultLCID() { return Platform::lcidOf(Platform::userLocaleName()); }

LCID GetSystemDefaultLCID() { return Platform::lcidOf(Platform::systemLocaleName()); }

int GetUserDefaultLocaleName(LPWSTR name, int size) {
    if (name == nullptr || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Platform::copyName(Platform::userLocaleName(), name, size);
}

int GetSystemDefaultLocaleName(LPWSTR name, int size) {
    if (name == nullptr || size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Platform::copyName(Platform::systemLocaleName(), name, size);
}

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int size) {
    if (locale == LOCALE_USER_DEFAULT) locale = GetUserDefaultLCID();
    if (locale == LOCALE_SYSTEM_DEFAULT) locale = GetSystemDefaultLCID();
    // The type is checked before the locale, so a bad type reports ERROR_INVALID_FLAGS even for an
    // unknown locale.
    if (type != LOCALE_SISO639LANGNAME && type != LOCALE_SISO3166CTRYNAME) {
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const Platform::LocaleEntry* entry = Platform::entryOf(locale);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string language, region;
    // Both codes come from the entry's name: "sr-Latn-CS" gives "sr" and "CS". A name without a
    // region gives an empty country string, which still needs one character for its terminator.
    Platform::nameParts(entry->name, language, region);
    return Platform::copyName(Platform::widen(type == LOCALE_SISO639LANGNAME ? language : region), data, size);
}

BOOL EnumSystemLocalesW(LOCALE_ENUMPROCW proc, DWORD flags) {
    if (proc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (flags != LCID_INSTALLED && flags != LCID_SUPPORTED) {
        SetLastError(ERROR_INVALID_FLAGS);
        return FALSE;
    }
    size_t count;
    const Platform::LocaleEntry* table = Platform::localeTable(count);
    // Both accepted flags walk the whole table, and stopping early through the callback still
    // returns TRUE.
    for (size_t i = 0; i < count; ++i) {
        char hex[9];
        // Nine bytes hold eight upper-case hex digits and the terminator, so 0x409 becomes
        // "00000409".
        std::snprintf(hex, sizeof hex, "%08X", unsigned(table[i].lcid));
        std::wstring text = Platform::widen(hex);
        if (!proc(text.data())) break;
    }
    return TRUE;
}

BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize) {
    return Platform::copyLanguages(Platform::userUiLanguages(), flags, numLanguages, buffer, bufferSize);
}

BOOL GetSystemPreferredUILanguages(DWORD flags, ULONG* numLanguages, LPWSTR buffer, ULONG* bufferSize) {
    return Platform::copyLanguages({Platform::systemLocaleName()}, flags, numLanguages, buffer, bufferSize);
}
