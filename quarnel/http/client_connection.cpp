/*
 * Keeps the queue of pipelined exchanges on one client connection and decides, under m_mutex,
 * whose turn it is to write a request and to read a response. m_pendingRequests holds exchanges in
 * issue order, and m_currentRequest marks the one writing, or end() when none is. An entry leaves
 * the queue once both its request and response are finished, or when it fails or is cancelled.
 * Exchanges park their own fiber and are woken here through wake, either to take their turn or,
 * after a close or failure recorded in m_priorResponseClosed, m_priorResponseFailed or
 * m_priorRequestFailed, to find that failure and throw.
 */
#include <algorithm>

#include "quarnel/http/client.h"
#include "quarnel/log.h"
#include "quarnel/log_format.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:client");
// Pre-incrementing the atomic gives each connection a distinct id, the first being 1, which
// prefixes every log line as connection-request.
std::atomic<uint64_t> g_connectionCount{0};

// Closing only tidies up after the exchanges are done; a failure here changes nothing for them.
void closeQuietly(Stream& stream, Stream::CloseType type)
{
    try {
        stream.close(type);
    } catch (...) {
    }
}

}  // namespace

ClientConnection::ClientConnection(Stream::ptr stream, TimerManager* timerManager)
    : Connection(std::move(stream)), m_timerManager(timerManager), m_connectionId(++g_connectionCount)
{
    m_currentRequest = m_pendingRequests.end();
    QUARNEL_LOG_TRACE(g_log) << "ClientConnection " << m_connectionId << " = " << HexAddress{this};
    if (!timerManager)
        return;
    // The loop stops once a parent is not a FilterStream, so lowest ends at the filter sitting
    // directly on the transport, or stays null when the stream is no filter at all.
    FilterStream* lowest = nullptr;
    for (auto filter = std::dynamic_pointer_cast<FilterStream>(this->stream); filter;
         filter = std::dynamic_pointer_cast<FilterStream>(filter->parent()))
        lowest = filter.get();
    if (lowest) {
        m_timeoutStream = std::make_shared<TimeoutStream>(lowest->parent(), *timerManager);
        lowest->setParent(m_timeoutStream);
    } else {
        // The stream is not a filter: the time-out wraps it whole and becomes the connection's
        // stream.
        m_timeoutStream = std::make_shared<TimeoutStream>(this->stream, *timerManager);
        this->stream = m_timeoutStream;
    }
}

ClientConnection::~ClientConnection()
{
    // The timer is cancelled so that its callback cannot fire after the connection is gone.
    if (m_idleTimer)
        m_idleTimer->cancel();
}

ClientRequest::ptr ClientConnection::request(const Request& requestHeaders)
{
    // shared_from_this requires that the connection is already owned by a shared pointer.
    // waitForRequest blocks this fiber until the exchange may write, or throws when the connection
    // takes no more exchanges.
    auto request = std::make_shared<ClientRequest>(shared_from_this(), requestHeaders);
    request->waitForRequest();
    return request;
}

bool ClientConnection::newRequestsAllowed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_allowNewRequests && m_priorResponseClosed == ~0ull && m_priorResponseFailed == ~0ull &&
           !m_priorRequestFailed && m_requestCount < requestLimit;
}

void ClientConnection::idleTimeout(unsigned long long us, std::function<void()> callback)
{
    // A finite time-out needs a timer manager; ~0 only cancels the timer.
    QUARNEL_ASSERT(us == ~0ull || m_timerManager);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_idleTimer) {
        m_idleTimer->cancel();
        m_idleTimer.reset();
    }
    m_idleTimeout = us;
    m_idleCallback = std::move(callback);
    // A busy connection arms the timer later, when scheduleNextResponse finds the queue empty.
    if (m_pendingRequests.empty())
        armIdleTimer();
}

void ClientConnection::armIdleTimer()
{
    // Runs with m_mutex held; ~0 leaves the timer off.
    if (m_idleTimeout == ~0ull)
        return;
    m_idleTimer = m_timerManager->registerTimer(m_idleTimeout, m_idleCallback);
}

void ClientConnection::wake(ClientRequest* request)
{
    // The scheduler is taken and cleared before the fiber is handed to it; callers hold m_mutex,
    // which the woken fiber takes again before it looks at its state.
    Scheduler* scheduler = request->m_scheduler;
    request->m_scheduler = nullptr;
    scheduler->schedule(std::move(request->m_fiber));
}

