#pragma once
// The chunked transfer coding (RFC 2616 3.6.1) as a filter stream. Reading returns the data of successive
// chunks and 0 after the last chunk, leaving the trailer and the final empty line in the parent for the
// exchange to read. Writing sends each write as one chunk; close(WRITE) sends the last-chunk line only
// (the exchange writes the trailer and the final line end).
//
// A body whose framing is broken or cut short fails, and keeps failing on every later read: a chunk-size
// line that is not hexadecimal digits (optionally followed by blanks and chunk extensions), a size beyond
// what a stream position can count, text where the line end after a chunk's data belongs, a size line
// longer than maxLineLength, and the parent ending before the last chunk (UnexpectedEofException).
//
// One fiber at a time; a stream is used in one direction only.

#include <exception>

#include "quarnel/exception.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {
namespace HTTP {

struct tag_chunk_line;
struct tag_chunk_kind;
typedef boost::error_info<tag_chunk_line, std::string> errinfo_chunk_line;
typedef boost::error_info<tag_chunk_kind, int> errinfo_chunk_kind;

struct InvalidChunkException : virtual StreamException {
    enum Kind { HEADER_LINE = 0, CRLF_LINE = 1 };
    // The offending line without its line end.
    std::string line() const
    {
        const std::string* line = boost::get_error_info<errinfo_chunk_line>(*this);
        return line ? *line : std::string();
    }
    Kind kind() const
    {
        const int* kind = boost::get_error_info<errinfo_chunk_kind>(*this);
        return kind ? Kind(*kind) : HEADER_LINE;
    }
};

class ChunkedStream : public MutatingFilterStream {
public:
    // A chunk-size line (with its extensions) or the line after a chunk's data may be no longer.
    static constexpr size_t maxLineLength = 4096;

    // Reading needs a parent that supports find (the connection's buffered stream).
    explicit ChunkedStream(Stream::ptr parent, bool own = true);

    void close(CloseType type = BOTH) override;
    using MutatingFilterStream::read;
    using MutatingFilterStream::write;
    size_t read(Buffer& buffer, size_t len) override;
    size_t write(const Buffer& buffer, size_t len) override;

private:
    enum State { SIZE_LINE, DATA, DATA_END, FINISHED, FAILED };

    size_t readChunkData(Buffer& buffer, size_t len);
    // One line from the parent, without its LF and a CR before it.
    std::string readLine(InvalidChunkException::Kind kind);
    void readSizeLine();
    [[noreturn]] void fail(InvalidChunkException::Kind kind, const std::string& line);

    State m_state = SIZE_LINE;
    // Data bytes left in the current chunk.
    uint64_t m_left = 0;
    std::exception_ptr m_failure;
};

}  // namespace HTTP
}  // namespace Quarnel
