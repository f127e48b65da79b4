// Sockets on an I/O manager: connects through ConnectEx and through the event-select path, their failures
// and the names they carry, time-outs, cancellation from another fiber, the peer's close; the socket
// stream over them; and the socket stream broker.

#include "quarnel/socket.h"

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "quarnel/config.h"
#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/socket.h"
#include "support/connected_ends.h"
#include "support/run_on_fiber.h"
#include "test_scheduler.h"

using namespace Quarnel;
using TestSupport::runOnFiber;

namespace {

using Clock = std::chrono::steady_clock;

// Work on the manager's fibers fails its test rather than hang it.
constexpr std::chrono::seconds kWait(60);

// The shared loopback listener, with its address in this library's form.
class Listener : public TestSupport::LoopbackListener {
public:
    // The base class is constructed before m_address, so socketAddress() and socketAddressLength()
    // already describe the listener when Address::create wraps them. A backlog of 0 is what the
    // full-backlog tests pass before calling fill().
    explicit Listener(int family = AF_INET, int backlog = 16)
        : LoopbackListener(family, backlog),
          m_address(Address::create(socketAddress(), socketAddressLength())) {}
    // The reference points into m_address, so it stays valid only while this Listener lives.
    const Address& address() const { return *m_address; }

private:
    Address::ptr m_address;
};

// A loopback address where nothing listens.
Address::ptr refusedAddress() {
    // l is destroyed when the function returns. The caller therefore gets a new Address made from
    // l's address, not l.address(), which refers into l itself.
    Listener l;
    Address::ptr a = Address::create(l.address().socketAddress(), l.address().socketAddressLength());
    return a;
}

// Returns the name stored under boost::errinfo_api_function, or "" when the exception carries
// none. EXPECT_STREQ then fails on a clear mismatch instead of dereferencing a null pointer.
const char* apiOf(const boost::exception& e) {
    const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e);
    return api ? *api : "";
}

// Flips "socket.useconnectex" for the sockets made while it lives.
class ConnectExSetting {
public:
    // m_old reads m_var in the initializer list. This works only because m_var is declared before
    // m_old, so keep that member order. The lookup's default of true applies only if the variable
    // does not exist yet.
    explicit ConnectExSetting(bool use) : m_var(Config::lookup("socket.useconnectex", true)), m_old(m_var->val()) {
        m_var->val(use);
    }
    // Restoring in the destructor puts the old value back even when a failed ASSERT leaves the
    // fiber lambda early. In the loops below each iteration makes its own setting.
    ~ConnectExSetting() { m_var->val(m_old); }

private:
    ConfigVar<bool>::ptr m_var;
    bool m_old;
};

// Blocks the calling thread in plain WSARecv. It appends until the peer's orderly shutdown (0
// bytes) or any error, and the two endings are not told apart.
std::string receiveAll(SOCKET s) {
    std::string all;
    char buf[4096];
    for (;;) {
        WSABUF in{sizeof(buf), buf};
        DWORD n = 0, flags = 0;
        if (WSARecv(s, &in, 1, &n, &flags, nullptr, nullptr) != 0 || n == 0) return all;
        all.append(buf, n);
    }
}

}  // namespace

// Runs four combinations, ConnectEx on and off for IPv4 and IPv6, each with a fresh listener and
// setting.
TEST(Socket, ConnectsSendsAndReceivesOnBothConnectPaths) {
    IOManager io(2);
    for (bool useConnectEx : {true, false}) {
        for (int family : {AF_INET, AF_INET6}) {
            ConnectExSetting setting(useConnectEx);
            Listener listener(family);
            // The peer reads everything before echoing it. The client must therefore shut down its
            // send direction (487) before reading, or both sides would wait forever.
            std::thread peer([&] {
                SOCKET s = listener.accept();
                std::string got = receiveAll(s);
                WSABUF out{static_cast<ULONG>(got.size()), got.data()};
                DWORD sent;
                WSASend(s, &out, 1, &sent, 0, nullptr, nullptr);
                closesocket(s);
            });
            runOnFiber(io, kWait, [&] {
                Socket::ptr socket = listener.address().createSocket(io);
                socket->connect(listener.address());
                EXPECT_EQ(socket->localAddress()->family(), family);
                std::string text(200000, 'x');
                // The bytes cycle through 'a' to 'z', so a chunk that is dropped or out of order
                // changes the comparison. For example, index 27 holds 'b'.
                for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
                size_t done = 0;
                // send may take fewer bytes than offered. done advances by the returned count and
                // the remaining tail is offered again, until all 200000 bytes have gone.
                while (done < text.size()) {
                    Quarnel::iovec entry{static_cast<uint32_t>(text.size() - done), text.data() + done};
                    int flags = 0;
                    done += socket->send(&entry, 1, &flags);
                }
                socket->shutdown(SD_SEND);
                std::string echoed;
                char buf[65536];
                for (;;) {
                    Quarnel::iovec entry{sizeof(buf), buf};
                    int flags = 0;
                    size_t n = socket->receive(&entry, 1, &flags);
                    if (n == 0) break;  // the peer's orderly close
                    echoed.append(buf, n);
                }
                // useConnectEx and family are streamed into the failure message to name the
                // combination that failed.
                EXPECT_EQ(echoed, text) << useConnectEx << family;
            });
            peer.join();
        }
    }
}