void ClientConnection::remove(ClientRequest* request)
{
    // Unknown exchanges are ignored, so a second remove does nothing. Moving m_currentRequest on
    // first keeps it valid, since erasing a list element invalidates only iterators to that
    // element.
    auto it = std::find(m_pendingRequests.begin(), m_pendingRequests.end(), request);
    if (it == m_pendingRequests.end())
        return;
    if (it == m_currentRequest)
        ++m_currentRequest;
    m_pendingRequests.erase(it);
}

bool ClientConnection::isNextToRead(const ClientRequest* request) const
{
    // An exchange whose response came early stays queued until its request is written; the one after it
    // reads next all the same.
    for (ClientRequest* pending : m_pendingRequests) {
        if (pending == request)
            return true;
        if (pending->m_responseState.load() < ClientRequest::COMPLETE)
            return false;
    }
    // An exchange no longer queued has been removed and never reads next.
    return false;
}

bool ClientConnection::closedOrFailedAt(uint64_t number) const
{
    // Both markers start at ~0, so nothing counts as closed or failed until one is set; once one
    // is set to n, exchange n and every later one are caught, e.g. closed at 3 catches 3, 4 and 5
    // but not 2.
    return number >= m_priorResponseClosed || number >= m_priorResponseFailed;
}

void ClientConnection::scheduleNextRequest(ClientRequest* request)
{
    // Called once the exchange's whole request is written; it must be the current writer.
    std::unique_lock<std::mutex> lock(m_mutex);
    QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << request->m_requestNumber << " request complete";
    QUARNEL_ASSERT(m_currentRequest != m_pendingRequests.end() && *m_currentRequest == request);
    // Another exchange is queued to write: the turn is handed over without a flush, so its request
    // follows this one into the stream before anything is pushed out.
    if (std::next(m_currentRequest) != m_pendingRequests.end()) {
        request->m_requestState = ClientRequest::COMPLETE;
        Position written = m_currentRequest++;
        // The response was already read before the request finished, so nothing else keeps this
        // entry queued.
        if (request->m_responseState.load() >= ClientRequest::COMPLETE)
            m_pendingRequests.erase(written);
        ClientRequest* next = *m_currentRequest;
        next->m_requestState = ClientRequest::ACTIVE;
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << next->m_requestNumber << " scheduling request";
        wake(next);
        return;
    }
    // Requests issued together should leave together: give other fibers a chance to queue one.
    if (Scheduler::current()) {
        lock.unlock();
        Scheduler::yield();
        lock.lock();
    }
    // 0 means nothing is to be closed.
    Stream::CloseType closeType = Stream::CloseType(0);
    // Still the last writer after the yield: nothing else will push the data out, so it is flushed
    // now, without the lock, because flush blocks on the transport.
    if (m_currentRequest != m_pendingRequests.end() && std::next(m_currentRequest) == m_pendingRequests.end()) {
        const bool allowNewRequests = m_allowNewRequests;
        lock.unlock();
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << " flushing";
        try {
            stream->flush(true);
        } catch (...) {
            // requestFailed may throw its own close or prior-failure exception in place of the
            // flush error.
            request->requestFailed();
            throw;
        }
        lock.lock();
        // A request asked to close the connection: after the flush only the write half is closed,
        // so its responses can still be read.
        if (!allowNewRequests)
            closeType = Stream::WRITE;
    }
    // A cancel while the lock was released may have taken the exchange off the queue already.
    if (m_currentRequest != m_pendingRequests.end() && *m_currentRequest == request) {
        request->m_requestState = ClientRequest::COMPLETE;
        Position written = m_currentRequest++;
        if (request->m_responseState.load() >= ClientRequest::COMPLETE) {
            m_pendingRequests.erase(written);
            // Both sides of this exchange are done and it, or an earlier one, closed or failed the
            // connection, so nothing more will use it.
            if (closedOrFailedAt(request->m_requestNumber)) {
                QUARNEL_LOG_TRACE(g_log) << m_connectionId << " closing";
                closeType = Stream::BOTH;
            }
        }
    }
    // A request queued meanwhile takes the turn; otherwise nothing is left to write, so the read
    // time-out applies from now on.
    if (m_currentRequest != m_pendingRequests.end()) {
        ClientRequest* next = *m_currentRequest;
        next->m_requestState = ClientRequest::ACTIVE;
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << next->m_requestNumber << " scheduling request";
        wake(next);
    } else if (m_timeoutStream) {
        lock.unlock();
        m_timeoutStream->setReadTimeout(readTimeout);
        lock.lock();
    }
    lock.unlock();
    // Closing touches the stream and therefore happens after the lock is released; a WRITE
    // half-close is skipped where the stream cannot half-close.
    if (closeType == Stream::BOTH || (closeType == Stream::WRITE && stream->supportsHalfClose()))
        closeQuietly(*stream, closeType);
}

