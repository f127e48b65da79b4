#pragma once
// Sample data for the codec benchmarks: text runs and noise, so that compressors find something to do.

#include <string>

namespace CodecBench {

inline std::string sampleData(size_t size) {
    std::string out;
    out.reserve(size);
    unsigned state = 1;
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

}  // namespace CodecBench
