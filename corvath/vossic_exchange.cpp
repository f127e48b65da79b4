/*
 * Builds and runs the GET requests of the account service and shapes their replies. call chains
 * three steps: exchange waits for the response head and rejects any status but 200 before the body
 * is touched, readReply reads the body under a size cap, and throwIfErrorReply tests the text. The
 * reply then goes to replyLines or parseReplyJson, and the read helpers take members out of a
 * parsed object.
 */
#include "corvath/vossic_exchange.h"

#include <strings.h>

namespace Corvath {
namespace Vossic {

namespace {

// Error messages keep at most this many bytes of the reply.
constexpr size_t kMostMessageSize = 1024;

}  // namespace

namespace Detail {

Quarnel::HTTP::Request operationRequest(const Quarnel::URI& base, const char* path,
                                        const Quarnel::URI::QueryString* parameters) {
    Quarnel::HTTP::Request request;
    request.requestLine.method = Quarnel::HTTP::GET;
    Quarnel::URI& uri = request.requestLine.uri;
    // Because the request starts from the whole base URI, the base's query stays when no
    // parameters are given.
    uri = base;
    uri.path = path;
    if (parameters)
        uri.query(*parameters);
    return request;
}

Quarnel::HTTP::ClientRequest::ptr exchange(const BrokerPtr& broker, Quarnel::HTTP::Request& request) {
    Quarnel::HTTP::ClientRequest::ptr exchange = broker->request(request, false, Quarnel::HTTP::BodyCallback());
    exchange->ensureResponse();
    if (exchange->response().statusLine.status != 200)
        QUARNEL_THROW(Quarnel::HTTP::InvalidResponseException(exchange));
    return exchange;
}

std::string readReply(Quarnel::HTTP::ClientRequest& exchange, size_t most) {
    Quarnel::Stream::ptr body = exchange.responseStream();
    // An exchange with no body stream reads as an empty reply, which passes the error test.
    if (!body)
        return std::string();
    return readCapped(*body, most);
}

void throwIfErrorReply(const std::string& reply) {
    // At least five bytes are needed: "ERROR: x" and "error" match, while "err" does not.
    if (reply.size() >= 5 && strncasecmp(reply.data(), "error", 5) == 0)
        QUARNEL_THROW(VossicException(reply.substr(0, kMostMessageSize)));
}

std::string call(const BrokerPtr& broker, Quarnel::HTTP::Request& request, size_t most) {
    Quarnel::HTTP::ClientRequest::ptr answered = exchange(broker, request);
    std::string reply = readReply(*answered, most);
    throwIfErrorReply(reply);
    return reply;
}

std::vector<std::string_view> replyLines(const std::string& reply) {
    std::vector<std::string_view> lines;
    std::string_view rest(reply);
    while (!rest.empty()) {
        // A CR LF pair cuts twice and the empty piece between is dropped, so "a\r\nb" gives "a"
        // and "b"; the views point into reply, which must outlive them.
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        if (!line.empty())
            lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

Quarnel::JSON::Value parseReplyJson(const std::string& reply) {
    Quarnel::JSON::Value root;
    Quarnel::JSON::Parser parser(root);
    size_t consumed = parser.run(reply);
    // A consumed count short of the reply's size means text follows the value, as in "{} x".
    if (parser.error() || !parser.final() || consumed != reply.size())
        QUARNEL_THROW(JSONParseException());
    return root;
}

void readString(const Quarnel::JSON::Object& object, const char* name, std::string& field) {
    auto member = object.find(name);
    // An absent member leaves field as it was, so the caller's default stays.
    if (member != object.end())
        field = std::get<std::string>(member->second);
}

void readNullableString(const Quarnel::JSON::Object& object, const char* name, std::string& field) {
    auto member = object.find(name);
    if (member != object.end() && !Quarnel::JSON::isNull(member->second))
        field = std::get<std::string>(member->second);
}

bool readInteger(const Quarnel::JSON::Object& object, const char* name, int64_t& field) {
    auto member = object.find(name);
    if (member == object.end())
        return false;
    field = std::get<int64_t>(member->second);
    return true;
}

}  // namespace Detail

}  // namespace Vossic
}  // namespace Corvath
