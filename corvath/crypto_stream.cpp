#include "corvath/crypto_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

#include "corvath/key_manager.h"
#include "quarnel/exception.h"
#include "quarnel/parallel.h"
#include "quarnel/scheduler.h"

namespace Corvath {

namespace {

// The window starts at a sector for one thread and four sectors per thread for several, as much as a small
// file needs. Over a parent that delivers faster than any network (a file), it doubles with every pass up
// to this many sectors per thread: deciphering a sector takes about a microsecond, so only large tasks
// pay for the threads' hand-over. Over a slower parent the deciphering waits for the parent anyway, and
// the many streams of a restore keep small buffers.
constexpr size_t kMaxSectorsPerThread = 64;
constexpr size_t kFirstSectorsPerThread = 4;
constexpr double kFastParentBytesPerSecond = 256e6;

// All streams together hold at most this much for windows beyond their first ones, so that many fast
// downloads at once (a service on this machine) cannot take the memory: the input, the data read ahead
// and the plaintext each hold a window.
constexpr size_t kGrowthBudget = 96 << 20;
std::atomic<size_t> g_grownBytes{0};

bool reserveGrowth(size_t bytes) {
    size_t held = g_grownBytes.load(std::memory_order_relaxed);
    do {
        if (held + bytes > kGrowthBudget)
            return false;
    } while (!g_grownBytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

using Clock = std::chrono::steady_clock;

bool fast(size_t bytes, Clock::duration taken) {
    double seconds = std::chrono::duration<double>(taken).count();
    return bytes && bytes >= kFastParentBytesPerSecond * seconds;
}

// The last `count` readable bytes of a buffer (count at most its readable bytes).
void copyLast(const Quarnel::Buffer& buffer, size_t count, unsigned char* out) {
    size_t skip = buffer.readAvailable() - count;
    for (const Quarnel::iovec& piece : buffer.readBuffers()) {
        const auto* bytes = static_cast<const unsigned char*>(piece.iov_base);
        size_t length = piece.iov_len;
        if (skip >= length) {
            skip -= length;
            continue;
        }
        std::copy(bytes + skip, bytes + length, out);
        out += length - skip;
        skip = 0;
    }
}

}  // namespace

CryptoStream::CryptoStream(Stream::ptr parent, bool own, long long start, size_t blockSize)
    : MutatingFilterStream(std::move(parent), own), m_blockSize(blockSize) {
    if (start >= 0) {
        m_sector = static_cast<uint64_t>(start) / m_sectorSize;
        m_position = static_cast<long long>(m_sector * m_sectorSize);
        if (this->parent()->supportsSeek())
            this->parent()->seek(m_position, BEGIN);
    }
}

CryptoStream::~CryptoStream() { releaseGrowth(); }

void CryptoStream::releaseGrowth() {
    if (m_grownBytes == 0)
        return;
    g_grownBytes.fetch_sub(m_grownBytes, std::memory_order_relaxed);
    m_grownBytes = 0;
    m_input.clear();
    m_input.shrink_to_fit();
    m_ahead.clear();
    m_ahead.shrink_to_fit();
}

size_t CryptoStream::deliver(Quarnel::Buffer& buffer, size_t length) {
    size_t count = std::min(length, m_output.readAvailable());
    if (count) {
        buffer.copyIn(m_output, count);
        m_output.consume(count);
        m_position += static_cast<long long>(count);
    }
    return count;
}

void CryptoStream::clearInput() {
    m_inputBegin = m_inputEnd = 0;
    m_parentFailure = nullptr;
}

void CryptoStream::fillInput(size_t target) {
    if (inputAvailable() >= target)
        return;
    if (m_inputBegin) {
        // What is left is at most a sector and a piece: moved to the front, the window stays in one piece.
        std::memmove(m_input.data(), m_input.data() + m_inputBegin, inputAvailable());
        m_inputEnd -= m_inputBegin;
        m_inputBegin = 0;
    }
    // After a failure the parent is not asked again: what was read before it is all there is.
    if (m_parentFailure)
        return;
    if (m_input.size() < target)
        m_input.resize(target);
    const size_t before = m_inputEnd;
    const Clock::time_point start = Clock::now();
    try {
        while (m_inputEnd < target) {
            size_t got = parent()->read(m_input.data() + m_inputEnd, target - m_inputEnd);
            if (got == 0)
                break;
            m_inputEnd += got;
        }
    } catch (...) {
        m_parentFailure = std::current_exception();
    }
    m_parentFast = fast(m_inputEnd - before, Clock::now() - start);
}

void CryptoStream::decipherFront(size_t length, bool readAhead, size_t target) {
    const unsigned char* in = m_input.data() + m_inputBegin;
    auto* out = static_cast<unsigned char*>(m_output.writeBuffer(length, true).iov_base);
    // One task per thread, each of whole sectors.
    const size_t sectors = (length + m_sectorSize - 1) / m_sectorSize;
    const size_t taskSize = (sectors + m_threadCount - 1) / std::max<size_t>(m_threadCount, 1) * m_sectorSize;
    if (m_threadCount >= 2 && (length > taskSize || readAhead)) {
        std::vector<std::function<void()>> tasks;
        for (size_t offset = 0; offset < length; offset += taskSize) {
            size_t piece = std::min(taskSize, length - offset);
            uint64_t sector = m_sector + offset / m_sectorSize;
            tasks.emplace_back([this, in, out, offset, piece, sector] {
                cipher(false, in + offset, out + offset, piece, sector);
            });
        }
        // The bytes that stay behind the deciphered ones go in front of the next window.
        const size_t kept = inputAvailable() - length;
        size_t ahead = 0;
        if (readAhead) {
            if (m_ahead.size() < target)
                m_ahead.resize(target);
            tasks.emplace_back([this, kept, target, &ahead] {
                const Clock::time_point start = Clock::now();
                try {
                    while (kept + ahead < target) {
                        size_t got = parent()->read(m_ahead.data() + kept + ahead, target - kept - ahead);
                        if (got == 0)
                            break;
                        ahead += got;
                    }
                } catch (...) {
                    m_parentFailure = std::current_exception();
                }
                m_parentFast = fast(ahead, Clock::now() - start);
            });
        }
        while (m_taskFibers.size() < tasks.size())
            m_taskFibers.push_back(std::make_shared<Quarnel::Fiber>(std::function<void()>()));
        Quarnel::runInParallel(tasks, m_taskFibers);
        if (readAhead) {
            std::memcpy(m_ahead.data(), in + length, kept);
            m_input.swap(m_ahead);
            m_inputBegin = 0;
            m_inputEnd = kept + ahead;
        } else {
            m_inputBegin += length;
        }
    } else {
        cipher(false, in, out, length, m_sector);
        m_inputBegin += length;
    }
    m_output.produce(length);
    m_sector += (length + m_sectorSize - 1) / m_sectorSize;
}

size_t CryptoStream::read(Quarnel::Buffer& buffer, size_t length) {
    if (length == 0)
        return 0;
    if (m_threadCount == 0) {
        if (Quarnel::Scheduler* scheduler = Quarnel::Scheduler::current())
            m_threadCount = scheduler->workerThreadCount() + (scheduler->usesCallingThread() ? 1 : 0);
    }
    const size_t threads = std::max<size_t>(m_threadCount, 1);
    if (m_window == 0)
        m_window = threads == 1 ? m_sectorSize : threads * kFirstSectorsPerThread * m_sectorSize;
    const size_t largest = threads * kMaxSectorsPerThread * m_sectorSize;
    size_t moved = deliver(buffer, length);
    // Nothing more is read from the parent once the caller has all it asked for.
    while (moved < length && m_output.readAvailable() == 0) {
        const size_t window = m_window;
        fillInput(m_sectorSize + window);
        // Past a failure of the parent the end of the data is unknown: the whole blocks held are handed
        // out as they are, and the read that needs more fails.
        if (m_parentFailure && inputAvailable() < m_blockSize) {
            if (moved)
                break;
            std::rethrow_exception(m_parentFailure);
        }
        bool atEnd = !m_parentFailure && inputAvailable() <= window;
        if (inputAvailable() < m_blockSize)
            break;
        size_t count = std::min(window, inputAvailable() / m_blockSize * m_blockSize);
        size_t next = m_parentFast ? std::min(2 * window, std::max(largest, window)) : window;
        if (next > window) {
            if (reserveGrowth(3 * (next - window)))
                m_grownBytes += 3 * (next - window);
            else
                next = window;
        }
        decipherFront(count, !atEnd && !m_parentFailure, m_sectorSize + next);
        if (!atEnd)
            m_window = next;
        if (atEnd && removePadding(m_output) != 0) {
            m_sizeCache = m_position + static_cast<long long>(m_output.readAvailable());
            paddingFound = true;
        }
        moved += deliver(buffer, length - moved);
        if (atEnd)
            break;
    }
    return moved;
}

long long CryptoStream::seek(long long offset, Anchor anchor) {
    long long target = offset;
    if (anchor == CURRENT)
        target = m_position + offset;
    else if (anchor == END)
        target = size() + offset;
    if (target < 0)
        QUARNEL_THROW(std::invalid_argument("offset"));
    if (target == m_position)
        return m_position;
    clearInput();
    m_output.clear();
    m_window = 0;
    releaseGrowth();
    paddingFound = false;
    m_sector = static_cast<uint64_t>(target) / m_sectorSize;
    m_position = static_cast<long long>(m_sector * m_sectorSize);
    parent()->seek(m_position, BEGIN);
    long long skip = target - m_position;
    while (skip > 0) {
        Quarnel::Buffer discard;
        size_t got = read(discard, static_cast<size_t>(skip));
        if (got == 0)
            break;
        skip -= static_cast<long long>(got);
    }
    // A target beyond the end is where the stream stands, though nothing is there.
    m_position = target;
    return m_position;
}

long long CryptoStream::size() {
    if (m_sizeCache >= 0)
        return m_sizeCache;
    long long remembered = parent()->seek(0, CURRENT);
    long long ciphertext = parent()->size();
    long long result = ciphertext;
    if (ciphertext > 0) {
        uint64_t last = (static_cast<uint64_t>(ciphertext) + m_sectorSize - 1) / m_sectorSize - 1;
        parent()->seek(static_cast<long long>(last * m_sectorSize), BEGIN);
        Quarnel::Buffer sector;
        while (sector.readAvailable() < m_sectorSize) {
            if (parent()->read(sector, m_sectorSize - sector.readAvailable()) == 0)
                break;
        }
        size_t length = sector.readAvailable();
        if (length % m_blockSize) {
            result -= static_cast<long long>(length % m_blockSize);
        } else if (length) {
            Quarnel::Buffer plain;
            const auto* in = static_cast<const unsigned char*>(sector.readBuffer(length, true).iov_base);
            cipher(false, in, static_cast<unsigned char*>(plain.writeBuffer(length, true).iov_base), length, last);
            plain.produce(length);
            if (size_t padding = removePadding(plain)) {
                result -= static_cast<long long>(padding);
                paddingFound = true;
            }
        }
    }
    parent()->seek(remembered, BEGIN);
    m_sizeCache = result;
    return m_sizeCache;
}

size_t CryptoStream::removePadding(Quarnel::Buffer& buffer) {
    size_t length = buffer.readAvailable();
    if (length < m_blockSize || length % m_blockSize)
        return 0;
    unsigned char last[16];
    copyLast(buffer, m_blockSize, last);
    size_t padding = pkcsPaddingLength(last, m_blockSize, m_blockSize);
    if (padding)
        buffer.truncate(length - padding);
    return padding;
}

AESStream::AESStream(const AESSchedule& schedule, Stream::ptr parent, bool own, long long start)
    : CryptoStream(std::move(parent), own, start, 16), m_schedule(schedule) {}

void AESStream::cipher(bool encrypt, const unsigned char* in, unsigned char* out, size_t length, uint64_t sector) {
    aesSectors(encrypt, in, out, length, m_schedule, sector);
}

BlowfishStream::BlowfishStream(const BlowfishSchedule& schedule, Stream::ptr parent, bool own, long long start)
    : CryptoStream(std::move(parent), own, start, 8), m_schedule(schedule) {}

void BlowfishStream::cipher(bool encrypt, const unsigned char* in, unsigned char* out, size_t length,
                            uint64_t /*sector*/) {
    blowfishBlocks(encrypt, in, out, length, m_schedule);
}

}  // namespace Corvath
