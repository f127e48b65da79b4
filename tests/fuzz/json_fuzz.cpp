// JSON text: the parser reads a text the same whole or in pieces, and a value it reads prints as text that
// reads back as an equal value and prints the same again.

#include <sstream>

#include "fuzz/fuzz.h"
#include "quarnel/json.h"

using namespace Quarnel;

namespace {

struct Outcome {
    JSON::Value value;
    bool error;
    bool final;
};

Outcome parse(const uint8_t* data, size_t size, size_t piece) {
    Outcome outcome;
    JSON::Parser parser(outcome.value);
    Fuzz::runInPieces(parser, data, size, piece);
    outcome.error = parser.error();
    outcome.final = parser.final();
    return outcome;
}

std::string print(const JSON::Value& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Outcome whole = parse(data, size, 0);
    for (size_t piece : {Fuzz::cutPoint(data, size), size_t(1)}) {
        Outcome pieces = parse(data, size, piece);
        FUZZ_CHECK(pieces.error == whole.error);
        FUZZ_CHECK(pieces.final == whole.final);
        if (whole.final && !whole.error)
            FUZZ_CHECK(pieces.value == whole.value);
    }
    if (!whole.final || whole.error)
        return 0;
    std::string text = print(whole.value);
    Outcome again = parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
    FUZZ_CHECK(again.final && !again.error);
    FUZZ_CHECK(again.value == whole.value);
    FUZZ_CHECK_EQUAL(print(again.value), text);
    return 0;
}
