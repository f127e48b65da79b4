/*
 * Drives one HTTP exchange from the client side: waitForRequest queues it on the connection and
 * parks its fiber until its turn to write, doRequest and requestStream write the head and body,
 * and ensureResponse waits for its turn to read before readResponseHead parses the answer. Body
 * streams come from Connection::getStream as NotifyStreams whose callbacks (requestDone,
 * requestFailed, responseDone, cancel) report the end or failure of each side, and the connection
 * then hands the turn on. Every failure path records itself in the connection's shared markers
 * under m_mutex, so queued exchanges are woken and fail rather than read from a stream whose
 * position is lost.
 */
#include <sstream>

#include "quarnel/http/chunked.h"
#include "quarnel/http/client.h"
#include "quarnel/http/log_redaction.h"
#include "quarnel/http/parser.h"
#include "quarnel/log.h"
#include "quarnel/streams/limited.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/singleplex.h"
#include "quarnel/streams/transfer.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:client");

// Equal when neither sorts before the other under the case-insensitive order.
bool equalsIgnoringCase(const std::string& a, const char* b)
{
    return !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

void writeAll(Stream& stream, const std::string& text)
{
    size_t done = 0;
    // write may take fewer bytes than offered, so this loops until the whole text is out.
    while (done < text.size())
        done += stream.write(text.data() + done, text.size() - done);
}

// The codings a response may carry before its final chunked coding.
void checkTransferCodings(ParameterizedList& codings)
{
    // identity is no coding at all and is dropped from the response's own list; a list holding
    // only identity ends up empty and counts as no transfer coding.
    codings.erase(std::remove_if(codings.begin(), codings.end(),
                                 [](const ValueWithParameters& c) { return equalsIgnoringCase(c.value, "identity"); }),
                  codings.end());
    if (codings.empty())
        return;
    // E.g. "gzip, chunked" passes, while "chunked, gzip" fails here because its last coding is not
    // chunked.
    if (!equalsIgnoringCase(codings.back().value, "chunked"))
        QUARNEL_THROW(InvalidTransferEncodingException("The last transfer-coding is not chunked."));
    // Every coding before the last is checked: a repeated chunked, compress in either spelling and
    // anything other than deflate, gzip or x-gzip are refused.
    for (size_t i = 0; i + 1 < codings.size(); ++i) {
        const std::string& coding = codings[i].value;
        if (equalsIgnoringCase(coding, "chunked"))
            QUARNEL_THROW(InvalidTransferEncodingException("chunked transfer-coding applied multiple times"));
        if (equalsIgnoringCase(coding, "compress") || equalsIgnoringCase(coding, "x-compress"))
            QUARNEL_THROW(InvalidTransferEncodingException("compress transfer-coding is unsupported"));
        if (!equalsIgnoringCase(coding, "deflate") && !equalsIgnoringCase(coding, "gzip") &&
            !equalsIgnoringCase(coding, "x-gzip"))
            QUARNEL_THROW(InvalidTransferEncodingException("Unrecognized transfer-coding: " + coding));
    }
}

void clearCallbacks(NotifyStream& stream)
{
    // Unhooks every callback so the stream can no longer report to the exchange; for a response
    // body this also drops the lambdas that hold the exchange alive.
    stream.notifyOnClose(nullptr);
    stream.notifyOnEof = nullptr;
    stream.notifyOnException = nullptr;
    stream.notifyOnFlush = nullptr;
}

// What a cancelled request body writes to: never the connection.
class DetachedStream : public Stream {
public:
    bool supportsWrite() override { return true; }
    // Every write throws OperationAbortedException, so a body writer still holding the stream
    // cannot put bytes into a connection that has moved on.
    size_t write(const void*, size_t) override { QUARNEL_THROW(OperationAbortedException()); }
};

}  // namespace

