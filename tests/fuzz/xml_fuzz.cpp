// XML documents: the event parser reports the same events, and comes to the same end, whether it gets the
// document whole or in pieces.

#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "quarnel/xml.h"

using namespace Quarnel;

namespace {

struct Recorder : XMLParserEventHandler {
    void onStartTag(const std::string& name) override { events.push_back("S " + name); }
    void onEndTag(const std::string& name) override { events.push_back("E " + name); }
    void onEmptyTag() override { events.push_back("/"); }
    void onAttributeName(const std::string& name) override { events.push_back("A " + name); }
    void onAttributeValue(const std::string& value) override {
        FUZZ_CHECK(!value.empty());
        events.push_back("V " + value);
    }
    void onInnerText(const std::string& text) override { events.push_back("T " + text); }
    void onReference(const std::string& reference) override {
        FUZZ_CHECK(reference.size() >= 2 && reference.front() == '&' && reference.back() == ';');
        events.push_back("R " + reference);
    }

    std::vector<std::string> events;
};

struct Outcome {
    std::vector<std::string> events;
    bool error;
    bool final;
};

Outcome parse(const uint8_t* data, size_t size, size_t piece) {
    Recorder recorder;
    XMLParser parser(recorder);
    Fuzz::runInPieces(parser, data, size, piece);
    return {recorder.events, parser.error(), parser.final()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Outcome whole = parse(data, size, 0);
    for (size_t piece : {Fuzz::cutPoint(data, size), size_t(1)}) {
        Outcome pieces = parse(data, size, piece);
        FUZZ_CHECK(pieces.error == whole.error);
        FUZZ_CHECK(pieces.final == whole.final);
        // A rejected document may have reported more or less of the piece it was rejected in.
        if (!whole.error)
            FUZZ_CHECK(pieces.events == whole.events);
    }
    return 0;
}
