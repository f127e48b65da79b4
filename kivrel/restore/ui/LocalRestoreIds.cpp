#include "kivrel/restore/ui/LocalRestoreIds.h"

#include <random>
#include <set>

#include "kivrel/restore/models/EnvironmentModel.h"

namespace Ulvo {

namespace {

constexpr int32_t kFirstId = 100000;
// The range of the C runtime's generator the ids have always come from.
constexpr int32_t kRange = 32768;

std::weak_ptr<EnvironmentModel> g_environment;
std::set<int32_t> g_drawn;

}  // namespace

void setRestoreIdEnvironment(const std::shared_ptr<EnvironmentModel>& environment) { g_environment = environment; }

int32_t newLocalRestoreId(const std::shared_ptr<EnvironmentModel>& given) {
    std::set<int32_t> taken = g_drawn;
    if (auto environment = given ? given : g_environment.lock())
        for (const RestoreModel::ptr& restore : environment->getRestoreModels()) taken.insert(restore->getRestoreId());
    static std::mt19937 generator{std::random_device{}()};
    int32_t id = kFirstId + int32_t(std::uniform_int_distribution<int32_t>(0, kRange - 1)(generator));
    // A taken id moves on to the next free one; past the range when every id of it is taken.
    while (taken.count(id)) ++id;
    g_drawn.insert(id);
    return id;
}

}  // namespace Ulvo
