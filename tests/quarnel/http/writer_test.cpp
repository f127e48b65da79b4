/*
 * Writes request and response heads and single header values as text, and makes a copy of a
 * request with its secrets hidden for logging. A request is set up field by field and turned into
 * bytes with toString. The expected output shows header groups in order (general, request, entity,
 * extensions), names sorted within each group, and fields left unset omitted. Values that could
 * break a line, and names that are not tokens, make the write throw InvalidMessageHeaderException
 * instead. redactedForLog works on a copy, so the request passed in keeps its credentials.
 */
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <sstream>

#include "quarnel/http/http.h"
#include "quarnel/http/log_redaction.h"

using namespace Quarnel;
using namespace Quarnel::HTTP;

namespace {

// Streams any value through its operator<<, so single header values can be compared as text.
template <class T>
std::string text(const T& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

// Sets only the URI and Host. The method stays GET and the version stays 0.0, as the first test
// shows.
Request basicRequest()
{
    Request request;
    request.requestLine.uri = "/x";
    request.request.host = "h";
    return request;
}

}  // namespace

TEST(HttpWriter, FreshRequestWithUriAndHost)
{
    EXPECT_EQ(toString(basicRequest()), "GET /x HTTP/0.0\r\nHost: h\r\n\r\n");
}

TEST(HttpWriter, FullRequestHeadByteForByte)
{
    Request r = basicRequest();
    r.requestLine.method = POST;
    r.requestLine.uri = "/a/b?c=d";
    r.requestLine.version = {1, 1};
    // "close" and "CLOSE" come out as a single "close", placed before Keep-Alive.
    r.general.connection = {"Keep-Alive", "close", "CLOSE"};
    r.general.date = boost::posix_time::time_from_string("1994-11-06 08:49:37");
    // A parameter with an empty value is written quoted, as a="".
    r.general.transferEncoding = {{"gzip", {}}, {"chunked", {{"a", ""}}}};
    r.general.trailer = {"X-Sum"};
    // Q values are in thousandths: 500 is written q=0.5, ~0u is written with no q, and an empty
    // coding name becomes "*".
    r.request.acceptEncoding = {{"gzip", ~0u}, {"identity", 500}, {"", 0}};
    // 1000, 50 and 123 are written as q=1, q=0.05 and q=0.123.
    r.request.acceptCharset = {{"utf-8", 1000}, {"x", 50}, {"y", 123}};
    r.request.authorization.scheme = "Digest";
    // Parameters are sorted by name. "/a b" is quoted because it holds a space, while "u" is a
    // plain token.
    r.request.authorization.parameters = {{"username", "u"}, {"uri", "/a b"}};
    // A parameter with an empty value is written bare, as ";p".
    r.request.expect = {{"100-continue", "", {}}, {"k", "v", {{"p", ""}, {"q", "1"}}}};
    ETag weak;
    weak.unspecified = false;
    weak.weak = true;
    weak.value = "abc";
    // The default ETag() is unspecified and is written as "*", placed before the weak tag W/"abc".
    r.request.ifNoneMatch = {weak, ETag()};
    ETag strong;
    strong.unspecified = false;
    strong.value = "v1";
    r.request.ifRange = strong;
    r.request.proxyAuthorization = {"Basic", "dXNlcjpwYXNz", {}};
    // ~0ull as the end gives the open range "500-", and ~0ull as the start gives the suffix
    // "-200".
    r.request.range = {{0, 499}, {500, ~0ull}, {~0ull, 200}};
    r.request.referer = "http://r/";
    // Accept parameters follow q, so deflate is written as a="b c";q=0.3;e.
    r.request.te = {{"trailers", {}, ~0u, {}}, {"deflate", {{"a", "b c"}}, 300, {{"e", ""}}}};
    // A comment with unbalanced parentheses gets them escaped with backslashes, as (x\)y\(z). The
    // balanced (x(y)z) is written as is.
    r.request.userAgent = {Product{"a", "1"}, std::string("Windows"), std::string("x)y(z"), std::string("x(y)z")};
    r.entity.contentType = {"text", "plain", {{"charset", "utf-8"}}};
    r.entity.contentRange = {0, 99, 1000};
    // Extension headers keep their spelling but are ordered without regard to case, so x-a comes
    // before X-B.
    r.entity.extension = {{"X-B", "2"}, {"x-a", "1"}};
    EXPECT_EQ(toString(r),
              "POST /a/b?c=d HTTP/1.1\r\n"
              "Connection: close, Keep-Alive\r\n"
              "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "Trailer: X-Sum\r\n"
              "Transfer-Encoding: gzip, chunked;a=\"\"\r\n"
              "Accept-Charset: utf-8;q=1, x;q=0.05, y;q=0.123\r\n"
              "Accept-Encoding: gzip, identity;q=0.5, *;q=0\r\n"
              "Authorization: Digest uri=\"/a b\", username=u\r\n"
              "Expect: 100-continue, k=v;p;q=1\r\n"
              "Host: h\r\n"
              "If-None-Match: *, W/\"abc\"\r\n"
              "If-Range: \"v1\"\r\n"
              "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
              "Range: bytes=0-499, 500-, -200\r\n"
              "Referer: http://r/\r\n"
              "TE: trailers, deflate;a=\"b c\";q=0.3;e\r\n"
              "User-Agent: a/1 (Windows) (x\\)y\\(z) (x(y)z)\r\n"
              "Content-Range: bytes 0-99/1000\r\n"
              "Content-Type: text/plain;charset=utf-8\r\n"
              "x-a: 1\r\n"
              "X-B: 2\r\n"
              "\r\n");
}

TEST(HttpWriter, ValuesAndLinesByForm)
{
    struct Case {
        std::string written;
        std::string expected;
    } cases[] = {
        {text(Version{1, 1}), "HTTP/1.1"},
        {text(Version{1, 0xFF}), "HTTP/0.0"},
        {text(ContentRange{~0ull, ~0ull, 1000}), "bytes */1000"},
        {text(ContentRange{5, ~0ull, ~0ull}), "bytes 5-/*"},
        {text(ChallengeList{{AuthParams{"Basic", "", {{"realm", "x y"}}}}}), "Basic realm=\"x y\""},
        {quote("a\"b\\c\x01\r\n"), "\"a\\\"b\\\\c\\\x01\r\n\""},
        {quote("", false, true), "()"},
        {quote(""), "\"\""},
        {quote("tok"), "tok"},
        {quote("tok", true), "\"tok\""},
        {quote("say \"hi\"", true, true), "(say \"hi\")"},
        {text(RequestLine{CONNECT, URI("http://h:443/"), {1, 1}}), "CONNECT h:443 HTTP/1.1"},
        {text(RequestLine{"connect", URI("http://h:443/"), {1, 1}}), "connect http://h:443/ HTTP/1.1"},
        {text(RequestLine{OPTIONS, URI(), {1, 1}}), "OPTIONS * HTTP/1.1"},
        {text(StatusLine{200, "OK", {1, 1}}), "HTTP/1.1 200 OK"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.written, c.expected);

    EntityHeaders entity;
    // A content type with an empty subtype is left out entirely.
    entity.contentType = {"text", "", {}};
    EXPECT_EQ(text(entity), "");
    Response response;
    response.statusLine.version = {1, 1};
    response.statusLine.reason = "OK";
    response.response.retryAfter = uint64_t(120);
    // An ETag that is unspecified is not written, whatever its value. The status code is not set
    // here and is written as 200.
    response.response.eTag.value = "ignored while unspecified";
    EXPECT_EQ(toString(response), "HTTP/1.1 200 OK\r\nRetry-After: 120\r\n\r\n");
}

// A value from outside input must never split the request or add a header line.
TEST(HttpWriter, RefusesValuesThatWouldSplitTheMessage)
{
    // CR LF, a lone LF, a lone CR and an embedded NUL are each tried in five places: the Host
    // header, an extension value, a quoted parameter, a comment and the method.
    const std::string bad[] = {"a\r\nX-Injected: 1", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const std::string& value : bad) {
        SCOPED_TRACE(value);
        Request host = basicRequest();
        host.request.host = value;
        EXPECT_THROW(toString(host), InvalidMessageHeaderException);

        Request extension = basicRequest();
        extension.entity.extension["X-Value"] = value;
        EXPECT_THROW(toString(extension), InvalidMessageHeaderException);

        Request quoted = basicRequest();
        quoted.request.authorization = {"Digest", "", {{"username", value}}};
        EXPECT_THROW(toString(quoted), InvalidMessageHeaderException);

        Request comment = basicRequest();
        comment.request.userAgent = {value};
        EXPECT_THROW(toString(comment), InvalidMessageHeaderException);

        Request method = basicRequest();
        method.requestLine.method = "GET" + value;
        EXPECT_THROW(toString(method), InvalidMessageHeaderException);
    }
    // A name with a space, colon, line break, parenthesis or non-ASCII byte is refused, and so is
    // an empty name.
    for (const std::string name : {"X Y", "X:Y", "", "X\r\nY", "X(", "caf\xc3\xa9"}) {
        Request request = basicRequest();
        request.entity.extension[name] = "1";
        EXPECT_THROW(toString(request), InvalidMessageHeaderException) << name;
    }
    // Parts of a URI are escaped on the way out and cannot end the request line.
    Request target = basicRequest();
    target.requestLine.uri.path.append("a b\r\nX: 1");
    target.requestLine.uri.query(std::string("q=1 2\r\n"));
    const std::string head = toString(target);
    // " HTTP/0.0" is 9 characters long, so the first CRLF must follow it directly. That holds only
    // if the escaped path and query added none of their own.
    EXPECT_EQ(head.find("\r\n"), head.find(" HTTP/0.0") + 9);
    try {
        Request request = basicRequest();
        request.entity.extension["X-Bad"] = "a\nb";
        toString(request);
    } catch (const InvalidMessageHeaderException& e) {
        // The exception names the offending header through errinfo_header_name.
        ASSERT_NE(boost::get_error_info<errinfo_header_name>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<errinfo_header_name>(e), "X-Bad");
    }
}

TEST(HttpWriter, ChallengeLookup)
{
    ChallengeList list{{AuthParams{"Basic", "", {{"realm", "a"}}}, AuthParams{"Digest", "", {{"realm", "B"}}},
                        AuthParams{"digest", "", {{"realm", "c"}}}}};
    // Scheme names match in any case, and the first match is returned: list[1], not list[2]. With
    // a realm given, realms also match in any case, so "C" finds list[2]. No match throws
    // std::invalid_argument.
    EXPECT_EQ(&list.find("DIGEST"), &list[1]);
    EXPECT_EQ(&list.find("Digest", "C"), &list[2]);
    EXPECT_THROW(list.find("Negotiate"), std::invalid_argument);
    EXPECT_THROW(list.find("Basic", "b"), std::invalid_argument);
}

TEST(HttpLogRedaction, HidesCredentialsOfEveryScheme)
{
    for (const char* scheme : {"Basic", "Bearer", "Negotiate", "NTLM"}) {
        Request request = basicRequest();
        request.request.authorization = {scheme, "c2VjcmV0", {}};
        request.request.proxyAuthorization = {scheme, "c2VjcmV0", {}};
        // For a token credential, every scheme in both headers is written as "<hidden>".
        const std::string logged = toString(redactedForLog(request));
        EXPECT_EQ(logged.find("c2VjcmV0"), std::string::npos) << logged;
        EXPECT_NE(logged.find(std::string("Authorization: ") + scheme + " <hidden>\r\n"), std::string::npos);
    }
    Request digest = basicRequest();
    digest.request.authorization = {"Digest", "", {{"username", "u"}, {"response", "6629fae49393a05397450978507c4ef1"}}};
    const std::string logged = toString(redactedForLog(digest));
    EXPECT_EQ(logged.find("6629fae4"), std::string::npos);
    // Digest parameters are each replaced by a quoted "<hidden>" and keep their sorted names.
    EXPECT_NE(logged.find("Authorization: Digest response=\"<hidden>\", username=\"<hidden>\""), std::string::npos);
}

TEST(HttpLogRedaction, HidesTokensInUrisAndHeaders)
{
    Request request = basicRequest();
    request.requestLine.uri = "https://user:pw@h/p?a=1&access_token=s3cr3t;X-Amz-Signature=abc&b=%41#id_token=t0k";
    request.request.referer = "http://h/?sessionid=99";
    request.entity.extension["Cookie"] = "sid=1";
    request.entity.extension["X-Api-Key"] = "k";
    request.entity.extension["X-Plain"] = "visible";
    const std::string logged = toString(redactedForLog(request));
    // User info and the values of token parameters in the query or fragment become "***". Other
    // parameters stay, and %41 is not decoded. The Referer's session id and the Cookie and
    // X-Api-Key values are hidden as well, while X-Plain is kept.
    for (const char* secret : {"pw@", "s3cr3t", "=abc", "t0k", "=99", "sid=1", ": k\r"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
    EXPECT_NE(logged.find("https://***@h/p?a=1&access_token=***;X-Amz-Signature=***&b=%41#id_token=***"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("X-Plain: visible"), std::string::npos);
    // The request itself is untouched.
    EXPECT_NE(toString(request).find("s3cr3t"), std::string::npos);
}
