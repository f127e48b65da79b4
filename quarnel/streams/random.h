#pragma once
// Cryptographically random bytes from the operating system, without end: every read is filled
// completely. The cipher stream draws its initialisation vectors from it.

#include "quarnel/streams/stream.h"

namespace Quarnel {

class RandomStream : public Stream {
public:
    RandomStream() = default;

    bool supportsRead() override { return true; }
    bool supportsSeek() override { return true; }

    using Stream::read;
    // Fills min(len, 0xFFFFFFFF) bytes and returns that count.
    size_t read(void* buffer, size_t len) override;
    long long seek(long long, Anchor = BEGIN) override { return 0; }
};

}  // namespace Quarnel
