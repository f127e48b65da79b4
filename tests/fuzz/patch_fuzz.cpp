// Patches: the rebase over a fixed base file builds the same output and fails the same way whether the
// patch arrives whole or a few bytes a read, every failure is one of the framework's exceptions, and a
// patch that succeeds leaves exactly the file size its table of contents records.

#include <boost/core/demangle.hpp>

#include <string>
#include <typeinfo>

#include "corvath/nimbal/wire_format.h"
#include "corvath/vbi/rebase.h"
#include "fuzz/fuzz.h"

using namespace Quarnel;

namespace {

struct Outcome {
    std::string output;
    std::string failure;
};

const std::string& base() {
    static const std::string bytes = [] {
        std::string b(65536, '\0');
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>(i * 7 + (i >> 9));
        return b;
    }();
    return bytes;
}

// The AES-256 key the seed patches are encrypted with.
const std::string& key() {
    static const std::string bytes = [] {
        std::string k;
        for (int i = 0; i < 32; ++i)
            k += static_cast<char>(i);
        return k;
    }();
    return bytes;
}

Outcome rebase(const std::string& patch, size_t maxRead) {
    Outcome outcome;
    auto out = std::make_shared<MemoryStream>();
    try {
        Corvath::VBI::rebase(std::make_shared<Fuzz::ReadView>(Fuzz::memoryWith(base())),
                             std::make_shared<Fuzz::ReadView>(Fuzz::memoryWith(patch), maxRead), out, key());
    } catch (const Quarnel::Exception& e) {
        outcome.failure = boost::core::demangle(typeid(e).name());
    }
    outcome.output = out->buffer().toString();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string patch(reinterpret_cast<const char*>(data), size);
    Outcome whole = rebase(patch, ~size_t(0));
    Outcome pieces = rebase(patch, 1 + Fuzz::cutPoint(data, size) % 64);
    // A chunk may be broken in two ways at once (too large and corrupt); which one is seen first depends on
    // how much of it the decoder held, so only failing counts.
    FUZZ_CHECK(pieces.failure.empty() == whole.failure.empty());
    FUZZ_CHECK_EQUAL(pieces.output, whole.output);
    if (whole.failure.empty()) {
        Corvath::Nimbal::WirePatchReader reader(Fuzz::memoryWith(patch), key());
        nimbal::FilePatchTrailer toc = reader.readHeader();
        if (toc.has_file_size())
            FUZZ_CHECK(whole.output.size() == toc.file_size());
    }
    return 0;
}
