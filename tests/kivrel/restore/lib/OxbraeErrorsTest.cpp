// The error codes and their mappers: synthetic exceptions for every branch of the catch order, and real
// failures (a refused port, an unresolvable name, an untrusted TLS server, rejected HTTP responses).
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <stdexcept>

#include "corvath/vossic.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/OxbraeErrors.h"
#include "platform/error.h"
#include "quarnel/address.h"
#include "quarnel/http/client.h"
#include "quarnel/http/multipart.h"
#include "quarnel/iomanager.h"
#include "quarnel/socket.h"
#include "quarnel/socks.h"
#include "quarnel/streams/socket.h"
#include "quarnel/streams/ssl.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"
#include "support/test_ca.h"
#include "support/tls_peers.h"
#include "tests/quarnel/http/client_helpers.h"

// gtest finds this overload when a comparison of codes fails and prints the code as its signed
// number.
void PrintTo(OxbraeErrorCode code, std::ostream* os) { *os << static_cast<int32_t>(code); }

namespace {

typedef OxbraeErrorCode Code;

// Runs fail and maps whatever it throws. mapCurrentException is called inside the catch block,
// where the exception is still current. A call that throws nothing is recorded as a test failure,
// and SUCCESS is returned.
Code codeOf(const std::function<void()>& fail) {
    try {
        fail();
    } catch (...) {
        return mapCurrentException();
    }
    ADD_FAILURE() << "nothing was thrown";
    return Code::SUCCESS;
}

// Throws a native error, with the API name attached when one is given; the raise below is reached
// only when api is null, because the macro throws.
std::function<void()> win32(DWORD error, const char* api) {
    return [=] {
        if (api)
            QUARNEL_THROW_FROM_ERROR(error, api);
        Quarnel::raiseWin32Error(error);
    };
}

// The exception, default-constructed unless one is passed, is copied into the returned function,
// which throws it each time it runs.
template <class E>
std::function<void()> thrown(E e = E()) {
    return [=] { QUARNEL_THROW(e); };
}

// The mapper sees the exception's type together with the attached error code and getaddrinfo as
// the API.
template <class E>
std::function<void()> nameLookup(DWORD error) {
    return [=] {
        QUARNEL_THROW(E() << Quarnel::errinfo_lasterror(error) << boost::errinfo_api_function("getaddrinfo"));
    };
}

// One row: a label printed on failure, the code that throws, and the code expected from it.
struct ExceptionCase {
    const char* name;
    std::function<void()> fail;
    Code expected;
};

}  // namespace