void ClientRequest::RequestLogger::logRequest(uint64_t connectionId, uint64_t requestNumber, const Request& request)
{
    // DEBUG takes precedence over VERBOSE; at neither level nothing is logged.
    if (g_log->isEnabled(DEBUG)) {
        QUARNEL_LOG_DEBUG(g_log) << connectionId << "-" << requestNumber << " " << redactedForLog(request);
    } else if (g_log->isEnabled(VERBOSE)) {
        // A copy, so only the logged line has its URI redacted.
        RequestLine line = request.requestLine;
        line.uri = redactedForLog(line.uri);
        QUARNEL_LOG_VERBOSE(g_log) << connectionId << "-" << requestNumber << " " << line;
    }
}

void ClientRequest::RequestLogger::logResponse(uint64_t connectionId, uint64_t requestNumber,
                                               const Response& response)
{
    if (g_log->isEnabled(DEBUG))
        QUARNEL_LOG_DEBUG(g_log) << connectionId << "-" << requestNumber << " " << redactedForLog(response);
    else
        QUARNEL_LOG_VERBOSE(g_log) << connectionId << "-" << requestNumber << " " << response.statusLine;
}

std::shared_ptr<ClientRequest::RequestLogger> ClientRequest::requestLogger()
{
    // One shared default logger, made on first use; a function-local static is initialised once
    // even with several threads.
    static const std::shared_ptr<RequestLogger> logger = std::make_shared<RequestLogger>();
    return logger;
}

ClientRequest::ClientRequest(std::shared_ptr<ClientConnection> connection, const Request& request)
    : m_connection(std::move(connection)), m_request(request)
{
}

ClientRequest::~ClientRequest()
{
    // cancel returns at once when both sides are finished, so only an unfinished exchange is
    // affected, and as an abort it also gives up a response being read.
    cancel(true);
}

void ClientRequest::log(const char* text)
{
    QUARNEL_LOG_TRACE(g_log) << m_connection->m_connectionId << "-" << m_requestNumber << text;
}

void ClientRequest::throwFailure(bool closed)
{
    if (closed)
        QUARNEL_THROW(ConnectionVoluntarilyClosedException());
    QUARNEL_THROW(PriorRequestFailedException());
}

void ClientRequest::waitForRequest()
{
    ClientConnection& c = *m_connection;
    std::unique_lock<std::mutex> lock(c.m_mutex);
    // closed covers both a request that asked to close and a response that closed; either refuses
    // the exchange before it is numbered or queued.
    const bool closed = !c.m_allowNewRequests || c.m_priorResponseClosed != ~0ull;
    if (closed || c.m_priorRequestFailed || c.m_priorResponseFailed != ~0ull) {
        m_requestState = ERROR;
        m_responseState = ERROR;
        throwFailure(closed);
    }
    // The connection is busy again, so the idle timer stops.
    if (c.m_idleTimer) {
        c.m_idleTimer->cancel();
        c.m_idleTimer.reset();
    }
    // Numbers start at 1 and follow issue order; the close and failure markers are compared
    // against them.
    m_requestNumber = ++c.m_requestCount;
    auto position = c.m_pendingRequests.insert(c.m_pendingRequests.end(), this);
    // Nobody is writing: this exchange takes the turn at once without parking.
    if (c.m_currentRequest == c.m_pendingRequests.end()) {
        c.m_currentRequest = position;
        m_requestState = ACTIVE;
        if (c.m_timeoutStream) {
            // Nothing may time out on the server's side while the request is still being uploaded.
            lock.unlock();
            c.m_timeoutStream->setReadTimeout(~0ull);
            lock.lock();
        }
        log(" requesting");
        return;
    }
    // Parks this fiber; scheduleNextRequest wakes it as ACTIVE when the writer before it is done,
    // or scheduleAllWaitingRequests wakes it off the queue after a failure.
    m_scheduler = Scheduler::current();
    m_fiber = Fiber::current();
    log(" waiting to request");
    lock.unlock();
    Scheduler::yieldToScheduler();
    log(" requesting");
    lock.lock();
    // Woken by a close or failure rather than for its turn. m_allowNewRequests is not checked
    // here, so an exchange already queued when a request asked to close is still written.
    if (c.m_priorResponseClosed != ~0ull || c.m_priorRequestFailed || c.m_priorResponseFailed != ~0ull) {
        c.remove(this);
        m_requestState = ERROR;
        m_responseState = ERROR;
        throwFailure(c.m_priorResponseClosed != ~0ull);
    }
}

