/*
 * Builds the body stream for each message on an HTTP/1.1 connection and decides whether a message
 * has a body at all. The constructor makes sure the transport can find and unread. getStream
 * stacks, in order, a singleplex view of that transport, then transfer-coding layers or a strict
 * length limit, then a notifying stream. When a read body ends only with the connection, the TLS
 * layer under the transport decides whether that end means completion or a cut body.
 */
#include "quarnel/http/connection.h"

#include <limits>

#include "quarnel/http/chunked.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/limited.h"
#include "quarnel/streams/singleplex.h"
#include "quarnel/streams/ssl.h"
#include "quarnel/streams/zlib.h"

namespace Quarnel {
namespace HTTP {

namespace {

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    // Two strings are equal ignoring case when neither orders before the other under the
    // case-insensitive comparator.
    return !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

// The TLS layer of the transport, if there is one.
std::shared_ptr<SSLStream> tlsUnder(Stream::ptr stream)
{
    // Walks down through filter layers by parent() until it meets an SSLStream or a stream that is
    // not a filter, so a plain socket yields null.
    while (stream) {
        if (auto tls = std::dynamic_pointer_cast<SSLStream>(stream))
            return tls;
        auto filter = std::dynamic_pointer_cast<FilterStream>(stream);
        stream = filter ? filter->parent() : nullptr;
    }
    return nullptr;
}

}  // namespace

Connection::Connection(Stream::ptr stream) : stream(std::move(stream))
{
    // Uses this-> because the parameter of the same name has already been moved into the member.
    if (!this->stream->supportsUnread() || !this->stream->supportsFind()) {
        auto buffered = std::make_shared<BufferedStream>(this->stream, true);
        buffered->setPartialReads(true);
        this->stream = buffered;
    }
}

bool Connection::hasMessageBody(const GeneralHeaders& general, const EntityHeaders& entity,
                                const std::string& method, int status, bool includeEmpty)
{
    // A status of 0 marks a request, so a HEAD request falls through to the header checks below.
    const bool isRequest = status == 0;
    if (method == CONNECT) {
        if (isRequest || status == 200)
            return false;
    } else if (isRequest && method == TRACE) {
        return false;
    }
    if (!isRequest) {
        if (method == HEAD || (status >= 100 && status <= 199) || status == 204 || status == 304)
            return false;
    }
    // Any coding other than identity delimits the body, so "gzip, chunked" returns true before
    // Content-Length is looked at.
    for (const ValueWithParameters& coding : general.transferEncoding) {
        if (!equalsIgnoringCase(coding.value, "identity"))
            return true;
    }
    if (entity.contentLength == 0)
        return includeEmpty;
    // ~0ull means no Content-Length was given, and any other value, such as 512, means a body.
    if (entity.contentLength != ~0ull)
        return true;
    if (entity.contentType.type == "multipart")
        return true;
    // With no coding, no length and no multipart type, a response runs until the connection
    // closes, while a request has no body.
    return !isRequest;
}

NotifyStream::ptr Connection::getStream(const GeneralHeaders& general, const EntityHeaders& entity,
                                        std::function<void()> onDone, std::function<void()> onFailed,
                                        bool forRead)
{
    Stream::ptr body = std::make_shared<SingleplexStream>(
        stream, forRead ? SingleplexStream::READ : SingleplexStream::WRITE, false);
    bool layered = false;
    // Codings are applied from last to first, so for "gzip, chunked" the chunked decoder sits on
    // the wire and gzip wraps it. Unrecognised codings such as identity are skipped and do not
    // count as layering.
    for (auto it = general.transferEncoding.rbegin(); it != general.transferEncoding.rend(); ++it) {
        if (equalsIgnoringCase(it->value, "chunked")) {
            body = std::make_shared<ChunkedStream>(body, true);
        } else if (equalsIgnoringCase(it->value, "deflate")) {
            body = std::make_shared<ZlibStream>(body, ZlibStream::ZLIB);
        } else if (equalsIgnoringCase(it->value, "gzip") || equalsIgnoringCase(it->value, "x-gzip")) {
            body = std::make_shared<GzipStream>(body);
        } else {
            continue;
        }
        layered = true;
    }
    // A Content-Length applies only when no known coding was layered; with no length the body
    // stays unbounded.
    if (!layered && entity.contentLength != ~0ull) {
        // LimitedStream takes a signed long long, so larger lengths are rejected rather than
        // becoming negative.
        if (entity.contentLength > uint64_t(std::numeric_limits<long long>::max()))
            QUARNEL_THROW(InvalidMessageHeaderException() << errinfo_header_name("Content-Length"));
        auto limited = std::make_shared<LimitedStream>(body, static_cast<long long>(entity.contentLength), true);
        limited->setStrictEnd(true);
        body = limited;
    }
    auto notify = std::make_shared<NotifyStream>(body, true);
    notify->notifyOnClose(onDone);
    std::shared_ptr<SSLStream> tls;
    // Only a read body that is ended by the connection closing needs the close_notify check.
    if (forRead && !layered && entity.contentLength == ~0ull && entity.contentType.type != "multipart")
        tls = tlsUnder(stream);
    if (tls) {
        // Only the end of the connection ends this body: over TLS it is the end only with the peer's
        // close_notify, else the body was cut (RFC 9112 9.8).
        notify->notifyOnEof = [tls, onDone, onFailed] {
            if (tls->endedWithoutCloseNotify()) {
                if (onFailed)
                    onFailed();
                QUARNEL_THROW(UnexpectedEofException());
            }
            if (onDone)
                onDone();
        };
    } else {
        notify->notifyOnEof = std::move(onDone);
    }
    notify->notifyOnException = std::move(onFailed);
    return notify;
}

}  // namespace HTTP
}  // namespace Quarnel
