#pragma once
// The client of the account web service: every operation is one GET on a path under "/client/" through
// the caller's request brokers, and gives back the service's answer as a value or throws. Nothing is kept
// between calls: the broker and the service's base URI come with each one (the base URI's path is
// replaced by the operation's). Calls may run on many fibers at once.
//
// Replies are read whole, up to a size no sound reply reaches (ReplyTooLargeException beyond it), and
// only a complete reply counts: JSON that is malformed or ends early is JSONParseException, never a
// partial list. A status other than 200 is Quarnel::HTTP::InvalidResponseException holding the exchange,
// raised before the body is read; a reply that starts with "error" in any case is VossicException.
// Exceptions of the broker chain pass through unchanged.
//
// The account's credentials go only to the service itself over https (CredentialScope).
//
// Logger: "corvath:vossic".

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "corvath/capped_read.h"
#include "corvath/key_manager.h"
#include "quarnel/exception.h"
#include "quarnel/http/broker.h"
#include "quarnel/uri.h"

namespace Corvath {
namespace Vossic {

// The service answered with an error text ("ERROR: " and a reason).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
class VossicException : public virtual Quarnel::Exception {
public:
    explicit VossicException(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }

    // The reply as it came (its first 1,024 bytes).
    std::string message;
};
#pragma GCC diagnostic pop

// Credentials were about to go somewhere other than the service over https; nothing was sent.
struct CredentialsRefusedException : virtual Quarnel::Exception {};

// Where the account's credentials may go: the service's own scheme, host (ignoring case) and port, and
// only over https. Plain http passes only with plainLoopback, and then only to a loopback host (tests and
// the local demo say so).
class CredentialScope {
public:
    explicit CredentialScope(const Quarnel::URI& service, bool plainLoopback = false);

    bool admits(const Quarnel::URI& target) const;
    const Quarnel::URI& service() const { return m_service; }

private:
    Quarnel::URI m_service;
    bool m_plainLoopback;
};

// The port a URI reaches: its own, else the scheme's default (443 for https, 80 for http, -1 unknown).
int effectivePort(const Quarnel::URI& uri);
// "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(const std::string& host);

// The account's encryption as the service reports it.
enum EncryptionType : int32_t {
    ENCRYPTION_DEFAULT = 0,          // "0"
    ENCRYPTION_PRIVATE = 1,          // "1"
    ENCRYPTION_NOT_SET = 0x40000000  // "NOT SET", and the value before any reply
};

struct MachineInfo {
    uint64_t quota = 0;
    uint64_t user_spaceused = 0;
    EncryptionType encryption = ENCRYPTION_NOT_SET;
    std::string encryption_key_hash;
};

// One account the user may act for. Ordered by partner_id.
struct PartnerDefinition {
    int64_t partner_id = -1;     // -1 when the reply has none
    int64_t root_admin_id = -1;  // -1 when the reply has none
    std::string partner_name;
    std::string product_name;
    std::string root_admin_name;
    std::string root_admin_email;
    std::string account_status;

    bool operator<(const PartnerDefinition& other) const { return partner_id < other.partner_id; }
};

// One restore prepared on the service. Ordered by restore_id.
struct RestoreDefinition {
    int64_t machine_id = 0;
    int64_t restore_id = 0;
    std::string restore_name;
    std::string restore_creation_time;
    std::string restore_json_definition;
    std::string machine_alias;
    std::string machine_hash;

    bool operator<(const RestoreDefinition& other) const { return restore_id < other.restore_id; }
};

// Escrowed keys: key name -> (the line's second field, the key bytes).
typedef std::map<std::string, std::pair<std::string, std::string>> EscrowedKeys;

// Statistics of a transfer report, name -> value.
typedef std::map<std::string, std::string> Statistics;

typedef Quarnel::HTTP::RequestBroker::ptr BrokerPtr;

// The largest reply read, and the larger one of the restore list, whose definitions list files.
constexpr size_t kMostReplySize = size_t(1) << 20;
constexpr size_t kMostRestoreListSize = size_t(16) << 20;

// --- Credentials ---

// The credentials decision of the authenticating broker: Basic with the bound user name and password on
// the first attempt only (so they go out with the first request), never for "/client/load_users" (which
// carries its own), "/client/get_config" and "/client/get_key", and never outside the scope.
bool getCredentials(const Quarnel::URI& uri, std::shared_ptr<Quarnel::HTTP::ClientRequest> priorRequest,
                    std::string& scheme, std::string& realm, std::string& user, std::string& password,
                    size_t attempts, const std::string& boundUser, const std::string& boundPassword,
                    const CredentialScope& scope);

// The user name the service expects for an account: "<id> <user>", or the user alone for id -1.
std::string accountUserName(int id, const std::string& user);

// --- Machine information, escrowed keys, customer-key URL ---

// "/client/machine_get_info": the machine's quota, space used, encryption type and key hash. The record
// is reset first; region, country and keyHash (bytes, sent in hex) go only when not empty.
void machineGetInfo(BrokerPtr broker, const Quarnel::URI& base, const std::string& machineId,
                    const std::string& alias, const std::string& sid, const std::string& mac,
                    const std::string& region, const std::string& country, const std::string& keyHash,
                    MachineInfo& info);

// "/client/get_encryption_keys": the keys the service keeps in escrow; lines whose key is not valid
// base64 are skipped.
EscrowedKeys getEncryptionKeys(BrokerPtr broker, const Quarnel::URI& base, const std::string& codename,
                               const std::string& ver);

// "/client/config": the URL the customer key is loaded from, empty when the account has none.
std::string getCKeyUrl(BrokerPtr broker, const Quarnel::URI& base, const std::string& machineHash);

// --- Partner and restore lists, reports ---

// "/client/load_users" with the user's own Basic credentials: the accounts the user may act for. The
// credentials go only to the base URI over https (CredentialsRefusedException otherwise, before anything
// is sent); plainLoopback as in CredentialScope.
std::set<PartnerDefinition> getPartnerList(BrokerPtr broker, const Quarnel::URI& base, const std::string& user,
                                           const std::string& password, bool plainLoopback = false);

// "/client/load_restores": the restores with the given status ("ready"). Restores without an id or a
// machine are left out: nothing could restore or report them.
std::set<RestoreDefinition> getRestoreList(BrokerPtr broker, const Quarnel::URI& base, std::string status);

// "/client/log_transfer": codename, machine id, ver (when not empty) and every pair of both maps.
void logTransfers(BrokerPtr broker, const Quarnel::URI& base, const std::string& machineId,
                  const std::string& codename, const std::string& ver, const Statistics& facts, Statistics values);

// "/client/update_restore_file_counts". Any reply of five bytes or more that does not start with "ok" is
// VossicException (its message in lower case).
void updateRestoreCounts(BrokerPtr broker, const Quarnel::URI& base, int64_t restoreId, int64_t filesRequested,
                         int64_t filesCompleted);

// "/client/update_restore_status".
void updateRestoreStatus(BrokerPtr broker, const Quarnel::URI& base, std::string restoreId, std::string status);

}  // namespace Vossic
}  // namespace Corvath
