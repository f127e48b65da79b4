#pragma once
// One HTTP entity as a stream. Reading sends a GET with a Range from the current position; a read that
// fails on the network or ends before the entity's known size is sent again from where it stopped, as
// long as the delay callback agrees. Every answer is checked against the entity tag seen before, so that
// bytes of two versions of the entity are never joined: a change raises EntityChangedException and puts
// the position back to 0. Writing becomes one PUT whose body streams (chunked when the size is unknown).
//
// One fiber uses a stream at a time. A write runs the PUT in a fiber of its own on the caller's
// scheduler; the two meet only through the two futures.

#include <atomic>
#include <functional>

#include "quarnel/future.h"
#include "quarnel/http/broker.h"
#include "quarnel/streams/filter.h"

namespace Quarnel {

// The entity behind the URI is another version than the one being read.
struct EntityChangedException : virtual Exception {};

class HTTPStream : public FilterStream {
public:
    typedef std::shared_ptr<HTTPStream> ptr;

    // Every request is the template with its method and the headers of ranges and conditions replaced.
    // The delay callback is asked, with the count of consecutive failures, whether to read again.
    HTTPStream(const HTTP::Request& requestTemplate, HTTP::RequestBroker::ptr requestBroker,
               std::function<bool(uint64_t)> delayCallback = {});
    ~HTTPStream() override;
    HTTPStream(const HTTPStream&) = delete;
    HTTPStream& operator=(const HTTPStream&) = delete;

    // Opens the GET for the current position without reading, so that response() shows it.
    void start();
    // The same when length bytes (~0 unknown) are about to be read; nothing when a GET is open.
    void start(uint64_t length);
    // Learns the entity's size and tag with one HEAD, at most once.
    void stat();
    // The last accepted response; runs stat() when there is none.
    const HTTP::Response& response();

    // The length of the entity being written, ~0 unknown.
    uint64_t uploadSize = ~0ull;
    // The least each GET asks for, and each ranged PUT announces; ~0 unset.
    uint64_t minimumReadSpan = ~0ull;
    uint64_t minimumWriteSpan = ~0ull;
    // Owned elsewhere and shared with retry brokers, or null for a count per read.
    std::atomic<uint64_t>* sharedRetryCount = nullptr;

    bool supportsHalfClose() override;
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    bool supportsSeek() override { return true; }
    bool supportsTell() override { return true; }
    bool supportsSize() override;
    bool supportsTruncate() override { return true; }
    bool supportsFind() override;
    bool supportsUnread() override;

    using FilterStream::read;
    using FilterStream::write;
    size_t read(Buffer& buffer, size_t length) override;
    size_t write(const Buffer& buffer, size_t length) override;
    long long seek(long long offset, Anchor anchor = BEGIN) override;
    // -2 when the server gives no size.
    long long size() override;
    void truncate(long long size) override;
    void close(CloseType type = BOTH) override;
    void flush(bool flushParent = true) override;
    void cancelRead() override;
    void cancelWrite() override;
    ptrdiff_t find(const std::string& delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true) override;
    ptrdiff_t find(char delimiter, size_t sanitySize = ~size_t(0), bool throwIfNotFound = true) override;
    void unread(const Buffer& buffer, size_t length = ~size_t(0)) override;
    boost::signals2::connection onRemoteClose(const RemoteCloseSlot& slot) override;

private:
    enum class Mode { IDLE, READING, AT_END, WRITING };

    void releaseRequests(bool abort);
    void prepare(const std::string& method);
    std::shared_ptr<HTTP::ClientRequest> send(HTTP::Request& request);
    void openPut(size_t length);
    void doWrite(const std::shared_ptr<HTTP::ClientRequest>& request);
    void emptyPut(uint64_t contentLength, const HTTP::ContentRange& range, std::initializer_list<int> accepted);
    Stream& requireParent();

    HTTP::Request m_template;
    HTTP::Response m_response;
    bool m_responseValid = false;
    HTTP::RequestBroker::ptr m_broker;
    HTTP::ETag m_entityTag;
    uint64_t m_position = 0;
    // -1 not known yet, -2 the server gives none.
    long long m_entitySize = -1;
    // ~0: to the end of the entity, or unbounded.
    uint64_t m_readRemaining = 0;
    uint64_t m_writeRemaining = 0;
    std::function<bool(uint64_t)> m_delayCallback;
    Mode m_mode = Mode::IDLE;
    std::atomic<bool> m_writeInProgress{false};
    bool m_writeAborted = false;
    Future<Void> m_writeReady, m_writeDone;
    std::shared_ptr<HTTP::ClientRequest> m_writeRequest, m_readRequest;
    std::exception_ptr m_writeError;
};

}  // namespace Quarnel
