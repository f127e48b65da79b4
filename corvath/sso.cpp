// Single-sign-on replies and the launch file's data.

#include <sstream>
#include <variant>

#include "corvath/capped_read.h"
#include "corvath/key_manager.h"
#include "quarnel/json.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Corvath {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:keymanager");

const char kErrorCode[] = "ZOAU0001";

// The printer's text of a value, without one leading and then one trailing double quote.
std::string memberText(const Quarnel::JSON::Value& value) {
    std::ostringstream printed;
    Quarnel::JSON::printValue(printed, value);
    std::string text = printed.str();
    if (!text.empty() && text.front() == '"')
        text.erase(0, 1);
    if (!text.empty() && text.back() == '"')
        text.pop_back();
    return text;
}

// A reply holds an e-mail address and a token: a few kilobytes.
constexpr size_t kMostReplySize = 1 << 20;

}  // namespace

std::map<std::string, std::string> KeyManager::parseJSONData(const std::string& text) {
    if (text.empty())
        QUARNEL_THROW(JSONParseException());
    Quarnel::JSON::Value root;
    Quarnel::JSON::Parser parser(root);
    parser.run(text);
    // A text that ends inside its value is refused as well as a malformed one: a cut reply is no reply.
    if (parser.error() || !parser.final())
        QUARNEL_THROW(JSONParseException());
    const Quarnel::JSON::Object& object = std::get<Quarnel::JSON::Object>(root);
    std::map<std::string, std::string> members;
    for (const auto& [name, value] : object) {
        if (name.empty() || Quarnel::JSON::isNull(value))
            continue;
        members.emplace(name, memberText(value));
    }
    return members;
}

std::map<std::string, std::string> KeyManager::parseAuthData(const std::string& text) {
    std::map<std::string, std::string> members = parseJSONData(text);
    auto auth = members.find("auth");
    if (auth != members.end()) {
        // Base64 broken into lines: the line feeds stay escaped in the member's text.
        std::string joined;
        const std::string& escaped = auth->second;
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n')
                ++i;
            else
                joined += escaped[i];
        }
        auth->second = Quarnel::base64decode(joined);
    }
    return members;
}

std::map<std::string, std::string> KeyManager::getSSOTokenFromUrl(const UrlFetcher& fetch, const std::string& url) {
    std::string body;
    try {
        UrlResponse response = fetch(url);
        if (response.status != 200)
            QUARNEL_THROW(KvdAcquisitionException());
        if (response.body)
            body = readCapped(*response.body, kMostReplySize);
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "Could not get SSO Token";
        throw;
    }
    if (body.find(kErrorCode) != std::string::npos)
        return {{"VantryError", kErrorCode}};
    return parseJSONData(body);
}

}  // namespace Corvath
