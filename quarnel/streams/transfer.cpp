/*
 * Copies bytes from one stream into another by up to three routes, tried in order: an in-system
 * copy between two handle streams, a read-only loop when the destination is the null stream, and a
 * two-buffer loop that writes one chunk while reading the next. total counts the bytes read so far
 * and carries from one route to the next, so an in-system copy that is declined part way leaves
 * the rest to the buffered routes. A toTransfer of ~0 means until the source ends. Any other value
 * is exact, and a source that ends short throws UnexpectedEofException.
 */
#include "quarnel/streams/transfer.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/fiber.h"
#include "quarnel/log.h"
#include "quarnel/parallel.h"
#include "quarnel/scheduler.h"
#include "quarnel/streams/handle.h"
#include "quarnel/streams/null.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:stream:transfer");

ConfigVar<unsigned long long>::ptr g_chunkSize =
    Config::lookup("transferstream.chunksize", 65536ull, "transfer chunk size.");

constexpr unsigned long long kInSystemStep = 16ull << 20;

}  // namespace

unsigned long long transferStream(Stream& src, Stream& dst, unsigned long long toTransfer) {
    QUARNEL_LOG_DEBUG(g_log) << "transferring " << toTransfer << " bytes from " << &src << " to " << &dst;
    if (toTransfer == 0) return 0;
    const bool exact = toTransfer != ~0ull;
    // A configured chunk size of 0 is raised to 1, so every read asks for at least one byte and
    // the loops always move forward.
    const unsigned long long chunk = std::max(g_chunkSize->val(), 1ull);

    auto readStep = [&src](Buffer& buffer, unsigned long long todo) {
        size_t result = src.read(buffer, static_cast<size_t>(todo));
        QUARNEL_LOG_TRACE(g_log) << "read " << result << " bytes from " << &src;
        return result;
    };
    auto writeStep = [&dst](Buffer& buffer) {
        // Loops because a write may take fewer bytes than offered; consuming what was written
        // leaves the buffer empty on return.
        while (buffer.readAvailable() > 0) {
            size_t written = dst.write(buffer, buffer.readAvailable());
            QUARNEL_LOG_TRACE(g_log) << "wrote " << written << " bytes to " << &dst;
            buffer.consume(written);
        }
    };

    unsigned long long total = 0;
    // Between two disk files the system copies by itself, without the bytes passing through memory; the
    // chunk size bounds memory, which this does not use, so the steps are larger.
    auto* fromFile = dynamic_cast<HandleStream*>(&src);
    auto* toFile = dynamic_cast<HandleStream*>(&dst);
    if (fromFile && toFile) {
        // With the default 64 KiB chunk the step is kInSystemStep (16 MiB); a configured chunk
        // larger than that is used as it is.
        const unsigned long long step = std::max(chunk, kInSystemStep);
        while (total < toTransfer) {
            std::optional<size_t> copied =
                fromFile->copyTo(*toFile, static_cast<size_t>(std::min(step, toTransfer - total)));
            if (!copied) break;  // not between these two: read and write them
            if (*copied == 0) {
                if (exact) {
                    QUARNEL_LOG_ERROR(g_log)
                        << "only read " << total << "/" << toTransfer << " from " << &src;
                    QUARNEL_THROW(UnexpectedEofException());
                }
                return total;
            }
            total += *copied;
        }
        // A loop left with total still short means copyTo declined, so the remainder goes through
        // the buffered route below, counting on from total.
        if (total >= toTransfer) {
            QUARNEL_LOG_VERBOSE(g_log)
                << "transferred " << total << "/" << toTransfer << " from " << &src << " to " << &dst;
            return total;
        }
    }

    Buffer first, second;
    // The first chunk is read before either loop is chosen; a zero result ends the copy at once
    // and throws only when an exact count was asked for.
    const size_t firstRead = readStep(first, std::min(toTransfer - total, chunk));
    if (firstRead == 0) {
        if (exact) QUARNEL_THROW(UnexpectedEofException());
        return total;
    }
    total += firstRead;

    // Compared by identity with the shared null stream: each chunk is dropped by clearing the
    // buffer before the next read, and nothing is ever written.
    if (&dst == NullStream::get().get()) {
        for (;;) {
            first.clear();
            const unsigned long long todo = std::min(chunk, toTransfer - total);
            if (todo == 0) return total;
            size_t result = readStep(first, todo);
            total += result;
            if (result == 0) break;
        }
        if (!exact) return total;
        QUARNEL_THROW(UnexpectedEofException());
    }

    Buffer* writeBuffer = &first;
    Buffer* readBuffer = &second;
    std::vector<Fiber::ptr> fibers;  // made on the first round that runs in parallel, reused after
    // Each round writes the chunk read in the round before while it reads the next one into the
    // other buffer, and then swaps the two; the write buffer therefore only ever holds bytes
    // already counted in total.
    for (;;) {
        // Once the count is reached nothing more is read, and only the last chunk still has to be
        // written.
        if (total >= toTransfer) {
            writeStep(*writeBuffer);
            QUARNEL_LOG_VERBOSE(g_log)
                << "transferred " << total << "/" << toTransfer << " from " << &src << " to " << &dst;
            return total;
        }
        const unsigned long long todo = std::min(chunk, toTransfer - total);
        size_t result = 0;
        const std::vector<std::function<void()>> steps = {
            [&] { result = readStep(*readBuffer, todo); },
            [&] { writeStep(*writeBuffer); },
        };
        if (Scheduler::current()) {
            if (fibers.empty())
                for (int i = 0; i < 2; ++i) fibers.push_back(std::make_shared<Fiber>([] {}));
            runInParallel(steps, fibers);
        } else {
            runInParallel(steps);  // in order on the calling fiber
        }
        total += result;
        // The round that meets the end of the source has already written the other buffer, so no
        // bytes are left unwritten after the loop.
        if (result == 0) break;
        std::swap(writeBuffer, readBuffer);
    }
    // An unbounded copy returns whatever total reached; an exact copy that came up short throws
    // only after every byte it read was written.
    if (exact && total < toTransfer) {
        QUARNEL_LOG_ERROR(g_log) << "only read " << total << "/" << toTransfer << " from " << &src;
        QUARNEL_THROW(UnexpectedEofException());
    }
    return total;
}

}  // namespace Quarnel