// The same refused port is tried on both connect paths. The exception must name the failing call
// and carry WSAECONNREFUSED as its last error.
TEST(Socket, ConnectFailuresCarryTheCallsName) {
    IOManager io(1);
    Address::ptr refused = refusedAddress();
    for (bool useConnectEx : {true, false}) {
        ConnectExSetting setting(useConnectEx);
        runOnFiber(io, kWait, [&] {
            Socket::ptr socket = refused->createSocket(io);
            try {
                socket->connect(*refused);
                ADD_FAILURE() << "connected to a closed port";
            } catch (const ConnectionRefusedException& e) {
                EXPECT_STREQ(apiOf(e), useConnectEx ? "ConnectEx" : "connect");
                EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), WSAECONNREFUSED);
            }
        });
    }
}

TEST(Socket, ConnectExRefusedWithInvalidArgumentFallsBackToEventSelect) {
    IOManager io(1);
    ConnectExSetting setting(true);
    Address::ptr refused = refusedAddress();
    Listener listener;
    std::future<SOCKET> accepted = listener.acceptInBackground();
    runOnFiber(io, kWait, [&] {
        // Asking for the local address first caches it, so connect skips its bind and ConnectEx refuses the
        // unbound socket with WSAEINVAL.
        Socket::ptr socket = listener.address().createSocket(io);
        socket->localAddress();
        // This connect must still succeed after ConnectEx refuses the unbound socket, so the
        // fallback path is checked on success as well as on failure.
        socket->connect(listener.address());
        // The second socket also caches its local address first. The error at 540 therefore comes
        // from the fallback's connect, not from ConnectEx.
        Socket::ptr other = refused->createSocket(io);
        other->localAddress();
        try {
            other->connect(*refused);
            ADD_FAILURE() << "connected to a closed port";
        } catch (const ConnectionRefusedException& e) {
            EXPECT_STREQ(apiOf(e), "connect");
        }
    });
    // accepted.get() waits for the background accept of the first connection, then the accepted
    // socket is closed.
    closesocket(accepted.get());
}

TEST(Socket, ConnectTimesOutOnAFullBacklog) {
    IOManager io(1);
    for (bool useConnectEx : {true, false}) {
        ConnectExSetting setting(useConnectEx);
        // With a backlog of 0 and fill(), further connects stall and neither finishes nor is
        // refused.
        Listener listener(AF_INET, 0);
        listener.fill();
        runOnFiber(io, kWait, [&] {
            Socket::ptr socket = listener.address().createSocket(io);
            // Only sendTimeout is set, and TimedOutException is expected, so connect is bound by
            // sendTimeout.
            socket->sendTimeout = 200000;
            Clock::time_point start = Clock::now();
            try {
                socket->connect(listener.address());
                ADD_FAILURE() << "connected past a full backlog";
            } catch (const TimedOutException& e) {
                EXPECT_STREQ(apiOf(e), useConnectEx ? "ConnectEx" : "connect");
            }
            // The wait must end well within 10 seconds, which shows that the short time-out ended
            // it.
            EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
        });
    }
}

