#pragma once
// HTTP/1.1 message records and their text form. A request or response is a record whose understood
// headers are typed fields; every other entity header is kept by name in an extension map. The writers
// produce the exact wire text of a record and refuse any value that would change the message's framing
// (a CR, LF or NUL in a header or the request target, a header name that is no token).

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quarnel/exception.h"
#include "quarnel/uri.h"

namespace Quarnel {
namespace HTTP {

class ClientRequest;

struct Exception : virtual Quarnel::Exception {};
// A header block that does not parse, holds a value that cannot be used, or ends early.
// GCC 12 misreads the implicit copies of classes that reach one virtual base along two paths as reads
// past the object (-Warray-bounds); they are the compiler's own code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
struct BadMessageHeaderException : virtual Exception, virtual StreamException {};
struct InvalidMessageHeaderException : virtual Exception, virtual StreamException {};
struct IncompleteMessageHeaderException : virtual Exception, virtual StreamException {};
#pragma GCC diagnostic pop
// A head or trailer longer than the parser's limits (line length, header count, total size).
struct MessageHeaderTooLargeException : virtual BadMessageHeaderException {};

struct tag_header_name;
// The header (or "request-target", "method") a writer refused.
typedef boost::error_info<tag_header_name, std::string> errinfo_header_name;

// A response the caller does not accept; the catcher reads the response through the request.
class InvalidResponseException : public virtual Exception {
public:
    explicit InvalidResponseException(std::shared_ptr<ClientRequest> request) : m_request(std::move(request)) {}
    InvalidResponseException(std::string message, std::shared_ptr<ClientRequest> request)
        : m_message(std::move(message)), m_request(std::move(request)) {}

