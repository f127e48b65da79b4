// The framework's callers of run-time bound functions (fibers, sockets, name lookup) reach them through
// their entry points, so that a replacement put there is what runs, and their fallbacks work with it.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "entry_point_stand_in.h"
#include "platform/completion_port.h"
#include "platform/fiber.h"
#include "platform/winsock.h"
#include "quarnel/address.h"
#include "quarnel/fiber.h"
#include "quarnel/iomanager.h"
#include "quarnel/socket.h"
#include "support/run_on_fiber.h"

namespace {

using namespace Quarnel;
using QuarnelTest::EntryPointStandIn;

TEST(RuntimeLinkingCallers, FibersMakeStacksAndConvertThreadsThroughTheEntryPoints) {
    // The replacement of CreateFiberEx makes the fiber with CreateFiber, which must do as well.
    EntryPointStandIn<Quarnel::CreateFiberEx> create(&Replacement::CreateFiberEx);
    EntryPointStandIn<Quarnel::IsThreadAFiber> isFiber(&Replacement::IsThreadAFiber);
    EntryPointStandIn<Quarnel::ConvertFiberToThread> convertBack(&::ConvertFiberToThread);
    bool ran = false;
    std::thread([&] {
        auto fiber = std::make_shared<Fiber>([&] { ran = true; });
        fiber->resume();
        EXPECT_EQ(fiber->state(), Fiber::TERM);
    }).join();  // the thread's main fiber goes with the thread, converting it back
    EXPECT_TRUE(ran);
    EXPECT_GE(create.calls(), 1);
    EXPECT_GE(isFiber.calls(), 1);
    EXPECT_GE(convertBack.calls(), 1);
}

TEST(RuntimeLinkingCallers, FiberLocalStorageGoesThroughTheEntryPoints) {
    EntryPointStandIn<Quarnel::FlsAlloc> alloc(&::FlsAlloc);
    EntryPointStandIn<Quarnel::FlsSetValue> set(&::FlsSetValue);
    EntryPointStandIn<Quarnel::FlsGetValue> get(&::FlsGetValue);
    EntryPointStandIn<Quarnel::FlsFree> free(&::FlsFree);
    const uint64_t index = Fiber::flsAlloc();
    Fiber::flsSet(index, 42);
    EXPECT_EQ(Fiber::flsGet(index), 42);
    Fiber::flsFree(index);
    EXPECT_GE(alloc.calls(), 1);
    EXPECT_GE(set.calls(), 1);
    EXPECT_GE(get.calls(), 1);
    EXPECT_GE(free.calls(), 1);
}

TEST(RuntimeLinkingCallers, SocketsWithoutTheSkipModeReadTheirStatusThroughTheEntryPoint) {
    // Without the skip-on-success mode every operation completes through the port.
    EntryPointStandIn<Quarnel::SetFileCompletionNotificationModes> modes(
        &Replacement::SetFileCompletionNotificationModes);
    EntryPointStandIn<Quarnel::RtlNtStatusToDosError> status(&::RtlNtStatusToDosError);

    // A loopback listener whose backlog takes the connection.
    SOCKET listener = WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof local;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&local), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);
    Address::ptr address = Address::create(reinterpret_cast<sockaddr*>(&local), length);

    IOManager io(1);
    TestSupport::runOnFiber(io, std::chrono::seconds(60), [&] {
        Socket::ptr socket = address->createSocket(io);
        socket->connect(*address);
        char text[] = "through the port";
        Quarnel::iovec entry{sizeof text, text};
        int flags = 0;
        EXPECT_EQ(socket->send(&entry, 1, &flags), sizeof text);
    });
    closesocket(listener);
    EXPECT_GE(modes.calls(), 1);
    EXPECT_GE(status.calls(), 2);
}

TEST(RuntimeLinkingCallers, NameLookupUsesTheEntryPointsAsAPair) {
    // The replacement's list is one the replacement alone can free.
    EntryPointStandIn<Quarnel::GetAddrInfoW> lookup(&Replacement::GetAddrInfoW);
    EntryPointStandIn<Quarnel::FreeAddrInfoW> release(&Replacement::FreeAddrInfoW);
    std::vector<Address::ptr> found = Address::lookup("127.0.0.1:8080");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0]->family(), AF_INET);
    EXPECT_EQ(std::static_pointer_cast<IPAddress>(found[0])->port(), 8080);
    EXPECT_EQ(lookup.calls(), 1);
    EXPECT_EQ(release.calls(), 1);
}

}  // namespace
