// The partner and restore lists and the restore reports.

#include <cctype>

#include "corvath/vossic_exchange.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Corvath {
namespace Vossic {

namespace {

// Shared by both list calls, which are the only ones in this file that log.
Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:vossic");

// A reply whose top level is not a JSON array makes std::get throw std::bad_variant_access, so a
// malformed list fails instead of coming back empty; each element must likewise be an object.
const Quarnel::JSON::Array& elementsOf(const Quarnel::JSON::Value& root) {
    return std::get<Quarnel::JSON::Array>(root);
}

}  // namespace

std::set<PartnerDefinition> getPartnerList(BrokerPtr broker, const Quarnel::URI& base, const std::string& user,
                                           const std::string& password, bool plainLoopback) {
    // The request carries the user's own credentials, so it goes nowhere but to the service over https.
    if (!CredentialScope(base, plainLoopback).admits(base)) {
        // Only the scheme and host are logged, never the user name or password the request would
        // have carried.
        QUARNEL_LOG_ERROR(g_log) << "Partner list not asked for: " << base.scheme() << "://"
                                 << base.authority.host() << " is not the account service over https";
        QUARNEL_THROW(CredentialsRefusedException());
    }
    // The record is this call's own: the credentials stay with it and its exchanges.
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/load_users", nullptr);
    // The authorization is written into this one request only: Basic with base64 of user, a colon
    // and the password, e.g. user "a" and password "b" give "YTpi"; clearing the parameters leaves
    // that token alone after the scheme.
    Quarnel::HTTP::AuthParams& authorization = request.request.authorization;
    authorization.scheme = "Basic";
    authorization.param = Quarnel::base64encode(user + ":" + password);
    authorization.parameters.clear();
    const Quarnel::JSON::Value root = Detail::parseReplyJson(Detail::call(broker, request));

    std::set<PartnerDefinition> partners;
    for (const Quarnel::JSON::Value& element : elementsOf(root)) {
        const Quarnel::JSON::Object& object = std::get<Quarnel::JSON::Object>(element);
        PartnerDefinition partner;
        // The read results are not checked here, unlike in the restore list, so every element
        // becomes a partner whatever fields it lacks.
        Detail::readString(object, "account_status", partner.account_status);
        Detail::readString(object, "partner_name", partner.partner_name);
        Detail::readString(object, "root_admin_name", partner.root_admin_name);
        Detail::readString(object, "root_admin_email", partner.root_admin_email);
        Detail::readInteger(object, "partner_id", partner.partner_id);
        Detail::readInteger(object, "root_admin_id", partner.root_admin_id);
        Detail::readNullableString(object, "product_name", partner.product_name);
        // std::set keeps the first of elements that compare equal under PartnerDefinition's
        // ordering; a later equal one is dropped.
        partners.insert(std::move(partner));
    }
    return partners;
}

// status is taken by value so it can be moved into the single query parameter.
std::set<RestoreDefinition> getRestoreList(BrokerPtr broker, const Quarnel::URI& base, std::string status) {
    Quarnel::URI::QueryString parameters;
    parameters.emplace("restore_manager_status", std::move(status));
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/load_restores", &parameters);
    const Quarnel::JSON::Value root = Detail::parseReplyJson(Detail::call(broker, request, kMostRestoreListSize));

    std::set<RestoreDefinition> restores;
    for (const Quarnel::JSON::Value& element : elementsOf(root)) {
        const Quarnel::JSON::Object& object = std::get<Quarnel::JSON::Object>(element);
        RestoreDefinition restore;
        // Both identifiers are required; their results are kept so the element is judged only
        // after every field has been read, while the other fields are optional.
        const bool identified = Detail::readInteger(object, "restore_id", restore.restore_id);
        const bool placed = Detail::readInteger(object, "machine_id", restore.machine_id);
        Detail::readString(object, "machine_alias", restore.machine_alias);
        Detail::readString(object, "restore_creation_time", restore.restore_creation_time);
        Detail::readString(object, "restore_json_definition", restore.restore_json_definition);
        Detail::readNullableString(object, "machine_hash", restore.machine_hash);
        Detail::readNullableString(object, "restore_name", restore.restore_name);
        // An element missing either identifier is logged and skipped instead of failing the whole
        // list, e.g. three elements with one lacking machine_id give two restores.
        if (!identified || !placed) {
            QUARNEL_LOG_WARN(g_log) << "Restore list: an element without restore_id or machine_id left out";
            continue;
        }
        restores.insert(std::move(restore));
    }
    return restores;
}

// facts is copied in while values arrives by value and has its strings moved, so callers hand over
// as values a Statistics they no longer need.
void logTransfers(BrokerPtr broker, const Quarnel::URI& base, const std::string& machineId,
                  const std::string& codename, const std::string& ver, const Statistics& facts, Statistics values) {
    Quarnel::URI::QueryString parameters;
    // codename and machineid are always sent, ver only when not empty, then every pair of facts
    // followed by every pair of values.
    parameters.emplace("codename", codename);
    parameters.emplace("machineid", machineId);
    if (!ver.empty())
        parameters.emplace("ver", ver);
    for (const auto& pair : facts)
        parameters.emplace(pair.first, pair.second);
    for (auto& pair : values)
        parameters.emplace(pair.first, std::move(pair.second));
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/log_transfer", &parameters);
    // The reply's text is not used; only what Detail::call does with a failing exchange reaches
    // the caller.
    Detail::call(broker, request);
}

// The three counts go as decimal text, e.g. restoreId 42 becomes restore_id=42; a negative value
// keeps its minus sign.
void updateRestoreCounts(BrokerPtr broker, const Quarnel::URI& base, int64_t restoreId, int64_t filesRequested,
                         int64_t filesCompleted) {
    Quarnel::URI::QueryString parameters;
    parameters.emplace("restore_id", std::to_string(restoreId));
    parameters.emplace("files_requested_count", std::to_string(filesRequested));
    parameters.emplace("files_completed_count", std::to_string(filesCompleted));
    Quarnel::HTTP::Request request =
        Detail::operationRequest(base, "/client/update_restore_file_counts", &parameters);
    Quarnel::HTTP::ClientRequest::ptr exchange = Detail::exchange(broker, request);
    // This report answers "OK"; anything else that long is the service's complaint.
    std::string reply = Detail::readReply(*exchange);
    // Lowering through unsigned char keeps std::tolower defined for bytes above 127, and makes the
    // comparison below case-blind.
    for (char& c : reply)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    // A reply is rejected only when it is five or more characters long and does not start with
    // "ok": "OK" and "ok, saved" pass, "Error: no such restore" throws with at most its first 1024
    // characters.
    if (reply.size() >= 5 && reply.compare(0, 2, "ok") != 0)
        QUARNEL_THROW(VossicException(reply.substr(0, 1024)));
}

// Unlike the counts report, the restore id arrives as text and is sent as given, and the reply
// text is not examined.
void updateRestoreStatus(BrokerPtr broker, const Quarnel::URI& base, std::string restoreId, std::string status) {
    Quarnel::URI::QueryString parameters;
    parameters.emplace("restore_id", std::move(restoreId));
    parameters.emplace("restore_manager_status", std::move(status));
    Quarnel::HTTP::Request request = Detail::operationRequest(base, "/client/update_restore_status", &parameters);
    Detail::call(broker, request);
}

}  // namespace Vossic
}  // namespace Corvath