bool ClientRequest::hasRequestBody() const
{
    const std::string& method = m_request.requestLine.method;
    // CONNECT and TRACE are treated as bodiless whatever their headers say; for others the headers
    // decide, with status 0 since there is no response yet.
    if (method == CONNECT || method == TRACE)
        return false;
    return Connection::hasMessageBody(m_request.general, m_request.entity, method, 0, false);
}

void ClientRequest::doRequest()
{
    // A second call, or one after a failure or cancel, writes nothing.
    if (m_requestState.load() != WAITING && m_requestState.load() != ACTIVE)
        return;
    try {
        const ParameterizedList& codings = m_request.general.transferEncoding;
        // Only gzip, x-gzip or deflate may come before the last coding, compared case-sensitively;
        // anything else fails before a byte is written.
        for (size_t i = 0; i + 1 < codings.size(); ++i) {
            const std::string& coding = codings[i].value;
            if (coding != "gzip" && coding != "x-gzip" && coding != "deflate")
                QUARNEL_THROW(InvalidTransferEncodingException("Unsupported request transfer-coding: " + coding));
        }
        Version& version = m_request.requestLine.version;
        // An unset version becomes 1.1 when the request names a host and 1.0 otherwise.
        if (version == Version())
            version = m_request.request.host.empty() ? Version{1, 0} : Version{1, 1};
        StringSet& connection = m_request.general.connection;
        bool close = false;
        // HTTP/1.0 closes unless kept alive: Keep-Alive is added unless close was asked for, and a
        // request left without Keep-Alive is marked close. E.g. no Connection header gives
        // Keep-Alive and close false; Connection: close gives close true.
        if (version == Version{1, 0}) {
            if (!connection.count("close"))
                connection.insert("Keep-Alive");
            if (!connection.count("Keep-Alive")) {
                connection.insert("close");
                close = true;
            }
        } else {
            close = connection.count("close") > 0;
        }
        // A closing request ends the connection for later exchanges: request() refuses new ones
        // from now on.
        if (close) {
            std::lock_guard<std::mutex> lock(m_connection->m_mutex);
            m_connection->m_allowNewRequests = false;
        }
        // TE is hop-by-hop, so its name is listed in Connection whenever the header is sent.
        if (!m_request.request.te.empty())
            connection.insert("TE");
        const std::string text = toString(m_request);
        requestLogger()->logRequest(m_connection->m_connectionId, m_requestNumber, m_request);
        // Only the head is written here; scheduleNextRequest flushes when no other request
        // follows.
        writeAll(*m_connection->stream, text);
        if (hasRequestBody()) {
            m_requestState = BODY;
        } else {
            log(" no request body");
            // Bodiless: the request is finished, so the turn moves on now.
            m_connection->scheduleNextRequest(this);
        }
    } catch (...) {
        // requestFailed may throw a close or prior-failure exception in place of the original.
        requestFailed();
        throw;
    }
}

