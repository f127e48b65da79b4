/*
 * Reads or writes a multipart body over one shared stream. When reading, nextPart drains the
 * previous part and consumes the delimiter and its line end. BodyPart's constructor then parses
 * the next header block and wraps the data in a BodyPartStream that stops short of the next
 * delimiter. When writing, nextPart emits a delimiter line and BodyPart::stream the header block,
 * after which data goes straight to the shared stream. Multipart keeps only the current part's
 * stream, which reaches back to it through a weak callback when it ends.
 */
#include "quarnel/http/multipart.h"

#include <sstream>
#include <string_view>

#include "quarnel/http/notify_stream.h"
#include "quarnel/http/parser.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/transfer.h"

namespace Quarnel {

namespace {

constexpr std::string_view boundaryCharacters =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";

bool isPadding(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

Multipart::Multipart(Stream::ptr stream, std::string boundary) : m_stream(std::move(stream))
{
    // Example: the boundary "abc  " gives the delimiter "--abc".
    while (!boundary.empty() && boundary.back() == ' ')
        boundary.pop_back();
    if (boundary.find_first_not_of(boundaryCharacters) != std::string::npos)
        QUARNEL_THROW(InvalidMultipartBoundaryException());
    m_delimiter = "--" + boundary;
    // The header parser puts back what it read beyond a part's header block, so reading needs unread too.
    if (m_stream->supportsRead() && (!m_stream->supportsFind() || !m_stream->supportsUnread()))
        m_stream = std::make_shared<BufferedStream>(m_stream, true);
}

BodyPart::ptr Multipart::nextPart()
{
    if (m_stream->supportsWrite() && !m_stream->supportsRead()) {
        auto part = std::make_shared<BodyPart>(shared_from_this());
        const std::string line = m_delimiter + "\r\n";
        for (size_t written = 0; written < line.size();)
            written += m_stream->write(line.data() + written, line.size() - written);
        // Only the first delimiter may start the body; later ones carry a leading CRLF, which thus
        // counts as part of the delimiter and not of the part's data.
        if (m_first) {
            m_delimiter = "\r\n" + m_delimiter;
            m_first = false;
        }
        return part;
    }

    if (m_finished)
        return nullptr;
    // Draining what the caller left unread of the previous part puts the shared stream at the next
    // delimiter.
    if (m_currentPart)
        transferStream(m_currentPart, *NullStream::get());
    m_currentPart.reset();

    const ptrdiff_t at = m_stream->find(m_delimiter);
    Buffer skipped;
    for (size_t left = size_t(at) + m_delimiter.size(); left > 0;) {
        const size_t n = m_stream->read(skipped, left);
        if (n == 0)
            QUARNEL_THROW(UnexpectedEofException());
        skipped.consume(n);
        left -= n;
    }
    if (m_first) {
        m_delimiter = "\r\n" + m_delimiter;
        m_first = false;
    }
    readDelimiterLineEnd();
    if (m_finished) {
        // The callback is moved out and cleared before it runs, so it runs once even if it calls
        // nextPart again.
        std::function<void()> finished = std::move(multipartFinished);
        multipartFinished = nullptr;
        if (finished)
            finished();
        return nullptr;
    }
    auto part = std::make_shared<BodyPart>(shared_from_this());
    m_currentPart = part->stream();
    return part;
}

void Multipart::readDelimiterLineEnd()
{
    char start[2];
    size_t got = 0;
    while (got < 2) {
        // Reads up to two bytes, fewer only at the end of the stream: "--" marks the close
        // delimiter, and CRLF an ordinary line end.
        const size_t n = m_stream->read(start + got, 2 - got);
        if (n == 0)
            break;
        got += n;
    }
    const std::string_view first(start, got);
    if (first == "--") {
        // The close delimiter: the body is complete whether or not padding and a line end follow. Take
        // them when they are already there, so that the epilogue starts on its own line.
        m_finished = true;
        const ptrdiff_t lineEnd = m_stream->find('\n', 1024, false);
        if (lineEnd >= 0) {
            Buffer rest;
            m_stream->read(rest, size_t(lineEnd) + 1);
        }
        return;
    }
    if (first == "\r\n")
        return;
    std::string line(first);
    const size_t lf = line.find('\n');
    // A bare LF is accepted: with "\nX" the "X" is unread, since it already belongs to the part's
    // header block.
    if (lf != std::string::npos) {
        if (lf + 1 < line.size()) {
            Buffer back(line.data() + lf + 1, line.size() - lf - 1);
            m_stream->unread(back);
        }
        line.resize(lf);
    } else {
        if (got < 2)
            QUARNEL_THROW(UnexpectedEofException());
        // Otherwise the rest of the line is read and its last character dropped; each remaining
        // character must be a space, tab or CR.
        line += m_stream->readLine();
        line.pop_back();
    }
    for (char c : line) {
        if (!isPadding(c))
            QUARNEL_THROW(InvalidMultipartBoundaryException());
    }
}

void Multipart::partFinished()
{
    m_currentPart.reset();
}

BodyPart::BodyPart(Multipart::ptr multipart) : m_multipart(std::move(multipart))
{
    const Stream::ptr& stream = m_multipart->m_stream;
    if (!stream->supportsRead())
        return;
    HTTP::TrailerParser parser(headers);
    parser.run(*stream);
    if (parser.error())
        QUARNEL_THROW(HTTP::BadMessageHeaderException());
    if (!parser.complete())
        QUARNEL_THROW(HTTP::IncompleteMessageHeaderException());
    // The callback holds the multipart weakly because the multipart keeps this stream as its
    // current part, so a strong capture would form a cycle.
    auto notify = std::make_shared<NotifyStream>(
        std::make_shared<BodyPartStream>(stream, m_multipart->m_delimiter), true);
    std::weak_ptr<Multipart> weak = m_multipart;
    notify->notifyOnEof = [weak] {
        if (Multipart::ptr multipart = weak.lock())
            multipart->partFinished();
    };
    m_stream = notify;
}

Stream::ptr BodyPart::stream()
{
    if (m_stream)
        return m_stream;
    std::ostringstream head;
    head << headers << "\r\n";
    const std::string text = head.str();
    const Stream::ptr& out = m_multipart->m_stream;
    for (size_t written = 0; written < text.size();)
        written += out->write(text.data() + written, text.size() - written);
    // The NotifyStream does not own the shared stream, so closing one part leaves the body open
    // for later parts.
    auto notify = std::make_shared<NotifyStream>(out, false);
    std::weak_ptr<Multipart> weak = m_multipart;
    notify->notifyOnClose([weak] {
        if (Multipart::ptr multipart = weak.lock())
            multipart->partFinished();
    });
    m_stream = notify;
    m_multipart->m_currentPart = m_stream;
    return m_stream;
}

// Closing one part must not end the body the later parts are read from, so the parent is not owned.
BodyPartStream::BodyPartStream(Stream::ptr parent, std::string delimiter)
    : MutatingFilterStream(std::move(parent), false), m_delimiter(std::move(delimiter))
{
}

size_t BodyPartStream::read(Buffer& buffer, size_t len)
{
    if (len == 0)
        return 0;
    // A delimiter that begins within the len bytes may end beyond them: look that far.
    const size_t window = len > ~size_t(0) - m_delimiter.size() ? ~size_t(0) : len + m_delimiter.size() - 1;
    const ptrdiff_t at = parent()->find(m_delimiter, window, false);
    if (at == 0)
        return 0;
    // A delimiter further on bounds the read so that it stays in the parent; none within the
    // window lets all len bytes through.
    const size_t n = parent()->read(buffer, at > 0 ? std::min(len, size_t(at)) : len);
    // The body ended without the delimiter: the part is cut off, not complete.
    if (n == 0)
        QUARNEL_THROW(UnexpectedEofException());
    return n;
}

}  // namespace Quarnel
