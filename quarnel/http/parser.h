#pragma once
// Parsers of HTTP heads: a response's status line and header block, a trailer or a multipart part's
// header block, and comma-separated token lists. They never throw on bad input: the caller tests error()
// (malformed, or over the limits) and complete() (the empty line that ends the block was reached).
//
// Every header line is checked by the generic grammar (a token name, ":", text bytes and continuation
// lines). A name the parser types has its value parsed by that header's own grammar into the record; a
// value its grammar refuses, and every other header, is kept trimmed in the entity's extension map (a
// repeated name gets "," and the new value appended). Values parsed before a refusal stay.
//
// A head is bounded: a line, the number of header lines and the whole block have limits, and input past
// them puts the parser in its error state with limitExceeded() set, so a peer cannot make it hold an
// unbounded head in memory.

#include <string>
#include <string_view>
#include <vector>

#include "quarnel/http/http.h"
#include "quarnel/ragel.h"

namespace Quarnel {
namespace HTTP {

// The text without leading and trailing HT, LF, CR and SP.
std::string trimWhitespace(const char* begin, const char* end);

// Runs the grammar of one typed header value over a whole value; also the machine of ListParser.
class ValueParser : public RagelParserWithStack {
public:
    enum Field {
        NONE,
        ACCEPT_RANGES,
        ALLOW,
        CONNECTION,
        CONTENT_ENCODING,
        CONTENT_LENGTH,
        CONTENT_MD5,
        CONTENT_RANGE,
        CONTENT_TYPE,
        DATE,
        ETAG,
        EXPIRES,
        LAST_MODIFIED,
        LOCATION,
        PROXY_AUTHENTICATE,
        PROXY_CONNECTION,
        RETRY_AFTER,
        SERVER,
        TRAILER,
        TRANSFER_ENCODING,
        UPGRADE,
        WWW_AUTHENTICATE
    };
    // The field a header name stands for, ignoring ASCII case; NONE for any other name.
    static Field fieldOf(std::string_view name);

    ValueParser() = default;

    void init() override;
    bool final() const override;
    bool error() const override;

    // Parses the whole value into the record's field; false when the value's grammar refuses it.
    bool parseResponseField(Field field, std::string_view value, Response& response);
    bool parseEntityField(Field field, std::string_view value, EntityHeaders& entity);

protected:
    void exec() override;
    const char* tokenStart() const override;
    void shiftPointers(ptrdiff_t offset) override;

    void addToken(const char* end);
    bool runOver(int entry, std::string_view value);

    int entry = 0;
    // Targets: which are set depends on the field being parsed.
    StringSet* tokenSet = nullptr;
    std::vector<std::string>* tokenList = nullptr;
    std::string* text = nullptr;
    ContentRange* contentRange = nullptr;
    MediaType* mediaType = nullptr;
    Date* date = nullptr;
    ETag* eTag = nullptr;
    ChallengeList* challenges = nullptr;
    ProductAndCommentList* productsAndComments = nullptr;
    ProductList* products = nullptr;
    ParameterizedList* parameterized = nullptr;
    std::variant<Date, uint64_t>* retryAfter = nullptr;
    StringMap* parameters = nullptr;

    // Temporaries of the grammar.
    const char* commentBegin = nullptr;
    std::string parameterName;
    std::string productName;
    std::string productVersion;
    uint64_t numberValue = 0;
};

// Splits " a , b " into tokens, each added to the set (ignoring case) or appended to the list as soon as
// it ends. Empty input, empty elements, quoted strings and other separators leave it in error or
// incomplete; tokens before the fault are kept.
class ListParser : public ValueParser {
public:
    explicit ListParser(StringSet& set);
    explicit ListParser(std::vector<std::string>& list);
};

// The grammar shared by the response and trailer parsers.
class Parser : public RagelParserWithStack {
public:
    struct Limits {
        size_t maxLineLength = 65536;
        size_t maxHeaderCount = 1000;
        size_t maxTotalSize = 1024 * 1024;
    };

    void init() override;
    bool final() const override;
    bool error() const override;
    // The input went past one of the limits (error() is then true as well).
    bool limitExceeded() const { return overLimit; }
    void setLimits(const Limits& limits) { this->limits = limits; }

protected:
    Parser(int startState, EntityHeaders& entity) : startState(startState), entity(entity) {}
    void exec() override;
    const char* tokenStart() const override { return tokenBegin; }
    void shiftPointers(ptrdiff_t offset) override;

    // Stores one complete header line: typed when the parser knows the name and its grammar accepts it.
    void header();
    // The typed parse of one header value; false sends the value to the extension map.
    virtual bool typed(ValueParser::Field field, std::string_view value) = 0;
    void addExtension(const std::string& name, const std::string& value);

    const int startState;
    EntityHeaders& entity;
    Limits limits;
    std::string fieldName;
    // Within the held token: where the value starts, and the line end that last ended it.
    const char* valueBegin = nullptr;
    const char* valueEnd = nullptr;
    uint64_t consumed = 0;
    uint64_t lineStart = 0;
    size_t headerCount = 0;
    bool overLimit = false;
    bool badLength = false;  // a Content-Length that cannot be trusted
    uint32_t versionMajor = 0;
    uint32_t versionMinor = 0;
    uint32_t statusCode = 0;

    Response* response = nullptr;
};

class ResponseParser : public Parser {
public:
    explicit ResponseParser(Response& response);

private:
    bool typed(ValueParser::Field field, std::string_view value) override;
};

class TrailerParser : public Parser {
public:
    explicit TrailerParser(EntityHeaders& entity);

private:
    bool typed(ValueParser::Field field, std::string_view value) override;
};

}  // namespace HTTP
}  // namespace Quarnel