// The same error can map differently by API: a time-out in connect or ConnectEx is
// CONNECTION_TIMED_OUT, in WSASend it is SEND_FAILED, and in WSARecv or with no API it is
// RECEIVE_FAILED. An exception that belongs to more than one class takes the code of the class
// caught first. Anything unrecognised, even a thrown int, becomes UNKNOWN_ERROR, and the
// account-service exceptions map by their reply text, as the two texts show.
TEST(OxbraeErrors, CatchOrderDecidesEachClass) {
    const ExceptionCase cases[] = {
        {"aborted I/O", win32(ERROR_OPERATION_ABORTED, "GetQueuedCompletionStatus"), Code::CANCELLED},
        {"certificate", [] { throw Quarnel::CertificateVerificationException("bad chain", 50); },
         Code::INSECURE_CONNECTION},
        {"other OpenSSL failure", [] { throw Quarnel::OpenSSLException("handshake"); }, Code::UNKNOWN_ERROR},
        {"access denied, native", win32(ERROR_ACCESS_DENIED, "CreateFileW"), Code::ACCESS_DENIED},
        {"bad path", thrown<Ulvo::BadPathException>(), Code::DISK_MISSING},
        {"path too long", thrown<Ulvo::PathTooLongException>(), Code::PATH_TOO_LONG},
        {"time-out in connect", win32(WSAETIMEDOUT, "connect"), Code::CONNECTION_TIMED_OUT},
        {"time-out in ConnectEx", win32(WSAETIMEDOUT, "ConnectEx"), Code::CONNECTION_TIMED_OUT},
        {"time-out in WSASend", win32(WSAETIMEDOUT, "WSASend"), Code::SEND_FAILED},
        {"time-out in WSARecv", win32(WSAETIMEDOUT, "WSARecv"), Code::RECEIVE_FAILED},
        {"time-out, no API", win32(WSAETIMEDOUT, nullptr), Code::RECEIVE_FAILED},
        {"reset in WSASend", win32(WSAECONNRESET, "WSASend"), Code::SEND_FAILED},
        {"refused in WSARecv", win32(WSAECONNREFUSED, "WSARecv"), Code::RECEIVE_FAILED},
        {"reset in connect", win32(WSAECONNRESET, "connect"), Code::CONNECT_FAILED},
        {"network reset", win32(WSAENETRESET, "connect"), Code::CONNECTION_TIMED_OUT},
        {"network down", win32(WSAENETDOWN, "connect"), Code::NO_INTERNET_CONNECTION},
        {"host unreachable", win32(WSAEHOSTUNREACH, "connect"), Code::NO_INTERNET_CONNECTION},
        {"Win32 host unreachable", win32(ERROR_HOST_UNREACHABLE, "ConnectEx"), Code::NO_INTERNET_CONNECTION},
        {"no name data", nameLookup<Quarnel::NoNameServerDataException>(WSANO_DATA), Code::NO_INTERNET_CONNECTION},
        {"name server failure", nameLookup<Quarnel::TemporaryNameServerFailureException>(WSATRY_AGAIN),
         Code::NO_INTERNET_CONNECTION},
        {"socket error without code", thrown<Quarnel::ConnectionAbortedException>(), Code::CONNECT_FAILED},
        {"stream", thrown<Quarnel::UnexpectedEofException>(), Code::WRITE_ERROR},
        {"disk full", win32(ERROR_DISK_FULL, "WriteFile"), Code::DISK_FULL},
        {"out of memory", win32(ERROR_NOT_ENOUGH_MEMORY, "HeapAlloc"), Code::OUT_OF_MEMORY},
        {"native without mapping", win32(ERROR_FILE_NOT_FOUND, "CreateFileW"), Code::WRITE_ERROR},
        {"user cancelled", win32(ERROR_CANCELLED, nullptr), Code::CANCELLED},
        {"rejected without request",
         [] { throw Quarnel::HTTP::InvalidResponseException(nullptr); }, Code::INVALID_RESPONSE},
        {"prior request failed", thrown<Quarnel::HTTP::PriorRequestFailedException>(), Code::PROTOCOL_ERROR},
        {"HTTP failure", thrown<Quarnel::InvalidMultipartBoundaryException>(), Code::PROTOCOL_ERROR},
        // Also a stream failure, which comes first.
        {"bad header", thrown<Quarnel::HTTP::BadMessageHeaderException>(), Code::WRITE_ERROR},
        {"account service reply", thrown(Corvath::Vossic::VossicException("ERROR: redundant")),
         Code::RESTORE_ALREADY_RUNNING},
        {"unknown account service error", thrown(Corvath::Vossic::VossicException("ERROR: ??")),
         Code::INVALID_RESPONSE},
        {"SOCKS refusal", thrown<Quarnel::SOCKS::InvalidResponseException>(), Code::PROXY_FAILED},
        {"SOCKS without method", thrown<Quarnel::SOCKS::NoAcceptableAuthenticationMethodException>(),
         Code::PROXY_FAILED},
        {"standard library", [] { throw std::runtime_error("x"); }, Code::UNKNOWN_ERROR},
        {"not even an exception", [] { throw 7; }, Code::UNKNOWN_ERROR},
    };
    for (const ExceptionCase& c : cases)
        EXPECT_EQ(codeOf(c.fail), c.expected) << c.name;
}

// A failed QUARNEL_ASSERT throws Quarnel::Assertion, and mapCurrentException passes it on instead
// of returning a code, so it escapes codeOf's catch-all and reaches EXPECT_THROW.
TEST(OxbraeErrors, AnAssertionIsNotSwallowed) {
    EXPECT_THROW(codeOf([] { QUARNEL_ASSERT(1 + 1 == 3); }), Quarnel::Assertion);
}

