/*
 * Parses, escapes, compares, writes out and resolves URIs. Each component keeps its decoded value
 * and, when it came from parsing, the text as written (the *Text_ fields and the path's texts_);
 * setters store a value and clear that text. Parsing first runs a grammar parser over the whole
 * text, then assignAuthority and assignPath split what it accepted. Output goes through
 * componentText, which reuses the written text while it still decodes to the value. Comparison
 * orders by whether a component is defined, then by value, then by written text; transform follows
 * RFC 3986 section 5.2.2.
 */
#include "quarnel/uri.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "quarnel/exception.h"
#include "quarnel/string.h"
#include "quarnel/uri_parser.h"

namespace Quarnel {

namespace {

int sign(int value)
{
    // Turns any negative or positive compare result into -1 or 1.
    return (value > 0) - (value < 0);
}

// Defined before undefined; then the texts byte by byte, a prefix first.
int compareComponent(bool aDefined, const std::string& a, bool bDefined, const std::string& b)
{
    // A defined component sorts after an undefined one.
    if (aDefined != bDefined)
        return aDefined ? 1 : -1;
    return sign(a.compare(b));
}

// Writes three characters and returns the position after them. Example: 0x2F gives "%2F". Callers
// size their buffers at three bytes per input byte for this.
char* appendHex(char* out, unsigned char c)
{
    static const char digits[] = "0123456789ABCDEF";
    *out++ = '%';
    *out++ = digits[c >> 4];
    *out++ = digits[c & 0xF];
    return out;
}

bool unreserved(unsigned char c)
{
    // The RFC 3986 unreserved set.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The text a component is written as. A component still holding the value of the text it was parsed from
// is written as that text, so that an escaped reserved character stays escaped (RFC 3986 2.2: "%3A" is
// not ":"), with the escapes normalised as 6.2.2 allows: hex digits in upper case, escaped unreserved
// characters unescaped. Otherwise (set by hand, or no escape to keep) the value escaped with `allowed`.
std::string componentText(const std::string& value, const std::string& text, std::string_view allowed)
{
    // Falls back to escaping the value when the text has no escape to keep, or no longer decodes
    // to the value. That covers an empty text with a value set by hand.
    if (text.find('%') == std::string::npos || URI::unescape(text) != value)
        return URI::escape(value, allowed);
    bool keep[256] = {};
    for (unsigned char c : allowed)
        keep[c] = true;
    // The worst case, where every byte becomes a three-character escape.
    std::string out(3 * text.size(), '\0');
    char* at = out.data();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        if (c == '%') {
            // unescape has just accepted this same text, and it throws on a '%' that lacks two
            // decodable characters after it, so both digits exist here.
            c = static_cast<unsigned char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
            i += 2;
            // Example: "%7e" becomes "~" when '~' is allowed, and "%2f" becomes "%2F".
            if (unreserved(c) && keep[c])
                *at++ = c;
            else
                at = appendHex(at, c);
        } else if (keep[c]) {
            *at++ = c;
        } else {
            at = appendHex(at, c);
        }
    }
    out.resize(at - out.data());
    return out;
}

// Equal values may still differ in their escaped reserved characters.
int compareTexts(const std::string& aValue, const std::string& aText, const std::string& bValue,
                 const std::string& bText, std::string_view allowed)
{
    // Callers come here only with equal values, and without escapes both sides would be escaped
    // identically from those equal values, so they are equal.
    if (aText.find('%') == std::string::npos && bText.find('%') == std::string::npos)
        return 0;
    return sign(componentText(aValue, aText, allowed).compare(componentText(bValue, bText, allowed)));
}

// Defined before undefined, the values byte by byte, then the written texts.
int compareComponent(bool aDefined, const std::string& a, const std::string& aText, bool bDefined,
                     const std::string& b, const std::string& bText, std::string_view allowed)
{
    // Nonzero when definedness or the decoded values already differ.
    if (int result = compareComponent(aDefined, a, bDefined, b))
        return result;
    return compareTexts(a, aText, b, bText, allowed);
}

// An IP literal by the grammar, not by its brackets: a registered name written "%5Bx%5D" stays a name. A
// host set by hand counts when its brackets hold an address the grammar takes.
bool ipLiteral(const std::string& host, const std::string& hostText)
{
    // A parsed host begins with '[' only when the grammar took it as an IP literal; an escaped
    // bracket begins with '%'.
    if (!hostText.empty())
        return hostText.front() == '[';
    // A host containing '@' would be split into userinfo and host by the authority parser, so it
    // cannot be a bracketed address on its own.
    if (host.size() < 2 || host.front() != '[' || host.back() != ']' || host.find('@') != std::string::npos)
        return false;
    URIAuthorityParser parser;
    parser.run(host);
    return !parser.error() && parser.final();
}

}  // namespace

std::string URI::escape(std::string_view text, std::string_view allowed, bool spaceAsPlus)
{
    bool keep[256] = {};
    for (unsigned char c : allowed)
        keep[c] = true;
    size_t first = 0;
    // Leading bytes that need no escape are copied as they are. When every byte is kept, the text
    // is returned without growing the buffer.
    while (first < text.size() && keep[static_cast<unsigned char>(text[first])])
        ++first;
    std::string out(text.substr(0, first));
    if (first == text.size())
        return out;
    // Sized for the worst case, then trimmed to what was written.
    out.resize(first + 3 * (text.size() - first));
    char* at = out.data() + first;
    for (size_t i = first; i < text.size(); ++i) {
        unsigned char c = text[i];
        if (keep[c])
            *at++ = c;
        else if (c == ' ' && spaceAsPlus)
            *at++ = '+';
        else
            at = appendHex(at, c);
    }
    out.resize(at - out.data());
    return out;
}

std::string URI::unescape(std::string_view text, bool spaceAsPlus)
{
    size_t first = 0;
    while (first < text.size() && text[first] != '%' && !(spaceAsPlus && text[first] == '+'))
        ++first;
    std::string out(text.substr(0, first));
    for (size_t i = first; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // "i + 2 < text.size()" ensures both digits exist; "ab%4" throws.
            int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            int low = high >= 0 ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0)
                QUARNEL_THROW(std::invalid_argument("str"));
            // Example: "%2F" gives high 2 and low 15, so the byte is 0x2F, '/'.
            out += char(high << 4 | low);
            i += 2;
        } else if (c == '+' && spaceAsPlus) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

void assignAuthority(URI::Authority& authority, std::string_view text)
{
    // The grammar accepted the text: userinfo and host hold no "@", a registered name no ":".
    size_t at = text.rfind('@');
    if (at != std::string_view::npos) {
        authority.userinfoText_ = text.substr(0, at);
        authority.userinfo_ = URI::unescape(authority.userinfoText_);
        authority.userinfoDefined = true;
        text.remove_prefix(at + 1);
    }
    // An IP literal ends just after its ']', any other host at the first ':'. No ':' gives npos,
    // which is clamped to the whole text.
    size_t hostEnd = text.empty() || text.front() != '[' ? text.find(':') : text.find(']') + 1;
    if (hostEnd > text.size())
        hostEnd = text.size();
    authority.hostText_ = text.substr(0, hostEnd);
    authority.host_ = URI::unescape(authority.hostText_);
    authority.hostDefined = true;
    if (hostEnd < text.size()) {
        std::string_view digits = text.substr(hostEnd + 1);
        // "host:" with no digits gives port -1 but portDefined true, so the text is written back
        // as "host:"; "80" gives 80.
        int32_t port = digits.empty() ? -1 : 0;
        for (char digit : digits)
            port = port * 10 + (digit - '0');
        authority.port = port;
        authority.portDefined = true;
    }
}

void assignPath(URI::Path& path, std::string_view text)
{
    // Splitting at every '/' gives "/a/b" as "", "a", "b" and "a/" as "a", "". The leading empty
    // segment marks an absolute path, and an empty text gives no segments.
    path.segments.clear();
    path.texts_.clear();
    if (text.empty())
        return;
    for (;;) {
        size_t slash = text.find('/');
        path.texts_.emplace_back(text.substr(0, slash));
        path.segments.push_back(URI::unescape(path.texts_.back()));
        if (slash == std::string_view::npos)
            return;
        text.remove_prefix(slash + 1);
    }
}

// --- Authority ---

URI::Authority& URI::Authority::operator=(const std::string& text)
{
    URIAuthorityParser parser;
    parser.run(text);
    // final() is required as well, so a text that stops partway through the grammar is rejected
    // even without an error.
    if (parser.error() || !parser.final())
        QUARNEL_THROW(std::invalid_argument("authority"));
    assignAuthority(*this, text);
    return *this;
}

void URI::Authority::reset()
{
    userinfo_.clear();
    host_.clear();
    userinfoText_.clear();
    hostText_.clear();
    // -1 is the value used for a port given without digits.
    port = -1;
    userinfoDefined = hostDefined = portDefined = false;
}

void URI::Authority::host(const std::string& host)
{
    host_ = host;
    // Clearing the text makes output escape the new value instead of reusing text that no longer
    // matches it.
    hostText_.clear();
    hostDefined = true;
}

void URI::Authority::userinfo(const std::string& userinfo)
{
    userinfo_ = userinfo;
    userinfoText_.clear();
    userinfoDefined = true;
}

std::string URI::Authority::rawUserinfo() const
{
    return componentText(userinfo_, userinfoText_, authorityCharacters);
}

int URI::Authority::compare(const Authority& other) const
{
    // Host first, then port, then userinfo.
    if (int result = compareComponent(hostDefined, host_, hostText_, other.hostDefined, other.host_,
                                      other.hostText_, hostCharacters))
        return result;
    if (portDefined != other.portDefined)
        return portDefined ? 1 : -1;
    if (port != other.port)
        return port < other.port ? -1 : 1;
    return compareComponent(userinfoDefined, userinfo_, userinfoText_, other.userinfoDefined, other.userinfo_,
                            other.userinfoText_, authorityCharacters);
}

std::ostream& operator<<(std::ostream& os, const URI::Authority& authority)
{
    if (authority.userinfoDefined)
        os << authority.rawUserinfo() << '@';
    const std::string& host = authority.host_;
    if (ipLiteral(host, authority.hostText_)) {
        // The brackets stay, so that the text parses again.
        os << '[' << URI::escape(std::string_view(host).substr(1, host.size() - 2), URI::authorityCharacters)
           << ']';
    } else {
        os << componentText(host, authority.hostText_, URI::hostCharacters);
    }
    // A port given without digits is written the same way; port 0 is a port like any other.
    if (authority.portDefined) {
        os << ':';
        // A negative port is one given without digits, so only the ':' is written.
        if (authority.port >= 0)
            os << authority.port;
    }
    return os;
}

// --- Path ---

URI::Path::Path(const char* text)
{
    *this = std::string(text);
}

URI::Path& URI::Path::operator=(const std::string& text)
{
    URIPathParser parser;
    parser.run(text);
    if (parser.error() || !parser.final())
        QUARNEL_THROW(std::invalid_argument("path"));
    assignPath(*this, text);
    return *this;
}

const std::string& URI::Path::text(size_t i) const
{
    static const std::string none;
    // Written texts count only while texts_ is as long as segments. Once segments is changed on
    // its own, every text reads empty and each value is escaped afresh.
    return texts_.size() == segments.size() ? texts_[i] : none;
}

void URI::Path::alignTexts()
{
    // Drops every written text when the two vectors are out of step, so later edits can keep them
    // parallel.
    if (texts_.size() != segments.size())
        texts_.assign(segments.size(), std::string());
}

void URI::Path::append(const std::string& segment)
{
    alignTexts();
    if (uri && uri->authority.hostDefined && segments.empty()) {
        segments.emplace_back();
        segments.push_back(segment);
        texts_.resize(2);
    } else if (segments.size() > 1 && segments.back().empty()) {
        segments.back() = segment;
        texts_.back().clear();
    } else {
        segments.push_back(segment);
        texts_.emplace_back();
    }
}

bool URI::Path::isEmpty() const
{
    // Both no segments and one empty segment are the empty path.
    return segments.empty() || (segments.size() == 1 && segments.front().empty());
}

bool URI::Path::isAbsolute() const
{
    // "/" parses as two empty segments, so it counts as absolute.
    return segments.size() >= 2 && segments.front().empty();
}

void URI::Path::removeDotSegments()
{
    // The segments that stay keep their texts.
    alignTexts();
    auto erase = [this](size_t from, size_t to) {
        segments.erase(segments.begin() + from, segments.begin() + to);
        texts_.erase(texts_.begin() + from, texts_.begin() + to);
    };
    auto empty = [this](size_t at) {
        segments[at].clear();
        texts_[at].clear();
    };
    // Example: "/a/b/../c/." is "", "a", "b", "..", "c", ".". The ".." removes "b" and itself,
    // then the trailing "." empties, giving "", "a", "c", "", which is "/a/c/".
    size_t i = 0;
    while (i < segments.size()) {
        const std::string& segment = segments[i];
        bool last = i + 1 == segments.size();
        if (i == 0 && segment.empty()) {
            ++i;  // the root of an absolute path
        } else if (segment == ".") {
            // A trailing "." leaves the path ending in "/".
            if (last)
                empty(i++);
            else
                erase(i, i + 1);
        } else if (segment != "..") {
            ++i;
        } else if (i == 0) {
            // A leading ".." in a relative path has nothing to remove: "../a" becomes "a".
            erase(0, 1);
        } else if (i == 1 && segments[0].empty()) {
            // Nothing above the root: the ".." goes, and the path stays at least "/".
            if (last)
                empty(i++);
            else
                erase(1, 2);
        } else if (last) {
            // A trailing ".." removes itself and empties its parent, so "/a/b/.." becomes "/a/".
            erase(i, i + 1);
            empty(i - 1);
        } else {
            // Removes the parent and the "..", then steps back to look again at the segment that
            // moved into the parent's place.
            erase(i - 1, i + 1);
            --i;
        }
    }
}

void URI::Path::merge(const Path& reference)
{
    alignTexts();
    // Example: base "/a/b" merged with "c" drops "b" and gives "/a/c". Under an authority, an
    // empty base gives "/c".
    if (uri && uri->authority.hostDefined && isEmpty()) {
        segments.assign(1, std::string());
        texts_.assign(1, std::string());
    } else if (!segments.empty()) {
        segments.pop_back();
        texts_.pop_back();
    }
    segments.insert(segments.end(), reference.segments.begin(), reference.segments.end());
    // reference.text gives empty strings when the reference's texts are out of step, so texts_
    // stays parallel to segments.
    for (size_t i = 0; i < reference.segments.size(); ++i)
        texts_.push_back(reference.text(i));
}

void URI::Path::serialize(std::ostream& os, bool schemeless) const
{
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i)
            os << '/';
        // The first segment of a URI with no scheme is escaped with its own character set.
        os << componentText(segments[i], text(i), i == 0 && schemeless ? firstSegmentCharacters : segmentCharacters);
    }
}

