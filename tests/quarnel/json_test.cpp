/*
 * Tests the JSON value type, its parser and its writer. Parsed runs a fresh Parser over one whole
 * text and keeps the root it filled in, the error and final flags, and the count of bytes the run
 * took. The writer is driven through operator<<, so most writer checks compare exact text, and the
 * round-trip tests feed written text back through the parser. The deep-nesting tests run on a
 * thread with a small stack, so parsing, copying, comparing or destroying must not recurse once
 * per level.
 */
#include "quarnel/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <sstream>

using namespace Quarnel;
using JSON::Array;
using JSON::Object;
using JSON::Value;

namespace {

std::string written(const Value& value)
{
    std::ostringstream os;
    os << value;
    return os.str();
}

struct Parsed {
    Value value;
    bool error;
    bool final;
    size_t consumed;
};

Parsed parse(const std::string& text)
{
    Parsed result;
    JSON::Parser parser(result.value);
    // run returns how many bytes it took in; after an error that count is the offset of the byte
    // that stopped it, as the malformed-text cases check.
    result.consumed = parser.run(text);
    result.error = parser.error();
    result.final = parser.final();
    return result;
}

}  // namespace

TEST(JsonParser, ScalarsAndNumbers)
{
    struct Case {
        const char* text;
        Value expected;
    };
    const Case cases[] = {
        {"123", int64_t(123)},
        {"  -7 ", int64_t(-7)},
        {"-0", int64_t(0)},
        {"1.0", 1.0},
        {"1e2", 100.0},
        {"1E+2", 100.0},
        {"2.5e-3", 0.0025},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"9223372036854775808", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"-92233720368547758090", std::numeric_limits<int64_t>::min()},
        {"1e400", std::numeric_limits<double>::infinity()},
        {"-1e400", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"true", true},
        {"false", false},
        {"null", nullptr},
        {"\"\"", std::string()},
        {"\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\"", std::string("a\"b\\c/d\b\f\n\r\t")},
        {"\"\\u00e9\"", std::string("\xC3\xA9")},
        {"\"\\ud83d\\ude00\"", std::string("\xF0\x9F\x98\x80")},
        {"\"\\uD83D\\uDE00\"", std::string("\xF0\x9F\x98\x80")},
        {"\"\\ud83d\"", std::string("\xED\xA0\xBD")},
        {"\"\\ud83dx\\ude00\"", std::string("\xED\xA0\xBDx\xED\xB8\x80")},
        {"\"\\u0000\"", std::string(1, '\0')},
        {"\"caf\xC3\xA9 \xFF\"", std::string("caf\xC3\xA9 \xFF")},
        // Only the bytes below 0x20 must be escaped: DEL is a plain character.
        {"\"a\x7F\"", std::string("a\x7F")},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.text);
        EXPECT_FALSE(parsed.error) << c.text;
        EXPECT_TRUE(parsed.final) << c.text;
        // Checking the index first makes "1e2" fail if it came back as the integer 100 rather than
        // the double 100.0.
        EXPECT_EQ(parsed.value.index(), c.expected.index()) << c.text;
        EXPECT_TRUE(parsed.value == c.expected) << c.text << " gave " << parsed.value;
    }
    // "-0" is the integer 0 above, but "-0.0" has a fraction, so it stays a double and must keep
    // its sign bit.
    Parsed negativeZero = parse("-0.0");
    ASSERT_TRUE(std::holds_alternative<double>(negativeZero.value));
    EXPECT_TRUE(std::signbit(std::get<double>(negativeZero.value)));
}

TEST(JsonParser, MalformedTextStopsAtTheOffendingByte)
{
    struct Case {
        std::string text;
        size_t offset;
    };
    // Each offset is where parsing stopped. In "01" a leading zero may not be followed by a digit,
    // so it stops at 1. In "[1.]" a dot needs a digit, so it stops at the ']' at 3. In "1 2" and
    // "{} []" a second value after a complete one fails at its first byte. A vertical tab is not
    // JSON whitespace, so "\v1" fails at 0.
    const Case cases[] = {
        {"01", 1},
        {"+1", 0},
        {".5", 0},
        {"[1.]", 3},
        {"1.e2", 2},
        {"-a", 1},
        {"[1,]", 3},
        {"[1 2]", 3},
        {"{\"a\":1,}", 7},
        {"{1:2}", 1},
        {"{\"a\" 1}", 5},
        {"True", 0},
        {"nul1", 3},
        {"1 2", 2},
        {"{} []", 3},
        {"\"a\x01\"", 2},
        {std::string("\"a\0\"", 4), 2},
        {"\"\\x\"", 2},
        {"\"\\u00g0\"", 5},
        {"[1]]", 3},
        {"\v1", 0},
    };
    for (const Case& c : cases) {
        Parsed parsed = parse(c.text);
        EXPECT_TRUE(parsed.error) << c.text;
        EXPECT_EQ(parsed.consumed, c.offset) << c.text;
    }
}

