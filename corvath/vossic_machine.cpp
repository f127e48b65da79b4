// The operations that serve the decryption of a restore: machine information, escrowed keys and the
// customer-key URL.

#include <cstdlib>

#include "corvath/vossic_exchange.h"
#include "quarnel/string.h"

namespace Corvath {
namespace Vossic {

namespace {

// The C library's decimal reading: leading blanks and a sign allowed, overflow gives the largest value.
// The position where the reading stopped.
size_t readDecimal(const std::string& text, uint64_t& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    value = std::strtoull(begin, &end, 10);
    // strtoull leaves end at begin when no digit is read, so the result is 0 for "x" and also for
    // ""; for " 12x" it is 3, one short of the size.
    return size_t(end - begin);
}

}  // namespace

void machineGetInfo(BrokerPtr broker, const Quarnel::URI& base, const std::string& machineId,
                    const std::string& alias, const std::string& sid, const std::string& mac,
                    const std::string& region, const std::string& country, const std::string& keyHash,
                    MachineInfo& info) {
    // The output is reset first, so a field the reply does not mention keeps its default instead
    // of an earlier call's value.
    info = MachineInfo();
    Quarnel::URI::QueryString parameters;
    parameters.emplace("machineid", machineId);
    parameters.emplace("alias", alias);
    parameters.emplace("sid", sid);
    parameters.emplace("mac", mac);
    if (!region.empty())
        parameters.emplace("region", region);
    if (!country.empty())
        parameters.emplace("country", country);
    // The key hash is sent as the hexadecimal text of its bytes.
    if (!keyHash.empty())
        parameters.emplace("key_hash", Quarnel::hexstringFromData(keyHash));
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/machine_get_info", &parameters);
    request.entity.extension["X-Multi-DC"] = "1";

    Quarnel::HTTP::ClientRequest::ptr exchange = Detail::exchange(broker, request);
    const std::string reply = Detail::readReply(*exchange);
    // Whatever throwIfErrorReply rejects throws before any line is read, so the loop below sees
    // only a normal answer.
    Detail::throwIfErrorReply(reply);

    bool quotaSeen = false;
    bool encryptionSeen = false;
    for (std::string_view line : Detail::replyLines(reply)) {
        // Only the first colon splits, so a value may itself contain colons; lines without one are
        // ignored, and the value is not trimmed.
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(0, colon);
        const std::string value(line.substr(colon + 1));
        // Only the exact texts "NOT SET", "0" and "1" count; any other value clears
        // encryptionSeen, so the last encryption line decides, e.g. "encryption:1" then
        // "encryption:2" ends in Missing encryption.
        if (key == "encryption") {
            encryptionSeen = true;
            if (value == "NOT SET")
                info.encryption = ENCRYPTION_NOT_SET;
            else if (value == "0")
                info.encryption = ENCRYPTION_DEFAULT;
            else if (value == "1")
                info.encryption = ENCRYPTION_PRIVATE;
            else
                encryptionSeen = false;
        } else if (key == "quota") {
            uint64_t quota = 0;
            // Quota must be read to its last character: " 10" gives 10, "10GB" throws, and an
            // empty value passes as 0 because nothing read equals its size of zero.
            if (readDecimal(value, quota) != value.size())
                QUARNEL_THROW(Quarnel::HTTP::InvalidResponseException("Invalid quota: " + value, exchange));
            info.quota = quota;
            quotaSeen = true;
        } else if (key == "user_spaceused") {
            // Used space takes whatever digits lead, "12kb" reads 12, with no check of the rest.
            readDecimal(value, info.user_spaceused);
        } else if (key == "encryption_key_hash") {
            info.encryption_key_hash = value;
        }
    }
    // Quota and a recognised encryption are required; user_spaceused and encryption_key_hash may
    // be absent.
    if (!quotaSeen)
        QUARNEL_THROW(Quarnel::HTTP::InvalidResponseException("Missing quota", exchange));
    if (!encryptionSeen)
        QUARNEL_THROW(Quarnel::HTTP::InvalidResponseException("Missing encryption", exchange));
}

EscrowedKeys getEncryptionKeys(BrokerPtr broker, const Quarnel::URI& base, const std::string& codename,
                               const std::string& ver) {
    Quarnel::URI::QueryString parameters;
    parameters.emplace("codename", codename);
    if (!ver.empty())
        parameters.emplace("ver", ver);
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/get_encryption_keys", &parameters);
    const std::string reply = Detail::call(broker, request);

    EscrowedKeys keys;
    for (std::string_view line : Detail::replyLines(reply)) {
        // fields[0] keys the map and fields[1] is stored beside the decoded key; lines with fewer
        // than three fields are skipped.
        std::vector<std::string> fields = Quarnel::split(std::string(line), ',', 3);
        if (fields.size() < 3)
            continue;
        std::string key = Quarnel::base64decode(fields[2]);
        // A key that decodes to nothing is skipped; a later line with the same first field
        // replaces an earlier one.
        if (key.empty())
            continue;
        keys[fields[0]] = std::make_pair(std::move(fields[1]), std::move(key));
    }
    return keys;
}

std::string getCKeyUrl(BrokerPtr broker, const Quarnel::URI& base, const std::string& machineHash) {
    Quarnel::URI::QueryString parameters;
    parameters.emplace("machine_hash", machineHash);
    parameters.emplace("only", "userinfo.encryption_key_url");
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/config", &parameters);
    const Quarnel::JSON::Value root = Detail::parseReplyJson(Detail::call(broker, request));

    // One member whose name holds a dot, not a path into nested objects.
    std::string url;
    // A root that is not a JSON object makes std::get throw std::bad_variant_access.
    Detail::readString(std::get<Quarnel::JSON::Object>(root), "userinfo.encryption_key_url", url);
    return url;
}

}  // namespace Vossic
}  // namespace Corvath
