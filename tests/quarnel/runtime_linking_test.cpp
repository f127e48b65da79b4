/*
 * Tests the run-time bound entry points of Quarnel. The tests check three things: each link binds
 * to the platform function of the same name on first call, a function the platform lacks stays on
 * its Replacement, and binding does not change the caller's last error. The Replacement functions
 * are also called directly to check their fallbacks. These cover fiber conversion, fiber-local
 * storage, stack capture, status mapping, completion-port dequeue (one packet per call),
 * numeric-only inet_pton and GetAddrInfoW, and failures that report ERROR_CALL_NOT_IMPLEMENTED.
 * The address helpers turn a plain function pointer, or the target a link has currently loaded,
 * into void* so that bindings can be compared.
 */
#include "quarnel/runtime_linking.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/completion_port.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/file_io.h"
#include "platform/pipe.h"
#include "platform/stack_backtrace.h"

namespace {

template <typename F>
void* address(F* function) {
    return reinterpret_cast<void*>(function);
}

// Reads the link's current target through load(), so the comparison shows what the link is bound
// to now.
template <typename F>
void* address(const Quarnel::RuntimeLink<F>& link) {
    return address(link.load());
}

}  // namespace

TEST(RuntimeLinking, BindsToThePlatformFunctionOnFirstUse) {
    // This first call is what binds FlsAlloc, so the address check that follows only makes sense
    // after it.
    DWORD index = Quarnel::FlsAlloc(nullptr);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    EXPECT_EQ(address(Quarnel::FlsAlloc), address(&::FlsAlloc));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Quarnel::FlsSetValue(index, &index));
    EXPECT_EQ(Quarnel::FlsGetValue(index), &index);
    // A look-up made while binding does not leak into the caller's last error.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Quarnel::FlsFree(index));

    // The call that binds leaves no frame of its own in the capture: both start in this function.
    void* first[1];
    void* second[1];
    // Each capture asks for one frame starting at depth 0. dladdr maps both return addresses to
    // the start of the enclosing symbol, which must be the same for the call that binds and the
    // call that does not.
    ASSERT_EQ(Quarnel::RtlCaptureStackBackTrace(0, 1, first, nullptr), 1);
    ASSERT_EQ(Quarnel::RtlCaptureStackBackTrace(0, 1, second, nullptr), 1);
    Dl_info firstSymbol{}, secondSymbol{};
    ASSERT_NE(dladdr(first[0], &firstSymbol), 0);
    ASSERT_NE(dladdr(second[0], &secondSymbol), 0);
    EXPECT_NE(firstSymbol.dli_saddr, nullptr);
    EXPECT_EQ(firstSymbol.dli_saddr, secondSymbol.dli_saddr);
    EXPECT_EQ(address(Quarnel::RtlCaptureStackBackTrace), address(&::RtlCaptureStackBackTrace));
}