TEST(JsonParser, TextThatEndsEarlyIsNeitherErrorNorFinal)
{
    // A text that stops inside a value, or holds only whitespace, is not an error: the parser
    // reports final only once one whole value has been read.
    for (const char* text : {"", "   ", "[", "[1", "[1,", "{\"a\"", "{\"a\":", "\"abc", "1e", "1e+", "-", "tru"}) {
        Parsed parsed = parse(text);
        EXPECT_FALSE(parsed.error) << text;
        EXPECT_FALSE(parsed.final) << text;
    }
}

TEST(JsonParser, ContainersRepeatedKeysAndPartialResults)
{
    // A duplicate key keeps its last value, so a.a is 2 and a holds one member. Members iterate by
    // key, so "a" comes first although "b" was written first.
    Parsed parsed = parse(" { \"b\" : [ 1 , 2.5 , \"x\" , [ ] , { } ] , \"a\" : { \"a\" : 1 , \"a\" : 2 } } ");
    ASSERT_TRUE(parsed.final);
    const Object& root = std::get<Object>(parsed.value);
    ASSERT_EQ(root.size(), 2u);
    EXPECT_EQ(root.begin()->first, "a");
    const Object& a = std::get<Object>(root.at("a"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(std::get<int64_t>(a.at("a")), 2);
    const Array& b = std::get<Array>(root.at("b"));
    ASSERT_EQ(b.size(), 5u);
    EXPECT_EQ(std::get<double>(b[1]), 2.5);
    EXPECT_TRUE(std::get<Array>(b[3]).empty());
    EXPECT_TRUE(std::get<Object>(b[4]).empty());

    // After an error the root keeps what was built, the failing member null.
    Parsed broken = parse("{\"a\":[1,2],\"b\":x}");
    EXPECT_TRUE(broken.error);
    EXPECT_EQ(written(broken.value), "{\n    \"a\" : [\n        1,\n        2\n    ],\n    \"b\" : null\n}");
}

TEST(JsonParser, ParserIsReusableAndEachRunReplacesTheRoot)
{
    Value root;
    JSON::Parser parser(root);
    // This run ends inside an unfinished document, so it is neither final nor an error.
    parser.run("{\"a\":[1,{\"b\":");
    EXPECT_FALSE(parser.final());
    // The next run does not continue the earlier text: "[true]" alone becomes the whole new root.
    parser.run("[true]");
    EXPECT_TRUE(parser.final());
    EXPECT_EQ(written(root), "[\n    true\n]");
    parser.run("x");
    EXPECT_TRUE(parser.error());
    // An error does not persist: a fresh run over valid text clears it.
    parser.run("7");
    EXPECT_FALSE(parser.error());
    EXPECT_TRUE(root == Value(int64_t(7)));
}

TEST(JsonWriter, Layout)
{
    Object object;
    object["b"] = Array{true};
    object["a"] = int64_t(1);
    // Keys come out sorted, not in insertion order. Each level indents by four more spaces, and "
    // : " separates a key from its value. Empty containers stay on one line as "{ }" and "[ ]".
    EXPECT_EQ(written(object), "{\n    \"a\" : 1,\n    \"b\" : [\n        true\n    ]\n}");
    EXPECT_EQ(written(Object()), "{ }");
    EXPECT_EQ(written(Array()), "[ ]");
    EXPECT_EQ(written(Array{Array(), Object(), nullptr, false}), "[\n    [ ],\n    { },\n    null,\n    false\n]");
    EXPECT_EQ(written(std::string("\x01\x02")), "\"\\u0001\\u0002\"");
    EXPECT_EQ(written(std::string("\b\t\n\f\r\"\\/\x1F\x7F\xC3\xA9")),
        "\"\\b\\t\\n\\f\\r\\\"\\\\/\\u001f\x7F\xC3\xA9\"");
    EXPECT_EQ(written(int64_t(-42)), "-42");

    // Members come out in byte order of their keys, a prefix first and high bytes last.
    Parsed parsed = parse("{\"\xC3\xA9\":1,\"ab\":2,\"a\":3,\"B\":4}");
    EXPECT_EQ(written(parsed.value), "{\n    \"B\" : 4,\n    \"a\" : 3,\n    \"ab\" : 2,\n    \"\xC3\xA9\" : 1\n}");

    std::ostringstream nested;
    // The third argument is the starting depth. The opening bracket gets no indent, since it
    // follows whatever was written before it, but the element gets eight spaces and the closing
    // bracket four.
    JSON::printValue(nested, Array{int64_t(1)}, 1);
    EXPECT_EQ(nested.str(), "[\n        1\n    ]");
}

// Whatever bytes a path holds, the written definition reads back as the same value.
TEST(JsonWriter, StringsReadBackExactly)
{
    // These hold a backslash, 0x7F, NUL and other control bytes, invalid UTF-8 and the three bytes
    // a lone surrogate escape parses to; each one serves as both key and value.
    const std::string texts[] = {"C:\\dir\x7Fname\\file", "\x7F", std::string("\0\x01\x1F \x7F\x80\xFF", 7),
        "\"quoted\" \\ /slash/ \b\f\n\r\t", "\xED\xA0\xBD lone surrogate"};
    for (const std::string& text : texts) {
        Object definition;
        definition[text] = text;
        Parsed parsed = parse(written(definition));
        EXPECT_TRUE(parsed.final) << written(definition);
        EXPECT_TRUE(parsed.value == Value(definition)) << written(definition);
    }
}

// Doubles are written so that they read back as the same double, never as an integer.
TEST(JsonWriter, DoublesReadBackExactly)
{
    // The list covers whole numbers that must keep a fraction, -0.0, the smallest subnormal, the
    // largest finite double and both infinities; each must read back with the same value and sign.
    const double numbers[] = {3.0, 0.1, -0.0, 1.0 / 3, 2.5e-3, 1e16, 1e300, 5e-324, 123456789012345678.0,
        std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()};
    for (double number : numbers) {
        std::string text = written(number);
        Parsed parsed = parse(text);
        ASSERT_TRUE(parsed.final) << text;
        ASSERT_TRUE(std::holds_alternative<double>(parsed.value)) << text;
        double back = std::get<double>(parsed.value);
        EXPECT_EQ(back, number) << text;
        EXPECT_EQ(std::signbit(back), std::signbit(number)) << text;
    }
    // A whole-number double gets ".0" so the parser does not read it back as an int64_t; NaN is
    // written as null.
    EXPECT_EQ(written(3.0), "3.0");
    EXPECT_EQ(written(0.1), "0.1");
    EXPECT_EQ(written(std::nan("")), "null");
}

TEST(JsonValue, CopiesAreDeepAndAssignmentFromOwnMemberIsSafe)
{
    Value original = parse("{\"a\":[1,{\"b\":\"c\"}],\"d\":null}").value;
    Value copy = original;
    // Changing a nested string in the copy must leave the original untouched, which only a deep
    // copy allows.
    std::get<Object>(std::get<Array>(std::get<Object>(copy)["a"])[1])["b"] = int64_t(5);
    EXPECT_EQ(written(original), "{\n    \"a\" : [\n        1,\n        {\n            \"b\" : \"c\"\n        }\n    ],\n"
                                 "    \"d\" : null\n}");
    EXPECT_FALSE(copy == original);

    Value tree = original;
    // The right side is a member of the value being assigned to, so the member must be taken
    // before the old tree is destroyed.
    tree = std::get<Object>(tree)["a"];
    EXPECT_EQ(written(tree), "[\n    1,\n    {\n        \"b\" : \"c\"\n    }\n]");
    // Move assignment from the tree's own element faces the same hazard.
    tree = std::move(std::get<Array>(tree)[1]);
    EXPECT_EQ(written(tree), "{\n    \"b\" : \"c\"\n}");
    tree = std::get<std::string>(std::get<Object>(tree)["b"]);
    EXPECT_EQ(written(tree), "\"c\"");
    Value numbers = Array{int64_t(4), 2.5};
    numbers = std::get<int64_t>(std::get<Array>(numbers)[0]);
    EXPECT_TRUE(numbers == Value(int64_t(4)));
    EXPECT_TRUE(JSON::isNull(Value()));
    // After these assignments tree holds a string, so asking it for an Array throws.
    EXPECT_THROW((void)std::get<Array>(tree), std::bad_variant_access);
}

TEST(JsonParser, StackGrowsByDoublingAndShrinksByHalving)
{
    struct Probe : JSON::Parser {
        using JSON::Parser::Parser;
        // Both accessors read protected Parser members: stack is the slot storage and top the
        // current nesting depth.
        size_t stackSize() const { return stack.size(); }
        uint64_t depth() const { return top; }
    };
    Value root;
    Probe parser(root);
    // init comes first because the pointer-and-length runs below carry one document on across
    // calls; their last argument says whether the text ends with that slice.
    parser.init();
    std::string open(1000, '['), close(1000, ']');
    parser.run(open.data(), 1, false);
    EXPECT_EQ(parser.stackSize(), 1u);
    parser.run(open.data() + 1, 1, false);
    EXPECT_EQ(parser.stackSize(), 2u);
    parser.run(open.data() + 2, 998, false);
    EXPECT_EQ(parser.depth(), 1000u);
    // Growing by doubling from one slot, 1000 open brackets need 1024 slots.
    EXPECT_EQ(parser.stackSize(), 1024u);
    parser.run(close.data(), 744, false);
    // 744 closing brackets leave a depth of 256, and the storage is expected at 512, twice the
    // depth, rather than shrunk to fit.
    EXPECT_EQ(parser.stackSize(), 512u);
    parser.run(close.data() + 744, 256, true);
    EXPECT_EQ(parser.depth(), 0u);
    // With every bracket closed and the last slice marked as the end, the document is final and
    // the storage is back to one slot.
    EXPECT_EQ(parser.stackSize(), 1u);
    EXPECT_TRUE(parser.final());
}

namespace {

// Runs a function on a thread whose stack is as small as a fiber's.
void onSmallStack(void (*function)())
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A 128 KiB stack leaves about 0.65 bytes per level at 200000 levels, so only code that does
    // not recurse per level can pass.
    pthread_attr_setstacksize(&attributes, 128 * 1024);
    pthread_t thread;
    // The lambda captures nothing, so it converts to the plain function pointer pthread_create
    // needs; the function to run travels through the void* argument.
    ASSERT_EQ(pthread_create(&thread, &attributes, [](void* f) -> void* {
        reinterpret_cast<void (*)()>(f)();
        return nullptr;
    }, reinterpret_cast<void*>(function)), 0);
    // Joining before the caller reads the flags makes the thread's writes visible.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// Alternates arrays and one-member objects and closes them in reverse order. For example,
// nested(3) is [{"k":[1]}].
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += i % 2 ? "{\"k\":" : "[";
    text += "1";
    for (int i = depth - 1; i >= 0; --i)
        text += i % 2 ? "}" : "]";
    return text;
}

// The thread bodies are captureless lambdas, so they report through these globals.
bool deepDocumentHandled = false;
bool deepDocumentRoundTrips = false;

}  // namespace

// Parsing, copying, comparing and destroying are bounded by memory only; writing is too, but its indented
// text grows with the square of the depth.
TEST(JsonValue, DeepNestingNeedsNoDeepStack)
{
    onSmallStack([] {
        Value root;
        JSON::Parser parser(root);
        parser.run(nested(200000));
        Value copy = root;
        // Copying and comparing the 200000-level tree run on the same small stack as the parse.
        deepDocumentHandled = parser.final() && copy == root;
    });
    EXPECT_TRUE(deepDocumentHandled);
    onSmallStack([] {
        Value root;
        JSON::Parser parser(root);
        // 3000 levels keep the written text small enough to build and parse again within a test.
        parser.run(nested(3000));
        std::ostringstream os;
        os << root;
        Value again;
        JSON::Parser second(again);
        second.run(os.str());
        deepDocumentRoundTrips = parser.final() && second.final() && again == root;
    });
    EXPECT_TRUE(deepDocumentRoundTrips);
}
