#pragma once
// Sample data for tests and benchmarks of codecs and ciphers.

#include <string>

namespace TestSupport {

// Text and noise, so that compressors have something to find and something they cannot shrink. The same
// for the same size and seed.
inline std::string sampleData(size_t size, unsigned seed = 1) {
    std::string out;
    out.reserve(size);
    unsigned state = seed;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        if ((state >> 16) % 4 == 0) {
            out += "the quick brown fox jumps over the lazy dog ";
        } else {
            for (int i = 0; i < 16; ++i) {
                state = state * 1103515245u + 12345u;
                out += static_cast<char>(state >> 24);
            }
        }
    }
    out.resize(size);
    return out;
}

}  // namespace TestSupport
