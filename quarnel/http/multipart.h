#pragma once
// Multipart bodies (RFC 2046 5.1): read part by part, each part a header block and a stream that ends at
// the next delimiter, or written part by part. Used by one fiber at a time.
//
// Reading: nextPart skips the preamble (or the rest of the previous part), passes the delimiter line and
// reads the next part's header block; after the close delimiter it runs multipartFinished once and
// returns null. A body that ends right after the close delimiter is complete. A part's stream finds a
// delimiter even where it straddles the bytes one read asks for, and a body cut off inside a part fails
// with UnexpectedEofException instead of ending the part.

#include <functional>
#include <memory>
#include <string>

#include "quarnel/http/http.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

struct InvalidMultipartBoundaryException : virtual HTTP::Exception {};
// A multipart response without a "boundary" parameter. The pragma is the one http.h explains.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
struct MissingMultipartBoundaryException : virtual HTTP::Exception, virtual StreamException {};
#pragma GCC diagnostic pop

class BodyPart;

class Multipart : public std::enable_shared_from_this<Multipart> {
public:
    typedef std::shared_ptr<Multipart> ptr;

    // Trailing blanks are dropped from the boundary; what is left must hold only the characters RFC 2046
    // allows (no blank), else InvalidMultipartBoundaryException. A stream that is read and cannot find
    // and unread is put under a buffered stream. Hold the object in a shared pointer.
    Multipart(Stream::ptr stream, std::string boundary);

    // The next part, or null after the close delimiter. On a stream that is written, starts a new part.
    std::shared_ptr<BodyPart> nextPart();

    // Runs once, after the close delimiter has been read.
    std::function<void()> multipartFinished;

private:
    friend class BodyPart;

    // Called by a part's stream when the part ended or was closed.
    void partFinished();
    void readDelimiterLineEnd();

    Stream::ptr m_stream;
    std::string m_delimiter;
    // The stream of the part being read or written. Not the part itself: a part holds its multipart, and
    // a multipart holding the part would keep both alive once the caller let go of them.
    Stream::ptr m_currentPart;
    bool m_finished = false;
    bool m_first = true;
};

class BodyPart {
public:
    typedef std::shared_ptr<BodyPart> ptr;

    // On a body that is read, reads the part's header block at once: BadMessageHeaderException when it
    // does not parse, IncompleteMessageHeaderException when the body ends inside it.
    explicit BodyPart(Multipart::ptr multipart);

    // The part's data. For a part being written, the first call writes the header block.
    Stream::ptr stream();

    HTTP::EntityHeaders headers;

private:
    Multipart::ptr m_multipart;
    Stream::ptr m_stream;
};

// The bytes of one part, up to the delimiter, which stays in the parent for nextPart. Read only.
class BodyPartStream : public MutatingFilterStream {
public:
    BodyPartStream(Stream::ptr parent, std::string delimiter);

    bool supportsWrite() override { return false; }
    bool supportsTell() override { return false; }
    using MutatingFilterStream::read;
    size_t read(Buffer& buffer, size_t len) override;

private:
    std::string m_delimiter;
};

}  // namespace Quarnel