Stream::ptr ClientRequest::requestStream()
{
    // A failed request throws the connection-wide reason: ConnectionVoluntarilyClosedException at
    // or after a closing response, otherwise PriorRequestFailedException.
    if (m_requestState.load() == ERROR) {
        bool closed;
        {
            std::lock_guard<std::mutex> lock(m_connection->m_mutex);
            closed = m_requestNumber >= m_connection->m_priorResponseClosed;
        }
        throwFailure(closed);
    }
    if (m_requestStream)
        return m_requestStream;
    // doRequest writes the head on the first call only; later calls return the cached stream
    // above.
    doRequest();
    if (m_requestState.load() == BODY) {
        // The body's end calls requestDone and a failure calls requestFailed; these lambdas
        // capture this rather than a shared pointer, and cancel unhooks them when the exchange is
        // abandoned.
        m_requestBody = m_connection->getStream(
            m_request.general, m_request.entity, [this] { requestDone(); }, [this] { requestFailed(); }, false);
        m_requestStream = m_requestBody;
    } else {
        // A bodiless request gets a stream limited to 0 bytes over the null stream, so callers can
        // treat every request alike.
        m_requestStream = std::make_shared<LimitedStream>(NullStream::get(), 0, true);
    }
    return m_requestStream;
}

void ClientRequest::requestDone()
{
    log(" request complete");
    // Unhooked first, so the body cannot report a second time.
    clearCallbacks(*m_requestBody);
    try {
        // With a transfer coding the body ended with the last-chunk line from ChunkedStream; the
        // trailer and the final empty line written here complete the message.
        if (!m_request.general.transferEncoding.empty()) {
            std::ostringstream trailer;
            trailer << m_requestTrailer << "\r\n";
            writeAll(*m_connection->stream, trailer.str());
            QUARNEL_LOG_DEBUG(g_log) << m_connection->m_connectionId << "-" << m_requestNumber << " "
                                     << trailer.str();
        }
    } catch (...) {
        requestFailed();
        throw;
    }
    m_connection->scheduleNextRequest(this);
}

void ClientRequest::requestFailed()
{
    // Runs once: a second report of the same failure does nothing.
    if (m_requestState.load() == ERROR)
        return;
    log(" request failed");
    if (m_requestBody)
        clearCallbacks(*m_requestBody);
    ClientConnection& c = *m_connection;
    std::unique_lock<std::mutex> lock(c.m_mutex);
    // Poisons the connection: no new exchanges are taken, and every parked writer will find the
    // failure.
    c.m_priorRequestFailed = true;
    const bool current = c.m_currentRequest != c.m_pendingRequests.end() && *c.m_currentRequest == this;
    // The writing turn leaves this exchange whatever else happens.
    if (current)
        ++c.m_currentRequest;
    const State response = m_responseState.load();
    // The cases follow who else uses the exchange: nobody reads yet, so the response side is
    // cancelled with it; a reader is parked, so it wakes with CANCELED and throws
    // OperationAbortedException; a reader is blocked on the stream, so cancelRead breaks it out;
    // the response is done, so only the queue entry goes.
    if (m_requestState.load() == ACTIVE && response == PENDING) {
        m_responseState = CANCELED;
        c.remove(this);
    } else if (m_requestState.load() == ACTIVE && response == WAITING) {
        c.m_waitingResponses.erase(this);
        c.remove(this);
        log(" scheduling response");
        m_responseState = CANCELED;
        ClientConnection::wake(this);
    } else if (response == ACTIVE && m_requestState.load() == ACTIVE) {
        c.stream->cancelRead();
    } else if (response >= COMPLETE) {
        c.remove(this);
    }
    m_requestState = ERROR;
    // Parked writers wake and throw from waitForRequest.
    c.scheduleAllWaitingRequests();
    // A closing response at or before this exchange, or an earlier failed one, replaces the write
    // error as the reason; otherwise this returns and the caller rethrows its own.
    if (m_requestNumber >= c.m_priorResponseClosed)
        QUARNEL_THROW(ConnectionVoluntarilyClosedException());
    if (c.m_priorResponseFailed < m_requestNumber)
        QUARNEL_THROW(PriorRequestFailedException());
}

