// The SOCKS5 CONNECT client: the bytes it sends and how it reads every kind of reply, against a scripted
// proxy; then through a real dante server, with and without the login dante may demand.

#include "quarnel/socks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

#include "quarnel/http/socket_stream_broker.h"
#include "quarnel/iomanager.h"
#include "support/proxy_peers.h"
#include "support/run_on_fiber.h"

using namespace Quarnel;

namespace {

// A proxy that answers with a fixed script, one byte per read as the slowest network would, and records
// what the client wrote.
class ScriptedStream : public Stream {
public:
    explicit ScriptedStream(std::string reply) : m_reply(std::move(reply)) {}
    bool supportsRead() override { return true; }
    bool supportsWrite() override { return true; }
    // Hands back one byte per call, and 0 when the script is used up or nothing is asked. The
    // client therefore has to keep reading until each field is complete.
    size_t read(void* buffer, size_t len) override {
        if (m_offset == m_reply.size() || len == 0) return 0;
        static_cast<char*>(buffer)[0] = m_reply[m_offset++];
        return 1;
    }
    // Takes at most 2 bytes at a time, so that the client has to loop.
    size_t write(const void* buffer, size_t len) override {
        const size_t n = std::min<size_t>(len, 2);
        written.append(static_cast<const char*>(buffer), n);
        return n;
    }
    // Shows what the client left unread. Tests compare it to the payload placed after the reply,
    // which proves the client read the reply exactly and no further.
    std::string rest() const { return m_reply.substr(m_offset); }
    std::string written;

private:
    std::string m_reply;
    size_t m_offset = 0;
};

// Hands out the same scripted stream for any URI and keeps the text of the last URI asked for.
// asked stays empty when getStream was never called.
class ScriptedBroker : public HTTP::StreamBroker {
public:
    explicit ScriptedBroker(std::string reply) : stream(std::make_shared<ScriptedStream>(std::move(reply))) {}
    Stream::ptr getStream(const URI& uri) override {
        asked = uri.toString();
        return stream;
    }
    std::shared_ptr<ScriptedStream> stream;
    std::optional<std::string> asked;
};

// Each int is cast to char, so values such as 200 and 0xBB keep their low eight bits.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The greeting reply: version 5, method 0, so no login follows.
const std::string kAccept = bytes({5, 0});
// A CONNECT reply with status 0 and an IPv4 bound address. It is ten bytes in all, and its port
// bytes 0x1F 0x90 read as 31*256 + 144 = 8080.
const std::string kGranted = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90});

// Takes the first address the lookup returns. The literals used here carry a port, so that port
// travels with the target.
IPAddress::ptr ip(const std::string& text) {
    return std::dynamic_pointer_cast<IPAddress>(Address::lookup(text).front());
}

// Each case's bytes must follow the greeting 5,1,0: version 5, one method offered, method 0 with
// no login. Then comes the CONNECT request: version 5, command 1, reserved 0, the address type,
// the address, and the port high byte first. Port 443 goes out as 1,0xBB (1*256 + 187).
TEST(SocksTunnel, RequestBytesForEachKindOfTarget) {
    // 200 fits the single length byte of the name form and is sent as the byte 200.
    const std::string longName(200, 'n');
    struct Case {
        const char* what;
        // When set, the address and its own port are sent, and host and port are ignored. In the
        // IPv4 case, port 1 is passed but 8080 appears on the wire.
        IPAddress::ptr target;
        std::string host;
        uint16_t port;
        std::string request;
    } cases[] = {
        {"name", nullptr, "example.test", 443, bytes({5, 1, 0, 3, 12}) + "example.test" + bytes({1, 0xBB})},
        {"200-byte name", nullptr, longName, 80, bytes({5, 1, 0, 3, 200}) + longName + bytes({0, 80})},
        {"IPv4, its own port", ip("192.0.2.7:8080"), "ignored", 1, bytes({5, 1, 0, 1, 192, 0, 2, 7, 0x1F, 0x90})},
        {"IPv6", ip("[2001:db8::1]:443"), "", 1,
         bytes({5, 1, 0, 4, 0x20, 1, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xBB})},
    };
    for (const Case& c : cases) {
        // Greeting reply, granted CONNECT reply, then payload. Only the payload may remain unread.
        auto broker = std::make_shared<ScriptedBroker>(kAccept + kGranted + "target");
        Stream::ptr stream = SOCKS::tunnel(broker, URI("socks://proxy:1080"), c.target, c.host, c.port);
        // tunnel returns the broker's own stream, positioned just after the reply.
        EXPECT_EQ(stream, broker->stream) << c.what;
        EXPECT_EQ(*broker->asked, "socks://proxy:1080") << c.what;
        EXPECT_EQ(broker->stream->written, bytes({5, 1, 0}) + c.request) << c.what;
        EXPECT_EQ(broker->stream->rest(), "target") << c.what;
    }
}

