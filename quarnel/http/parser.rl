// HTTP head grammars (RFC 2616): status line, header block, and the value grammars of typed headers.

#include "quarnel/http/parser.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quarnel/http/date.h"

// The generated machine falls from one state's code into the next on purpose.
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"

namespace Quarnel {
namespace HTTP {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decimal digits, all ones when the value does not fit in 64 bits.
uint64_t decimalValue(const char* begin, const char* end)
{
    uint64_t value = 0;
    for (; begin != end; ++begin) {
        const unsigned digit = *begin - '0';
        if (value > (~0ull - digit) / 10)
            return ~0ull;
        value = value * 10 + digit;
    }
    return value;
}

// Content-Length (RFC 9112 6.3): one decimal number, or a list that repeats it. Anything else (a sign, hex,
// a blank inside, an empty value, a number too big for the length type) leaves the body's end unknowable.
bool contentLengthValue(std::string_view value, uint64_t& length)
{
    bool seen = false;
    uint64_t result = 0;
    size_t at = 0;
    for (;;) {
        const size_t comma = std::min(value.find(',', at), value.size());
        std::string_view item = value.substr(at, comma - at);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (item.empty())
            return false;
        uint64_t number = 0;
        for (const char c : item) {
            if (c < '0' || c > '9')
                return false;
            // All ones stands for an unknown length, so it is no length a message can have.
            if (number > (~0ull - 1 - unsigned(c - '0')) / 10)
                return false;
            number = number * 10 + unsigned(c - '0');
        }
        if (seen && number != result)
            return false;
        seen = true;
        result = number;
        if (comma == value.size())
            break;
        at = comma + 1;
    }
    length = result;
    return true;
}

// A value spread over continuation lines, each line end with the blanks after it read as one blank.
std::string unfolded(const char* begin, const char* end)
{
    std::string value;
    value.reserve(end - begin);
    while (begin != end) {
        if (*begin == '\r' || *begin == '\n') {
            while (begin != end && isBlank(*begin))
                ++begin;
            value += ' ';
        } else {
            value += *begin++;
        }
    }
    return value;
}

}  // namespace

namespace {

std::string_view trimmed(const char* begin, const char* end)
{
    while (begin != end && isBlank(*begin))
        ++begin;
    while (end != begin && isBlank(end[-1]))
        --end;
    return std::string_view(begin, end - begin);
}

}  // namespace

std::string trimWhitespace(const char* begin, const char* end)
{
    return std::string(trimmed(begin, end));
}

%%{
machine http_common;
alphtype unsigned char;

lineend = '\r'? '\n';
lws = ( lineend? [ \t] )+;
ows = lws?;
tchar = alpha | digit | [!#$%&'*+\-.^_`|~];
token = tchar+;
text = 0x09 | 0x20..0x7e | 0x80..0xff;
qdtext = text - ["\\];
quoted_pair = '\\' 0x00..0x7f;
quoted_string = '"' ( qdtext | lineend [ \t] | quoted_pair )* '"';
}%%

// ---------------------------------------------------------------------------------------------------
// Typed header values. Each entry point parses one whole (trimmed) value.

%%{
machine http_value;
include http_common;

prepush { prepush(); }
postpop { postpop(); }

action mark { tokenBegin = reinterpret_cast<const char*>(p); }
action add_token { addToken(reinterpret_cast<const char*>(p)); }

action number_begin { tokenBegin = reinterpret_cast<const char*>(p); }
action number_end {
    numberValue = decimalValue(tokenBegin, reinterpret_cast<const char*>(p));
    tokenBegin = nullptr;
}

action store_text {
    text->assign(tokenBegin, reinterpret_cast<const char*>(p));
    tokenBegin = nullptr;
}

# #token into a set or a list
token_item = token >mark %add_token;
tokens := ows token_item ( ows ',' ows token_item )* ows;


b64 = alpha | digit | [+/];
md5 := ows ( b64{4}+ ( b64{3} '=' | b64{2} '==' )? ) >mark %store_text ows;

action range_star { contentRange->last = 0; }
action range_first { contentRange->first = numberValue; }
action range_last { contentRange->last = numberValue; }
action range_instance { contentRange->instance = numberValue; }
num = digit+ >number_begin %number_end;
content_range := ows 'bytes ' ( num %range_first '-' num %range_last | '*' @range_star ) '/'
                 ( num %range_instance | '*' ) ows;

# Parameters: attribute "=" value with no blanks around "="; "q" is the start of accept parameters.
# Keeps the token start: in a challenge the same bytes may still turn out to be a token68.
action param_name { parameterName.assign(tokenBegin, reinterpret_cast<const char*>(p)); }
action param_value {
    (*parameters)[parameterName] = unquote(std::string_view(tokenBegin, reinterpret_cast<const char*>(p) - tokenBegin));
    tokenBegin = nullptr;
}
attribute = token - [qQ];
parameter = attribute >mark %param_name '=' ( token | quoted_string ) >mark %param_value;

action type_end { mediaType->type.assign(tokenBegin, reinterpret_cast<const char*>(p)); tokenBegin = nullptr; }
action subtype_end {
    mediaType->subtype.assign(tokenBegin, reinterpret_cast<const char*>(p));
    tokenBegin = nullptr;
    parameters = &mediaType->parameters;
}
content_type := ows token >mark %type_end '/' token >mark %subtype_end ( ';' lws* parameter )* ows;

# Dates: checked here, converted by parseHttpDate.
action date_end {
    *date = parseHttpDate(tokenBegin, reinterpret_cast<const char*>(p) - tokenBegin);
    tokenBegin = nullptr;
}
wkday = 'Mon' | 'Tue' | 'Wed' | 'Thu' | 'Fri' | 'Sat' | 'Sun';
weekday = 'Monday' | 'Tuesday' | 'Wednesday' | 'Thursday' | 'Friday' | 'Saturday' | 'Sunday';
month = 'Jan' | 'Feb' | 'Mar' | 'Apr' | 'May' | 'Jun' | 'Jul' | 'Aug' | 'Sep' | 'Oct' | 'Nov' | 'Dec';
time = digit{2} ':' digit{2} ':' digit{2};
rfc1123 = wkday ', ' digit{2} ' ' month ' ' digit{4} ' ' time ' GMT';
rfc850 = weekday ', ' digit{2} '-' month '-' digit{2} ' ' time ' GMT';
asctime = wkday ' ' month ' ' ( digit{2} | ' ' digit ) ' ' time ' ' digit{4};
http_date = ( rfc1123 | rfc850 | asctime ) >mark %date_end;
date := ows http_date ows;

action retry_date { date = &std::get<Date>(*retryAfter = Date()); }
action retry_seconds { *retryAfter = numberValue; }
retry_after := ows ( http_date >retry_date | digit+ >number_begin %number_end %retry_seconds ) ows;

action weak { eTag->weak = true; }
action etag_end {
    eTag->unspecified = false;
    eTag->value = unquote(std::string_view(tokenBegin, reinterpret_cast<const char*>(p) - tokenBegin));
    tokenBegin = nullptr;
}
etag := ows ( 'W/' @weak )? quoted_string >mark %etag_end ows;

# Challenges: a scheme, then a token68 or parameters; a comma may start a further parameter or scheme.
action scheme_end {
    challenges->emplace_back();
    challenges->back().scheme.assign(tokenBegin, reinterpret_cast<const char*>(p));
    parameters = &challenges->back().parameters;
    tokenBegin = nullptr;
}
action token68_end {
    challenges->back().param.assign(tokenBegin, reinterpret_cast<const char*>(p));
    tokenBegin = nullptr;
}
token68 = ( alpha | digit | [\-._~+/] )+ '='*;
auth_param = token >mark %param_name '=' ( token | quoted_string ) >mark %param_value;
challenge = token >mark %scheme_end ( ' '+ ( token68 >mark %token68_end | auth_param ) )?;
challenge_list := ows challenge ( ows ',' ows ( challenge | auth_param ) )* ows;

# Products and comments; comments nest on the state stack.
action product_begin { productName.clear(); productVersion.clear(); }
action product_name { productName.assign(tokenBegin, reinterpret_cast<const char*>(p)); tokenBegin = nullptr; }
action product_version {
    productVersion.assign(tokenBegin, reinterpret_cast<const char*>(p));
    tokenBegin = nullptr;
}
action add_product { productsAndComments->emplace_back(Product{productName, productVersion}); }
action add_upgrade { products->push_back(Product{productName, productVersion}); }
action comment_begin { commentBegin = reinterpret_cast<const char*>(p); fcall comment; }
action comment_nested { fcall comment; }
action comment_end {
    if (top == 1) {
        productsAndComments->emplace_back(
            unquote(std::string_view(commentBegin, reinterpret_cast<const char*>(p) + 1 - commentBegin)));
        commentBegin = nullptr;
    }
    fret;
}
ctext = text - [()];
comment := ( ctext | lineend [ \t] | '(' @comment_nested )* ')' @comment_end;
product = ( token >mark %product_name ( '/' token >mark %product_version )? ) >product_begin;
product_or_comment = product %add_product | '(' @comment_begin;
server := ows product_or_comment ( lws product_or_comment )* ows;

upgrade := ows product %add_upgrade ( ows ',' ows product %add_upgrade )* ows;

# Transfer-Encoding: no blanks inside an entry.
action coding_end {
    parameterized->emplace_back();
    parameterized->back().value.assign(tokenBegin, reinterpret_cast<const char*>(p));
    parameters = &parameterized->back().parameters;
    tokenBegin = nullptr;
}
coding = token >mark %coding_end ( ';' parameter )*;
transfer_coding := ows coding ( ows ',' ows coding )* ows;
}%%

%% write data;

namespace {

struct FieldName {
    std::string_view name;
    ValueParser::Field field;
};

const FieldName fieldNames[] = {
    {"Accept-Ranges", ValueParser::ACCEPT_RANGES},
    {"Allow", ValueParser::ALLOW},
    {"Connection", ValueParser::CONNECTION},
    {"Content-Encoding", ValueParser::CONTENT_ENCODING},
    {"Content-Length", ValueParser::CONTENT_LENGTH},
    {"Content-MD5", ValueParser::CONTENT_MD5},
    {"Content-Range", ValueParser::CONTENT_RANGE},
    {"Content-Type", ValueParser::CONTENT_TYPE},
    {"Date", ValueParser::DATE},
    {"ETag", ValueParser::ETAG},
    {"Expires", ValueParser::EXPIRES},
    {"Last-Modified", ValueParser::LAST_MODIFIED},
    {"Location", ValueParser::LOCATION},
    {"Proxy-Authenticate", ValueParser::PROXY_AUTHENTICATE},
    {"Proxy-Connection", ValueParser::PROXY_CONNECTION},
    {"Retry-After", ValueParser::RETRY_AFTER},
    {"Server", ValueParser::SERVER},
    {"Trailer", ValueParser::TRAILER},
    {"Transfer-Encoding", ValueParser::TRANSFER_ENCODING},
    {"Upgrade", ValueParser::UPGRADE},
    {"WWW-Authenticate", ValueParser::WWW_AUTHENTICATE},
};

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace

ValueParser::Field ValueParser::fieldOf(std::string_view name)
{
    for (const FieldName& entry : fieldNames) {
        if (equalsIgnoringCase(name, entry.name))
            return entry.field;
    }
    return NONE;
}

void ValueParser::init()
{
    RagelParserWithStack::init();
    commentBegin = nullptr;
    cs = entry;
}

bool ValueParser::final() const
{
    return top == 0 && cs >= http_value_first_final;
}

bool ValueParser::error() const
{
    return cs == http_value_error;
}

const char* ValueParser::tokenStart() const
{
    if (commentBegin && (!tokenBegin || commentBegin < tokenBegin))
        return commentBegin;
    return tokenBegin;
}

void ValueParser::shiftPointers(ptrdiff_t offset)
{
    RagelParserWithStack::shiftPointers(offset);
    if (commentBegin)
        commentBegin = shifted(commentBegin, offset);
}

void ValueParser::exec()
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this->p);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(this->pe);
    const unsigned char* eof = reinterpret_cast<const unsigned char*>(this->eof);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
}

void ValueParser::addToken(const char* end)
{
    std::string token(tokenBegin, end);
    tokenBegin = nullptr;
    if (tokenSet)
        tokenSet->insert(std::move(token));
    else
        tokenList->push_back(std::move(token));
}

bool ValueParser::runOver(int entryState, std::string_view value)
{
    entry = entryState;
    init();
    p = value.data();
    pe = eof = value.data() + value.size();
    exec();
    return !error() && final() && p == pe;
}

bool ValueParser::parseEntityField(Field field, std::string_view value, EntityHeaders& entity)
{
    switch (field) {
    case ALLOW:
        tokenList = &entity.allow;
        return runOver(http_value_en_tokens, value);
    case CONTENT_ENCODING:
        tokenList = &entity.contentEncoding;
        return runOver(http_value_en_tokens, value);
    case CONTENT_LENGTH:
        return contentLengthValue(value, entity.contentLength);
    case CONTENT_MD5:
        text = &entity.contentMD5;
        return runOver(http_value_en_md5, value);
    case CONTENT_RANGE:
        contentRange = &entity.contentRange;
        return runOver(http_value_en_content_range, value);
    case CONTENT_TYPE:
        mediaType = &entity.contentType;
        return runOver(http_value_en_content_type, value);
    case EXPIRES:
        date = &entity.expires;
        return runOver(http_value_en_date, value);
    case LAST_MODIFIED:
        date = &entity.lastModified;
        return runOver(http_value_en_date, value);
    default:
        return false;
    }
}

bool ValueParser::parseResponseField(Field field, std::string_view value, Response& response)
{
    switch (field) {
    case ACCEPT_RANGES:
        tokenSet = &response.response.acceptRanges;
        return runOver(http_value_en_tokens, value);
    case CONNECTION:
        tokenSet = &response.general.connection;
        return runOver(http_value_en_tokens, value);
    case PROXY_CONNECTION:
        tokenSet = &response.general.proxyConnection;
        return runOver(http_value_en_tokens, value);
    case TRAILER:
        tokenSet = &response.general.trailer;
        return runOver(http_value_en_tokens, value);
    case DATE:
        date = &response.general.date;
        return runOver(http_value_en_date, value);
    case ETAG:
        eTag = &response.response.eTag;
        return runOver(http_value_en_etag, value);
    case LOCATION:
        try {
            response.response.location = std::string(value);
            return true;
        } catch (const std::invalid_argument&) {
            return false;
        }
    case PROXY_AUTHENTICATE:
        challenges = &response.response.proxyAuthenticate;
        return runOver(http_value_en_challenge_list, value);
    case WWW_AUTHENTICATE:
        challenges = &response.response.wwwAuthenticate;
        return runOver(http_value_en_challenge_list, value);
    case RETRY_AFTER:
        retryAfter = &response.response.retryAfter;
        return runOver(http_value_en_retry_after, value);
    case SERVER:
        productsAndComments = &response.response.server;
        return runOver(http_value_en_server, value);
    case TRANSFER_ENCODING:
        parameterized = &response.general.transferEncoding;
        return runOver(http_value_en_transfer_coding, value);
    case UPGRADE:
        products = &response.general.upgrade;
        return runOver(http_value_en_upgrade, value);
    default:
        return parseEntityField(field, value, response.entity);
    }
}

ListParser::ListParser(StringSet& set)
{
    tokenSet = &set;
    entry = http_value_en_tokens;
}

ListParser::ListParser(std::vector<std::string>& list)
{
    tokenList = &list;
    entry = http_value_en_tokens;
}

// ---------------------------------------------------------------------------------------------------
// Heads: status line and header block, or a header block alone.

%%{
machine http_head;
include http_common;

action line_end {
    if (consumed + (reinterpret_cast<const char*>(p) - this->p) + 1 - lineStart > limits.maxLineLength) {
        overLimit = true;
        fbreak;
    }
    lineStart = consumed + (reinterpret_cast<const char*>(p) - this->p) + 1;
}
action value_end { valueEnd = reinterpret_cast<const char*>(p); }

action name_begin { tokenBegin = reinterpret_cast<const char*>(p); }
action name_end {
    fieldName.assign(tokenBegin, reinterpret_cast<const char*>(p));
    valueBegin = reinterpret_cast<const char*>(p) + 1;
}
action header_end {
    header();
    if (overLimit || badLength)
        fbreak;
}
action done {
    tokenBegin = nullptr;
    fbreak;
}

eol = lineend @line_end;
field_value = ( text | eol [ \t] )*;
header_line = ( token >name_begin ':' >name_end field_value ) ( lineend >value_end @line_end );
header_block = ( header_line %header_end )* eol @done;

action major_digit { versionMajor = (versionMajor * 10 + (*p - '0')) & 0xFF; }
action minor_digit { versionMinor = (versionMinor * 10 + (*p - '0')) & 0xFF; }
action status_digit { statusCode = statusCode * 10 + (*p - '0'); }
action status_line {
    response->statusLine.version.major = uint8_t(versionMajor);
    response->statusLine.version.minor = uint8_t(versionMinor);
    response->statusLine.status = int32_t(statusCode);
    tokenBegin = reinterpret_cast<const char*>(p) + 1;
}
action reason_end {
    response->statusLine.reason.assign(tokenBegin, reinterpret_cast<const char*>(p));
    tokenBegin = nullptr;
}
status_line = 'HTTP/' ( digit @major_digit )+ '.' ( digit @minor_digit )+ ' ' ( digit @status_digit ){3}
              ' ' @status_line ( text* %reason_end ) eol;

response := status_line header_block;
trailer := header_block;
}%%

%% write data;

void Parser::init()
{
    RagelParserWithStack::init();
    valueBegin = valueEnd = nullptr;
    versionMajor = versionMinor = statusCode = 0;
    consumed = lineStart = 0;
    headerCount = 0;
    overLimit = false;
    badLength = false;
    cs = startState;
}

bool Parser::final() const
{
    return cs >= http_head_first_final;
}

bool Parser::error() const
{
    return cs == http_head_error;
}

void Parser::shiftPointers(ptrdiff_t offset)
{
    RagelParserWithStack::shiftPointers(offset);
    for (const char** pointer : {&valueBegin, &valueEnd}) {
        if (*pointer)
            *pointer = shifted(*pointer, offset);
    }
}

void Parser::exec()
{
    // The whole head is bounded: run no further than its limit allows.
    const char* const start = this->p;
    const char* limit = this->pe;
    const uint64_t room = consumed < limits.maxTotalSize ? limits.maxTotalSize - consumed : 0;
    if (uint64_t(limit - start) > room)
        limit = start + room;

    const unsigned char* p = reinterpret_cast<const unsigned char*>(start);
    // No action of this grammar runs at the end of input, so no eof pointer.
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(limit);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
    consumed += this->p - start;

    if (badLength)
        cs = http_head_error;
    if (!error() && !final() && (overLimit || (limit != this->pe && this->p == limit))) {
        overLimit = true;
        cs = http_head_error;
    }
}

void Parser::header()
{
    // The next line's name may have begun already on this transition: only the value pointers are ours.
    const char* const begin = valueBegin;
    const char* const end = valueEnd;
    valueBegin = valueEnd = nullptr;
    if (++headerCount > limits.maxHeaderCount) {
        overLimit = true;
        return;
    }
    const std::string_view value = trimmed(begin, end);
    const ValueParser::Field field = ValueParser::fieldOf(fieldName);
    if (field == ValueParser::CONTENT_LENGTH) {
        // Where the body ends must be beyond doubt: a bad value, or a second one that differs, refuses
        // the message.
        const uint64_t before = entity.contentLength;
        badLength = !typed(field, value) || (before != ~0ull && before != entity.contentLength);
        return;
    }
    if (field != ValueParser::NONE && typed(field, value))
        return;
    addExtension(fieldName, unfolded(value.data(), value.data() + value.size()));
}

void Parser::addExtension(const std::string& name, const std::string& value)
{
    auto [it, added] = entity.extension.try_emplace(name, value);
    if (!added) {
        it->second += ',';
        it->second += value;
    }
}

ResponseParser::ResponseParser(Response& response) : Parser(http_head_en_response, response.entity)
{
    this->response = &response;
    init();
}

bool ResponseParser::typed(ValueParser::Field field, std::string_view value)
{
    ValueParser parser;
    return parser.parseResponseField(field, value, *response);
}

TrailerParser::TrailerParser(EntityHeaders& entity) : Parser(http_head_en_trailer, entity)
{
    init();
}

bool TrailerParser::typed(ValueParser::Field field, std::string_view value)
{
    ValueParser parser;
    return parser.parseEntityField(field, value, entity);
}

}  // namespace HTTP
}  // namespace Quarnel
