#pragma once
// An endless run of zero bytes. It claims to seek so that callers may ask for a position: every seek
// leaves it unchanged and answers 0. Stateless: any thread may use it.

#include "quarnel/streams/stream.h"

namespace Quarnel {

class ZeroStream : public Stream {
public:
    // The process-wide instance; the pointer never frees it.
    static Stream::ptr getPtr();

    bool supportsRead() override { return true; }
    bool supportsSeek() override { return true; }

    using Stream::read;
    size_t read(void* buffer, size_t len) override;
    long long seek(long long, Anchor = BEGIN) override { return 0; }

private:
    ZeroStream() = default;
};

}  // namespace Quarnel
