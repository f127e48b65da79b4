#pragma once
// The Windows locales this platform knows: each locale identifier with its name, in the identifiers'
// published assignment (Microsoft's Windows Language Code Identifier reference).

#include <cstddef>

#include "platform/locale.h"

namespace Platform {

struct LocaleEntry {
    LCID lcid;
    const char* name;
};

// The table in ascending order of identifiers.
const LocaleEntry* localeTable(size_t& count);

}  // namespace Platform
