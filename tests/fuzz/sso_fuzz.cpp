// Launch data and single-sign-on replies: reading fails only with the documented exceptions, keeps every
// member with a name and a value, and reading launch data differs from reading a reply only in "auth".

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "corvath/key_manager.h"
#include "fuzz/fuzz.h"
#include "quarnel/json.h"

using Corvath::KeyManager;
using Members = std::map<std::string, std::string>;

namespace {

template <class Read>
std::optional<Members> read(Read readData, const std::string& text) {
    try {
        return readData(text);
    } catch (const Corvath::JSONParseException&) {
    } catch (const std::bad_variant_access&) {
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<Members> reply = read(KeyManager::parseJSONData, text);
    std::optional<Members> launch = read(KeyManager::parseAuthData, text);
    FUZZ_CHECK(reply.has_value() == launch.has_value());
    if (!reply)
        return 0;

    Quarnel::JSON::Value root;
    Quarnel::JSON::Parser parser(root);
    parser.run(text);
    size_t kept = 0;
    for (const auto& [name, value] : std::get<Quarnel::JSON::Object>(root))
        if (!name.empty() && !Quarnel::JSON::isNull(value)) {
            ++kept;
            FUZZ_CHECK(reply->count(name) == 1);
        }
    FUZZ_CHECK(reply->size() == kept);

    FUZZ_CHECK(launch->size() == reply->size());
    for (const auto& [name, value] : *reply)
        if (name != "auth")
            FUZZ_CHECK(launch->at(name) == value);
    return 0;
}
