#pragma once
// What every account-service operation shares: the request for an operation's path, the exchange with its
// status test, the reply read whole with its error test, and the reply forms (lines, JSON).

#include <string>
#include <string_view>
#include <vector>

#include "corvath/vossic.h"
#include "quarnel/http/client.h"
#include "quarnel/json.h"

namespace Corvath {
namespace Vossic {
namespace Detail {

// A GET of the base URI's scheme and authority with the operation's path; the parameters, when given,
// replace the query.
Quarnel::HTTP::Request operationRequest(const Quarnel::URI& base, const char* path,
                                        const Quarnel::URI::QueryString* parameters);

// Runs the request through the broker and waits for the response head; a status other than 200 throws
// InvalidResponseException holding the exchange, before anything of the body is read.
Quarnel::HTTP::ClientRequest::ptr exchange(const BrokerPtr& broker, Quarnel::HTTP::Request& request);

// The whole body, at most `most` bytes (ReplyTooLargeException beyond). Reading it to its end completes
// the exchange, so its connection can carry the next one.
std::string readReply(Quarnel::HTTP::ClientRequest& exchange, size_t most = kMostReplySize);

// VossicException for a reply that starts with "error" in any case.
void throwIfErrorReply(const std::string& reply);

// exchange, readReply and the error test in one.
std::string call(const BrokerPtr& broker, Quarnel::HTTP::Request& request, size_t most = kMostReplySize);

// The reply's lines: cut at every CR and every LF, empty pieces left out.
std::vector<std::string_view> replyLines(const std::string& reply);

// The reply as one complete JSON value; JSONParseException for text that is malformed, ends early or
// goes on after the value.
Quarnel::JSON::Value parseReplyJson(const std::string& reply);

// Members of a reply object, found by exact name: std::bad_variant_access for a present member of another
// kind (null included, unless the reader accepts null).
void readString(const Quarnel::JSON::Object& object, const char* name, std::string& field);
void readNullableString(const Quarnel::JSON::Object& object, const char* name, std::string& field);
// False when the member is absent.
bool readInteger(const Quarnel::JSON::Object& object, const char* name, int64_t& field);

}  // namespace Detail
}  // namespace Vossic
}  // namespace Corvath
