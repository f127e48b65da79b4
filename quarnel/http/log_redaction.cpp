/*
 * Builds redacted copies of URIs, requests and responses for logging. isCredentialName decides by
 * name alone. redactedQuery applies it to each query or fragment parameter, and redactExtensions
 * applies it to each extension header. The Request and Response overloads copy the message, hide
 * authorization credentials and run the URI overload over each URI header.
 */
#include "quarnel/http/log_redaction.h"

#include <algorithm>
#include <stdexcept>

namespace Quarnel {
namespace HTTP {

namespace {

const std::string hidden = "<hidden>";
// Stays as it is inside a URI's query and user-info.
const std::string hiddenInUri = "***";

// Lowers ASCII letters only, so the result does not depend on the locale; other bytes pass through
// unchanged.
std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : char(c); });
    return text;
}

// An empty param stays empty; parameter names are kept and only their values are hidden.
void redact(AuthParams& auth)
{
    if (!auth.param.empty())
        auth.param = hidden;
    for (auto& [name, value] : auth.parameters)
        value = hidden;
}

// "a=1&token=x;b" with the value of every credential parameter replaced; the rest stays as written.
std::string redactedQuery(const std::string& query)
{
    std::string result;
    size_t begin = 0;
    // The <= lets a trailing separator yield a last empty piece, so "a&" comes back as "a&"; an
    // empty query runs once with an empty piece.
    while (begin <= query.size()) {
        size_t end = query.find_first_of("&;", begin);
        if (end == std::string::npos)
            end = query.size();
        const std::string piece = query.substr(begin, end - begin);
        const size_t equals = piece.find('=');
        std::string name = piece.substr(0, equals);
        try {
            // The name is judged decoded, so "%74oken=x" is hidden like "token=x"; a piece without
            // "=" is kept whole whatever its name.
            name = URI::unescape(name, true);
        } catch (const std::invalid_argument&) {
            // Judged by its raw text.
        }
        if (equals != std::string::npos && isCredentialName(name))
            result += piece.substr(0, equals + 1) + hiddenInUri;
        else
            result += piece;
        if (end < query.size())
            result += query[end];
        begin = end + 1;
    }
    return result;
}

void redactExtensions(StringMap& extension)
{
    for (auto& [name, value] : extension) {
        if (isCredentialName(name))
            value = hidden;
    }
}

}  // namespace

bool isCredentialName(const std::string& name)
{
    static const char* const parts[] = {"token", "secret", "pass", "pwd", "sig", "key",
                                        "auth", "credential", "session", "cookie"};
    const std::string lower = lowered(name);
    // "code" must match exactly, while every other part matches anywhere in the name: "X-Api-Key"
    // lowers to "x-api-key", which contains "key".
    if (lower == "code")
        return true;
    for (const char* part : parts) {
        if (lower.find(part) != std::string::npos)
            return true;
    }
    return false;
}

URI redactedForLog(const URI& uri)
{
    URI copy(uri);
    if (copy.authority.userinfoDefined)
        copy.authority.userinfo(hiddenInUri);
    if (!copy.queryDefined && !copy.fragmentDefined)
        return copy;
    // Query and fragment are rebuilt as text, so that every other byte stays as it was written.
    std::string text;
    {
        URI base(copy);
        base.queryDefined = false;
        base.fragmentDefined = false;
        text = base.toString();
    }
    if (copy.queryDefined)
        text += "?" + redactedQuery(copy.rawQuery());
    if (copy.fragmentDefined)
        text += "#" + redactedQuery(URI::escape(copy.fragment(), URI::queryCharacters));
    try {
        return URI(text);
    } catch (const std::invalid_argument&) {
        // When the rebuilt text does not parse, the query and fragment are dropped entirely; the
        // user-info stays hidden.
        URI bare(copy);
        bare.queryDefined = false;
        bare.fragmentDefined = false;
        return bare;
    }
}

Request redactedForLog(const Request& request)
{
    Request copy(request);
    // Both authorization headers, the request URI, the Referer and the extension headers are
    // covered; every other header is copied as it is.
    redact(copy.request.authorization);
    redact(copy.request.proxyAuthorization);
    copy.requestLine.uri = redactedForLog(request.requestLine.uri);
    copy.request.referer = redactedForLog(request.request.referer);
    redactExtensions(copy.entity.extension);
    return copy;
}

Response redactedForLog(const Response& response)
{
    Response copy(response);
    copy.response.location = redactedForLog(response.response.location);
    redactExtensions(copy.entity.extension);
    return copy;
}

}  // namespace HTTP
}  // namespace Quarnel