void ClientRequest::ensureResponse()
{
    // The first failure is kept and rethrown on every later call, so the response is never read
    // again from an unknown position.
    if (m_responseException)
        std::rethrow_exception(m_responseException);
    const State state = m_responseState.load();
    // The head has already been read, or the exchange has ended.
    if (state >= BODY)
        return;
    try {
        ClientConnection& c = *m_connection;
        std::unique_lock<std::mutex> lock(c.m_mutex);
        // A close or failure at or before this exchange means its response will never be read in
        // order.
        if (c.closedOrFailedAt(m_requestNumber)) {
            if (m_requestState.load() >= COMPLETE)
                c.remove(this);
            m_responseState = ERROR;
            throwFailure(m_requestNumber >= c.m_priorResponseClosed);
        }
        // Every exchange ahead of it in the queue has its response complete, so this one reads
        // now.
        if (c.isNextToRead(this)) {
            m_responseState = ACTIVE;
            log(" reading response");
        } else {
            // Parks the reader; scheduleNextResponse wakes it as ACTIVE when the response before
            // it ends, while a close, failure or cancel wakes it with ERROR or CANCELED.
            m_scheduler = Scheduler::current();
            m_fiber = Fiber::current();
            c.m_waitingResponses.insert(this);
            m_responseState = WAITING;
            log(" waiting for response");
            lock.unlock();
            Scheduler::yieldToScheduler();
            log(" reading response");
            lock.lock();
            if (m_responseState.load() == CANCELED)
                QUARNEL_THROW(OperationAbortedException());
            if (m_responseState.load() == ERROR)
                throwFailure(m_requestNumber >= c.m_priorResponseClosed);
        }
        // The head is parsed without the lock, since parsing blocks on the stream.
        lock.unlock();
        readResponseHead();
    } catch (...) {
        m_responseException = std::current_exception();
        throw;
    }
}