TEST(Socket, CancelConnectBeforeTheWaitEndsItAtOnce) {
    IOManager io(1);
    for (bool useConnectEx : {true, false}) {
        ConnectExSetting setting(useConnectEx);
        Listener listener(AF_INET, 0);
        listener.fill();
        runOnFiber(io, kWait, [&] {
            Socket::ptr socket = listener.address().createSocket(io);
            // The cancellation is made before connect starts and still applies, so connect throws
            // without waiting.
            socket->cancelConnect();
            EXPECT_THROW(socket->connect(listener.address()), OperationAbortedException);
        });
        // ... and from another fiber while it waits.
        runOnFiber(io, kWait, [&] {
            Socket::ptr socket = listener.address().createSocket(io);
            // io has one thread and this fiber holds it. The queued cancel can therefore run only
            // after connect has suspended this fiber. Capturing socket by value keeps it alive
            // until the cancel runs.
            io.schedule([socket] { socket->cancelConnect(); });
            EXPECT_THROW(socket->connect(listener.address()), OperationAbortedException);
        });
    }
}

// A scheduler that counts the work handed to it by threads outside it: the I/O manager's delivery of a
// completed operation's fiber.
class DeliveryCountingScheduler : public QuarnelTest::TestScheduler {
public:
    DeliveryCountingScheduler() : TestScheduler(1) {}
    // Counts needsTickle calls made from threads whose current scheduler is not this one.
    std::atomic<int> deliveries{0};

protected:
    // The call is counted before delegating, so TestScheduler's own tickle bookkeeping still sees
    // every call.
    bool needsTickle(bool queueWasEmpty) override {
        if (Scheduler::current() != this) ++deliveries;
        return TestScheduler::needsTickle(queueWasEmpty);
    }
};

// The connect completes and its fiber is scheduled, but before it runs another fiber cancels: the
// cancellation still ends the connect.
TEST(Socket, CancelConnectAfterTheCompletionArrivedStillEndsIt) {
    // io performs the socket's I/O while the fiber runs on scheduler. The completion reaches
    // scheduler from io's thread, and that hand-over is what deliveries counts.
    IOManager io(1);
    for (bool useConnectEx : {true, false}) {
        ConnectExSetting setting(useConnectEx);
        Listener listener;
        DeliveryCountingScheduler scheduler;
        runOnFiber(scheduler, kWait, [&] {
            Socket::ptr socket = listener.address().createSocket(io);
            // The count is read here so that earlier hand-overs, such as runOnFiber's own
            // schedule, do not satisfy the spin below.
            const int before = scheduler.deliveries.load();
            // Runs once connect waits, and holds the scheduler's one thread until the completion came.
            scheduler.schedule([&, socket] {
                while (scheduler.deliveries.load() == before) std::this_thread::yield();
                // The spin above yields the OS thread, not the fiber. The scheduler's single
                // thread stays busy, so the connect fiber, already queued by the delivery, cannot
                // resume before this cancel.
                socket->cancelConnect();
            });
            try {
                socket->connect(listener.address());
                ADD_FAILURE() << "a cancelled connect succeeded " << useConnectEx;
            } catch (const OperationAbortedException& e) {
                EXPECT_STREQ(apiOf(e), useConnectEx ? "ConnectEx" : "connect");
            }
        });
    }
}

