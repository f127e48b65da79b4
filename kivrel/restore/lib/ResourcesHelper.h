#pragma once
// The language side of the program: locale names ("en-US", "sr-Latn-CS", "de-DE_phoneb") taken apart, put
// together and converted from locale identifiers (LCIDs), with the program's own table where the system's
// conversions are missing on older Windows versions.

#include <string>

#include "platform/locale.h"

class ResourcesHelper {
public:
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
};
