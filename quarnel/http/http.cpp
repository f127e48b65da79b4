/*
 * Formats HTTP messages as text: a request or response is written as its start line, then its
 * general, request or response, and entity headers, then a blank line. Every header line goes
 * through writeHeader, which throws InvalidMessageHeaderException for a name that is not a token
 * or for a value holding CR, LF or NUL. The request target and reason phrase are checked the same
 * way, so that a field cannot split the message. Header values come from typed fields through
 * operator<< overloads and shared helpers for lists, parameters, q-values, quoting and dates.
 * Fields at their unset value (empty, a special date, ~0) are left out.
 */
#include "quarnel/http/http.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace Quarnel {
namespace HTTP {

const std::string GET = "GET", HEAD = "HEAD", POST = "POST", PUT = "PUT", DELETE = "DELETE",
                  CONNECT = "CONNECT", OPTIONS = "OPTIONS", TRACE = "TRACE";

// The tchar set: letters, digits and these symbols. isToken checks every character against it.
const std::string_view tokenCharacters =
    "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~";

namespace {

// Only ASCII bytes can be token characters.
bool isTokenChar(unsigned char c) { return c < 0x80 && tokenCharacters.find(char(c)) != std::string_view::npos; }

// Lowers ASCII only; bytes outside A-Z, including non-ASCII ones, compare as they are.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

bool framingSafe(std::string_view text)
{
    // The explicit length of 3 puts the NUL inside the view; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

[[noreturn]] void refuse(const std::string& name)
{
    QUARNEL_THROW(InvalidMessageHeaderException() << errinfo_header_name(name));
}

// One header line; the value is formatted first so that a value that would split the message is refused
// before any of it is written.
template <class T>
void writeHeader(std::ostream& os, std::string_view name, const T& value)
{
    std::ostringstream text;
    text << value;
    const std::string line = text.str();
    // The name is checked as well, because extension headers arrive with names the caller chose.
    if (!isToken(name))
        refuse(std::string(name));
    if (!framingSafe(line))
        refuse(std::string(name));
    os << name << ": " << line << "\r\n";
}

template <class List>
std::ostream& writeJoined(std::ostream& os, const List& list)
{
    bool first = true;
    for (const auto& item : list) {
        if (!first)
            os << ", ";
        first = false;
        os << item;
    }
    return os;
}

// Form A: ";name=value" for every entry.
void writeParametersDelimiterFirst(std::ostream& os, const StringMap& parameters)
{
    for (const auto& [name, value] : parameters)
        os << ';' << name << '=' << quote(value);
}

// Form B: "name=value" joined by ", ".
void writeParametersDelimiterBetween(std::ostream& os, const StringMap& parameters)
{
    bool first = true;
    for (const auto& [name, value] : parameters) {
        if (!first)
            os << ", ";
        first = false;
        os << name << '=' << quote(value);
    }
}

// Form C: ";name" and "=value" only for a value that is not empty.
void writeParametersOptionalValues(std::ostream& os, const StringMap& parameters)
{
    for (const auto& [name, value] : parameters) {
        os << ';' << name;
        if (!value.empty())
            os << '=' << quote(value);
    }
}

void writeQValue(std::ostream& os, uint32_t qvalue)
{
    // q-values are in thousandths. ~0u means no q parameter, 1000 prints q=1 and 0 prints q=0.
    // Other values keep three digits with trailing zeros cut: 500 gives "500" and then q=0.5,
    // while 25 gives "025" and then q=0.025.
    if (qvalue == ~0u)
        return;
    if (qvalue == 1000) {
        os << ";q=1";
        return;
    }
    os << ";q=0";
    if (qvalue == 0)
        return;
    char digits[4];
    // Four bytes hold three digits and the NUL; %03u keeps the leading zeros.
    std::snprintf(digits, sizeof digits, "%03u", qvalue % 1000);
    std::string fraction(digits);
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    os << '.' << fraction;
}

// Wraps a Date so that writeHeader, which streams its value, prints it through formatHttpDate. The
// reference only has to live for that call.
struct DateText {
    const Date& date;
};
std::ostream& operator<<(std::ostream& os, DateText d) { return os << formatHttpDate(d.date); }

// CONNECT targets are written as the authority alone; any other target is written as the whole
// URI.
void writeUriChecked(std::ostream& os, const URI& uri, bool authorityOnly)
{
    std::ostringstream text;
    if (authorityOnly)
        text << uri.authority;
    else
        text << uri;
    const std::string target = text.str();
    // A blank would end the target early just as a line end would end the line.
    if (!framingSafe(target) || target.find_first_of(" \t") != std::string::npos)
        refuse("request-target");
    os << target;
}

}  // namespace

bool isToken(std::string_view text)
{
    // An empty text is not a token, so an empty header name or method is refused.
    if (text.empty())
        return false;
    for (unsigned char c : text) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

// Compares the texts as if both were lowered in ASCII. On a shared prefix the shorter one sorts
// first, so "Host" and "host" are the same key.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = lower(a[i]), y = lower(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

bool operator<(const ETag& a, const ETag& b)
{
    // The unspecified tag (*) sorts before all others, then weak tags come before strong ones,
    // then tags are ordered by value.
    if (a.unspecified != b.unspecified)
        return a.unspecified;
    if (a.weak != b.weak)
        return a.weak;
    return a.value < b.value;
}

// Returns the first challenge whose scheme matches, ignoring case. A non-empty realm must also
// equal the challenge's realm parameter, ignoring case; an empty realm accepts any. Throws
// std::invalid_argument when nothing fits, so callers must catch it or know a match exists.
const AuthParams& ChallengeList::find(const std::string& scheme, const std::string& realm) const
{
    for (const AuthParams& challenge : *this) {
        if (!equalsIgnoringCase(challenge.scheme, scheme))
            continue;
        if (realm.empty())
            return challenge;
        auto it = challenge.parameters.find("realm");
        if (it != challenge.parameters.end() && equalsIgnoringCase(it->second, realm))
            return challenge;
    }
    throw std::invalid_argument("no such challenge");
}

std::string quote(const std::string& text, bool alwaysQuote, bool comment)
{
    // Empty text is always quoted, because an empty token cannot be written.
    if (text.empty())
        return comment ? "()" : "\"\"";
    // A token goes out bare unless alwaysQuote is set; a comment is always parenthesised.
    if (!comment && !alwaysQuote && isToken(text))
        return text;

    std::string result(1, comment ? '(' : '"');
    // In a comment, a parenthesis stays bare only when it pairs. An opening one must claim a
    // closing one still ahead, and a closing one with nothing open is escaped. For "a(b" the ( has
    // no partner, giving (a\(b); for "(x)" both stay bare, giving ((x)).
    size_t unclaimedClosing = 0;
    if (comment) {
        for (char c : text)
            unclaimedClosing += c == ')';
    }
    size_t open = 0;
    for (char ch : text) {
        const unsigned char c = ch;
        // Control bytes, DEL and the backslash are escaped, except tab, LF and CR. In a header,
        // writeHeader refuses LF and CR afterwards.
        bool escape = (c <= 0x08) || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == '\\';
        if (comment) {
            if (c == '(') {
                if (unclaimedClosing > 0) {
                    --unclaimedClosing;
                    ++open;
                } else {
                    escape = true;
                }
            } else if (c == ')') {
                if (open > 0) {
                    --open;
                } else {
                    escape = true;
                    // An escaped closing parenthesis can no longer be claimed by a later opening
                    // one. For example, ")(" gives (\)\().
                    --unclaimedClosing;
                }
            }
        } else if (c == '"') {
            escape = true;
        }
        if (escape)
            result += '\\';
        result += ch;
    }
    result += comment ? ')' : '"';
    return result;
}

// Strips one leading quote or parenthesis and the last byte without checking that they match. Each
// backslash is dropped and the byte after it kept; a trailing lone backslash is dropped. Text not
// starting with " or ( comes back unchanged, and a lone " gives empty text.
std::string unquote(std::string_view text)
{
    if (text.empty() || (text.front() != '"' && text.front() != '('))
        return std::string(text);
    std::string_view inner = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string_view();
    std::string result;
    result.reserve(inner.size());
    for (size_t i = 0; i < inner.size(); ++i) {
        if (inner[i] == '\\') {
            if (++i == inner.size())
                break;
        }
        result += inner[i];
    }
    return result;
}

std::string formatHttpDate(const Date& date)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // A special date (not-a-date-time or an infinity) gives empty text.
    if (date.is_special())
        return std::string();
    const auto day = date.date();
    const auto time = date.time_of_day();
    char text[32];
    // day_of_week counts from Sunday as 0, which matches the days table; months run 1 to 12, hence
    // the -1. For example, 1994-11-06 08:49:37 gives "Sun, 06 Nov 1994 08:49:37 GMT".
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", days[day.day_of_week().as_number()],
                  unsigned(day.day()), months[day.month() - 1], unsigned(day.year()), unsigned(time.hours()),
                  unsigned(time.minutes()), unsigned(time.seconds()));
    return text;
}

// A URI counts as defined if any of its parts is set. An all-empty URI means no value: its header
// is left out, and as a request target it makes the line use *.
bool isDefined(const URI& uri)
{
    return uri.schemeDefined || uri.authority.hostDefined || !uri.path.isEmpty() || uri.queryDefined ||
           uri.fragmentDefined;
}

std::ostream& operator<<(std::ostream& os, const Version& v)
{
    // 0xFF in either part marks an unknown version, which is written as HTTP/0.0.
    if (v.major == 0xFF || v.minor == 0xFF)
        return os << "HTTP/0.0";
    return os << "HTTP/" << unsigned(v.major) << '.' << unsigned(v.minor);
}

std::ostream& operator<<(std::ostream& os, const ETag& e)
{
    if (e.unspecified)
        return os << '*';
    if (e.weak)
        os << "W/";
    return os << quote(e.value, true);
}

std::ostream& operator<<(std::ostream& os, const ETagSet& set) { return writeJoined(os, set); }
std::ostream& operator<<(std::ostream& os, const StringSet& set) { return writeJoined(os, set); }
std::ostream& operator<<(std::ostream& os, const std::vector<std::string>& list) { return writeJoined(os, list); }

std::ostream& operator<<(std::ostream& os, const RangeSet& set)
{
    os << "bytes=";
    bool first = true;
    for (const Range& range : set) {
        if (!first)
            os << ", ";
        first = false;
        // ~0ull marks an open end: an unset first gives a suffix range such as -500, and an unset
        // last gives 100-.
        if (range.first != ~0ull)
            os << range.first;
        os << '-';
        if (range.last != ~0ull)
            os << range.last;
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ContentRange& range)
{
    os << "bytes ";
    if (range.first == ~0ull) {
        os << '*';
    } else {
        os << range.first << '-';
        if (range.last != ~0ull)
            os << range.last;
    }
    os << '/';
    if (range.instance == ~0ull)
        os << '*';
    else
        os << range.instance;
    return os;
}

std::ostream& operator<<(std::ostream& os, const AcceptValue& value)
{
    // An empty value is written as the wildcard *.
    os << (value.value.empty() ? std::string("*") : value.value);
    writeQValue(os, value.qvalue);
    return os;
}

std::ostream& operator<<(std::ostream& os, const AcceptList& list) { return writeJoined(os, list); }

std::ostream& operator<<(std::ostream& os, const AcceptValueWithParameters& value)
{
    os << value.value;
    writeParametersDelimiterFirst(os, value.parameters);
    writeQValue(os, value.qvalue);
    // Accept extensions follow the q-value, and those with empty values are written as bare names.
    writeParametersOptionalValues(os, value.acceptExtension);
    return os;
}

std::ostream& operator<<(std::ostream& os, const AcceptListWithParameters& list) { return writeJoined(os, list); }

std::ostream& operator<<(std::ostream& os, const KeyValueWithParameters& value)
{
    os << quote(value.key);
    if (!value.value.empty()) {
        os << '=' << quote(value.value);
        writeParametersOptionalValues(os, value.parameters);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ParameterizedKeyValueList& list) { return writeJoined(os, list); }

std::ostream& operator<<(std::ostream& os, const ValueWithParameters& value)
{
    os << value.value;
    writeParametersDelimiterFirst(os, value.parameters);
    return os;
}

std::ostream& operator<<(std::ostream& os, const ParameterizedList& list) { return writeJoined(os, list); }

namespace {
std::ostream& writeProduct(std::ostream& os, const Product& product)
{
    os << product.product;
    if (!product.version.empty())
        os << '/' << product.version;
    return os;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const ProductList& list)
{
    bool first = true;
    for (const Product& product : list) {
        if (!first)
            os << ", ";
        first = false;
        writeProduct(os, product);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ProductAndCommentList& list)
{
    bool first = true;
    for (const auto& item : list) {
        if (!first)
            os << ' ';
        first = false;
        // Products and comments may come in any order and are separated by blanks. A comment is
        // always parenthesised, using quote's pairing rules.
        if (const Product* product = std::get_if<Product>(&item))
            writeProduct(os, *product);
        else
            os << quote(std::get<std::string>(item), true, true);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const AuthParams& auth)
{
    os << auth.scheme;
    // param goes right after the scheme, and the named parameters follow it in map order,
    // separated by commas.
    if (!auth.param.empty())
        os << ' ' << auth.param;
    if (!auth.parameters.empty()) {
        os << ' ';
        writeParametersDelimiterBetween(os, auth.parameters);
    }
    return os;
}

std::ostream& operator<<(std::ostream& os, const ChallengeList& list) { return writeJoined(os, list); }

std::ostream& operator<<(std::ostream& os, const MediaType& type)
{
    os << type.type << '/' << type.subtype;
    writeParametersDelimiterFirst(os, type.parameters);
    return os;
}

std::ostream& operator<<(std::ostream& os, const RequestLine& line)
{
    // The method is checked because it goes straight onto the request line.
    if (!isToken(line.method))
        refuse("method");
    os << line.method;
    // CONNECT takes the authority form. Any other method with an undefined URI takes the asterisk
    // form, as in "OPTIONS * HTTP/1.1".
    if (line.method == CONNECT) {
        os << ' ';
        writeUriChecked(os, line.uri, true);
        os << ' ';
    } else if (isDefined(line.uri)) {
        os << ' ';
        writeUriChecked(os, line.uri, false);
        os << ' ';
    } else {
        os << " * ";
    }
    return os << line.version;
}

std::ostream& operator<<(std::ostream& os, const StatusLine& line)
{
    if (!framingSafe(line.reason))
        refuse("reason-phrase");
    return os << line.version << ' ' << line.status << ' ' << line.reason;
}

std::ostream& operator<<(std::ostream& os, const GeneralHeaders& h)
{
    if (!h.connection.empty())
        writeHeader(os, "Connection", h.connection);
    if (!h.date.is_special())
        writeHeader(os, "Date", DateText{h.date});
    if (!h.proxyConnection.empty())
        writeHeader(os, "Proxy-Connection", h.proxyConnection);
    if (!h.trailer.empty())
        writeHeader(os, "Trailer", h.trailer);
    if (!h.transferEncoding.empty())
        writeHeader(os, "Transfer-Encoding", h.transferEncoding);
    if (!h.upgrade.empty())
        writeHeader(os, "Upgrade", h.upgrade);
    return os;
}

std::ostream& operator<<(std::ostream& os, const RequestHeaders& h)
{
    if (!h.acceptCharset.empty())
        writeHeader(os, "Accept-Charset", h.acceptCharset);
    if (!h.acceptEncoding.empty())
        writeHeader(os, "Accept-Encoding", h.acceptEncoding);
    if (!h.authorization.scheme.empty())
        writeHeader(os, "Authorization", h.authorization);
    if (!h.expect.empty())
        writeHeader(os, "Expect", h.expect);
    if (!h.host.empty())
        writeHeader(os, "Host", h.host);
    if (!h.ifMatch.empty())
        writeHeader(os, "If-Match", h.ifMatch);
    if (!h.ifModifiedSince.is_special())
        writeHeader(os, "If-Modified-Since", DateText{h.ifModifiedSince});
    if (!h.ifNoneMatch.empty())
        writeHeader(os, "If-None-Match", h.ifNoneMatch);
    // If-Range holds either a tag or a date. An unspecified tag or a special date means no header
    // is written.
    if (const ETag* tag = std::get_if<ETag>(&h.ifRange)) {
        if (!tag->unspecified)
            writeHeader(os, "If-Range", *tag);
    } else if (!std::get<Date>(h.ifRange).is_special()) {
        writeHeader(os, "If-Range", DateText{std::get<Date>(h.ifRange)});
    }
    if (!h.ifUnmodifiedSince.is_special())
        writeHeader(os, "If-Unmodified-Since", DateText{h.ifUnmodifiedSince});
    if (!h.proxyAuthorization.scheme.empty())
        writeHeader(os, "Proxy-Authorization", h.proxyAuthorization);
    if (!h.range.empty())
        writeHeader(os, "Range", h.range);
    if (isDefined(h.referer))
        writeHeader(os, "Referer", h.referer);
    if (!h.te.empty())
        writeHeader(os, "TE", h.te);
    if (!h.userAgent.empty())
        writeHeader(os, "User-Agent", h.userAgent);
    return os;
}

std::ostream& operator<<(std::ostream& os, const ResponseHeaders& h)
{
    if (!h.acceptRanges.empty())
        writeHeader(os, "Accept-Ranges", h.acceptRanges);
    if (!h.eTag.unspecified)
        writeHeader(os, "ETag", h.eTag);
    if (isDefined(h.location))
        writeHeader(os, "Location", h.location);
    if (!h.proxyAuthenticate.empty())
        writeHeader(os, "Proxy-Authenticate", h.proxyAuthenticate);
    // Retry-After is either a date or a number, with ~0ull meaning unset.
    if (const Date* date = std::get_if<Date>(&h.retryAfter)) {
        if (!date->is_special())
            writeHeader(os, "Retry-After", DateText{*date});
    } else if (std::get<uint64_t>(h.retryAfter) != ~0ull) {
        writeHeader(os, "Retry-After", std::get<uint64_t>(h.retryAfter));
    }
    if (!h.server.empty())
        writeHeader(os, "Server", h.server);
    if (!h.wwwAuthenticate.empty())
        writeHeader(os, "WWW-Authenticate", h.wwwAuthenticate);
    return os;
}

std::ostream& operator<<(std::ostream& os, const EntityHeaders& h)
{
    if (!h.allow.empty())
        writeHeader(os, "Allow", h.allow);
    if (!h.contentEncoding.empty())
        writeHeader(os, "Content-Encoding", h.contentEncoding);
    if (h.contentLength != ~0ull)
        writeHeader(os, "Content-Length", h.contentLength);
    if (!h.contentMD5.empty())
        writeHeader(os, "Content-MD5", h.contentMD5);
    // Content-Range is written when any of its three parts is set.
    if (h.contentRange.first != ~0ull || h.contentRange.last != ~0ull || h.contentRange.instance != ~0ull)
        writeHeader(os, "Content-Range", h.contentRange);
    // Content-Type needs both type and subtype; with only one of them, the header is left out.
    if (!h.contentType.type.empty() && !h.contentType.subtype.empty())
        writeHeader(os, "Content-Type", h.contentType);
    if (!h.expires.is_special())
        writeHeader(os, "Expires", DateText{h.expires});
    if (!h.lastModified.is_special())
        writeHeader(os, "Last-Modified", DateText{h.lastModified});
    // Extension headers come last, in map order, and writeHeader checks each one like the rest.
    for (const auto& [name, value] : h.extension)
        writeHeader(os, name, value);
    return os;
}

std::ostream& operator<<(std::ostream& os, const Request& request)
{
    // Writes the start line and CRLF, then the header groups (each line ending in CRLF), then the
    // blank line that ends the head. No body is written here.
    return os << request.requestLine << "\r\n" << request.general << request.request << request.entity << "\r\n";
}

std::ostream& operator<<(std::ostream& os, const Response& response)
{
    return os << response.statusLine << "\r\n" << response.general << response.response << response.entity << "\r\n";
}

std::string toString(const Request& request)
{
    // A header that fails its checks throws from here, and no partial text is returned.
    std::ostringstream os;
    os << request;
    return os.str();
}

std::string toString(const Response& response)
{
    std::ostringstream os;
    os << response;
    return os.str();
}

}  // namespace HTTP
}  // namespace Quarnel