int URI::Path::compare(const Path& other) const
{
    // Texts decide only when every value and the segment count are equal.
    size_t common = std::min(segments.size(), other.segments.size());
    for (size_t i = 0; i < common; ++i)
        if (int result = sign(segments[i].compare(other.segments[i])))
            return result;
    if (segments.size() != other.segments.size())
        return segments.size() < other.segments.size() ? -1 : 1;
    for (size_t i = 0; i < common; ++i)
        if (int result = compareTexts(segments[i], text(i), other.segments[i], other.text(i), segmentCharacters))
            return result;
    return 0;
}

// --- QueryString ---

bool URI::CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const
{
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        unsigned char x = a[i], y = b[i];
        // Folds ASCII letters only, and a prefix sorts first: "Abc" sorts before "abcd".
        if (x >= 'A' && x <= 'Z')
            x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z')
            y += 'a' - 'A';
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

std::string URI::QueryString::toString() const
{
    std::string text;
    for (const auto& [name, value] : *this) {
        if (!text.empty())
            text += '&';
        // Spaces are written as '+'. An empty value writes just the name, so a parameter whose
        // value is "" comes out as "a".
        text += escape(name, queryStringCharacters, true);
        if (!value.empty()) {
            text += '=';
            text += escape(value, queryStringCharacters, true);
        }
    }
    return text;
}

// --- URI ---

URI::URI()
{
    // The path's pointer back to its URI lets append and merge see whether an authority is
    // defined.
    path.uri = this;
}

URI::URI(const std::string& text) : URI()
{
    *this = text;
}

URI::URI(const URI& other)
    : authority(other.authority),
      path(other.path),
      schemeDefined(other.schemeDefined),
      queryDefined(other.queryDefined),
      fragmentDefined(other.fragmentDefined),
      scheme_(other.scheme_),
      query_(other.query_),
      fragment_(other.fragment_),
      fragmentText_(other.fragmentText_)
{
    // Points the copy's path at the copy rather than at other.
    path.uri = this;
}

URI& URI::operator=(const URI& other)
{
    authority = other.authority;
    path = other.path;
    schemeDefined = other.schemeDefined;
    queryDefined = other.queryDefined;
    fragmentDefined = other.fragmentDefined;
    scheme_ = other.scheme_;
    query_ = other.query_;
    fragment_ = other.fragment_;
    fragmentText_ = other.fragmentText_;
    return *this;
}

URI& URI::operator=(const std::string& text)
{
    // Cleared first, so components the new text lacks do not keep earlier values.
    reset();
    URIParser parser(*this);
    parser.run(text);
    if (parser.error() || !parser.final())
        QUARNEL_THROW(std::invalid_argument("uri"));
    return *this;
}

void URI::reset()
{
    authority.reset();
    path.segments.clear();
    path.texts_.clear();
    scheme_.clear();
    query_.clear();
    fragment_.clear();
    fragmentText_.clear();
    schemeDefined = queryDefined = fragmentDefined = false;
}

void URI::scheme(const std::string& scheme)
{
    scheme_ = scheme;
    schemeDefined = true;
}

std::string URI::query() const
{
    // The query is stored escaped; this decodes it, and the setters escape.
    return unescape(query_);
}

void URI::query(const std::string& text)
{
    query_ = escape(text, queryCharacters);
    queryDefined = true;
}

void URI::query(const QueryString& parameters)
{
    query_ = parameters.toString();
    queryDefined = true;
}

void URI::fragment(const std::string& fragment)
{
    fragment_ = fragment;
    fragmentText_.clear();
    fragmentDefined = true;
}

std::ostream& operator<<(std::ostream& os, const URI& uri)
{
    if (uri.schemeDefined)
        os << URI::escape(uri.scheme(), URI::schemeCharacters) << ':';
    const std::vector<std::string>& segments = uri.path.segments;
    if (uri.authority.hostDefined) {
        os << "//" << uri.authority;
        // A path under an authority must be absolute, or it would run into the host.
        if (!segments.empty() && !segments.front().empty())
            os << '/';
    } else if (segments.size() >= 3 && segments[0].empty() && segments[1].empty()) {
        // An empty authority, so that a path beginning with "//" does not read as one.
        os << "//";
    }
    uri.path.serialize(os, !uri.schemeDefined);
    if (uri.queryDefined)
        os << '?' << uri.rawQuery();
    if (uri.fragmentDefined)
        os << '#' << componentText(uri.fragment_, uri.fragmentText_, URI::queryCharacters);
    return os;
}

std::string URI::toString() const
{
    std::ostringstream os;
    os << *this;
    return os.str();
}

int URI::compare(const URI& other) const
{
    // The scheme and the query are compared by the stored text alone.
    if (int result = compareComponent(schemeDefined, scheme_, other.schemeDefined, other.scheme_))
        return result;
    if (int result = authority.compare(other.authority))
        return result;
    if (int result = path.compare(other.path))
        return result;
    if (int result = compareComponent(queryDefined, query_, other.queryDefined, other.query_))
        return result;
    return compareComponent(fragmentDefined, fragment_, fragmentText_, other.fragmentDefined, other.fragment_,
                            other.fragmentText_, queryCharacters);
}

URI URI::transform(const URI& base, const URI& reference)
{
    URI target;
    if (reference.schemeDefined) {
        target.scheme(reference.scheme_);
        target.authority = reference.authority;
        target.path = reference.path;
        target.path.removeDotSegments();
        target.query_ = reference.query_;
        target.queryDefined = reference.queryDefined;
    } else {
        if (reference.authority.hostDefined) {
            target.authority = reference.authority;
            target.path = reference.path;
            target.path.removeDotSegments();
            target.query_ = reference.query_;
            target.queryDefined = reference.queryDefined;
        } else {
            if (reference.path.isEmpty()) {
                target.path = base.path;
                // The query stays exactly as written: decoding and encoding it again would turn an
                // escaped "&" or "=" into a separator.
                if (reference.queryDefined) {
                    target.query_ = reference.query_;
                    target.queryDefined = true;
                } else {
                    target.query_ = base.query_;
                    target.queryDefined = base.queryDefined;
                }
            } else {
                if (reference.path.isAbsolute()) {
                    target.path = reference.path;
                } else {
                    target.authority = base.authority;  // merge looks at the base's host
                    target.path = base.path;
                    target.path.merge(reference.path);
                }
                target.path.removeDotSegments();
                target.query_ = reference.query_;
                target.queryDefined = reference.queryDefined;
            }
            // Every reference without an authority takes the base's authority.
            target.authority = base.authority;
        }
        target.scheme(base.scheme_);
    }
    // The fragment always comes from the reference, even when it resolves to the base itself.
    target.fragment_ = reference.fragment_;
    target.fragmentText_ = reference.fragmentText_;
    target.fragmentDefined = reference.fragmentDefined;
    return target;
}

}  // namespace Quarnel
