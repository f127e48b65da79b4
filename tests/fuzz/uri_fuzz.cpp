// URI references: a URI that parses is written as text that parses back equal and is written the same
// again, and so is its resolution against an absolute base. Text the grammar refuses throws
// std::invalid_argument and nothing else.

#include <stdexcept>
#include <string>

#include "fuzz/fuzz.h"
#include "quarnel/uri.h"

using namespace Quarnel;

namespace {

void checkRoundTrip(const URI& uri) {
    const std::string text = uri.toString();
    URI again(text);
    if (!(again == uri))
        Fuzz::fail(__FILE__, __LINE__, "again == uri", text, again.toString());
    FUZZ_CHECK_EQUAL(again.toString(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    URI uri;
    try {
        uri = URI(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::invalid_argument&) {
        return 0;
    }
    checkRoundTrip(uri);
    static const URI base("http://user@a.example:8080/b/c/d;p?q=1#f");
    checkRoundTrip(URI::transform(base, uri));
    return 0;
}
