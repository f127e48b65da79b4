#include "quarnel/statistics.h"

#include <stdexcept>

#include "quarnel/exception.h"

namespace Quarnel {

void Statistics::add(const std::string& name, const std::string& description, std::shared_ptr<Statistic> statistic) {
    // Never destroyed: modules keep plain pointers to their statistics and may update them from static
    // destructors or late threads at exit.
    static auto* registry = new std::map<std::string, Entry>;
    // Replacing an entry would free a statistic whose pointer its module still holds.
    if (!registry->emplace(name, Entry{description, std::move(statistic)}).second)
        QUARNEL_THROW(std::invalid_argument("statistic registered twice: " + name));
}

}  // namespace Quarnel