void ClientRequest::readResponseHead()
{
    ClientConnection& c = *m_connection;
    try {
        // Interim answers (100 Continue, 103 Early Hints...) precede the final one and carry no body;
        // 101 ends the exchange like a final answer.
        for (;;) {
            // Each round starts from a blank response, so the final head keeps no fields from an
            // interim one.
            m_response = Response();
            ResponseParser parser(m_response);
            const uint64_t consumed = parser.run(*c.stream);
            // cancel may have set ERROR or CANCELED while the parser blocked; the result is then
            // given up.
            if (m_responseState.load() > COMPLETE)
                QUARNEL_THROW(OperationAbortedException());
            // Nothing consumed means the server closed before sending a head.
            if (consumed == 0)
                QUARNEL_THROW(UnexpectedEofException());
            if (parser.error())
                QUARNEL_THROW(BadMessageHeaderException());
            if (!parser.complete())
                QUARNEL_THROW(IncompleteMessageHeaderException());
            requestLogger()->logResponse(c.m_connectionId, m_requestNumber, m_response);
            const int status = m_response.statusLine.status;
            // Loops only on 1xx other than 101; e.g. 100 then 200 reads two heads and keeps the
            // 200.
            if (status < 100 || status > 199 || status == 101)
                break;
        }

        const Version version = m_response.statusLine.version;
        // Only HTTP/1.0 and HTTP/1.1 responses are accepted.
        if (version.major != 1 || version.minor > 1)
            QUARNEL_THROW(BadMessageHeaderException());
        const StringSet& connection = m_response.general.connection;
        const StringSet& proxyConnection = m_response.general.proxyConnection;
        // 1.1 keeps the connection unless told close; 1.0 closes unless Connection or
        // Proxy-Connection says Keep-Alive; Proxy-Connection: close closes either way.
        bool close = version.minor == 1 ? connection.count("close") > 0
                                        : !connection.count("Keep-Alive") && !proxyConnection.count("Keep-Alive");
        close = close || proxyConnection.count("close") > 0;

        checkTransferCodings(m_response.general.transferEncoding);
        const std::string& method = m_request.requestLine.method;
        const int status = m_response.statusLine.status;
        const bool hasBody = Connection::hasMessageBody(m_response.general, m_response.entity, method, status, false);
        // A body with neither transfer coding nor length ends only when the server closes, unless
        // it is multipart, whose boundary ends it.
        if (hasBody && m_response.general.transferEncoding.empty() && m_response.entity.contentLength == ~0ull &&
            m_response.entity.contentType.type != "multipart")
            close = true;
        const bool tunnel = method == CONNECT && status == 200;
        // After 101 the connection speaks another protocol.
        close = close || tunnel || status == 101;

        if (!close) {
            // Without a body it becomes COMPLETE in scheduleNextResponse, under the lock.
            if (hasBody)
                m_responseState = BODY;
        } else {
            // Records this exchange as the one closing the connection, then wakes parked writers
            // and the parked readers after it so that they fail instead of waiting.
            std::lock_guard<std::mutex> lock(c.m_mutex);
            c.m_priorResponseClosed = m_requestNumber;
            // scheduleNextResponse is not called for a bodiless closing response, so a fully
            // written one leaves the queue here.
            if (!hasBody && m_requestState.load() >= COMPLETE)
                c.remove(this);
            m_responseState = hasBody ? BODY : COMPLETE;
            c.scheduleAllWaitingRequests();
            c.scheduleAllWaitingResponses();
        }
        // A tunnel keeps its stream for connectionStream, so the read half is not shut and the
        // turn is not passed on.
        if (!hasBody && !tunnel) {
            log(" no response body");
            if (close) {
                // Nothing more will be read, so the read half is shut where possible and its
                // errors are ignored.
                if (c.stream->supportsHalfClose()) {
                    try {
                        c.stream->close(Stream::READ);
                    } catch (...) {
                    }
                }
            } else {
                c.scheduleNextResponse(this);
            }
        }
    } catch (...) {
        // The connection fails from this exchange on; the lowest failing number is kept.
        std::lock_guard<std::mutex> lock(c.m_mutex);
        c.m_priorResponseFailed = std::min(c.m_priorResponseFailed, m_requestNumber);
        m_responseState = ERROR;
        if (m_requestState.load() >= COMPLETE)
            c.remove(this);
        c.scheduleAllWaitingRequests();
        c.scheduleAllWaitingResponses();
        // An earlier close or failure replaces this error as the reason; e.g. a parse error on
        // exchange 4 after exchange 2 closed throws ConnectionVoluntarilyClosedException.
        if (c.m_priorResponseClosed < m_requestNumber)
            QUARNEL_THROW(ConnectionVoluntarilyClosedException());
        if (c.m_priorResponseFailed < m_requestNumber)
            QUARNEL_THROW(PriorRequestFailedException());
        throw;
    }
}

Stream::ptr ClientRequest::responseStream()
{
    // The stream the caller still holds is returned as is; once handed out and dropped, an empty
    // pointer comes back instead, and finish then aborts the exchange.
    if (Stream::ptr stream = m_responseStream.lock())
        return stream;
    if (m_hasResponseStream)
        return Stream::ptr();
    ensureResponse();
    m_hasResponseStream = true;
    // A bodiless response was completed while its head was handled.
    if (m_responseState.load() >= COMPLETE)
        return NullStream::get();
    ptr self = shared_from_this();
    // The lambdas capture a shared pointer, so the stream keeps the exchange alive until they are
    // cleared; its end calls responseDone and a failure aborts the exchange as ERROR.
    NotifyStream::ptr stream = m_connection->getStream(
        m_response.general, m_response.entity, [self] { self->responseDone(); },
        [self] { self->cancel(true, true); }, true);
    // Only a weak reference is kept: the caller owns the body.
    m_responseStream = stream;
    return stream;
}

