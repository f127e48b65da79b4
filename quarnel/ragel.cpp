#include "quarnel/ragel.h"

#include <cstring>
#include <string_view>

#include "quarnel/log.h"
#include "quarnel/streams/buffer.h"
#include "quarnel/streams/stream.h"

namespace Quarnel {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:ragel");

}  // namespace

void RagelParser::init()
{
    tokenBegin = nullptr;
    heldToken.clear();
}

void RagelParser::shiftPointers(ptrdiff_t offset)
{
    if (tokenBegin)
        tokenBegin = shifted(tokenBegin, offset);
}

size_t RagelParser::run(const char* text)
{
    init();
    p = text;
    pe = eof = text + std::strlen(text);
    exec();
    return p - text;
}

size_t RagelParser::run(const std::string& text)
{
    init();
    p = text.data();
    pe = eof = text.data() + text.size();
    exec();
    return p - text.data();
}

size_t RagelParser::run(const void* data, size_t length, bool isEof)
{
    // An empty piece still needs an address, so that eof is not mistaken for "not the last piece".
    const char* bytes = length ? static_cast<const char*>(data) : "";
    if (tokenStart()) {
        // The open token sits at the start of heldToken: run the new bytes right behind it.
        // As numbers: once the append moves the bytes, the old address points into freed memory.
        const uintptr_t oldStart = reinterpret_cast<uintptr_t>(heldToken.data());
        heldToken.append(bytes, length);
        const uintptr_t newStart = reinterpret_cast<uintptr_t>(heldToken.data());
        if (newStart != oldStart)
            shiftPointers(newStart - oldStart);
        pe = heldToken.data() + heldToken.size();
        p = pe - length;
    } else {
        p = bytes;
        pe = bytes + length;
    }
    eof = isEof ? pe : nullptr;
    QUARNEL_LOG_DEBUG(g_log) << std::string_view(p, pe - p);
    exec();

    const char* t = tokenStart();
    if (!t) {
        heldToken.clear();
    } else if (heldToken.empty()) {
        heldToken.assign(t, pe - t);
        shiftPointers(reinterpret_cast<uintptr_t>(heldToken.data()) - reinterpret_cast<uintptr_t>(t));
    } else if (t != heldToken.data()) {
        // The held token ended and a later one began inside the held bytes: keep only the later one.
        ptrdiff_t cut = t - heldToken.data();
        heldToken.erase(0, cut);
        shiftPointers(-cut);
    }
    return length - (pe - p);
}

uint64_t RagelParser::run(Stream& stream)
{
    init();
    Buffer buffer;
    uint64_t total = 0;
    while (!error()) {
        if (complete() || stream.read(buffer, 65536) == 0) {
            run(nullptr, 0, true);
            break;
        }
        // The machine runs over the buffer's segments where they lie.
        bool stopped = false;
        for (const iovec& span : buffer.readBuffers()) {
            size_t consumed = run(span.iov_base, span.iov_len, false);
            total += consumed;
            buffer.consume(consumed);
            if (consumed < span.iov_len) {
                stopped = true;
                break;
            }
            if (error() || complete())
                break;
        }
        if (stopped)
            break;
    }
    if (buffer.readAvailable() && stream.supportsUnread())
        stream.unread(buffer, buffer.readAvailable());
    return total;
}

uint64_t RagelParser::run(const std::shared_ptr<Stream>& stream)
{
    return run(*stream);
}

void RagelParserWithStack::init()
{
    RagelParser::init();
    top = 0;
}

}  // namespace Quarnel
