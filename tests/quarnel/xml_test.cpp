/*
 * Tests for XMLParser, which reports what it reads as callbacks on an XMLParserEventHandler. A
 * Recorder turns each callback into one string, and parse() runs one parser over a whole text and
 * collects those strings together with error(), final() and the value run() returns. The tests
 * check event order for well-formed input. They check that declarations, comments, processing
 * instructions, CDATA and DOCTYPE give no events, and that malformed input sets error with run()
 * returning the offset where reading stopped. They also check that a handler's exception leaves
 * run().
 */
#include "quarnel/xml.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

using namespace Quarnel;

namespace {

// Records every event as one line: the event's letter, then its argument.
struct Recorder : XMLParserEventHandler {
    void onStartTag(const std::string& name) override { events.push_back("S " + name); }
    void onEndTag(const std::string& name) override { events.push_back("E " + name); }
    void onEmptyTag() override { events.push_back("/"); }
    void onAttributeName(const std::string& name) override { events.push_back("A " + name); }
    void onAttributeValue(const std::string& value) override { events.push_back("V " + value); }
    void onInnerText(const std::string& text) override { events.push_back("T " + text); }
    void onReference(const std::string& reference) override { events.push_back("R " + reference); }

    std::vector<std::string> events;
};

// A snapshot of one run, taken after run() returns, so the events and flags describe the same
// parse.
struct Result {
    std::vector<std::string> events;
    bool error;
    bool final;
    size_t consumed;
};

Result parse(const std::string& text)
{
    Recorder recorder;
    XMLParser parser(recorder);
    // The cases below treat this count as the offset where parsing stopped: in "<r a=1/>" it is 5,
    // the index of the unquoted value.
    size_t consumed = parser.run(text);
    return {recorder.events, parser.error(), parser.final(), consumed};
}

using Events = std::vector<std::string>;

}  // namespace

TEST(XmlParser, EventsOfADocument)
{
    // Text around a reference comes as separate T events, and "<b/>" gives "S b" then "/" with no
    // "E b".
    Result result = parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?><a x=\"1\" y='2'>t&amp;u<b/>v</a>");
    EXPECT_TRUE(result.final);
    EXPECT_EQ(result.events, (Events{"S a", "A x", "V 1", "A y", "V 2", "T t", "R &amp;", "T u", "S b", "/",
                                     "T v", "E a"}));
}

TEST(XmlParser, IndentationReferencesAndUnmatchedNames)
{
    // The end tag's name is reported as written, even though it does not match the open "i". An
    // empty attribute value gives no V event, and references inside a value stay part of the V
    // text.
    Result result = parse("<r>\n  <i n = 'a&lt;b' e=\"\">&#65;&#x4a;&#x4A;x&name.1;</j >\n</r>\n");
    EXPECT_TRUE(result.final);
    EXPECT_EQ(result.events, (Events{"S r", "T \n  ", "S i", "A n", "V a&lt;b", "A e", "R &#65;", "R &#x4a;",
                                     "R &#x4A;", "T x", "R &name.1;", "E j", "T \n", "E r"}));
}

TEST(XmlParser, SkippedMarkupProducesNoEvents)
{
    Result result = parse(
        "<?xml version='1.1' standalone='no' ?>\n<!-- note 1 - 2 -->\n<?style a=b?c ?>"
        "<!DOCTYPE r PUBLIC \"-//A//B\" 'r.dtd' []>\n"
        "<r><!-- in --><?pi?><![CDATA[<x> ] ]] &amp; ]]>z<?xml-like d?></r><!--after--> <?end?>");
    EXPECT_FALSE(result.error);
    EXPECT_TRUE(result.final);
    // CDATA content gives no text event here; only the "z" after it does.
    EXPECT_EQ(result.events, (Events{"S r", "T z", "E r"}));
}

TEST(XmlParser, EmptyRootElement)
{
    Result atEnd = parse("<r a='1'/>");
    EXPECT_TRUE(atEnd.final);
    EXPECT_EQ(atEnd.events, (Events{"S r", "A a", "V 1", "/"}));
    // Whitespace after an empty root still leaves the document final.
    Result followed = parse("<r/> \n");
    EXPECT_TRUE(followed.final);
    EXPECT_EQ(followed.events, (Events{"S r", "/"}));
}

TEST(XmlParser, MalformedDocumentsStopWithoutThrowing)
{
    struct Case {
        std::string text;
        size_t offset;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF<r/>", 0},
        {" <?xml version='1.0'?><r/>", 6},
        {"<?XML version='1.0'?><r/>", 5},
        {"<?xml version='2.0'?><r/>", 15},
        {"<r>&#X41;</r>", 5},
        {"<r a='<'/>", 6},
        {"<r a='1'b='2'/>", 8},
        {"<r a=1/>", 5},
        {"<r/>text", 4},
        {"<r/><s/>", 5},
        {"<r>a]]>b</r>", 6},
        {"<r>&amp</r>", 7},
        {"<1/>", 1},
        {"<r><!-- a -- b --></r>", 12},
        {"<r><?xml x?></r>", 8},
        {"<!DOCTYPE r [<!ENTITY x 'y'>]><r/>", 13},
        {"<r>\xFF</r >x", 9},
    };
    for (const Case& c : cases) {
        Result result = parse(c.text);
        // For example, "<r a='1'b='2'/>" stops at 8, the 'b' that follows a value without
        // whitespace, and "<r/>text" stops at 4, just after the root.
        EXPECT_TRUE(result.error) << c.text;
        EXPECT_EQ(result.consumed, c.offset) << c.text;
    }
    // Input that merely ends early is no error: final stays false and every tag read so far has
    // been reported.
    Result partial = parse("<r a='1'>text<b>");
    EXPECT_FALSE(partial.error);
    EXPECT_FALSE(partial.final);
    EXPECT_EQ(partial.events, (Events{"S r", "A a", "V 1", "T text", "S b"}));
}

TEST(XmlParser, HandlerExceptionsPassThrough)
{
    struct Throwing : XMLParserEventHandler {
        void onEndTag(const std::string&) override { throw std::runtime_error("stop"); }
    } handler;
    XMLParser parser(handler);
    // The exception from onEndTag reaches the caller of run() unchanged.
    EXPECT_THROW(parser.run("<a></a>"), std::runtime_error);
}