Multipart::ptr ClientRequest::responseMultipart()
{
    if (Multipart::ptr multipart = m_responseMultipart.lock())
        return multipart;
    ensureResponse();
    auto boundary = m_response.entity.contentType.parameters.find("boundary");
    if (boundary == m_response.entity.contentType.parameters.end())
        QUARNEL_THROW(MissingMultipartBoundaryException());
    ptr self = shared_from_this();
    // No end callback on the stream: multipartFinished reports the end after the last part
    // instead.
    NotifyStream::ptr stream = m_connection->getStream(m_response.general, m_response.entity, nullptr,
                                                       [self] { self->cancel(true, true); }, true);
    // Recorded as the response stream as well, so cancel and responseDone can reach the body
    // beneath the parts.
    m_responseStream = stream;
    auto multipart = std::make_shared<Multipart>(stream, boundary->second);
    multipart->multipartFinished = [self] { self->responseDone(); };
    m_hasResponseStream = true;
    m_responseMultipart = multipart;
    return multipart;
}

void ClientRequest::responseDone()
{
    log(" response complete");
    // Clearing the callbacks below destroys lambdas that may hold the last references to this
    // exchange; self keeps it alive until this call returns.
    ptr self = weak_from_this().lock();
    if (NotifyStream::ptr body = m_responseStream.lock()) {
        clearCallbacks(*body);
        // The layers below the notifying one are read to their end, so the connection stands right
        // after this body (or at its trailer).
        Stream::ptr layer = body->parent();
        std::shared_ptr<FilterStream> filter;
        while ((filter = std::dynamic_pointer_cast<FilterStream>(layer)) &&
               !std::dynamic_pointer_cast<SingleplexStream>(layer)) {
            try {
                transferStream(*filter, *NullStream::get());
            } catch (...) {
                // Errors while draining are only logged.
                QUARNEL_LOG_TRACE(g_log) << "Ignoring exception";
            }
            // A chunked or length-limited layer marks where the body ends in the connection, so
            // the drain stops after it; a SingleplexStream ends the walk without being drained.
            if (std::dynamic_pointer_cast<ChunkedStream>(layer) || std::dynamic_pointer_cast<LimitedStream>(layer))
                break;
            layer = filter->parent();
        }
    }
    // Without a transfer coding there is no trailer to read.
    if (m_response.general.transferEncoding.empty()) {
        m_connection->scheduleNextResponse(this);
        return;
    }
    // The body has reported its end, but a trailer that does not parse leaves the connection nowhere and
    // the message unfinished: the reader gets the failure.
    TrailerParser parser(m_responseTrailer);
    std::exception_ptr failure;
    try {
        parser.run(*m_connection->stream);
        if (parser.error())
            QUARNEL_THROW(BadMessageHeaderException());
        if (!parser.complete())
            QUARNEL_THROW(IncompleteMessageHeaderException());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The connection stands at an unknown position, so the exchange is aborted, failing those
        // queued behind it, before the parse error reaches the reader.
        cancel(true);
        std::rethrow_exception(failure);
    }
    QUARNEL_LOG_DEBUG(g_log) << m_connection->m_connectionId << "-" << m_requestNumber << " " << m_responseTrailer;
    m_connection->scheduleNextResponse(this);
}

Stream::ptr ClientRequest::connectionStream()
{
    // The head is read first, so the returned stream stands right after the response head.
    ensureResponse();
    return m_connection->stream;
}

void ClientRequest::finish()
{
    // A request not completely written, failed or cancelled leaves the connection in no known
    // state, so the exchange is aborted instead.
    if (m_requestState.load() != COMPLETE) {
        cancel(true);
        return;
    }
    ensureResponse();
    const bool handedOut = m_hasResponseStream;
    // A bodiless response needs no draining unless a stream was handed out.
    if (!handedOut && !Connection::hasMessageBody(m_response.general, m_response.entity,
                                                  m_request.requestLine.method, m_response.statusLine.status, false))
        return;
    // Without a boundary there are no parts to skip: the body is drained as it stands.
    const MediaType& type = m_response.entity.contentType;
    if (type.type == "multipart" && type.parameters.count("boundary")) {
        Multipart::ptr multipart = m_responseMultipart.lock();
        // A reader that was handed out and then dropped leaves the body part-read, so only that
        // case aborts; otherwise a reader is made when needed and every part skipped, which ends
        // in responseDone.
        if (!multipart && !handedOut)
            multipart = responseMultipart();
        if (!multipart) {
            cancel(true);
            return;
        }
        while (multipart->nextPart()) {
        }
        return;
    }
    Stream::ptr body = m_responseStream.lock();
    if (!body && !handedOut)
        body = responseStream();
    if (!body) {
        cancel(true);
        return;
    }
    // Draining to the end fires the stream's end callback, responseDone, which hands the turn on.
    transferStream(*body, *NullStream::get());
}

