#pragma once
// URI references (RFC 3986): parsed into their components, written back, compared and resolved.
// Parsing normalises nothing: scheme and host keep their case, a default port stays, and "." and ".."
// segments stay until a reference is resolved.
//
// Components are stored unescaped, and a parsed component also keeps the text it was parsed from: an
// escaped reserved character ("%3A", "%2F", "%3D", "%40", "%3F" ...) means something else than the
// character itself (RFC 3986 2.2), so it stays escaped when the URI is written, and two URIs that differ
// only in such an escape are not equal. Escapes that change nothing are normalised (6.2.2): hex digits
// are written in upper case, escaped unreserved characters unescaped ("%7e" is "~"). A component set or
// changed by hand is written with the escapes its characters need.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Quarnel {

class URI {
public:
    // The bytes each component leaves unescaped when written.
    static constexpr std::string_view schemeCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    // userinfo, where the first ":" ends the user name
    static constexpr std::string_view authorityCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:";
    // A registered host name, where a ":" would read as the start of the port.
    static constexpr std::string_view hostCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=";
    static constexpr std::string_view segmentCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@";
    // The first segment of a URI without a scheme, where a ":" would read as the end of a scheme.
    static constexpr std::string_view firstSegmentCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=@";
    // The fragment, and a query given as plain text.
    static constexpr std::string_view queryCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@/?";
    // Names and values of a QueryString: the separators "&", "+", ";" and "=" are escaped.
    static constexpr std::string_view queryStringCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$'()*,:@/?";

    // Every byte not in `allowed` becomes "%XX" (a space "+" with spaceAsPlus).
    static std::string escape(std::string_view text, std::string_view allowed, bool spaceAsPlus = false);
    // "%XX" becomes its byte ("+" a space with spaceAsPlus); a malformed "%" sequence throws
    // std::invalid_argument("str").
    static std::string unescape(std::string_view text, bool spaceAsPlus = false);

    class Authority {
    public:
        // Parses "userinfo@host:port"; a part the text lacks keeps its previous value. Throws
        // std::invalid_argument("authority") for text the grammar refuses.
        Authority& operator=(const std::string& text);
        void reset();

        // Stored unescaped; an IP literal keeps its brackets ("[::1]").
        std::string host() const { return host_; }
        void host(const std::string& host);
        std::string userinfo() const { return userinfo_; }
        void userinfo(const std::string& userinfo);
        // The userinfo as written in the URI: its first ":" ends the user name, so split it there before
        // unescaping the user name and the password (an escaped ":" belongs to the user name).
        std::string rawUserinfo() const;

        int compare(const Authority& other) const;
        bool operator==(const Authority& other) const { return compare(other) == 0; }

        // -1 when no port digits were given.
        int32_t port = -1;
        bool userinfoDefined = false;
        bool hostDefined = false;
        bool portDefined = false;

    private:
        friend void assignAuthority(Authority& authority, std::string_view text);
        friend std::ostream& operator<<(std::ostream& os, const Authority& authority);

        std::string userinfo_;
        std::string host_;
        // The texts the userinfo and the host were parsed from; empty when set by hand.
        std::string userinfoText_;
        std::string hostText_;
    };

    // Segments stored unescaped. An absolute path starts with an empty segment: "" is no segment, "/" two
    // empty ones, "/a/b" the segments "", "a" and "b".
    class Path {
    public:
        Path() = default;
        // A standalone path parsed from text; throws std::invalid_argument("path").
        Path(const char* text);
        Path(const Path& other) : segments(other.segments), texts_(other.texts_) {}
        // Copies the segments only: a path inside a URI stays that URI's.
        Path& operator=(const Path& other)
        {
            segments = other.segments;
            texts_ = other.texts_;
            return *this;
        }
        // Replaces the segments with the parsed text; text the grammar refuses throws
        // std::invalid_argument("path") and leaves the path unchanged.
        Path& operator=(const std::string& text);
        Path& operator=(const char* text) { return *this = std::string(text); }

        // Adds a segment, keeping a path under a host absolute.
        void append(const std::string& segment);
        // No segment, or one empty segment.
        bool isEmpty() const;
        // At least two segments, the first empty.
        bool isAbsolute() const;
        void removeDotSegments();
        // Replaces this (base) path with the merge of the reference path into it (RFC 3986 5.2.3).
        void merge(const Path& reference);
        // Writes the segments joined by "/"; with schemeless, a ":" in the first segment is escaped.
        void serialize(std::ostream& os, bool schemeless = false) const;

        int compare(const Path& other) const;
        bool operator==(const Path& other) const { return compare(other) == 0; }

        std::vector<std::string> segments;
        // The URI that holds this path; null for a standalone path.
        URI* uri = nullptr;

    private:
        friend class URI;
        friend void assignPath(Path& path, std::string_view text);

        // The text a segment was parsed from ("" when set by hand), or "" when the segments were changed
        // from outside; the path's own operations keep the texts beside their segments.
        const std::string& text(size_t i) const;
        void alignTexts();

        std::vector<std::string> texts_;
    };

    // Query parameters, ordered by name ignoring ASCII case; equal names keep their insertion order.
    struct CaseInsensitiveLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    class QueryString : public std::multimap<std::string, std::string, CaseInsensitiveLess> {
    public:
        // "name=value" pairs joined by "&"; "=value" only for a value that is not empty.
        std::string toString() const;
    };

    URI();
    // Parses a URI reference; throws std::invalid_argument("uri") for text the grammar refuses.
    URI(const std::string& text);
    URI(const char* text) : URI(std::string(text)) {}
    URI(const URI& other);
    URI& operator=(const URI& other);
    // Resets, then parses; on failure the components completed before the rejected byte remain.
    URI& operator=(const std::string& text);
    URI& operator=(const char* text) { return *this = std::string(text); }
    void reset();

    std::string scheme() const { return scheme_; }
    void scheme(const std::string& scheme);
    // The query unescaped; the stored form stays as it was written.
    std::string query() const;
    // The query as written on the wire.
    const std::string& rawQuery() const { return query_; }
    // Stores plain text escaped with the query characters.
    void query(const std::string& text);
    void query(const QueryString& parameters);
    std::string fragment() const { return fragment_; }
    void fragment(const std::string& fragment);

    std::string toString() const;

    // Three-way, component by component, case-sensitive; orders URIs as map keys.
    int compare(const URI& other) const;
    bool operator==(const URI& other) const { return compare(other) == 0; }
    bool operator<(const URI& other) const { return compare(other) < 0; }

    // The reference resolved against an absolute base (RFC 3986 5.2.2).
    static URI transform(const URI& base, const URI& reference);

    Authority authority;
    Path path;
    bool schemeDefined = false;
    bool queryDefined = false;
    bool fragmentDefined = false;

private:
    friend class URIParser;
    friend std::ostream& operator<<(std::ostream& os, const URI& uri);

    std::string scheme_;
    std::string query_;
    std::string fragment_;
    // The text the fragment was parsed from; empty when set by hand.
    std::string fragmentText_;
};

std::ostream& operator<<(std::ostream& os, const URI& uri);
std::ostream& operator<<(std::ostream& os, const URI::Authority& authority);

}  // namespace Quarnel
