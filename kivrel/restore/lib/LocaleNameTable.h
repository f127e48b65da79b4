#pragma once
// Locale name to LCID for the systems that lack LocaleNameToLCID: one process-wide table built from the
// locales the system enumerates, filled on first use and kept until the program ends.

#include <string>

#include "platform/locale.h"

class LocaleNameTable {
public:
    // The LCID of the name (compared exactly, case included), or LOCALE_CUSTOM_UNSPECIFIED (4096) when the
    // table lacks it. Safe from any thread.
    static int32_t build(const std::wstring& name);
};