void ClientRequest::cancel(bool abort, bool error)
{
    // Nothing to undo once both sides are finished.
    if (m_requestState.load() >= COMPLETE && m_responseState.load() >= COMPLETE)
        return;
    log(abort ? " aborting" : " cancelling");
    ClientConnection& c = *m_connection;
    // A plain cancel before the exchange began writing only takes it off the queue; the connection
    // stays usable for the others.
    if (!abort && m_requestState.load() == WAITING &&
        (m_responseState.load() == PENDING || m_responseState.load() == WAITING)) {
        std::lock_guard<std::mutex> lock(c.m_mutex);
        const bool waiting = m_responseState.load() == WAITING;
        m_requestState = CANCELED;
        m_responseState = CANCELED;
        c.remove(this);
        // A reader parked in ensureResponse wakes to CANCELED and throws
        // OperationAbortedException.
        if (waiting) {
            c.m_waitingResponses.erase(this);
            log(" scheduling response");
            ClientConnection::wake(this);
        }
        return;
    }
    if (m_requestBody) {
        clearCallbacks(*m_requestBody);
        // The body writer may still hold the stream; redirecting it makes its later writes fail
        // instead of reaching the connection.
        m_requestBody->setParent(std::make_shared<DetachedStream>());
    }
    ptr self;
    if (NotifyStream::ptr body = m_responseStream.lock()) {
        // self keeps the exchange alive while the response callbacks, which may own it, are
        // cleared.
        self = weak_from_this().lock();
        clearCallbacks(*body);
    }
    bool front;
    {
        std::lock_guard<std::mutex> lock(c.m_mutex);
        // Only the exchange at the head of the queue is the one the connection is reading or reads
        // next, so only then is the read interrupted below.
        front = !c.m_pendingRequests.empty() && c.m_pendingRequests.front() == this;
        // From here the connection counts as failed at this exchange: it and later ones cannot
        // read, and no new exchanges are taken.
        c.m_priorResponseFailed = std::min(c.m_priorResponseFailed, m_requestNumber);
        const State failed = error ? ERROR : CANCELED;
        if (m_requestState.load() < COMPLETE)
            m_requestState = failed;
        const bool wasWaiting = m_responseState.load() == WAITING;
        // A plain cancel while the response is being read lets that reader go on, and only the
        // writing turn moves past; an abort, or any other state, takes the exchange off the queue.
        if (m_responseState.load() == ACTIVE && !abort) {
            if (c.m_currentRequest != c.m_pendingRequests.end() && *c.m_currentRequest == this)
                ++c.m_currentRequest;
        } else {
            if (m_responseState.load() < COMPLETE)
                m_responseState = failed;
            c.remove(this);
        }
        if (wasWaiting) {
            c.m_waitingResponses.erase(this);
            log(" scheduling response");
            ClientConnection::wake(this);
        }
        // Parked writers, and parked readers after this exchange, wake and fail.
        c.scheduleAllWaitingRequests();
        c.scheduleAllWaitingResponses();
    }
    // The stream is touched only after the lock is released; the write side is cancelled in every
    // case.
    if (front)
        c.stream->cancelRead();
    c.stream->cancelWrite();
}

}  // namespace HTTP
}  // namespace Quarnel
