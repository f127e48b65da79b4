/*
 * Looks up the version and settings-path settings with their defaults, then installs a support-log
 * writer that does nothing but increment written.
 */
#include "ModelFakes.h"

#include "quarnel/config.h"

namespace ModelFakes {

SupportLogCounter::SupportLogCounter() {
    Quarnel::Config::lookup<std::string>("zowk.version", "1.0");
    Quarnel::Config::lookup<std::string>("zowk.settingspath", "/tmp/settings");
    Ulvo::setSupportLogWriter([this](const std::string&, const std::string&, const std::string&,
                                     const std::shared_ptr<Ulvo::RestoreModel>&) { ++written; });
}

}  // namespace ModelFakes
