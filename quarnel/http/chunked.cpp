/*
 * Reads and writes HTTP chunked transfer coding over a parent stream. read is a state machine:
 * SIZE_LINE parses a hexadecimal size line, DATA hands out at most the chunk's remaining bytes,
 * DATA_END expects the empty line after the data, and a zero size leads to FINISHED, after which
 * reads return 0. readLine serves both kinds of line. write frames each call as one chunk, and
 * close writes the end marker.
 */
#include "quarnel/http/chunked.h"

#include <cstdio>
#include <limits>

#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:chunked");

}  // namespace

ChunkedStream::ChunkedStream(Stream::ptr parent, bool own) : MutatingFilterStream(std::move(parent), own) {}

void ChunkedStream::fail(InvalidChunkException::Kind kind, const std::string& line)
{
    QUARNEL_THROW(InvalidChunkException() << errinfo_chunk_line(line) << errinfo_chunk_kind(kind));
}

std::string ChunkedStream::readLine(InvalidChunkException::Kind kind)
{
    Stream& in = *parent();
    const ptrdiff_t found = in.find('\n', maxLineLength, false);
    // A negative find means no newline within the limit and -found - 1 is the count buffered: no
    // more than the limit means the stream ended first, more means the line is too long and its
    // start goes into the error.
    if (found < 0) {
        const size_t held = size_t(-found - 1);
        if (held <= maxLineLength)
            QUARNEL_THROW(UnexpectedEofException());
        Buffer start;
        in.read(start, maxLineLength);
        fail(kind, start.toString());
    }
    // found is the newline's offset, so found + 1 bytes take the line through its newline, which
    // is then dropped along with one trailing CR.
    std::string line(size_t(found) + 1, '\0');
    size_t got = 0;
    while (got < line.size()) {
        const size_t n = in.read(line.data() + got, line.size() - got);
        if (n == 0)
            QUARNEL_THROW(UnexpectedEofException());
        got += n;
    }
    line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void ChunkedStream::readSizeLine()
{
    const std::string line = readLine(InvalidChunkException::HEADER_LINE);
    QUARNEL_LOG_DEBUG(g_log) << this << " read chunk header '" << line << "'";
    // Hexadecimal digits only, then optional blanks and chunk extensions after ";".
    uint64_t size = 0;
    size_t i = 0;
    for (; i < line.size(); ++i) {
        const int digit = hexValue(line[i]);
        if (digit < 0)
            break;
        // A position or length is a signed 64-bit count: a larger chunk cannot be read or counted.
        if (size > uint64_t(std::numeric_limits<long long>::max() - digit) / 16)
            fail(InvalidChunkException::HEADER_LINE, line);
        size = size * 16 + digit;
    }
    // No leading hex digit, as in an empty line, is malformed.
    if (i == 0)
        fail(InvalidChunkException::HEADER_LINE, line);
    size_t rest = i;
    while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t'))
        ++rest;
    if (rest < line.size() && line[rest] != ';')
        fail(InvalidChunkException::HEADER_LINE, line);
    if (size == 0) {
        m_state = FINISHED;
    } else {
        m_left = size;
        m_state = DATA;
    }
}

size_t ChunkedStream::readChunkData(Buffer& buffer, size_t len)
{
    // Capped at m_left so the read never runs into the CRLF after the data.
    const size_t n = parent()->read(buffer, size_t(std::min<uint64_t>(m_left, len)));
    // The body ends only with its last chunk: a connection that ends inside a chunk lost data.
    if (n == 0)
        QUARNEL_THROW(UnexpectedEofException());
    m_left -= n;
    if (m_left == 0)
        m_state = DATA_END;
    return n;
}

size_t ChunkedStream::read(Buffer& buffer, size_t len)
{
    // After a framing or EOF failure every later read rethrows the same exception; other
    // exceptions from the parent leave the state as it was.
    if (m_state == FAILED)
        std::rethrow_exception(m_failure);
    try {
        for (;;) {
            switch (m_state) {
            case DATA_END: {
                const std::string line = readLine(InvalidChunkException::CRLF_LINE);
                QUARNEL_LOG_TRACE(g_log) << this << " read CRLF '" << line << "'";
                if (!line.empty())
                    fail(InvalidChunkException::CRLF_LINE, line);
                m_state = SIZE_LINE;
                break;
            }
            case SIZE_LINE:
                readSizeLine();
                break;
            case FINISHED:
                return 0;
            case DATA:
                // A zero-length read still passes through pending line states before returning 0.
                if (len == 0)
                    return 0;
                return readChunkData(buffer, len);
            case FAILED:
                std::rethrow_exception(m_failure);
            }
        }
    } catch (const InvalidChunkException&) {
        m_failure = std::current_exception();
        m_state = FAILED;
        throw;
    } catch (const UnexpectedEofException&) {
        m_failure = std::current_exception();
        m_state = FAILED;
        throw;
    }
}

size_t ChunkedStream::write(const Buffer& buffer, size_t len)
{
    char header[24];
    // 24 bytes hold the longest 64-bit hex size, CRLF and the terminator.
    std::snprintf(header, sizeof header, "%llx\r\n", static_cast<unsigned long long>(len));
    QUARNEL_LOG_DEBUG(g_log) << this << " writing chunk header " << header;
    Stream& out = *parent();
    out.write(header, std::char_traits<char>::length(header));
    Buffer data;
    data.copyIn(buffer, len);
    // The parent may take fewer bytes than offered, so the copy is written until drained; len is
    // returned in full.
    while (data.readAvailable() > 0)
        data.consume(out.write(data, data.readAvailable()));
    out.write("\r\n", 2);
    return len;
}

void ChunkedStream::close(CloseType type)
{
    if (supportsWrite() && (type & WRITE)) {
        QUARNEL_LOG_VERBOSE(g_log) << this << " writing EOF";
        parent()->write("0\r\n", 3);
    }
    if (ownsParent())
        parent()->close(type);
}

}  // namespace HTTP
}  // namespace Quarnel
