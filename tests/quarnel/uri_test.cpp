#include "quarnel/uri.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Quarnel;

namespace {

using Segments = std::vector<std::string>;

std::string rejection(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

}  // namespace

TEST(Uri, ComponentsOfAFullUri)
{
    URI uri("http://user@h:8080/a/b%20c?q=1#frag");
    EXPECT_EQ(uri.scheme(), "http");
    EXPECT_EQ(uri.authority.userinfo(), "user");
    EXPECT_EQ(uri.authority.host(), "h");
    EXPECT_EQ(uri.authority.port, 8080);
    EXPECT_EQ(uri.path.segments, (Segments{"", "a", "b c"}));
    EXPECT_TRUE(uri.queryDefined);
    EXPECT_EQ(uri.query(), "q=1");
    EXPECT_TRUE(uri.fragmentDefined);
    EXPECT_EQ(uri.fragment(), "frag");
    EXPECT_EQ(uri.toString(), "http://user@h:8080/a/b%20c?q=1#frag");

    URI password("ftp://me:secret@host/");
    EXPECT_EQ(password.authority.userinfo(), "me:secret");
    EXPECT_EQ(password.authority.host(), "host");
    EXPECT_FALSE(password.authority.portDefined);
}

TEST(Uri, DefinedAndEmptyComponents)
{
    struct Case {
        const char* text;
        bool scheme, host, port, query, fragment;
        Segments segments;
        const char* written;
    };
    const Case cases[] = {
        {"http://h", true, true, false, false, false, {}, "http://h"},
        {"http://h/", true, true, false, false, false, {"", ""}, "http://h/"},
        {"http://h:/", true, true, true, false, false, {"", ""}, "http://h:/"},
        {"http://h?", true, true, false, true, false, {}, "http://h?"},
        {"http:", true, false, false, false, false, {}, "http:"},
        {"//", false, true, false, false, false, {}, "//"},
        {"", false, false, false, false, false, {}, ""},
        {"?q", false, false, false, true, false, {}, "?q"},
        {"#f", false, false, false, false, true, {}, "#f"},
        {"mailto:x@y", true, false, false, false, false, {"x@y"}, "mailto:x@y"},
        {"a:b:c", true, false, false, false, false, {"b:c"}, "a:b:c"},
        {"./a:b", false, false, false, false, false, {".", "a:b"}, "./a:b"},
        {"s:////x", true, true, false, false, false, {"", "", "x"}, "s:////x"},
        {"http://h:080/", true, true, true, false, false, {"", ""}, "http://h:80/"},
        {"http://h:65535", true, true, true, false, false, {}, "http://h:65535"},
        {"a/", false, false, false, false, false, {"a", ""}, "a/"},
        {"//h//", false, true, false, false, false, {"", "", ""}, "//h//"},
    };
    for (const Case& c : cases) {
        URI uri(c.text);
        EXPECT_EQ(uri.schemeDefined, c.scheme) << c.text;
        EXPECT_EQ(uri.authority.hostDefined, c.host) << c.text;
        EXPECT_EQ(uri.authority.portDefined, c.port) << c.text;
        EXPECT_EQ(uri.queryDefined, c.query) << c.text;
        EXPECT_EQ(uri.fragmentDefined, c.fragment) << c.text;
        EXPECT_EQ(uri.path.segments, c.segments) << c.text;
        EXPECT_EQ(uri.toString(), c.written) << c.text;
    }
    EXPECT_EQ(URI("http://h:/").authority.port, -1);
    EXPECT_EQ(URI("s:////x").authority.host(), "");
}

TEST(Uri, RefusedTexts)
{
    const std::string refused[] = {"1abc:x", ":x", "%3A:x", "a@b:c", "a b", "http://h/a b", "http://h/%zz",
        "http://h/%4", "http://h#a#b", "http://h@i@j/", "http://h:80x/", "http://[zz]/", "http://h/\x80",
        "http://h/\"", "http://h/<", "http://h/\\", "http://h/^", "http://h/{", "http://h/|", "http://[V1.x]/",
        "http://[::256.1.1.1]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://h:65536/", "http://h:99999999999/",
        "http://h]/", "ht%74p://h"};
    for (const std::string& text : refused)
        EXPECT_EQ(rejection([&] { URI uri(text); }), "uri") << text;
}

TEST(Uri, IpLiteralsKeepTheirBracketsAndParseAgain)
{
    for (const char* text : {"http://[::1]:80/", "http://[1:2:3:4:5:6:7:8]/", "http://[fe80::1]/",
                             "http://[::ffff:1.2.3.4]/", "http://[v1.x]/", "http://u@[::]:1/"}) {
        URI uri(text);
        std::string host = uri.authority.host();
        EXPECT_EQ(host.front(), '[') << text;
        EXPECT_EQ(host.back(), ']') << text;
        URI again(uri.toString());
        EXPECT_EQ(again.authority.host(), host) << text;
        EXPECT_EQ(again.compare(uri), 0) << text;
    }
    EXPECT_EQ(URI("http://[::1]:8080/x").toString(), "http://[::1]:8080/x");
}

// A host is an IP literal by its grammar: escaped brackets make a registered name, which stays one when
// written; a host set by hand with brackets counts only when they hold an address.
TEST(Uri, EscapedBracketsMakeANameNotAnIpLiteral)
{
    const struct {
        const char* text;
        const char* host;
    } parsed[] = {{"//%5Bx%5D", "[x]"}, {"http://%5B%3A%3A1%5D/", "[::1]"}, {"http://u@%5B%5D:1/", "[]"}};
    for (const auto& c : parsed) {
        URI uri(c.text);
        EXPECT_EQ(uri.authority.host(), c.host) << c.text;
        EXPECT_EQ(uri.toString(), c.text) << c.text;
        EXPECT_EQ(URI(uri.toString()), uri) << c.text;
    }
    const struct {
        const char* host;
        const char* written;
    } byHand[] = {{"[x]", "//%5Bx%5D"}, {"[::1]", "//[::1]"}, {"[v1.x]", "//[v1.x]"}, {"[::1]@[::2]", "//%5B%3A%3A1%5D%40%5B%3A%3A2%5D"}};
    for (const auto& c : byHand) {
        URI uri;
        uri.authority.host(c.host);
        EXPECT_EQ(uri.toString(), c.written) << c.host;
        EXPECT_EQ(URI(uri.toString()).authority.host(), c.host) << c.host;
    }
}

TEST(Uri, EscapedComponents)
{
    EXPECT_EQ(URI("http://%41/").authority.host(), "A");
    URI slash("http://h/a%2Fb");
    EXPECT_EQ(slash.path.segments, (Segments{"", "a/b"}));
    EXPECT_EQ(slash.toString(), "http://h/a%2Fb");
    EXPECT_EQ(URI("HTTP://H").toString(), "HTTP://H");
    EXPECT_NE(URI("HTTP://H").compare(URI("http://h")), 0);

    URI handMade;
    handMade.path.segments = {"a:b"};
    EXPECT_EQ(handMade.toString(), "a%3Ab");
    handMade.scheme("s");
    EXPECT_EQ(handMade.toString(), "s:a:b");
    // A relative path under a host is written absolute, so that it does not run into the host.
    handMade.authority.host("h");
    EXPECT_EQ(handMade.toString(), "s://h/a:b");

    // A path beginning with "//" and no host gets an empty authority, so that it does not read as one.
    URI noHost;
    noHost.scheme("s");
    noHost.path.segments = {"", "", "x"};
    EXPECT_EQ(noHost.toString(), "s:////x");
    EXPECT_EQ(URI(noHost.toString()).path.segments, noHost.path.segments);

    URI fragment;
    fragment.fragment("a b#c/?");
    EXPECT_EQ(fragment.toString(), "#a%20b%23c/?");
    URI query;
    query.query("a b&c=%");
    EXPECT_EQ(query.toString(), "?a%20b&c=%25");
    EXPECT_EQ(query.query(), "a b&c=%");
}

TEST(Uri, AuthorityTexts)
{
    URI::Authority authority;
    authority = "u@h:80";
    EXPECT_EQ(authority.userinfo(), "u");
    EXPECT_EQ(authority.host(), "h");
    EXPECT_EQ(authority.port, 80);
    authority = "h2";
    EXPECT_EQ(authority.host(), "h2");
    EXPECT_EQ(authority.port, 80);
    EXPECT_TRUE(authority.userinfoDefined);
    authority.reset();
    authority = "h:";
    EXPECT_TRUE(authority.portDefined);
    EXPECT_EQ(authority.port, -1);
    authority.reset();
    authority = "";
    EXPECT_TRUE(authority.hostDefined);
    EXPECT_EQ(authority.host(), "");
    for (const char* text : {"a b", "h:80x", "h:70000", "a@b@c"})
        EXPECT_EQ(rejection([&] { authority = text; }), "authority") << text;

    std::ostringstream os;
    authority = "u%20v@[::1]:443";
    os << authority;
    EXPECT_EQ(os.str(), "u%20v@[::1]:443");
}

TEST(Uri, PathTexts)
{
    URI::Path path;
    path = "/";
    EXPECT_EQ(path.segments, (Segments{"", ""}));
    path = "a/b/";
    EXPECT_EQ(path.segments, (Segments{"a", "b", ""}));
    path = "a:b";
    EXPECT_EQ(path.segments, (Segments{"a:b"}));
    EXPECT_EQ(rejection([&] { path = "a?b"; }), "path");
    EXPECT_EQ(rejection([&] { path = "a#b"; }), "path");
    EXPECT_EQ(path.segments, (Segments{"a:b"}));
    URI::Path standalone("/namedObjects");
    EXPECT_EQ(standalone.segments, (Segments{"", "namedObjects"}));
    EXPECT_EQ(standalone.uri, nullptr);
}

TEST(Uri, AppendingSegments)
{
    URI underHost("http://h");
    underHost.path.append("x");
    EXPECT_EQ(underHost.toString(), "http://h/x");
    struct Case {
        const char* path;
        const char* written;
    };
    for (const Case& c : {Case{"/", "/x"}, Case{"/a/", "/a/x"}, Case{"a", "a/x"}, Case{"/a", "/a/x"}}) {
        URI uri;
        uri.path = c.path;
        uri.path.append("x");
        EXPECT_EQ(uri.toString(), c.written) << c.path;
    }
    URI oneEmpty;
    oneEmpty.path.segments = {""};
    oneEmpty.path.append("x");
    EXPECT_EQ(oneEmpty.path.segments, (Segments{"", "x"}));

    // A copy's path belongs to the copy.
    URI copy = underHost;
    EXPECT_EQ(copy.path.uri, &copy);
    URI assigned;
    assigned = underHost;
    EXPECT_EQ(assigned.path.uri, &assigned);
}

TEST(Uri, EscapeAndUnescape)
{
    EXPECT_EQ(URI::escape("a b/\xC3\xA9", URI::segmentCharacters), "a%20b%2F%C3%A9");
    EXPECT_EQ(URI::escape("a b/\xC3\xA9", URI::segmentCharacters, true), "a+b%2F%C3%A9");
    EXPECT_EQ(URI::escape("plain", URI::segmentCharacters), "plain");
    EXPECT_EQ(URI::unescape("a%2fb+c"), "a/b+c");
    EXPECT_EQ(URI::unescape("a%2fb+c", true), "a/b c");
    EXPECT_EQ(URI::unescape("%00"), std::string(1, '\0'));
    for (const char* text : {"%4", "%g0", "%", "a%0"})
        EXPECT_EQ(rejection([&] { URI::unescape(text); }), "str") << text;
}

TEST(Uri, QueryStrings)
{
    URI::QueryString parameters;
    parameters.emplace("b", "2");
    parameters.emplace("A", "x y");
    parameters.emplace("c", "");
    parameters.emplace("a", "&=+;");
    EXPECT_EQ(parameters.toString(), "A=x+y&a=%26%3D%2B%3B&b=2&c");
    URI uri("http://h/p");
    uri.query(parameters);
    EXPECT_EQ(uri.toString(), "http://h/p?A=x+y&a=%26%3D%2B%3B&b=2&c");
    EXPECT_EQ(URI::QueryString().toString(), "");
}

TEST(Uri, Comparison)
{
    EXPECT_GT(URI("http://h/?").compare(URI("http://h/")), 0);
    EXPECT_LT(URI("http://h:80/").compare(URI("http://h:8080/")), 0);
    EXPECT_LT(URI("/a").compare(URI("/a/b")), 0);
    EXPECT_EQ(URI("http://h/a?b#c").compare(URI("http://h/a?b#c")), 0);
    EXPECT_LT(URI("http://h/a").compare(URI("http://h/%C3%A9")), 0);
    EXPECT_LT(URI("//h").compare(URI("http://h")), 0);
    EXPECT_LT(URI("http://h").compare(URI("http://u@h")), 0);
    // Bytes after an escaped zero still count.
    EXPECT_NE(URI("http://h/a%00b").compare(URI("http://h/a%00c")), 0);
    EXPECT_TRUE(URI("http://a/") < URI("http://b/"));
}

TEST(Uri, DotSegments)
{
    struct Case {
        const char* path;
        Segments result;
    };
    const Case cases[] = {
        {"/a/./b/../c", {"", "a", "c"}},
        {"/../x", {"", "x"}},
        {"/..", {"", ""}},
        {"../x", {"x"}},
        {"a/..", {""}},
        {"a/b/..", {"a", ""}},
        {"/a/.", {"", "a", ""}},
        {"../..", {}},
        {"/a/b/../../..", {"", ""}},
    };
    for (const Case& c : cases) {
        URI::Path path(c.path);
        path.removeDotSegments();
        EXPECT_EQ(path.segments, c.result) << c.path;
    }
}

// RFC 3986 section 5.4.1 and 5.4.2.
TEST(Uri, ResolutionExamples)
{
    const URI base("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> examples[] = {
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // abnormal examples
        {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
        {"../../..", "http://a/"}, {"/..", "http://a/"},
    };
    for (const auto& [reference, target] : examples)
        EXPECT_EQ(URI::transform(base, URI(reference)).toString(), target) << reference;

    // A query-only reference keeps its escapes: "%26" stays data, never a separator.
    EXPECT_EQ(URI::transform(base, URI("?a=%26b&c=%2F%7E")).toString(), "http://a/b/c/d;p?a=%26b&c=%2F%7E");
    EXPECT_EQ(URI::transform(URI("http://a"), URI("g")).toString(), "http://a/g");
}

// RFC 3986 2.2: a reserved character given escaped is data, not the delimiter it would be unescaped, so
// writing keeps the escape; 6.2.2 allows only case and unreserved-character normalisation of escapes.
TEST(Uri, EscapedReservedCharactersStayEscapedWhenWritten)
{
    const std::pair<const char*, const char*> cases[] = {
        {"http://a%3Ab/", "http://a%3Ab/"},              // not host "a", port "b"
        {"http://us%3Aer:pw@h/", "http://us%3Aer:pw@h/"},  // the user name is "us:er", the password "pw"
        {"http://a%40b@h/", "http://a%40b@h/"},
        {"http://h/a%3Db%40c%3Bd%3A", "http://h/a%3Db%40c%3Bd%3A"},
        {"http://h/a;p=1%2Fx", "http://h/a;p=1%2Fx"},
        {"http://h/#x%3Fy%2F%23", "http://h/#x%3Fy%2F%23"},
        {"a%3Ab/c%3Ad", "a%3Ab/c%3Ad"},
        // Normalised: hex digits in upper case, escaped unreserved characters unescaped.
        {"http://h/a%3db%2f", "http://h/a%3Db%2F"},
        {"http://h/%7euser%41", "http://h/~userA"},
        {"http://%41%3a/", "http://A%3A/"},
        {"http://h/#%7E%3f", "http://h/#~%3F"},
    };
    for (const auto& [text, written] : cases) {
        SCOPED_TRACE(text);
        const URI uri(text);
        EXPECT_EQ(uri.toString(), written);
        EXPECT_EQ(URI(uri.toString()).compare(uri), 0);
    }
    const URI user("http://us%3Aer:p%40ss@h/");
    EXPECT_EQ(user.authority.userinfo(), "us:er:p@ss");
    EXPECT_EQ(user.authority.rawUserinfo(), "us%3Aer:p%40ss");
    std::ostringstream connect;
    connect << user.authority;
    EXPECT_EQ(connect.str(), "us%3Aer:p%40ss@h");

    // Redirect targets are resolved references: the escapes that stay keep their meaning.
    EXPECT_EQ(URI::transform(URI("http://h/a/b"), URI("c%3Dd/../e%2Ff;x%3By?q=%3D#f%3F")).toString(),
              "http://h/a/e%2Ff;x%3By?q=%3D#f%3F");
    EXPECT_EQ(URI::transform(URI("http://h/a/b"), URI("//u%3Av@x%3Ay/p%40q")).toString(), "http://u%3Av@x%3Ay/p%40q");
    EXPECT_EQ(URI::transform(URI("http://h/a%3Db/c"), URI("d")).toString(), "http://h/a%3Db/d");
}

TEST(Uri, ComponentsSetByHandAreWrittenWithTheEscapesTheyNeed)
{
    URI uri("http://h/a%3Db/c%2Fd");
    uri.path.segments[1] = "x=y";
    EXPECT_EQ(uri.toString(), "http://h/x=y/c%2Fd");
    uri.path.append("e/f");
    EXPECT_EQ(uri.toString(), "http://h/x=y/c%2Fd/e%2Ff");
    uri.path.segments = {"", "p", "q"};
    EXPECT_EQ(uri.toString(), "http://h/p/q");
    // A host name cannot hold a ":" unescaped: it would start the port.
    uri.authority.host("a:b");
    EXPECT_EQ(uri.toString(), "http://a%3Ab/p/q");
    EXPECT_EQ(URI(uri.toString()).authority.host(), "a:b");
    uri.authority.userinfo("u:p@");
    uri.fragment("x?y");
    EXPECT_EQ(uri.toString(), "http://u:p%40@a%3Ab/p/q#x?y");
}

// RFC 3986 6.2.2: URIs that differ in an escaped reserved character are different resources; those that
// differ only in the case of hex digits or in escaped unreserved characters are the same.
TEST(Uri, EqualityRespectsEscapedReservedCharacters)
{
    const std::pair<const char*, const char*> different[] = {
        {"http://h/a%3Db", "http://h/a=b"},          {"http://h/a%40b", "http://h/a@b"},
        {"http://h/a%3Bb", "http://h/a;b"},          {"http://h/#x%3Fy", "http://h/#x?y"},
        {"http://us%3Aer:pw@h/", "http://us:er:pw@h/"}, {"http://h/a%3A", "http://h/a:"},
        {"http://h%21/", "http://h!/"},
    };
    for (const auto& [a, b] : different) {
        SCOPED_TRACE(a);
        const int ab = URI(a).compare(URI(b)), ba = URI(b).compare(URI(a));
        EXPECT_NE(ab, 0);
        EXPECT_EQ(ab, -ba);  // a consistent order for the connection cache's map
        EXPECT_FALSE(URI(a) == URI(b));
    }
    const std::pair<const char*, const char*> same[] = {
        {"http://h/a%3db", "http://h/a%3Db"}, {"http://h/%7E", "http://h/~"}, {"http://%41/", "http://A/"},
        {"http://h/#%3f", "http://h/#%3F"},   {"http://u%3a@h/", "http://u%3A@h/"},
    };
    for (const auto& [a, b] : same)
        EXPECT_EQ(URI(a).compare(URI(b)), 0) << a;
    URI handMade("http://h/");
    handMade.authority.host("a:b");
    EXPECT_EQ(handMade.compare(URI("http://a%3Ab/")), 0);
}

TEST(Uri, PortZeroIsWritten)
{
    EXPECT_EQ(URI("http://h:0/").toString(), "http://h:0/");
    EXPECT_EQ(URI("http://h:00/").toString(), "http://h:0/");
    EXPECT_EQ(URI("http://h:/").toString(), "http://h:/");
    URI::Authority authority;
    authority = "h:0";
    std::ostringstream connect;
    connect << authority;
    EXPECT_EQ(connect.str(), "h:0");
    EXPECT_NE(URI("http://h:0/").compare(URI("http://h:/")), 0);
}
