// The XML event parser against python's xml.sax on listing-shaped documents and damaged copies of them.

#include <gtest/gtest.h>

#include <fstream>

#include "quarnel/xml.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

const std::string oracle = ULVO_SOURCE_DIR "/tests/quarnel/xml_oracle.py";

// Each event as a letter and its argument's bytes in hex, one a line.
struct HexRecorder : XMLParserEventHandler {
    void onStartTag(const std::string& name) override { add('S', name); }
    void onEndTag(const std::string& name) override { add('E', name); }
    void onEmptyTag() override { events += "/ \n"; }
    void onAttributeName(const std::string& name) override { add('A', name); }
    void onAttributeValue(const std::string& value) override { add('V', value); }
    void onInnerText(const std::string& text) override { add('T', text); }
    void onReference(const std::string& reference) override { add('R', reference); }

    void add(char kind, const std::string& argument)
    {
        static const char digits[] = "0123456789abcdef";
        events += kind;
        events += ' ';
        for (unsigned char c : argument) {
            events += digits[c >> 4];
            events += digits[c & 15];
        }
        events += '\n';
    }

    std::string events;
};

std::string verdict(const XMLParser& parser)
{
    return parser.error() ? "error" : parser.final() ? "accepted" : "incomplete";
}

}  // namespace

TEST(XmlAgainstPython, ListingsWholeAndSplitAtEveryOffset)
{
    TestPeers::TempDir dir("xml-oracle");
    ASSERT_EQ(TestPeers::runCommand({"python3", oracle, "generate", dir.path(), "20261212", "100"}), 0);
    int documents = 0;
    for (int n = 0; std::ifstream(dir.file("doc_" + std::to_string(n) + ".xml")).good(); ++n, ++documents) {
        const std::string text = TestPeers::readFile(dir.file("doc_" + std::to_string(n) + ".xml"));
        HexRecorder whole;
        XMLParser parser(whole);
        size_t consumed = parser.run(text);
        TestPeers::writeFile(dir.file("ev_" + std::to_string(n) + ".txt"),
                             verdict(parser) + " " + std::to_string(consumed) + "\n" + whole.events);
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            HexRecorder recorder;
            XMLParser split(recorder);
            split.init();
            if (split.run(text.data(), cut, false) == cut)
                split.run(text.data() + cut, text.size() - cut, true);
            ASSERT_EQ(verdict(split), verdict(parser)) << "document " << n << " cut at " << cut;
            ASSERT_EQ(recorder.events, whole.events) << "document " << n << " cut at " << cut;
        }
    }
    EXPECT_EQ(documents, 400);
    std::string report;
    EXPECT_EQ(TestPeers::runCommand({"python3", oracle, "check", dir.path()}, &report), 0);
    EXPECT_EQ(report, "checked " + std::to_string(documents) + " documents\n");
}