// The thrown exception carries both the error number and the API name; an exception with neither
// gives -1 and no API.
TEST(OxbraeErrors, AttachedErrorAndApi) {
    try {
        QUARNEL_THROW_FROM_ERROR(ERROR_DISK_FULL, "WriteFile");
    } catch (const std::exception& e) {
        EXPECT_EQ(lastErrorInfo(e), ERROR_DISK_FULL);
        EXPECT_EQ(apiFunctionInfo(e), std::optional<std::string>("WriteFile"));
    }
    const std::runtime_error bare("x");
    EXPECT_EQ(lastErrorInfo(bare), -1);
    EXPECT_EQ(apiFunctionInfo(bare), std::nullopt);
}

// mapWin32Error looks at the number and, for some numbers, at the API name. The same error is
// SEND_FAILED for WSASend and RECEIVE_FAILED for WSARecv, but WRITE_ERROR for any other name or
// none. Numbers with no mapping of their own, the largest DWORD included, also fall back to
// WRITE_ERROR.
TEST(OxbraeErrors, Win32Errors) {
    const struct {
        DWORD error;
        const char* api;
        Code expected;
    } cases[] = {
        {8, nullptr, Code::OUT_OF_MEMORY},
        {64, "WSASend", Code::SEND_FAILED},
        {64, "WSARecv", Code::RECEIVE_FAILED},
        {64, "wsasend", Code::WRITE_ERROR},  // whole and case-sensitive
        {64, "WSASendTo", Code::WRITE_ERROR},
        {64, nullptr, Code::WRITE_ERROR},
        {112, "WriteFile", Code::DISK_FULL},
        {1222, nullptr, Code::NO_INTERNET_CONNECTION},
        {1231, nullptr, Code::NO_INTERNET_CONNECTION},
        {1232, nullptr, Code::NO_INTERNET_CONNECTION},
        {1223, nullptr, Code::CANCELLED},
        {1225, "ConnectEx", Code::CONNECT_FAILED},
        {5, nullptr, Code::WRITE_ERROR},
        {0xFFFFFFFF, nullptr, Code::WRITE_ERROR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mapWin32Error(c.error, c.api), c.expected) << c.error << " " << (c.api ? c.api : "(none)");
}

// Replies are matched ignoring case, as ok and error: invalid password show. Any other reply
// without the "ERROR: " prefix, such as ERROR:REDUNDANT or an empty one, is logged as unrecognised
// and gives UNKNOWN_ERROR. A prefixed but unknown message is logged upper-cased and gives
// INVALID_RESPONSE, so the trailing space in "ERROR: redundant " is enough to miss REDUNDANT.
TEST(OxbraeErrors, ServerReplies) {
    const struct {
        const char* reply;
        Code expected;
        const char* logged;  // the ERROR line's text, or null for none
    } cases[] = {
        {"OK", Code::SUCCESS, nullptr},
        {"ok", Code::SUCCESS, nullptr},
        {"ERROR: REDUNDANT", Code::RESTORE_ALREADY_RUNNING, nullptr},
        {"error: invalid password", Code::AUTHENTICATION_ERROR, nullptr},
        {"ERROR: ACCOUNT SUSPENDED", Code::ACCOUNT_SUSPENDED, nullptr},
        {"ERROR: COULD NOT FIND MACHINE", Code::MACHINE_NOT_FOUND, nullptr},
        {"ERROR: RESTORE DOES NOT BELONG TO USER", Code::RESTORE_NOT_OWNED, nullptr},
        {"ERROR: COULD NOT FIND RESTORE", Code::RESTORE_NOT_FOUND, nullptr},
        {"ERROR: INVALID EMAIL ADDRESS", Code::INVALID_EMAIL_ADDRESS, nullptr},
        {"ERROR: ENCRYPTION ALREADY SET", Code::ENCRYPTION_ALREADY_SET, nullptr},
        {"ERROR: REFERRAL DUPLICATE MACHINE ID", Code::DUPLICATE_MACHINE_ID, nullptr},
        {"ERROR: NO USER SENT", Code::PROTOCOL_ERROR, nullptr},
        {"ERROR: NO MACHINE SENT", Code::PROTOCOL_ERROR, nullptr},
        {"ERROR: NO PASSWORD SENT", Code::PROTOCOL_ERROR, nullptr},
        {"ERROR: NO EMAIL ADDRESS SENT", Code::PROTOCOL_ERROR, nullptr},
        {"ERROR: COULD NOT FIND USER", Code::USER_NOT_FOUND, nullptr},
        {"ERROR: UNRECOGNIZED DOMAIN", Code::UNRECOGNIZED_DOMAIN, nullptr},
        {"ERROR: DB ERROR", Code::SERVER_DATABASE_ERROR, nullptr},
        {"ERROR: INVALID REGION", Code::INVALID_REGION, nullptr},
        {"ERROR: TOO MANY AUTH FAILURES", Code::TOO_MANY_AUTH_FAILURES, nullptr},
        {"ERROR: PLATFORM MISMATCH", Code::PLATFORM_MISMATCH, nullptr},
        {"ERROR:REDUNDANT", Code::UNKNOWN_ERROR, "Unrecognized response from servers: ERROR:REDUNDANT"},
        {"", Code::UNKNOWN_ERROR, "Unrecognized response from servers: "},
        {"ERROR: redundant ", Code::INVALID_RESPONSE, "Unrecognized server error: REDUNDANT "},
        {"ERROR: ", Code::INVALID_RESPONSE, "Unrecognized server error: "},
    };
    for (const auto& c : cases) {
        // Capture starts again for each case, so each check sees only the lines logged for that
        // one reply.
        TestSupport::CapturedLog log("restore:oxbraeerrors");
        EXPECT_EQ(mapServerResponse(c.reply), c.expected) << c.reply;
        if (c.logged) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("ERROR ") + c.logged}) << c.reply;
        } else {
            EXPECT_TRUE(log.lines().empty()) << c.reply;
        }
    }
}

