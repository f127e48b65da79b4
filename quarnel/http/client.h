#pragma once
// The client side of HTTP/1.1 over one connected stream, with pipelining: a ClientConnection queues
// ClientRequest exchanges, lets them write their requests strictly one after another in issue order and
// read their responses in the same order, and a request may be written while earlier responses are still
// unread. One lock (a thread mutex, never held while a fiber waits or a stream is touched) guards the
// queue and the state of every exchange on the connection. A failed or cancelled exchange, or a response
// that closes the connection, poisons it: the exchanges queued behind fail at once with
// PriorRequestFailedException or ConnectionVoluntarilyClosedException, and no new ones are taken.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "quarnel/fiber.h"
#include "quarnel/http/connection.h"
#include "quarnel/http/http.h"
#include "quarnel/http/multipart.h"
#include "quarnel/scheduler.h"
#include "quarnel/streams/timeout.h"
#include "quarnel/timer.h"

namespace Quarnel {
namespace HTTP {

// An earlier exchange on the connection failed or was cancelled.
struct PriorRequestFailedException : virtual Exception {};
// The server closed the connection at or before this exchange, or an outgoing request asked to close it.
struct ConnectionVoluntarilyClosedException : virtual PriorRequestFailedException {};

// The transfer codings of a response cannot be decoded.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
class InvalidTransferEncodingException : public virtual InvalidMessageHeaderException {
public:
    explicit InvalidTransferEncodingException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};
#pragma GCC diagnostic pop

class ClientRequest;

class ClientConnection : public Connection, public std::enable_shared_from_this<ClientConnection> {
    friend class ClientRequest;

public:
    typedef std::shared_ptr<ClientConnection> ptr;

    // With a timer manager, a TimeoutStream goes in at the bottom of the stream's filter chain, so that
    // time-outs apply to the raw transport below TLS and buffering. Hold the object in a shared pointer.
    ClientConnection(Stream::ptr stream, TimerManager* timerManager = nullptr);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // A new exchange for a copy of the request; returns when it is its turn to write. Throws
    // ConnectionVoluntarilyClosedException or PriorRequestFailedException when no more are taken.
    std::shared_ptr<ClientRequest> request(const Request& requestHeaders);

    // Whether the connection may be given a further exchange: nothing failed or closed it and fewer than
    // requestLimit were issued (the limit is the caller's to keep; request() does not check it).
    bool newRequestsAllowed();

    // Replaces the idle timer: the callback runs once after the connection has had nothing queued for the
    // time (microseconds; ~0 and an empty callback switch it off). Needs a timer manager.
    void idleTimeout(unsigned long long us, std::function<void()> callback);

    // Exchanges issued and not yet finished; the connection cache spreads requests by it.
    size_t outstandingRequests() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pendingRequests.size();
    }

    uint64_t id() const { return m_connectionId; }
    // Empty when the connection was made without a timer manager.
    std::shared_ptr<TimeoutStream> timeoutStream() const { return m_timeoutStream; }

    // Set by the owner right after construction: the read time-out (microseconds, ~0 none), applied
    // only while nothing is left to write, and how many exchanges the owner starts on the connection.
    unsigned long long readTimeout = ~0ull;
    uint64_t requestLimit = ~0ull;

    // Used by the exchanges: their request, or their response, is complete.
    void scheduleNextRequest(ClientRequest* request);
    void scheduleNextResponse(ClientRequest* request);

private:
    typedef std::list<ClientRequest*>::iterator Position;

    // All with m_mutex held.
    void scheduleAllWaitingRequests();
    void scheduleAllWaitingResponses();
    void remove(ClientRequest* request);
    bool isNextToRead(const ClientRequest* request) const;
    bool closedOrFailedAt(uint64_t number) const;
    void armIdleTimer();
    static void wake(ClientRequest* request);