TEST(Socket, ReceiveCancelledFromAnotherFiberAndTimeouts) {
    // Two threads let the queued cancelReceive run while receive is pending on the other.
    IOManager io(2);
    Listener listener;
    SOCKET peer = INVALID_SOCKET;
    std::future<SOCKET> accepted = listener.acceptInBackground();
    runOnFiber(io, kWait, [&] {
        Socket::ptr socket = listener.address().createSocket(io);
        socket->connect(listener.address());
        // This waits for the background accept; the connect above has already given it a peer.
        peer = accepted.get();

        // Cancelled while pending; sticky afterwards.
        io.schedule([socket] { socket->cancelReceive(); });
        char buf[16];
        Quarnel::iovec entry{sizeof(buf), buf};
        int flags = 0;
        // Whether the cancel lands before or during the wait, receive throws. The next line shows
        // that the cancellation stays in force.
        try {
            socket->receive(&entry, 1, &flags);
            ADD_FAILURE() << "received nothing yet returned";
        } catch (const OperationAbortedException& e) {
            EXPECT_STREQ(apiOf(e), "WSARecv");
        }
        EXPECT_THROW(socket->receive(&entry, 1, &flags), OperationAbortedException);

        // A send that cannot go on (the peer reads nothing) times out as WSASend.
        socket->sendTimeout = 100000;
        // The peer never reads, so its window and the local buffers fill with these 1 MiB sends
        // until one blocks past sendTimeout.
        std::vector<char> block(1 << 20);
        Quarnel::iovec out{static_cast<uint32_t>(block.size()), block.data()};
        try {
            for (int i = 0; i < 1000; ++i) socket->send(&out, 1, &flags);
            ADD_FAILURE() << "the peer's window never filled";
        } catch (const TimedOutException& e) {
            EXPECT_STREQ(apiOf(e), "WSASend");
        }
        // After cancelSend every send fails at once.
        socket->cancelSend();
        EXPECT_THROW(socket->send(&out, 1, &flags), OperationAbortedException);
    });
    // peer was set inside the fiber, which has finished by now.
    closesocket(peer);

    // A receive time-out on a quiet connection.
    Listener quiet;
    std::future<SOCKET> quietAccepted = quiet.acceptInBackground();
    runOnFiber(io, kWait, [&] {
        Socket::ptr socket = quiet.address().createSocket(io);
        socket->connect(quiet.address());
        // The quiet peer sends nothing, so only the time-out can end this receive.
        socket->receiveTimeout = 100000;
        char buf[16];
        Quarnel::iovec entry{sizeof(buf), buf};
        int flags = 0;
        try {
            socket->receive(&entry, 1, &flags);
            ADD_FAILURE() << "received from a quiet peer";
        } catch (const TimedOutException& e) {
            EXPECT_STREQ(apiOf(e), "WSARecv");
        }
    });
    peer = quietAccepted.get();
    closesocket(peer);
}

TEST(Socket, RemoteCloseIsSignalledOnceAndNotAfterShutdown) {
    IOManager io(2);
    // The callback is registered before connect on one pass and after it on the other.
    for (bool before : {true, false}) {
        Listener listener;
        SOCKET peer = INVALID_SOCKET;
        std::future<SOCKET> accepted = listener.acceptInBackground();
        std::promise<void> closed;
        Socket::ptr socket;
        runOnFiber(io, kWait, [&] {
            socket = listener.address().createSocket(io);
            if (before) socket->onRemoteClose([&] { closed.set_value(); });
            socket->connect(listener.address());
            if (!before) socket->onRemoteClose([&] { closed.set_value(); });
        });
        peer = accepted.get();
        closesocket(peer);
        // A second call of the callback would make set_value throw, so only one notification is
        // expected. The wait is bounded at 10 seconds.
        EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << before;
        // The socket is released on one of io's fibers rather than on the test thread.
        runOnFiber(io, kWait, [&] { socket.reset(); });
    }

    // After shutdown no notification comes.
    Listener listener;
    SOCKET peer = INVALID_SOCKET;
    std::future<SOCKET> accepted = listener.acceptInBackground();
    std::atomic<int> calls{0};
    Socket::ptr socket;
    runOnFiber(io, kWait, [&] {
        socket = listener.address().createSocket(io);
        socket->connect(listener.address());
        socket->onRemoteClose([&] { ++calls; });
        socket->shutdown(SD_BOTH);
    });
    peer = accepted.get();
    closesocket(peer);
    // This gives a late notification 200 ms to arrive before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.load(), 0);
    runOnFiber(io, kWait, [&] { socket.reset(); });
}

