/*
 * Presents one HTTP resource as a seekable stream. Reads are served by GET exchanges, each ranged
 * from the current position; writes go through PUT exchanges that carry a Content-Range when the
 * upload is split; the size comes from a HEAD. One request template is rewritten by prepare() for
 * each exchange and sent through the broker, and the open exchange's body or request stream
 * becomes the filter's parent, with m_mode telling which. The first entity tag is kept: a later
 * answer whose tag differs (or, for a weak tag, whose modification time differs) resets the
 * position to zero and throws EntityChangedException, while socket errors and early ends during a
 * read open a new ranged GET for as long as the delay callback allows.
 */
#include "quarnel/http/http_stream.h"

#include <algorithm>
#include <stdexcept>

#include "quarnel/http/client.h"
#include "quarnel/scheduler.h"
#include "quarnel/streams/buffer.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/transfer.h"

namespace Quarnel {

using namespace HTTP;

namespace {

// Equal only when the weak flag, the unspecified flag and the value all match, so an answer
// without a tag never equals a tag that was set.
bool sameTag(const ETag& a, const ETag& b) {
    return a.weak == b.weak && a.unspecified == b.unspecified && a.value == b.value;
}

// Failures of the body transfer that a new ranged GET can get past.
bool isTransferFailure(const std::exception_ptr& failure) {
    // Rethrowing is how the stored exception's type is tested; anything else, such as a refused
    // status or a changed entity, goes back to the caller without a retry.
    try {
        std::rethrow_exception(failure);
    } catch (const SocketException&) {
        return true;
    } catch (const UnexpectedEofException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

HTTPStream::HTTPStream(const Request& requestTemplate, RequestBroker::ptr requestBroker,
                       std::function<bool(uint64_t)> delayCallback)
    : FilterStream(nullptr, false),
      m_template(requestTemplate),
      m_broker(std::move(requestBroker)),
      m_delayCallback(std::move(delayCallback)) {}

// Open exchanges are finished gracefully; a failure is swallowed because a destructor must not
// throw.
HTTPStream::~HTTPStream() {
    try {
        releaseRequests(false);
    } catch (...) {
    }
}

// find and unread have no meaning without an exchange's stream, so they throw std::logic_error
// rather than act on nothing.
Stream& HTTPStream::requireParent() {
    if (!parent()) throw std::logic_error("HTTP stream without an open exchange");
    return *parent();
}

// Without an open exchange, each capability is reported as missing and the cancels do nothing.
bool HTTPStream::supportsHalfClose() { return parent() && parent()->supportsHalfClose(); }
bool HTTPStream::supportsFind() { return parent() && parent()->supportsFind(); }
bool HTTPStream::supportsUnread() { return parent() && parent()->supportsUnread(); }
void HTTPStream::cancelRead() {
    if (parent()) parent()->cancelRead();
}
void HTTPStream::cancelWrite() {
    if (parent()) parent()->cancelWrite();
}
ptrdiff_t HTTPStream::find(const std::string& delimiter, size_t sanitySize, bool throwIfNotFound) {
    return requireParent().find(delimiter, sanitySize, throwIfNotFound);
}
ptrdiff_t HTTPStream::find(char delimiter, size_t sanitySize, bool throwIfNotFound) {
    return requireParent().find(delimiter, sanitySize, throwIfNotFound);
}
void HTTPStream::unread(const Buffer& buffer, size_t length) { requireParent().unread(buffer, length); }
boost::signals2::connection HTTPStream::onRemoteClose(const RemoteCloseSlot& slot) {
    return parent() ? parent()->onRemoteClose(slot) : boost::signals2::connection();
}

// With abort the open exchanges are cancelled, otherwise finished. Afterwards there is no parent
// and the mode is IDLE, so the next read or write opens a new exchange from m_position.
void HTTPStream::releaseRequests(bool abort) {
    // A PUT still held in doWrite is woken with m_writeAborted set, so it throws
    // OperationAbortedException, which the write fiber does not record as an error. The ready
    // event is reset first so that the wait returns only once that fiber has ended.
    if (m_writeInProgress.load()) {
        m_writeAborted = true;
        m_writeReady.reset();
        m_writeDone.signal();
        m_writeReady.wait();
    }
    if (parent()) {
        if (m_mode == Mode::WRITING && m_writeRequest) {
            std::shared_ptr<ClientRequest> request = std::move(m_writeRequest);
            abort ? request->cancel(true) : request->finish();
        }
        if (m_mode != Mode::WRITING && m_readRequest) {
            std::shared_ptr<ClientRequest> request = std::move(m_readRequest);
            // The body goes first: an exchange whose body is gone is cut off by finish() rather than read
            // to its end, so giving up a large download (or seeking away from it) costs nothing.
            setParent(nullptr);
            abort ? request->cancel(true) : request->finish();
        }
        setParent(nullptr);
    }
    m_mode = Mode::IDLE;
}

// Clears the conditions, ranges and framing that the previous exchange left on the shared
// template, so a HEAD or PUT never carries the last GET's If-Match or Range; each caller then adds
// what its exchange needs.
void HTTPStream::prepare(const std::string& method) {
    m_template.requestLine.method = method;
    m_template.request.ifNoneMatch.clear();
    m_template.request.ifMatch.clear();
    m_template.request.ifRange = ETag();
    m_template.request.range.clear();
    m_template.general.transferEncoding.clear();
    m_template.entity.contentLength = ~0ull;
    m_template.entity.contentRange = ContentRange();
}

// ensureResponse makes the exchange wait for the response head, so callers can read the status at
// once.
std::shared_ptr<ClientRequest> HTTPStream::send(Request& request) {
    std::shared_ptr<ClientRequest> exchange = m_broker->request(request);
    exchange->ensureResponse();
    return exchange;
}

// With a nonzero minimumReadSpan, length 0 is widened to that span, so the first GET is ranged to
// it; with a span of zero the GET asks for the whole rest.
void HTTPStream::start() { start(minimumReadSpan != 0 ? 0 : ~0ull); }

// Opens the GET that the next read needs, or keeps the current body while its asked range still
// has bytes. length is the size of the coming read.
void HTTPStream::start(uint64_t length) {
    if (parent() && m_mode == Mode::WRITING) releaseRequests(false);
    // A body with bytes left in its range goes on serving reads; all ones marks a body that is
    // read to its end.
    if (parent() && m_readRemaining != 0) return;
    if (parent()) {
        // Lets the used-up body reach its end, which completes its exchange.
        char byte;
        parent()->read(&byte, 1);
    }
    // At the known end no GET is sent, and the null stream takes the place of a body.
    if (m_entitySize >= 0 && m_position >= uint64_t(m_entitySize)) {
        setParent(NullStream::get());
        m_mode = Mode::AT_END;
        return;
    }

    prepare(GET);
    // A weak tag never matches in If-Match or If-Range (RFC 9110 13.1.1, 13.1.5): it is not sent, and the
    // tag of the answer alone tells whether the entity changed.
    if (!m_entityTag.unspecified && !m_entityTag.weak) {
        if (m_position == 0)
            m_template.request.ifMatch.insert(m_entityTag);
        else
            m_template.request.ifRange = m_entityTag;
    }
    // Example: at position 0 with length 100 and minimumReadSpan 65536, the span is 65536 and the
    // Range is 0-65535. At position 70000 the same span asks for 70000-135535. Where the sum would
    // pass all ones, the end is left all ones.
    const uint64_t span = length == ~0ull ? ~0ull : std::max<uint64_t>(length, minimumReadSpan);
    if (m_position == 0) {
        // At position 0 an unlimited span sends no Range at all and reads the body to its end.
        if (minimumReadSpan == ~0ull || length == ~0ull) {
            m_readRemaining = ~0ull;
        } else {
            m_readRemaining = span;
            m_template.request.range.push_back(Range{0, span - 1});
        }
    } else {
        m_readRemaining = span;
        m_template.request.range.push_back(
            Range{m_position, span == ~0ull || span > ~0ull - m_position ? ~0ull : m_position + span - 1});
    }

    std::shared_ptr<ClientRequest> exchange = send(m_template);
    const Response& response = exchange->response();
    const int status = response.statusLine.status;
    if (status != 200 && status != 206) throw InvalidResponseException(exchange);
    // The previous modification time is taken before m_response is replaced, because the weak-tag
    // check below compares against it.
    const Date lastModified = m_responseValid ? m_response.entity.lastModified : Date();
    m_response = response;
    m_responseValid = true;
    // On a 206, the instance length in Content-Range is the full size; Content-Length counts as
    // the whole entity only on a 200. Otherwise -2 records that no size was given, which makes
    // supportsSize() report false.
    if (response.entity.contentRange.instance != ~0ull)
        m_entitySize = (long long)response.entity.contentRange.instance;
    else if (response.entity.contentLength != ~0ull && status == 200)
        m_entitySize = (long long)response.entity.contentLength;
    else
        m_entitySize = -2;

    const ETag& tag = response.response.eTag;
    // Past the start, an answer without a tag cannot show that it continues the same version.
    bool changed = !m_entityTag.unspecified &&
                   (tag.unspecified ? m_position != 0 : (tag.weak != m_entityTag.weak || tag.value != m_entityTag.value));
    // A weak tag may stay while the bytes change: a different modification time shows it too.
    const Date& modified = response.entity.lastModified;
    if (m_entityTag.weak && !lastModified.is_not_a_date_time() && !modified.is_not_a_date_time())
        changed = changed || modified != lastModified;
    // The first tag seen becomes the one that every later answer is held to.
    if (m_entityTag.unspecified) m_entityTag = tag;
    if (changed) {
        m_entityTag = tag;
        // A 206 for a changed entity holds bytes from the middle of the new version, so it is
        // thrown away. A full 200 body, or one starting at zero, is kept as the parent, so after
        // the exception the reads go on from position zero of the new version.
        if (m_position != 0 && status == 206) {
            exchange->cancel(true);
            releaseRequests(false);
        } else {
            m_readRequest = exchange;
            setParent(exchange->responseStream());
            m_mode = Mode::READING;
            m_readRemaining = ~0ull;
        }
        m_position = 0;
        QUARNEL_THROW(EntityChangedException());
    }

    Stream::ptr body = exchange->responseStream();
    // The first m_position bytes are read into the null stream so the body lines up with the
    // position; the body then runs to the end, which is why the remainder is unlimited.
    if (m_position != 0 && status == 200) {
        // The server ignored the Range.
        m_readRemaining = ~0ull;
        transferStream(*body, *NullStream::get(), m_position);
    }
    m_readRequest = exchange;
    setParent(body);
    m_mode = Mode::READING;
}

size_t HTTPStream::read(Buffer& buffer, size_t length) {
    // The failure counter is the one sharedRetryCount points to when set, otherwise one local to
    // this call.
    std::atomic<uint64_t> ownCount{0};
    std::atomic<uint64_t>& count = sharedRetryCount ? *sharedRetryCount : ownCount;
    // Each pass may open a fresh GET at m_position. Failures of start() itself, such as a changed
    // entity or a refused status, leave the loop without a retry because they happen outside the
    // try.
    while (true) {
        const uint64_t noted = count.load();
        const bool hadParent = parent() != nullptr;
        start(length);
        size_t n = 0;
        std::exception_ptr failure;
        try {
            n = parent()->read(buffer, length);
            // A body that stops before the known end was cut, whatever its framing said.
            if (n == 0 && length != 0 && m_entitySize >= 0 && m_position < uint64_t(m_entitySize))
                QUARNEL_THROW(UnexpectedEofException());
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) {
            // A read that returns bytes resets the counter, so the callback sees failures in a
            // row: the first failure gives retry 1, and a second one in a row gives 2.
            m_position += n;
            if (m_readRemaining != ~0ull) m_readRemaining -= std::min<uint64_t>(n, m_readRemaining);
            if (n) count.store(0);
            return n;
        }
        // A new GET that the brokers counted as a success does not hide the failures before it.
        if (!hadParent) count.store(noted);
        if (!isTransferFailure(failure)) std::rethrow_exception(failure);
        // The failed exchange is cancelled, so the next pass's start() opens a GET ranged from
        // m_position and does not ask again for the bytes already handed out.
        releaseRequests(true);
        if (!m_delayCallback) std::rethrow_exception(failure);
        // When the callback returns false, the retries end and the failure goes to the caller.
        const uint64_t retry = count.fetch_add(1) + 1;
        if (!m_delayCallback(retry)) std::rethrow_exception(failure);
    }
}

// For END, stat() asks for the size with a HEAD when it is not known yet.
long long HTTPStream::seek(long long offset, Anchor anchor) {
    long long target = offset;
    if (anchor == CURRENT) target = (long long)m_position + offset;
    if (anchor == END) {
        stat();
        target = m_entitySize + offset;
    }
    if (target < 0) throw std::invalid_argument("resulting offset is before the beginning of the file");
    const uint64_t to = uint64_t(target);
    if (to == m_position) return target;
    // A forward seek inside the current GET's range reads and drops the bytes through this stream,
    // which moves m_position. If that fails, the exchange is cancelled and the position set, so
    // the next read opens a GET there.
    if (to > m_position && m_readRemaining != ~0ull && parent() && m_mode == Mode::READING &&
        to < m_position + m_readRemaining) {
        try {
            transferStream(*this, *NullStream::get(), to - m_position);
            return target;
        } catch (...) {
        }
        releaseRequests(true);
        m_position = to;
        return target;
    }
    // Any other seek finishes the open exchange, and the next read sends a GET ranged from the new
    // position.
    releaseRequests(false);
    m_position = to;
    return target;
}

// A HEAD is sent only while the size is unknown (-1); after that the call returns at once. Any
// open exchange is finished before the template is rewritten for the HEAD.
void HTTPStream::stat() {
    if (m_entitySize != -1) return;
    releaseRequests(false);
    prepare(HEAD);
    std::shared_ptr<ClientRequest> exchange = send(m_template);
    const Response& response = exchange->response();
    if (response.statusLine.status != 200) throw InvalidResponseException(exchange);
    m_response = response;
    m_responseValid = true;
    m_entitySize = response.entity.contentLength != ~0ull ? (long long)response.entity.contentLength : -2;
    const ETag& tag = response.response.eTag;
    // Unlike in start(), the comparison here is exact, including the weak flag, and a HEAD without
    // a tag differs from a tag kept earlier.
    if (m_entityTag.unspecified) {
        m_entityTag = tag;
    } else if (!sameTag(tag, m_entityTag)) {
        m_entityTag = tag;
        releaseRequests(false);
        m_position = 0;
        QUARNEL_THROW(EntityChangedException());
    }
}

// Returns the last response of any exchange, asking with a HEAD only when none has come yet.
const Response& HTTPStream::response() {
    if (!m_responseValid) stat();
    return m_response;
}

// The result is -2 when the server gives no Content-Length.
long long HTTPStream::size() {
    stat();
    return m_entitySize;
}

bool HTTPStream::supportsSize() {
    stat();
    return m_entitySize != -2;
}

// Chooses the PUT's framing. From position zero with no minimum write span, one PUT carries the
// whole upload. With a known uploadSize, a ranged PUT covers max(length, minimumWriteSpan) bytes,
// cut at the upload's end: uploadSize 1000, position 200, length 100 and minimumWriteSpan 300 give
// Content-Range 200-499/1000 and Content-Length 300. With no known size, the range names only its
// first byte and the body is chunked.
void HTTPStream::openPut(size_t length) {
    prepare(PUT);
    ContentRange& range = m_template.entity.contentRange;
    if (m_position == 0 && minimumWriteSpan == ~0ull) {
        m_template.entity.contentLength = uploadSize;
        m_writeRemaining = uploadSize;
    } else if (uploadSize != ~0ull) {
        const uint64_t span = std::max<uint64_t>(length, minimumWriteSpan);
        const uint64_t end = span == ~0ull ? uploadSize : std::min(uploadSize, m_position + span);
        range.first = m_position;
        range.last = end - 1;
        range.instance = uploadSize;
        m_writeRemaining = m_template.entity.contentLength = end - m_position;
    } else {
        range.first = m_position;
        m_writeRemaining = minimumWriteSpan;
    }
    if (uploadSize == ~0ull) m_template.general.transferEncoding.push_back(ValueWithParameters{"chunked", {}});

    // The PUT runs on its own scheduled fiber, which owns a copy of the template. This call waits
    // on m_writeReady, which doWrite signals once the request stream exists, or which the fiber
    // signals at its end when the request failed before that.
    Scheduler* scheduler = Scheduler::current();
    if (!scheduler) throw std::logic_error("writing an HTTP stream outside a scheduler");
    m_writeError = nullptr;
    m_writeAborted = false;
    m_writeReady.reset();
    m_writeInProgress = true;
    scheduler->schedule([this, request = m_template]() mutable {
        try {
            m_writeRequest = m_broker->request(request, false, [this](std::shared_ptr<ClientRequest> r) { doWrite(r); });
        } catch (const OperationAbortedException&) {
            // An abort that releaseRequests asked for is not recorded as an error.
            if (!m_writeAborted) m_writeError = std::current_exception();
        } catch (...) {
            m_writeError = std::current_exception();
        }
        m_writeInProgress = false;
        m_writeReady.signal();
    });
    m_writeReady.wait();
    if (m_writeError) std::rethrow_exception(m_writeError);
}

// Runs inside the broker's request. It hands the request stream to the writer and blocks until
// close() or releaseRequests() signals m_writeDone, which keeps the request body open in between;
// an abort raises OperationAbortedException to end the request.
void HTTPStream::doWrite(const std::shared_ptr<ClientRequest>& request) {
    setParent(request->requestStream());
    m_mode = Mode::WRITING;
    m_writeDone.reset();
    m_writeReady.signal();
    m_writeDone.wait();
    if (m_writeAborted) QUARNEL_THROW(OperationAbortedException());
}

// A write after reading finishes the GET, and the first write opens a PUT. Each write is cut to
// the bytes the open PUT still owes, and once that reaches zero the PUT is closed, so the next
// write opens a new one at the new position: with 300 owed, a write of 500 returns 300.
size_t HTTPStream::write(const Buffer& buffer, size_t length) {
    if (parent() && m_mode != Mode::WRITING) releaseRequests(false);
    if (!parent()) openPut(length);
    const size_t written = parent()->write(buffer, std::min<uint64_t>(length, m_writeRemaining));
    m_position += written;
    if (m_writeRemaining != ~0ull) m_writeRemaining -= written;
    if (m_writeRemaining == 0) close(WRITE);
    return written;
}

// Sends a PUT with headers and no body, and throws InvalidResponseException unless the status is
// one of accepted.
void HTTPStream::emptyPut(uint64_t contentLength, const ContentRange& range, std::initializer_list<int> accepted) {
    prepare(PUT);
    m_template.entity.contentLength = contentLength;
    m_template.entity.contentRange = range;
    std::shared_ptr<ClientRequest> exchange = send(m_template);
    const int status = exchange->response().statusLine.status;
    if (std::find(accepted.begin(), accepted.end(), status) == accepted.end())
        throw InvalidResponseException(exchange);
    m_response = exchange->response();
    m_responseValid = true;
    exchange->finish();
}

void HTTPStream::close(CloseType type) {
    // With uploadSize zero, closing for write sends one PUT with Content-Length 0. uploadSize then
    // becomes all ones, so a second close does not send it again.
    if ((type & WRITE) && uploadSize == 0) {
        emptyPut(0, ContentRange(), {200, 201});
        uploadSize = ~0ull;
        return;
    }
    // The mode is read before the parent is closed and the mode is changed.
    const bool writing = m_mode == Mode::WRITING;
    if (parent()) parent()->close(BOTH);
    // The request body has been ended, so doWrite is woken to let the broker read the answer.
    // m_writeReady is reset first so the wait lasts until the write fiber has ended and stored any
    // error.
    if ((type & WRITE) && writing) {
        setParent(nullptr);
        m_mode = Mode::IDLE;
        m_writeReady.reset();
        m_writeDone.signal();
        m_writeReady.wait();
        if (m_writeError) std::rethrow_exception(m_writeError);
        std::shared_ptr<ClientRequest> exchange = std::move(m_writeRequest);
        exchange->ensureResponse();
        const int status = exchange->response().statusLine.status;
        if (status != 200 && status != 201 && status != 207) throw InvalidResponseException(exchange);
        m_response = exchange->response();
        m_responseValid = true;
        exchange->finish();
    }
    setParent(nullptr);
    m_mode = Mode::IDLE;
}

// Sets the remote size with a bodiless PUT whose Content-Range carries only the instance length;
// any open exchange is finished first.
void HTTPStream::truncate(long long size) {
    if (parent()) releaseRequests(false);
    ContentRange range;
    range.instance = uint64_t(size);
    emptyPut(0, range, {200});
}

// Only a PUT's request stream has anything to flush, so during reads this does nothing.
void HTTPStream::flush(bool flushParent) {
    if (parent() && m_mode == Mode::WRITING) parent()->flush(flushParent);
}

}  // namespace Quarnel