    std::mutex m_mutex;
    std::shared_ptr<TimeoutStream> m_timeoutStream;
    unsigned long long m_idleTimeout = ~0ull;
    Timer::ptr m_idleTimer;
    TimerManager* m_timerManager;
    std::function<void()> m_idleCallback;
    std::list<ClientRequest*> m_pendingRequests;
    Position m_currentRequest;
    std::set<ClientRequest*> m_waitingResponses;
    bool m_allowNewRequests = true;
    bool m_priorRequestFailed = false;
    uint64_t m_requestCount = 0;
    uint64_t m_priorResponseFailed = ~0ull;
    uint64_t m_priorResponseClosed = ~0ull;
    uint64_t m_connectionId;
};

class ClientRequest : public std::enable_shared_from_this<ClientRequest> {
    friend class ClientConnection;

public:
    typedef std::shared_ptr<ClientRequest> ptr;

    // One scale for both sides; states are compared.
    enum State { PENDING = 0, WAITING = 1, ACTIVE = 2, BODY = 3, COMPLETE = 4, ERROR = 5, CANCELED = 6 };

    // Writes requests and responses to the "quarnel:http:client" log with every credential hidden.
    class RequestLogger {
    public:
        virtual ~RequestLogger() = default;
        // DEBUG: the whole head; VERBOSE: the request line only.
        virtual void logRequest(uint64_t connectionId, uint64_t requestNumber, const Request& request);
        // DEBUG: the whole head; VERBOSE: the status line only.
        virtual void logResponse(uint64_t connectionId, uint64_t requestNumber, const Response& response);
    };
    static std::shared_ptr<RequestLogger> requestLogger();

    // Made by ClientConnection::request.
    ClientRequest(std::shared_ptr<ClientConnection> connection, const Request& request);
    // Aborts what is not finished.
    ~ClientRequest();
    ClientRequest(const ClientRequest&) = delete;
    ClientRequest& operator=(const ClientRequest&) = delete;

    // Writes the request line and headers, once. A request without body is then complete.
    void doRequest();
    // The body to write and then close; a 0-byte stream when the request has none. The same every call.
    Stream::ptr requestStream();
    // Waits for this exchange's turn, then reads and checks the response head; rethrows its failure on
    // every later call.
    void ensureResponse();

    const Request& request() const { return m_request; }
    const Response& response() const { return m_response; }
    const EntityHeaders& responseTrailer() const { return m_responseTrailer; }
    uint64_t requestNumber() const { return m_requestNumber; }

    // The response body (owned by the caller, who keeps the exchange alive through it), made once: empty
    // once the caller dropped it, the null stream when the response has none.
    Stream::ptr responseStream();
    // A reader of a multipart response; MissingMultipartBoundaryException without a boundary.
    Multipart::ptr responseMultipart();
    // The raw connection after a successful CONNECT.
    Stream::ptr connectionStream();

    // Reads and discards what is left of the response, or aborts an exchange not completely written.
    void finish();
    // Abandons the exchange; with abort, a response being read is given up as well, so the connection
    // takes no further exchanges; error records ERROR instead of CANCELED.
    void cancel(bool abort = false, bool error = false);
    // Writing the request failed.
    void requestFailed();

    State requestState() const { return m_requestState; }
    State responseState() const { return m_responseState; }

private:
    void waitForRequest();
    void requestDone();
    void responseDone();
    void readResponseHead();
    bool hasRequestBody() const;
    [[noreturn]] void throwFailure(bool closed);
    void log(const char* text);

    std::shared_ptr<ClientConnection> m_connection;
    uint64_t m_requestNumber = 0;
    Scheduler* m_scheduler = nullptr;
    Fiber::ptr m_fiber;
    Request m_request;
    Response m_response;
    EntityHeaders m_requestTrailer;
    EntityHeaders m_responseTrailer;
    // Each side moves its own state on without the lock; what others read or change is under it.
    std::atomic<State> m_requestState{WAITING};
    std::atomic<State> m_responseState{PENDING};
    std::exception_ptr m_responseException;
    bool m_hasResponseStream = false;
    NotifyStream::ptr m_requestBody;
    Stream::ptr m_requestStream;
    std::weak_ptr<NotifyStream> m_responseStream;
    std::weak_ptr<Multipart> m_responseMultipart;
};

}  // namespace HTTP
}  // namespace Quarnel
