#include "libtarsel/loggers.h"

namespace Tarsel {

// One translation unit defines them all, so they are made in this order and released in the reverse.
const Quarnel::Logger::ptr g_vssLog = Quarnel::Logger::lookup("tarsel:vss");
const Quarnel::Logger::ptr g_environmentLog = Quarnel::Logger::lookup("tarsel:environment");
const Quarnel::Logger::ptr g_externalDriveLog = Quarnel::Logger::lookup("libtarsel:external_drive");
const Quarnel::Logger::ptr g_volumeInfoLog = Quarnel::Logger::lookup("libtarsel:volume_info");
const Quarnel::Logger::ptr g_manifestParseLog = Quarnel::Logger::lookup("tarsel:manifest:parse");
const Quarnel::Logger::ptr g_libraryLog = Quarnel::Logger::lookup("libtarsel");

}  // namespace Tarsel