// A code without a text of its own, SUCCESS and values outside the enumeration included, is
// written as "Unknown error code: " and its signed decimal value.
TEST(OxbraeErrors, Texts) {
    const struct {
        Code code;
        const char* text;
    } cases[] = {
        {Code::PROTOCOL_ERROR, "Server protocol error.  Upgrade the Oxbrae?"},
        {Code::FILE_EXISTS, "Skipped -- the file already exists"},
        {Code::ACCESS_DENIED, "Access denied"},
        {Code::SSL_PROTOCOL_ERROR, "SSL protocol error"},
        {Code::CANCELLED, "User canceled the restore"},
        {Code::SUCCESS, "Unknown error code: 0"},
        {Code::ENTRY_EXTRACTION_FAILED, "Unknown error code: -1048573"},
        {Code::ADAPTER_STOPPED, "Unknown error code: -2147483648"},
        {Code::RESTORE_ALREADY_RUNNING, "Unknown error code: -2147483612"},
        {static_cast<Code>(105), "Unknown error code: 105"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorCodeText(c.code), c.text);
}

// A free loopback port has no listener, so the connection is refused and gives CONNECT_FAILED. A
// name under the reserved .invalid domain does not resolve and gives NO_INTERNET_CONNECTION. Both
// run on a fiber of a one-thread IOManager, limited to 60 seconds.
TEST(OxbraeErrorsRealFailures, RefusedPortAndUnresolvableName) {
    Quarnel::IOManager io(1);
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
        EXPECT_EQ(codeOf([&] { ClientTest::connectTo(io, port); }), Code::CONNECT_FAILED);
        EXPECT_EQ(codeOf([] { Quarnel::Address::lookup("no-such-host.invalid:443"); }),
                  Code::NO_INTERNET_CONNECTION);
    });
}