    const char* what() const noexcept override { return m_message.c_str(); }
    const std::string& message() const { return m_message; }
    std::shared_ptr<ClientRequest> request() const { return m_request; }

private:
    std::string m_message;
    std::shared_ptr<ClientRequest> m_request;
};

extern const std::string GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS, TRACE;

// RFC 2616 token characters.
extern const std::string_view tokenCharacters;
bool isToken(std::string_view text);

typedef boost::posix_time::ptime Date;

struct Version {
    uint8_t major = 0xFF;
    uint8_t minor = 0xFF;
    bool operator==(const Version& other) const { return major == other.major && minor == other.minor; }
};

struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const;
    typedef void is_transparent;
};

typedef std::set<std::string, CaseInsensitiveLess> StringSet;
typedef std::map<std::string, std::string, CaseInsensitiveLess> StringMap;

struct ETag {
    bool weak = false;
    bool unspecified = true;
    std::string value;
};
bool operator<(const ETag& a, const ETag& b);
typedef std::set<ETag> ETagSet;

struct AuthParams {
    std::string scheme;
    std::string param;
    StringMap parameters;
};

class ChallengeList : public std::vector<AuthParams> {
public:
    // The first challenge of the scheme (and, when the realm is not empty, of that realm), both compared
    // ignoring ASCII case; a challenge that is not there is the caller's error and throws
    // std::invalid_argument.
    const AuthParams& find(const std::string& scheme, const std::string& realm = std::string()) const;
};

struct MediaType {
    std::string type;
    std::string subtype;
    StringMap parameters;
};

struct ValueWithParameters {
    std::string value;
    StringMap parameters;
};
typedef std::vector<ValueWithParameters> ParameterizedList;

struct KeyValueWithParameters {
    std::string key;
    std::string value;
    StringMap parameters;
};
typedef std::vector<KeyValueWithParameters> ParameterizedKeyValueList;

// qvalue in thousandths (0..1000); all ones when unset.
struct AcceptValue {
    std::string value;
    uint32_t qvalue = ~0u;
};
typedef std::vector<AcceptValue> AcceptList;

struct AcceptValueWithParameters {
    std::string value;
    StringMap parameters;
    uint32_t qvalue = ~0u;
    StringMap acceptExtension;
};
typedef std::vector<AcceptValueWithParameters> AcceptListWithParameters;

struct Product {
    std::string product;
    std::string version;
};
typedef std::vector<Product> ProductList;
// Products and comments in the order sent; a comment is held without its parentheses.
typedef std::vector<std::variant<Product, std::string>> ProductAndCommentList;

struct Range {
    uint64_t first = ~0ull;
    uint64_t last = ~0ull;
};
typedef std::vector<Range> RangeSet;

struct ContentRange {
    uint64_t first = ~0ull;
    uint64_t last = ~0ull;
    uint64_t instance = ~0ull;
};

struct GeneralHeaders {
    StringSet connection;
    Date date;
    StringSet proxyConnection;
    ParameterizedList transferEncoding;
    StringSet trailer;
    ProductList upgrade;
};

struct RequestHeaders {
    AcceptList acceptCharset;
    AcceptList acceptEncoding;
    AuthParams authorization;
    ParameterizedKeyValueList expect;
    std::string host;
    ETagSet ifMatch;
    Date ifModifiedSince;
    ETagSet ifNoneMatch;
    std::variant<ETag, Date> ifRange;
    Date ifUnmodifiedSince;
    AuthParams proxyAuthorization;
    RangeSet range;
    URI referer;
    AcceptListWithParameters te;
    ProductAndCommentList userAgent;
};

struct ResponseHeaders {
    StringSet acceptRanges;
    ETag eTag;
    URI location;
    ChallengeList proxyAuthenticate;
    // A date, or seconds (all ones unset).
    std::variant<Date, uint64_t> retryAfter;
    ProductAndCommentList server;
    ChallengeList wwwAuthenticate;
};

struct EntityHeaders {
    std::vector<std::string> allow;
    std::vector<std::string> contentEncoding;
    uint64_t contentLength = ~0ull;
    std::string contentMD5;
    ContentRange contentRange;
    MediaType contentType;
    Date expires;
    Date lastModified;
    StringMap extension;
};

struct RequestLine {
    std::string method = GET;
    URI uri;
    Version version;
};

struct StatusLine {
    int32_t status = 200;
    std::string reason;
    Version version;
};

struct Request {
    RequestLine requestLine;
    GeneralHeaders general;
    RequestHeaders request;
    EntityHeaders entity;
};

struct Response {
    StatusLine statusLine;
    GeneralHeaders general;
    ResponseHeaders response;
    EntityHeaders entity;
};

// The text as a token when it is one (and neither alwaysQuote nor comment), else as a quoted string or,
// with comment, as a comment keeping balanced parentheses.
std::string quote(const std::string& text, bool alwaysQuote = false, bool comment = false);
// A quoted string or comment without its delimiters and backslashes; any other text unchanged.
std::string unquote(std::string_view text);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(const Date& date);

// A URI is written when any of its parts is there.
bool isDefined(const URI& uri);

std::ostream& operator<<(std::ostream& os, const Version& v);
std::ostream& operator<<(std::ostream& os, const ETag& e);
std::ostream& operator<<(std::ostream& os, const ETagSet& set);
std::ostream& operator<<(std::ostream& os, const StringSet& set);
std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& list);
std::ostream& operator<<(std::ostream& os, const RangeSet& set);
std::ostream& operator<<(std::ostream& os, const ContentRange& range);
std::ostream& operator<<(std::ostream& os, const AcceptValue& value);
std::ostream& operator<<(std::ostream& os, const AcceptList& list);
std::ostream& operator<<(std::ostream& os, const AcceptValueWithParameters& value);
std::ostream& operator<<(std::ostream& os, const AcceptListWithParameters& list);
std::ostream& operator<<(std::ostream& os, const KeyValueWithParameters& value);
std::ostream& operator<<(std::ostream& os, const ParameterizedKeyValueList& list);
std::ostream& operator<<(std::ostream& os, const ValueWithParameters& value);
std::ostream& operator<<(std::ostream& os, const ParameterizedList& list);
std::ostream& operator<<(std::ostream& os, const ProductList& list);
std::ostream& operator<<(std::ostream& os, const ProductAndCommentList& list);
std::ostream& operator<<(std::ostream& os, const AuthParams& auth);
std::ostream& operator<<(std::ostream& os, const ChallengeList& list);
std::ostream& operator<<(std::ostream& os, const MediaType& type);
std::ostream& operator<<(std::ostream& os, const RequestLine& line);
std::ostream& operator<<(std::ostream& os, const StatusLine& line);
// Header blocks throw InvalidMessageHeaderException (with errinfo_header_name) for a name that is no
// token or a value holding CR, LF or NUL; the lines before it are written already.
std::ostream& operator<<(std::ostream& os, const GeneralHeaders& headers);
std::ostream& operator<<(std::ostream& os, const RequestHeaders& headers);
std::ostream& operator<<(std::ostream& os, const ResponseHeaders& headers);
std::ostream& operator<<(std::ostream& os, const EntityHeaders& headers);
std::ostream& operator<<(std::ostream& os, const Request& request);
std::ostream& operator<<(std::ostream& os, const Response& response);

// The whole head as one string, checked before anything reaches a wire.
std::string toString(const Request& request);
std::string toString(const Response& response);

}  // namespace HTTP
}  // namespace Quarnel