void ClientConnection::scheduleNextResponse(ClientRequest* request)
{
    // Keeps the following exchange alive while it is finished outside the lock.
    ClientRequest::ptr skip;
    bool close = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        request->m_responseState = ClientRequest::COMPLETE;
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << request->m_requestNumber << " response complete";
        auto position = std::find(m_pendingRequests.begin(), m_pendingRequests.end(), request);
        ClientRequest* following = nullptr;
        // The following exchange is taken before the erase below invalidates position.
        if (position != m_pendingRequests.end() && std::next(position) != m_pendingRequests.end())
            following = *std::next(position);
        if (position != m_pendingRequests.end() && request->m_requestState.load() >= ClientRequest::COMPLETE) {
            m_pendingRequests.erase(position);
            close = closedOrFailedAt(request->m_requestNumber);
        }
        // Nobody follows this exchange: the connection goes idle only when nothing at all is
        // queued.
        if (!following) {
            if (m_pendingRequests.empty())
                armIdleTimer();
        } else {
            switch (following->m_responseState.load()) {
            // A reader still PENDING finds its own turn in ensureResponse through isNextToRead;
            // one in ERROR needs nothing here.
            case ClientRequest::PENDING:
            case ClientRequest::ERROR:
                break;
            // A reader parked in ensureResponse becomes ACTIVE and is woken to read its head.
            case ClientRequest::WAITING:
                m_waitingResponses.erase(following);
                following->m_responseState = ClientRequest::ACTIVE;
                QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << following->m_requestNumber
                                         << " scheduling response";
                wake(following);
                break;
            // For any other state the following exchange is finished; finish reads the stream and
            // calls methods that take m_mutex, so it runs after the lock is released, and the weak
            // lock yields nothing for an exchange already being destroyed.
            default:
                skip = following->weak_from_this().lock();
                break;
            }
        }
    }
    if (skip) {
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << skip->m_requestNumber << " skipping response";
        skip->finish();
    }
    // The closing response has been read, so the read half is shut where the stream supports it.
    if (close && stream->supportsHalfClose()) {
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << " closing";
        closeQuietly(*stream, Stream::READ);
    }
}

void ClientConnection::scheduleAllWaitingRequests()
{
    QUARNEL_LOG_TRACE(g_log) << m_connectionId << " scheduling all requests";
    // Called after a failure or close: each writer still parked is woken and taken off the queue,
    // and in waitForRequest it sees the recorded failure and throws.
    for (Position it = m_currentRequest; it != m_pendingRequests.end();) {
        ClientRequest* request = *it;
        // Exchanges with no parked fiber, or no longer waiting to write, are left in place.
        if (request->m_requestState.load() != ClientRequest::WAITING || !request->m_fiber) {
            ++it;
            continue;
        }
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << request->m_requestNumber << " scheduling request";
        wake(request);
        if (it == m_currentRequest)
            ++m_currentRequest;
        it = m_pendingRequests.erase(it);
    }
}

void ClientConnection::scheduleAllWaitingResponses()
{
    QUARNEL_LOG_TRACE(g_log) << m_connectionId << " scheduling all responses";
    // The exchange that closed or failed, and every earlier one, keep their place to read; parked
    // readers after it fail. E.g. closed at 3: readers 4 and 5 wake with ERROR and ensureResponse
    // throws ConnectionVoluntarilyClosedException for them.
    const uint64_t cutOff = std::min(m_priorResponseClosed, m_priorResponseFailed);
    // The walk covers the queue up to and including the current writer.
    const Position last =
        m_currentRequest == m_pendingRequests.end() ? m_pendingRequests.end() : std::next(m_currentRequest);
    for (Position it = m_pendingRequests.begin(); it != last;) {
        ClientRequest* request = *it;
        if (request->m_requestNumber <= cutOff || request->m_responseState.load() != ClientRequest::WAITING) {
            ++it;
            continue;
        }
        QUARNEL_LOG_TRACE(g_log) << m_connectionId << "-" << request->m_requestNumber << " scheduling response";
        request->m_responseState = ClientRequest::ERROR;
        m_waitingResponses.erase(request);
        wake(request);
        // An exchange still writing stays queued so that its writer keeps the turn.
        if (request->m_requestState.load() >= ClientRequest::COMPLETE) {
            if (it == m_currentRequest)
                ++m_currentRequest;
            it = m_pendingRequests.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace HTTP
}  // namespace Quarnel