TEST(OxbraeErrorsRealFailures, UntrustedServerCertificate) {
    TestPeers::TestCertificateAuthority ca;
    // The certificate is self-signed, so the client's verification of the server fails during the
    // handshake.
    const TestPeers::IssuedCertificate cert = ca.selfSigned("server", TestPeers::loopbackServerRequest());
    TestPeers::OpenSSLServerPeer server(AF_INET, cert.certPath, cert.keyPath);
    Quarnel::IOManager io(1);
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        std::vector<Quarnel::Address::ptr> addresses =
            Quarnel::Address::lookup("127.0.0.1:" + std::to_string(server.port()));
        // The TCP connection is made first, so that only the TLS handshake in tls->connect fails,
        // and that failure maps to INSECURE_CONNECTION.
        Quarnel::Socket::ptr socket = addresses.at(0)->createSocket(io);
        socket->connect(*addresses[0]);
        auto tls = std::make_shared<Quarnel::SSLStream>(std::make_shared<Quarnel::SocketStream>(socket));
        tls->serverNameIndication("localhost");
        EXPECT_EQ(codeOf([&] { tls->connect(); }), Code::INSECURE_CONNECTION);
    });
}

// The Python peer serves the /status/ paths and /ok on the chosen port; the test waits until it
// listens before connecting.
TEST(OxbraeErrorsRealFailures, RejectedResponsesAndTheConnectionAfterThem) {
    const uint16_t port = TestPeers::freeLoopbackPort(AF_INET);
    TestPeers::PeerProcess server(
        {"python3", std::string(ULVO_SOURCE_DIR) + "/tests/kivrel/restore/lib/status_server.py", std::to_string(port)});
    ASSERT_TRUE(TestPeers::waitForListener(AF_INET, port));
    // Without ext, 404, 409, 416 and 503 have codes of their own, 302 gives INVALID_RESPONSE, 407
    // gives PROXY_FAILED and 500 gives UNEXPECTED_RESPONSE. When the ext query yields a number the
    // mapper accepts, that number replaces the code, with leading digits counting as in 24xyz. For
    // abc, 30 or a number too large for the code's range, the status's code is kept.
    const struct {
        const char* path;
        Code expected;
    } cases[] = {
        {"/status/404", Code::FILE_NOT_ON_SERVER},
        {"/status/409", Code::INVALID_STATE_FROM_SERVER},
        {"/status/416", Code::INVALID_SERVER_COMMAND},
        {"/status/503", Code::SERVICE_UNAVAILABLE},
        {"/status/503?ext=105", static_cast<Code>(105)},
        {"/status/503?ext=30", Code::SERVICE_UNAVAILABLE},
        {"/status/503?ext=abc", Code::SERVICE_UNAVAILABLE},
        {"/status/503?ext=99999999999", Code::SERVICE_UNAVAILABLE},
        {"/status/404?ext=-18", Code::DUPLICATE_MACHINE_ID},
        {"/status/404?ext=-17", static_cast<Code>(-17)},
        {"/status/409?ext=24xyz", static_cast<Code>(24)},
        {"/status/302", Code::INVALID_RESPONSE},
        {"/status/407", Code::PROXY_FAILED},
        {"/status/500", Code::UNEXPECTED_RESPONSE},
    };
    Quarnel::IOManager io(1);
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        // All cases share this one connection, so a rejection that left body bytes unread would
        // break every later request.
        Quarnel::HTTP::ClientConnection::ptr connection = ClientTest::connectTo(io, port);
        for (const auto& c : cases) {
            Quarnel::HTTP::ClientRequest::ptr rejected =
                connection->request(ClientTest::request("127.0.0.1", c.path, Quarnel::HTTP::GET));
            rejected->doRequest();
            // The exception holds the request, and the mapper reads that request's response
            // status.
            EXPECT_EQ(codeOf([&] { throw Quarnel::HTTP::InvalidResponseException(rejected); }), c.expected)
                << c.path;
            // The rejected body was drained, so the same connection answers the next request.
            Quarnel::HTTP::ClientRequest::ptr next =
                connection->request(ClientTest::request("127.0.0.1", "/ok", Quarnel::HTTP::GET));
            next->doRequest();
            // ensureResponse waits for the response before its status line and body are read.
            next->ensureResponse();
            EXPECT_EQ(next->response().statusLine.status, 200) << c.path;
            EXPECT_EQ(ClientTest::bodyOf(*next, 4096), "fine") << c.path;
        }
    });
}
