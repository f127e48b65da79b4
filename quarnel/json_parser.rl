// The JSON grammar. Objects and arrays are sub-machines called on the state stack, so nesting depth is
// bounded by memory only.

#include "quarnel/json.h"

// The generated machine falls from one state's code into the next on purpose.
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"

#include <malloc.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace Quarnel::JSON {

namespace {

// strtoll semantics: digits beyond the 64-bit range clamp to the nearest limit.
int64_t integerValue(const char* begin, const char* end)
{
    bool negative = *begin == '-';
    if (negative)
        ++begin;
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t value = 0;
    for (; begin != end; ++begin) {
        unsigned digit = *begin - '0';
        if (value > (limit - digit) / 10)
            return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
        value = value * 10 + digit;
    }
    return negative ? int64_t(0 - value) : int64_t(value);
}

// strtod semantics: magnitudes out of range become infinite or zero.
double doubleValue(const char* begin, const char* end)
{
    double value = 0;
    auto result = std::from_chars(begin, end, value);
    if (result.ec == std::errc::result_out_of_range)
        return std::strtod(std::string(begin, end).c_str(), nullptr);
    return value;
}

// A parsed tree is tens of thousands of small blocks, about seven times its text. When it goes, glibc's
// default gives the freed top of the heap back to the system, and the next document faults every page in
// again, which costs more than the parse. Once per process, large blocks stay in the heap up to glibc's own
// adaptive limit, and up to 128 MiB of freed heap (the tree of an 18 MB document) is kept for the next one.
void keepFreedHeap()
{
#ifdef __GLIBC__
    static const bool fixed = [] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        mallopt(M_TRIM_THRESHOLD, 128 << 20);
        return true;
    }();
    (void)fixed;
#endif
}

}  // namespace

%%{
machine json;
alphtype unsigned char;

prepush { prepush(); }
postpop { postpop(); }

action token { tokenBegin = reinterpret_cast<const char*>(p); hasEscape = false; }
action escape { hasEscape = true; }

action string_value {
    std::string_view token(tokenBegin, reinterpret_cast<const char*>(p) + 1 - tokenBegin);
    // The value is a fresh null: the string is made in place, never built and then moved.
    if (hasEscape)
        values.back()->emplace<std::string>(unescape(token));
    else
        values.back()->emplace<std::string>(token.substr(1, token.size() - 2));
    tokenBegin = nullptr;
}

action key {
    std::string_view token(tokenBegin, reinterpret_cast<const char*>(p) + 1 - tokenBegin);
    std::string key = hasEscape ? unescape(token) : std::string(token.substr(1, token.size() - 2));
    tokenBegin = nullptr;
    Object& object = *std::get_if<Object>(values.back());
    // Members written in key order, as the writer does, go in at the end without a search.
    values.push_back(&object.try_emplace(object.end(), std::move(key))->second);
}

action number_begin { tokenBegin = reinterpret_cast<const char*>(p); isDouble = false; }
action number_double { isDouble = true; }
action number_end {
    const char* end = reinterpret_cast<const char*>(p);
    if (isDouble)
        values.back()->emplace<double>(doubleValue(tokenBegin, end));
    else
        values.back()->emplace<int64_t>(integerValue(tokenBegin, end));
    tokenBegin = nullptr;
}

action begin_object { values.back()->emplace<Object>(); fcall object; }
action begin_array { values.back()->emplace<Array>(); fcall array; }
action push_element {
    Array& array = *std::get_if<Array>(values.back());
    // Short lists are the common case: room for four at once instead of growing through one and two.
    if (array.empty())
        array.reserve(4);
    values.push_back(&array.emplace_back());
}
action pop { values.pop_back(); }
action return { fret; }

ws = [\t\n\r ];

# Only the bytes below 0x20 must be escaped; DEL and everything above pass as they are.
char = 0x20..0x21 | 0x23..0x5b | 0x5d..0xff;
escape = '\\' >escape ( ["/\\bfnrt] | 'u' xdigit{4} );
string = '"' >token ( char | escape )* '"';

number = ( '-'? ( '0' | [1-9] [0-9]* )
           ( '.' >number_double [0-9]+ )?
           ( [eE] >number_double [+\-]? [0-9]+ )? ) >number_begin %number_end;

literal = 'true' @{ values.back()->emplace<bool>(true); }
        | 'false' @{ values.back()->emplace<bool>(false); }
        | 'null' @{ values.back()->emplace<Null>(); };

value = string @string_value
      | number
      | literal
      | '{' @begin_object
      | '[' @begin_array;

member = string @key ws* ':' ws* value %pop;
element = value >push_element %pop;

object := ws* ( '}' | member ( ws* ',' ws* member )* ws* '}' ) @return;
array := ws* ( ']' | element ( ws* ',' ws* element )* ws* ']' ) @return;

main := ws* value ws*;
}%%

%% write data;

Parser::Parser(Value& root) : values{&root}
{
    keepFreedHeap();
}

void Parser::init()
{
    RagelParserWithStack::init();
    values.resize(1);
    *values.front() = nullptr;
    %% write init;
}

bool Parser::final() const
{
    return top == 0 && cs >= json_first_final;
}

void Parser::exec()
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(this->p);
    const unsigned char* pe = reinterpret_cast<const unsigned char*>(this->pe);
    const unsigned char* eof = reinterpret_cast<const unsigned char*>(this->eof);
    %% write exec;
    this->p = reinterpret_cast<const char*>(p);
}

}  // namespace Quarnel::JSON