// The bound address in the reply must be skipped exactly. That means 4 bytes for type 1, 16 for
// type 4, or a length byte plus that many bytes for type 3, followed by two port bytes. Otherwise
// "first byte" would be partly eaten or have reply bytes left before it. The empty name is a
// length of 0 followed straight by the port.
TEST(SocksTunnel, SkipsTheWholeBoundAddressOfEveryType) {
    struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"IPv4", kGranted},
        {"IPv6", bytes({5, 0, 0, 4}) + std::string(16, '\xEE') + bytes({0, 1})},
        {"name", bytes({5, 0, 0, 3, 9}) + "proxy.lan" + bytes({0, 1})},
        {"empty name", bytes({5, 0, 0, 3, 0, 0, 1})},
        {"longest name", bytes({5, 0, 0, 3, 255}) + std::string(255, 'x') + bytes({0, 1})},
    };
    for (const Case& c : cases) {
        auto broker = std::make_shared<ScriptedBroker>(kAccept + c.reply + "first byte");
        SOCKS::tunnel(broker, URI("socks://proxy"), nullptr, "h", 80);
        EXPECT_EQ(broker->stream->rest(), "first byte") << c.what;
    }
}

// What a case expects of the exception the tunnel threw.
using Check = std::function<void(const std::exception_ptr&)>;

// Passes when the exception is an E or derives from one; any other exception adds a failure.
template <class E>
Check is() {
    return [](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const E&) {
        } catch (...) {
            ADD_FAILURE() << "other exception";
        }
    };
}

// Expects an InvalidResponseException whose errinfo_reply_byte holds the offending byte. That is
// the status byte, or the reserved byte when the status is 0, as the "reserved byte set" case
// shows with 7.
Check refusedWith(int byte) {
    return [byte](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const SOCKS::InvalidResponseException& x) {
            const int* held = boost::get_error_info<SOCKS::errinfo_reply_byte>(x);
            ASSERT_TRUE(held);
            EXPECT_EQ(*held, byte);
        } catch (...) {
            ADD_FAILURE() << "other exception";
        }
    };
}

// A version other than 5, or a chosen method other than 0 or 0xFF, is a protocol violation, and so
// is address type 2. A non-zero status or reserved byte is an invalid response. A stream that ends
// anywhere before the reply is complete gives UnexpectedEofException.
TEST(SocksTunnel, RefusedAndBrokenReplies) {
    const Check violation = is<SOCKS::ProtocolViolationException>();
    const Check eof = is<UnexpectedEofException>();
    struct Case {
        const char* what;
        std::string reply;
        Check check;
    } cases[] = {
        {"login demanded", bytes({5, 0xFF}), is<SOCKS::NoAcceptableAuthenticationMethodException>()},
        {"user/password chosen", bytes({5, 2}), violation},
        {"SOCKS4 greeting reply", bytes({4, 0}), violation},
        {"SOCKS4 CONNECT reply", kAccept + bytes({4, 0, 0, 1}), violation},
        {"connection refused", kAccept + bytes({5, 5, 0, 1}), refusedWith(5)},
        {"host unreachable", kAccept + bytes({5, 4, 0, 1}), refusedWith(4)},
        {"reserved byte set", kAccept + bytes({5, 0, 7, 1}), refusedWith(7)},
        {"unknown address type", kAccept + bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}), violation},
        {"nothing at all", "", eof},
        {"closed after the version", bytes({5}), eof},
        {"closed before the CONNECT reply", kAccept, eof},
        {"closed inside the reply head", kAccept + bytes({5, 0, 0}), eof},
        {"closed inside the bound address", kAccept + bytes({5, 0, 0, 4, 1, 2, 3}), eof},
        {"closed inside the bound name", kAccept + bytes({5, 0, 0, 3, 5, 'a', 'b'}), eof},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto broker = std::make_shared<ScriptedBroker>(c.reply);
        std::exception_ptr thrown;
        try {
            SOCKS::tunnel(broker, URI("socks://proxy"), nullptr, "h", 80);
        } catch (...) {
            thrown = std::current_exception();
        }
        // Every case must throw; without this a case that returned normally would pass.
        ASSERT_TRUE(thrown);
        c.check(thrown);
    }
}