TEST(RuntimeLinking, MissingFunctionsStayOnTheirReplacement) {
    WIN32_FIND_STREAM_DATA data;
    SetLastError(0);
    // The platform has no FindFirstStreamW, so the call reaches the replacement, which fails with
    // ERROR_CALL_NOT_IMPLEMENTED. The link stays on the replacement afterwards.
    EXPECT_EQ(Quarnel::FindFirstStreamW(L"/tmp", FindStreamInfoStandard, &data, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(address(Quarnel::FindFirstStreamW), address(&Quarnel::Replacement::FindFirstStreamW));
    // Two rounds show that a failed call to a missing function does not rebind the link on the
    // next call.
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(Quarnel::FindNextStreamW(INVALID_HANDLE_VALUE, &data));
        EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
        EXPECT_EQ(address(Quarnel::FindNextStreamW), address(&Quarnel::Replacement::FindNextStreamW));
    }
    // WinHTTP's proxy calls bind to the platform's; its default configuration, which nothing calls, stays
    // missing.
    HINTERNET session = Quarnel::WinHttpOpen(L"agent", 1, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(Quarnel::WinHttpCloseHandle(session));
    EXPECT_EQ(address(Quarnel::WinHttpOpen), address(&::WinHttpOpen));
    EXPECT_EQ(address(Quarnel::WinHttpCloseHandle), address(&::WinHttpCloseHandle));
    WINHTTP_PROXY_INFO info{};
    SetLastError(0);
    EXPECT_FALSE(Quarnel::WinHttpGetDefaultProxyConfiguration(&info));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

    SetLastError(ERROR_ACCESS_DENIED);
    ULONG size = 0;
    // This replacement returns ERROR_CALL_NOT_IMPLEMENTED as its result and leaves the last error
    // at the value set before the call.
    EXPECT_EQ(Quarnel::GetAdaptersAddresses(0, 0, nullptr, nullptr, &size), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(RuntimeLinking, ReplacementsReportNotImplemented) {
    namespace R = Quarnel::Replacement;
    // Each lambda calls one replacement with throwaway arguments and reports whether it returned
    // that function's failure value. The loop then checks that the replacement set
    // ERROR_CALL_NOT_IMPLEMENTED as the last error.
    struct Case {
        const char* name;
        bool (*failed)();
    } cases[] = {
        {"ConvertFiberToThread", [] { return R::ConvertFiberToThread() == FALSE; }},
        {"FlsAlloc", [] { return R::FlsAlloc(nullptr) == FLS_OUT_OF_INDEXES; }},
        {"FlsFree", [] { return R::FlsFree(1) == FALSE; }},
        {"FlsGetValue", [] { return R::FlsGetValue(1) == nullptr; }},
        {"FlsSetValue", [] { return R::FlsSetValue(1, nullptr) == FALSE; }},
        {"RtlCaptureStackBackTrace", [] { return R::RtlCaptureStackBackTrace(0, 4, nullptr, nullptr) == 0; }},
        {"SymFromAddr", [] { return R::SymFromAddr(nullptr, 0, nullptr, nullptr) == FALSE; }},
        {"SymGetLineFromAddr64", [] { return R::SymGetLineFromAddr64(nullptr, 0, nullptr, nullptr) == FALSE; }},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.failed()) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED) << c.name;
    }
}

namespace {

// Runs inside the new fiber. It records in slot 2 whether the thread reads as a fiber, then
// switches back to the thread's fiber in slot 0 instead of returning.
void fiberBody(LPVOID parameter) {
    LPVOID* fibers = static_cast<LPVOID*>(parameter);
    fibers[2] = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(Quarnel::Replacement::IsThreadAFiber()));
    SwitchToFiber(fibers[0]);
}

}  // namespace

TEST(RuntimeLinking, FiberReplacements) {
    // A thread that is no fiber reads as one only after it converted.
    std::thread([] {
        EXPECT_FALSE(Quarnel::Replacement::IsThreadAFiber());
        LPVOID fibers[3] = {ConvertThreadToFiber(nullptr), nullptr, nullptr};
        ASSERT_NE(fibers[0], nullptr);
        EXPECT_TRUE(Quarnel::Replacement::IsThreadAFiber());
        // CreateFiberEx falls back to CreateFiber.
        fibers[1] = Quarnel::Replacement::CreateFiberEx(64 * 1024, 1024 * 1024, 0, &fiberBody, fibers);
        ASSERT_NE(fibers[1], nullptr);
        SwitchToFiber(fibers[1]);
        EXPECT_EQ(fibers[2], reinterpret_cast<LPVOID>(1));
        DeleteFiber(fibers[1]);
        // Converts the thread back before it ends, undoing ConvertThreadToFiber.
        EXPECT_TRUE(::ConvertFiberToThread());
    }).join();
}

TEST(RuntimeLinking, InetPtonReplacementParsesNumericAddresses) {
    unsigned char bytes[16];
    // Returns 1 when the text is an address of the family, 0 (setting WSAHOST_NOT_FOUND) when it
    // is not, and -1 (setting WSAEAFNOSUPPORT) for an unsupported family. For example, "::1" under
    // AF_INET gives 0.
    EXPECT_EQ(Quarnel::inet_pton(AF_INET, "127.0.0.1", bytes), 1);
    EXPECT_EQ(std::memcmp(bytes, "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(Quarnel::inet_pton(AF_INET6, "::1", bytes), 1);
    EXPECT_EQ(std::memcmp(bytes, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16), 0);
    EXPECT_EQ(Quarnel::inet_pton(AF_INET, "localhost", bytes), 0);
    EXPECT_EQ(GetLastError(), WSAHOST_NOT_FOUND);
    EXPECT_EQ(Quarnel::inet_pton(AF_INET, "::1", bytes), 0);
    EXPECT_EQ(Quarnel::inet_pton(AF_UNIX, "127.0.0.1", bytes), -1);
    EXPECT_EQ(GetLastError(), WSAEAFNOSUPPORT);
}

TEST(RuntimeLinking, SystemFunctionsOfThisPlatformAreBound) {
    SetLastError(0);
    EXPECT_EQ(Quarnel::RtlNtStatusToDosError(STATUS_CANCELLED), ERROR_OPERATION_ABORTED);
    EXPECT_EQ(address(Quarnel::RtlNtStatusToDosError), address(&::RtlNtStatusToDosError));
    // The bound CancelIoEx fails on an invalid handle with the platform's own error, which differs
    // from the replacement's ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_FALSE(Quarnel::CancelIoEx(INVALID_HANDLE_VALUE, nullptr));
    EXPECT_EQ(address(Quarnel::CancelIoEx), address(&::CancelIoEx));
    EXPECT_NE(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    PADDRINFOW list = nullptr;
    // The list comes from the platform GetAddrInfoW, so it is freed by the platform FreeAddrInfoW
    // that the link binds to.
    EXPECT_EQ(Quarnel::GetAddrInfoW(L"127.0.0.1", nullptr, nullptr, &list), 0);
    Quarnel::FreeAddrInfoW(list);
    EXPECT_EQ(address(Quarnel::GetAddrInfoW), address(&::GetAddrInfoW));
    EXPECT_EQ(address(Quarnel::FreeAddrInfoW), address(&::FreeAddrInfoW));
}

TEST(RuntimeLinking, StatusAndModeReplacements) {
    SetLastError(ERROR_ACCESS_DENIED);
    // The status replacement signals failure only through its return value and leaves the last
    // error as it was. The two replacements after it set the last error.
    EXPECT_EQ(Quarnel::Replacement::RtlNtStatusToDosError(STATUS_CANCELLED), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(Quarnel::Replacement::SetFileCompletionNotificationModes(nullptr, 1));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_FALSE(Quarnel::Replacement::CancelIoEx(nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST(RuntimeLinking, DequeueReplacementTakesOnePacket) {
    namespace R = Quarnel::Replacement;
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_NE(port, nullptr);
    OVERLAPPED_ENTRY entries[4] = {};
    // removed starts at 7, so the test can see that failing calls reset it to 0.
    ULONG removed = 7;

    // An alertable wait is rejected, and so is a zero-entry array. Both fail with
    // ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(R::GetQueuedCompletionStatusEx(port, entries, 4, &removed, 0, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(removed, 0u);
    EXPECT_FALSE(R::GetQueuedCompletionStatusEx(port, entries, 0, &removed, 0, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // With nothing queued, a 10 ms wait fails and sets WAIT_TIMEOUT as the last error.
    EXPECT_FALSE(R::GetQueuedCompletionStatusEx(port, entries, 4, &removed, 10, FALSE));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    EXPECT_EQ(removed, 0u);

    // Two packets wait, but the replacement takes only one.
    OVERLAPPED posted{};
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 5, 77, &posted));
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 6, 78, &posted));
    // Four entries are offered, but only the first packet (key 77, 5 bytes) is taken. The second
    // call removes the packet with key 78, so the port is empty before the pipe part.
    ASSERT_TRUE(R::GetQueuedCompletionStatusEx(port, entries, 4, &removed, 1000, FALSE));
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entries[0].lpCompletionKey, 77u);
    EXPECT_EQ(entries[0].dwNumberOfBytesTransferred, 5u);
    EXPECT_EQ(entries[0].lpOverlapped, &posted);
    ASSERT_TRUE(R::GetQueuedCompletionStatusEx(port, entries, 4, &removed, 1000, FALSE));

    // The packet of a failed operation (a read cancelled before data came) is removed all the same.
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    // Associates the pipe's read end with the port under key 99. The cancelled read then completes
    // there with that key.
    ASSERT_EQ(CreateIoCompletionPort(readEnd, port, 99, 0), port);
    char buffer[16];
    OVERLAPPED read{};
    EXPECT_FALSE(ReadFile(readEnd, buffer, sizeof(buffer), nullptr, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_TRUE(CancelIoEx(readEnd, &read));
    ASSERT_TRUE(R::GetQueuedCompletionStatusEx(port, entries, 4, &removed, 5000, FALSE));
    EXPECT_EQ(removed, 1u);
    EXPECT_EQ(entries[0].lpOverlapped, &read);
    EXPECT_EQ(entries[0].lpCompletionKey, 99u);
    // Internal holds the operation's NTSTATUS. Mapping it shows that the packet that was removed
    // is the aborted read.
    EXPECT_EQ(RtlNtStatusToDosError(static_cast<NTSTATUS>(read.Internal)), ERROR_OPERATION_ABORTED);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    CloseHandle(port);
}

TEST(RuntimeLinking, AddressLookupReplacement) {
    namespace R = Quarnel::Replacement;
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME | AI_NUMERICHOST;
    // list starts non-null, so the failure case below can show that it is reset to nullptr.
    PADDRINFOW list = reinterpret_cast<PADDRINFOW>(1);
    ASSERT_EQ(R::GetAddrInfoW(L"127.0.0.1", L"8080", &hints, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    EXPECT_EQ(list->ai_socktype, SOCK_STREAM);
    ASSERT_EQ(list->ai_addrlen, sizeof(sockaddr_in));
    const sockaddr_in* ipv4 = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    EXPECT_EQ(ntohs(ipv4->sin_port), 8080);
    // The address is compared in host byte order after ntohl.
    EXPECT_EQ(ntohl(ipv4->sin_addr.s_addr), 0x7f000001u);
    ASSERT_NE(list->ai_canonname, nullptr);
    EXPECT_EQ(std::wstring(list->ai_canonname), L"127.0.0.1");
    EXPECT_EQ(list->ai_next, nullptr);
    R::FreeAddrInfoW(list);
    // Freeing a null list is accepted without effect.
    R::FreeAddrInfoW(nullptr);

    // A non-numeric name both returns WSAHOST_NOT_FOUND and sets it as the last error, and the
    // result list is nulled.
    EXPECT_EQ(R::GetAddrInfoW(L"not-an-address", nullptr, &hints, &list), static_cast<int>(WSAHOST_NOT_FOUND));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(GetLastError(), WSAHOST_NOT_FOUND);

    // Hints that carry more than flags, family, type and protocol resolve nothing.
    ADDRINFOW next{};
    hints.ai_next = &next;
    SetLastError(0);
    // These rejections return ERROR_INVALID_PARAMETER without touching the last error. This
    // applies to hints with ai_next set and to a null result pointer.
    EXPECT_EQ(R::GetAddrInfoW(L"127.0.0.1", nullptr, &hints, &list), static_cast<int>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(R::GetAddrInfoW(L"127.0.0.1", nullptr, nullptr, nullptr), static_cast<int>(ERROR_INVALID_PARAMETER));
}
