// The JSON parser and writer against python's json module on random documents and damaged copies of them.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quarnel/json.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

const std::string oracle = ULVO_SOURCE_DIR "/tests/quarnel/json_oracle.py";

bool fileExists(const std::string& path)
{
    // Any file that opens counts as existing; the loop below stops at the first missing
    // doc_N.json, so the generator's numbering must run from 0 without gaps.
    return std::ifstream(path).good();
}

// What parsing the whole text concluded; every split parse of the same text must agree on all
// three fields.
struct Verdict {
    JSON::Value value;
    bool accepted;
    bool error;
};

}  // namespace

TEST(JsonAgainstPython, RandomDocumentsWholeAndSplitAtEveryOffset)
{
    TestPeers::TempDir dir("json-oracle");
    ASSERT_EQ(TestPeers::runCommand({"python3", oracle, "generate", dir.path(), "20261212", "120"}), 0);
    int documents = 0;
    for (int n = 0; fileExists(dir.file("doc_" + std::to_string(n) + ".json")); ++n, ++documents) {
        const std::string text = TestPeers::readFile(dir.file("doc_" + std::to_string(n) + ".json"));
        Verdict whole;
        JSON::Parser parser(whole.value);
        parser.run(text);
        whole.accepted = parser.final() && !parser.error();
        whole.error = parser.error();
        // Only accepted documents get an out_N.json, and that is what the oracle's check step
        // reads back.
        if (whole.accepted) {
            std::ostringstream os;
            os << whole.value;
            TestPeers::writeFile(dir.file("out_" + std::to_string(n) + ".json"), os.str());
        }
        // The cut runs from 0 to the full size inclusive, so a 10-byte text gives 11 splits,
        // including one with an empty first part and one with an empty second part.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            JSON::Value value;
            JSON::Parser split(value);
            split.init();
            // The second part is fed, marked as the end, only when the first call returns the
            // whole cut; otherwise the parser's error state is compared as it stands.
            if (split.run(text.data(), cut, false) == cut)
                split.run(text.data() + cut, text.size() - cut, true);
            ASSERT_EQ(split.error(), whole.error) << "document " << n << " cut at " << cut;
            ASSERT_EQ(split.final() && !split.error(), whole.accepted) << "document " << n << " cut at " << cut;
            ASSERT_TRUE(value == whole.value) << "document " << n << " cut at " << cut;
        }
    }
    EXPECT_EQ(documents, 480);
    std::string report;
    EXPECT_EQ(TestPeers::runCommand({"python3", oracle, "check", dir.path()}, &report), 0);
    EXPECT_EQ(report, "checked " + std::to_string(documents) + " documents\n");
}
