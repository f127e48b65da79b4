// URI parsing and writing against python's urllib.parse on a corpus.

#include <gtest/gtest.h>

#include <sstream>

#include "quarnel/string.h"
#include "quarnel/uri.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

const std::string oracle = ULVO_SOURCE_DIR "/tests/quarnel/uri_oracle.py";

std::string fromHex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string flag(bool defined)
{
    return hexstringFromData(defined ? "1" : "0");
}

// The parser's reading of one text as tab-separated hex fields.
std::string reading(const std::string& text)
{
    URI uri;
    try {
        uri = text;
    } catch (const std::invalid_argument&) {
        return flag(false);
    }
    std::string path = std::to_string(uri.path.segments.size()) + ":";
    for (size_t i = 0; i < uri.path.segments.size(); ++i)
        path += (i ? "," : "") + hexstringFromData(uri.path.segments[i]);
    const URI::Authority& a = uri.authority;
    const std::string fields[] = {flag(true), hexstringFromData(uri.toString()), flag(uri.schemeDefined),
        hexstringFromData(uri.scheme()), flag(a.userinfoDefined), hexstringFromData(a.userinfo()),
        flag(a.hostDefined), hexstringFromData(a.host()), flag(a.portDefined),
        hexstringFromData(std::to_string(a.port)), hexstringFromData(path), flag(uri.queryDefined),
        hexstringFromData(uri.rawQuery()), flag(uri.fragmentDefined), hexstringFromData(uri.fragment())};
    std::string line;
    for (const std::string& field : fields)
        line += (line.empty() ? "" : "\t") + field;
    return line;
}

}  // namespace

TEST(UriAgainstPython, CorpusComponentsAndRoundTrips)
{
    TestPeers::TempDir dir("uri-oracle");
    ASSERT_EQ(TestPeers::runCommand({"python3", oracle, "corpus", dir.path()}), 0);
    std::istringstream corpus(TestPeers::readFile(dir.file("corpus.txt")));
    std::string line, parsed;
    int texts = 0;
    while (std::getline(corpus, line)) {
        const std::string text = fromHex(line.substr(1));
        parsed += reading(text) + "\n";
        ++texts;
        // What is written back parses to the same URI.
        if (line[0] == '+') {
            URI uri(text);
            EXPECT_EQ(URI(uri.toString()).compare(uri), 0) << text;
        }
    }
    TestPeers::writeFile(dir.file("parsed.txt"), parsed);
    std::string report;
    EXPECT_EQ(TestPeers::runCommand({"python3", oracle, "check", dir.path()}, &report), 0);
    EXPECT_EQ(report, "checked " + std::to_string(texts) + " texts\n");
}