TEST(SocketStream, MovesBuffersAndClosesDirections) {
    IOManager io(2);
    Listener listener;
    SOCKET peer = INVALID_SOCKET;
    std::future<SOCKET> accepted = listener.acceptInBackground();
    runOnFiber(io, kWait, [&] {
        Socket::ptr socket = listener.address().createSocket(io);
        socket->connect(listener.address());
        peer = accepted.get();
        SocketStream stream(socket);
        char text[] = "segmented";
        // 9 is the length of "segmented", without its terminator.
        WSABUF out{9, text};
        DWORD sent;
        ASSERT_EQ(WSASend(peer, &out, 1, &sent, 0, nullptr, nullptr), 0);
        Buffer buffer;
        // TCP may deliver only part of the text, so the check accepts any n of at least 1 and
        // compares with the first n characters.
        size_t n = stream.read(buffer, 65536);
        EXPECT_GE(n, 1u);
        EXPECT_EQ(buffer.readAvailable(), n);
        EXPECT_EQ(buffer.toString(), std::string("segmented", n));

        // A buffer write sends its readable bytes without consuming them.
        Buffer data("hello");
        // copyIn appends, so 5 + 6 = 11 bytes are readable.
        data.copyIn(std::string(" world"));
        EXPECT_EQ(stream.write(data, data.readAvailable()), 11u);
        EXPECT_EQ(data.readAvailable(), 11u);

        // Closing a stream that does not own its socket leaves the socket alone.
        SocketStream borrowed(socket, false);
        // borrowed was made with false, and stream still writes afterwards.
        borrowed.close(Stream::WRITE);
        EXPECT_EQ(stream.write("!", 1), 1u);

        stream.close(Stream::WRITE);
        try {
            stream.write("late", 4);
            ADD_FAILURE() << "wrote after closing the write direction";
        } catch (const BrokenPipeException& e) {
            EXPECT_STREQ(apiOf(e), "WSASend");
            // The failure is reported as WSASend with WSAESHUTDOWN.
            EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), WSAESHUTDOWN);
        }
        // receiveAll blocks until the peer sees the end of stream that close(Stream::WRITE) sent.
        EXPECT_EQ(receiveAll(peer), "hello world!");
    });
    closesocket(peer);
}

TEST(SocketStreamBroker, LookupTextsFromURIs) {
    struct Case {
        const char* uri;
        const char* text;
    } cases[] = {
        {"https://server:8443/x", "server:8443"},
        {"https://server/x", "server:https"},
        {"//server/x", "server"},
        {"http://[::1]:8080/", "[::1]:8080"},
    };
    // An explicit port is kept, a missing port gives the scheme name, a URI with neither gives the
    // host alone, and IPv6 keeps its brackets.
    for (const Case& c : cases) EXPECT_EQ(HTTP::SocketStreamBroker::lookupText(URI(c.uri)), c.text) << c.uri;
}

TEST(SocketStreamBroker, ConnectsRefusesAndCancels) {
    IOManager io(2);
    Listener listener;
    std::future<SOCKET> accepted = listener.acceptInBackground();
    auto broker = std::make_shared<HTTP::SocketStreamBroker>(&io);
    // 796 checks that this value is copied into the connection's sendTimeout.
    broker->connectTimeout = 5000000;
    Socket::ptr seen;
    // The broker hands each socket it makes to this callback, so seen can be compared with the
    // stream's socket.
    broker->socketCallback = [&](Socket::ptr s) { seen = s; };
    runOnFiber(io, kWait, [&] {
        Stream::ptr stream = broker->getStream(URI("http://127.0.0.1:" + std::to_string(listener.port()) + "/"));
        // If the stream is not a SocketStream the cast gives null, and the ASSERT leaves the
        // lambda.
        auto socketStream = std::dynamic_pointer_cast<SocketStream>(stream);
        ASSERT_TRUE(socketStream);
        EXPECT_EQ(socketStream->socket(), seen);
        EXPECT_EQ(seen->sendTimeout, 5000000u);  // the connect time-out stays on the connection
    });
    closesocket(accepted.get());

    Address::ptr refused = refusedAddress();
    // The cast relies on refused coming from an AF_INET listener.
    const uint16_t port = std::static_pointer_cast<IPAddress>(refused)->port();
    runOnFiber(io, kWait, [&] {
        EXPECT_THROW(broker->getStream(URI("http://127.0.0.1:" + std::to_string(port) + "/")),
                     ConnectionRefusedException);
        // Names under .invalid are reserved and never resolve, so the lookup fails.
        EXPECT_THROW(broker->getStream(URI("http://no-such-host.invalid/")), HostNotFoundException);
    });

    // cancelPending ends a connect under way, and every later getStream.
    Listener full(AF_INET, 0);
    full.fill();
    const std::string fullUri = "http://127.0.0.1:" + std::to_string(full.port()) + "/";
    // From now on, each socket the broker hands over triggers a scheduled cancelPending on io
    // while its connect waits on the filled listener.
    broker->socketCallback = [&](Socket::ptr) { io.schedule([broker] { broker->cancelPending(); }); };
    runOnFiber(io, kWait, [&] { EXPECT_THROW(broker->getStream(URI(fullUri)), OperationAbortedException); });
    // A second getStream to the same full listener also ends in OperationAbortedException.
    runOnFiber(io, kWait, [&] { EXPECT_THROW(broker->getStream(URI(fullUri)), OperationAbortedException); });
}
