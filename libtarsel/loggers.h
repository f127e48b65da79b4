#pragma once
// The library's module loggers, looked up during static initialisation so that they exist before the
// program's entry runs.

#include "quarnel/log.h"

namespace Tarsel {

extern const Quarnel::Logger::ptr g_vssLog;            // "tarsel:vss"
extern const Quarnel::Logger::ptr g_environmentLog;    // "tarsel:environment"
extern const Quarnel::Logger::ptr g_externalDriveLog;  // "libtarsel:external_drive"
extern const Quarnel::Logger::ptr g_volumeInfoLog;     // "libtarsel:volume_info"
extern const Quarnel::Logger::ptr g_manifestParseLog;  // "tarsel:manifest:parse"
// The library's error channel: what it reports as errors, warnings and messages.
extern const Quarnel::Logger::ptr g_libraryLog;        // "libtarsel"

}  // namespace Tarsel
