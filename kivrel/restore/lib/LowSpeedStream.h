#pragma once
// A read filter that gives up on a body that trickles: when fewer than `limit` bytes a second arrive over
// a stretch of `seconds` seconds, the next read throws a time-out. A read time-out alone never ends a body
// that sends one byte within each time-out, so a 64 KiB object could otherwise take most of a day.
// The two settings are the configuration variables "restore.lowspeedlimit" (bytes a second; 0 switches the
// check off) and "restore.lowspeedtime" (seconds).

#include <chrono>
#include <cstdint>

#include "quarnel/streams/filter.h"

namespace Ulvo {

class LowSpeedStream : public Quarnel::FilterStream {
public:
    // With the settings of the configuration variables.
    explicit LowSpeedStream(Quarnel::Stream::ptr parent);
    LowSpeedStream(Quarnel::Stream::ptr parent, uint64_t limit, std::chrono::seconds seconds);

    bool supportsWrite() override { return false; }
    using Quarnel::FilterStream::read;
    size_t read(void* buffer, size_t length) override;
    size_t read(Quarnel::Buffer& buffer, size_t length) override;
    // A seek starts a new stretch: the bytes before it say nothing of the rate after it.
    long long seek(long long offset, Anchor anchor = BEGIN) override;

private:
    size_t counted(size_t bytes);

    const uint64_t m_limit;
    const std::chrono::steady_clock::duration m_stretch;
    std::chrono::steady_clock::time_point m_stretchStart;
    uint64_t m_stretchBytes = 0;
};

}  // namespace Ulvo
