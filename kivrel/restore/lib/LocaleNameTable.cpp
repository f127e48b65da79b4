/*
 * Builds, on first lookup and under one lock, a process-wide map from locale name to LCID. It
 * enumerates the supported system locales, then overlays fixed entries. Lookups compare the name
 * exactly against that map.
 */
#include "kivrel/restore/lib/LocaleNameTable.h"

#include <cwchar>
#include <map>
#include <mutex>

#include "kivrel/restore/lib/ResourcesHelper.h"

namespace {

// Guards g_table for both the one-time fill and every lookup.
std::mutex g_mutex;
std::map<std::wstring, int32_t> g_table;

// The enumeration's callback takes no context; it fills g_table under g_mutex.
BOOL addLocale(LPWSTR text) {
    // The enumeration hands each LCID over as hexadecimal text.
    const LCID lcid = LCID(std::wcstoul(text, nullptr, 16));
    std::wstring name = ResourcesHelper::lcidToLocaleName(lcid);
    if (!name.empty()) {
        // Assigning through operator[] lets a later locale with the same name overwrite an earlier
        // one.
        g_table[name] = int32_t(lcid);
        std::wstring language, script, region, variant, sortOrder;
        ResourcesHelper::parseLocaleName(name, language, script, region, variant, sortOrder);
        if (!script.empty()) {
            // A scripted name also gets its shorter forms. "sr-Latn-CS" adds "sr-Latn" and
            // "sr-CS", both mapped to the same LCID.
            g_table[language + L"-" + script] = int32_t(lcid);
            if (!region.empty()) g_table[language + L"-" + region] = int32_t(lcid);
        }
    }
    // Also maps the name of the LCID's low ten bits. For example, 2052 (0x804) & 0x3FF gives 4.
    std::wstring primary = ResourcesHelper::lcidToLocaleName(lcid & 0x3FF);
    if (!primary.empty()) g_table[primary] = int32_t(lcid & 0x3FF);
    return TRUE;
}

}  // namespace

int32_t LocaleNameTable::build(const std::wstring& name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty table marks "not built". The fixed entries always fill it, so the fill runs once.
    if (g_table.empty()) {
        EnumSystemLocalesW(&addLocale, LCID_SUPPORTED);
        const std::pair<const wchar_t*, int32_t> fixed[] = {
            {L"", 127},          {L"sr-Cyrl", 3098},    {L"sr-Latn", 2074},    {L"zh-Hans", 2052},
            {L"zh-Hant", 31748}, {L"bs", 30746},        {L"sr", 31770},        {L"bs-Cyrl", 8218},
            {L"bs-Cyrl-BA", 8218}, {L"dsb-DE", 2094},   {L"wen-DE", 1070},     {L"hr-BA", 4122},
            {L"bs-Latn", 5146},  {L"bs-Latn-BA", 5146}, {L"sr-Cyrl-BA", 7194}, {L"sr-Latn-BA", 6170},
            {L"es-ES", 3082},
        };
        // Applied after the enumeration, so these values win over any enumerated entry of the same
        // name.
        for (const auto& entry : fixed) g_table[entry.first] = entry.second;
    }
    auto found = g_table.find(name);
    // A missing name, including one that differs only in letter case, yields
    // LOCALE_CUSTOM_UNSPECIFIED.
    return found == g_table.end() ? int32_t(LOCALE_CUSTOM_UNSPECIFIED) : found->second;
}