// An empty name is refused, and so is a 256-byte one, which exceeds what the one-byte length can
// hold. The refusal comes before the broker is asked for a stream, so asked stays empty.
TEST(SocksTunnel, NamesThatCannotBeSentAreRefusedBeforeConnecting) {
    for (const std::string& name : {std::string(), std::string(256, 'n')}) {
        auto broker = std::make_shared<ScriptedBroker>(kAccept + kGranted);
        EXPECT_THROW(SOCKS::tunnel(broker, URI("socks://proxy"), nullptr, name, 80), std::invalid_argument);
        EXPECT_FALSE(broker->asked);
    }
}

// Through dante to python's http.server: by name, by IPv4 address, and to a port where nothing listens.
TEST(SocksTunnelDante, ReachesTargetsThroughARealProxy) {
    TestPeers::DantePeer dante;
    TestPeers::TempDir dir;
    TestPeers::writeFile(dir.file("hello.txt"), "through the tunnel\n");
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                                   dir.path(), std::to_string(port)});
    // Waits until the server accepts connections, so the first fetch does not race its start.
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    // Nothing is started on this port, so the proxy's connection to it is refused.
    const uint16_t closedPort = TestPeers::freeLoopbackPort(AF_INET);

    IOManager io(2);
    auto broker = std::make_shared<HTTP::SocketStreamBroker>(&io);
    // Writes the whole request, looping over partial writes, then reads until read returns 0. With
    // HTTP/1.0 the server closes after its one answer, and that ends the loop.
    auto fetch = [&](Stream::ptr stream) {
        const std::string request = "GET /hello.txt HTTP/1.0\r\n\r\n";
        for (size_t done = 0; done < request.size();) done += stream->write(request.data() + done, request.size() - done);
        std::string answer;
        char buffer[4096];
        while (size_t n = stream->read(buffer, sizeof(buffer))) answer.append(buffer, n);
        return answer;
    };
    // The tunnels and fetches run on a fiber of io, with a limit of 60 seconds.
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        // The dotted text goes out in the name form, so the proxy has to resolve it itself.
        std::string byName = fetch(SOCKS::tunnel(broker, URI(dante.uri()), nullptr, "127.0.0.1", port));
        EXPECT_EQ(byName.substr(0, 12), "HTTP/1.0 200");
        EXPECT_NE(byName.find("\r\n\r\nthrough the tunnel\n"), std::string::npos);

        // With an IP target, the empty host and port 1 are ignored and the address's own port is
        // used.
        std::string byAddress =
            fetch(SOCKS::tunnel(broker, URI(dante.uri()), ip("127.0.0.1:" + std::to_string(port)), "", 1));
        EXPECT_NE(byAddress.find("through the tunnel"), std::string::npos);

        try {
            SOCKS::tunnel(broker, URI(dante.uri()), nullptr, "127.0.0.1", closedPort);
            ADD_FAILURE() << "a closed port was reached";
        } catch (const SOCKS::InvalidResponseException& e) {
            EXPECT_EQ(*boost::get_error_info<SOCKS::errinfo_reply_byte>(e), 5);  // connection refused
        }
    });
    // The proxy itself made the connections.
    EXPECT_NE(dante.log().find("127.0.0.1." + std::to_string(port)), std::string::npos) << dante.log();
}

TEST(SocksTunnelDante, AProxyThatDemandsALoginIsRefusedCleanly) {
    // Passing true makes this proxy demand a login. The failure comes at the greeting, so port 9
    // is never contacted.
    TestPeers::DantePeer dante(true);
    IOManager io(2);
    auto broker = std::make_shared<HTTP::SocketStreamBroker>(&io);
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        EXPECT_THROW(SOCKS::tunnel(broker, URI(dante.uri()), nullptr, "127.0.0.1", 9),
                     SOCKS::NoAcceptableAuthenticationMethodException);
    });
}

}  // namespace
