/*
 * Wraps a parent stream and counts the bytes each read returns. When a stretch of at least the
 * configured length has passed with too few bytes, the read throws a time-out. Otherwise a new
 * stretch starts. A seek restarts the count.
 */
#include "kivrel/restore/lib/LowSpeedStream.h"

#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"

namespace Ulvo {

namespace {

// Read through val() when each stream is constructed, so a changed setting applies only to streams
// made afterwards.
const auto g_limit = Quarnel::Config::lookup<unsigned long long>(
    "restore.lowspeedlimit", 1024ull, "Bytes a second below which an object's download is given up");
const auto g_time = Quarnel::Config::lookup<unsigned long long>(
    "restore.lowspeedtime", 60ull, "Seconds a download may stay below restore.lowspeedlimit");
Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:zephalclientadapter");

}  // namespace

LowSpeedStream::LowSpeedStream(Quarnel::Stream::ptr parent)
    : LowSpeedStream(std::move(parent), g_limit->val(), std::chrono::seconds(g_time->val())) {}

LowSpeedStream::LowSpeedStream(Quarnel::Stream::ptr parent, uint64_t limit, std::chrono::seconds seconds)
    : FilterStream(std::move(parent), true),
      m_limit(limit),
      m_stretch(seconds),
      m_stretchStart(std::chrono::steady_clock::now()) {}

size_t LowSpeedStream::read(void* buffer, size_t length) { return counted(parent()->read(buffer, length)); }

size_t LowSpeedStream::read(Quarnel::Buffer& buffer, size_t length) {
    return counted(parent()->read(buffer, length));
}

long long LowSpeedStream::seek(long long offset, Anchor anchor) {
    const long long position = parent()->seek(offset, anchor);
    m_stretchStart = std::chrono::steady_clock::now();
    m_stretchBytes = 0;
    return position;
}

// Example with limit 1024 and a 60 s stretch: 50000 bytes after 61 s is below 1024 × 61 = 62464
// and throws, while 70000 bytes starts a new stretch.
size_t LowSpeedStream::counted(size_t bytes) {
    m_stretchBytes += bytes;
    // A zero-byte read, such as the end of the body, is never checked. Its count still adds to the
    // stretch.
    if (m_limit == 0 || bytes == 0) return bytes;
    const auto now = std::chrono::steady_clock::now();
    const auto elapsed = now - m_stretchStart;
    // Nothing is judged until a full stretch has passed.
    if (elapsed < m_stretch) return bytes;
    // Whole seconds, truncated, so the limit scales with the stretch actually spent.
    const uint64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (m_stretchBytes < m_limit * seconds) {
        QUARNEL_LOG_WARN(g_log) << "Download below " << m_limit << " bytes a second for " << seconds
                                << " seconds (" << m_stretchBytes << " bytes): given up";
        QUARNEL_THROW(Quarnel::TimedOutException());
    }
    // The check passed, so the next stretch is judged on its own bytes only.
    m_stretchStart = now;
    m_stretchBytes = 0;
    return bytes;
}

}  // namespace Ulvo
