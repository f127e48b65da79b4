#include "quarnel/runtime_linking.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/error.h"
#include "platform/stack_backtrace.h"

namespace {

template <typename F>
void* address(F* function) {
    return reinterpret_cast<void*>(function);
}

}  // namespace

TEST(RuntimeLinking, BindsToThePlatformFunctionOnFirstUse) {
    DWORD index = Quarnel::FlsAlloc(nullptr);
    ASSERT_NE(index, FLS_OUT_OF_INDEXES);
    EXPECT_EQ(address(Quarnel::FlsAlloc), address(&::FlsAlloc));
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Quarnel::FlsSetValue(index, &index));
    EXPECT_EQ(Quarnel::FlsGetValue(index), &index);
    // A look-up made while binding does not leak into the caller's last error.
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Quarnel::FlsFree(index));

    void* frames[2];
    EXPECT_GT(Quarnel::RtlCaptureStackBackTrace(0, 2, frames, nullptr), 0);
    EXPECT_EQ(address(Quarnel::RtlCaptureStackBackTrace), address(&::RtlCaptureStackBackTrace));
}

TEST(RuntimeLinking, MissingFunctionsStayOnTheirReplacement) {
    WIN32_FIND_STREAM_DATA data;
    SetLastError(0);
    EXPECT_EQ(Quarnel::FindFirstStreamW(L"/tmp", FindStreamInfoStandard, &data, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(address(Quarnel::FindFirstStreamW), address(&Quarnel::Replacement::FindFirstStreamW));
    for (int i = 0; i < 2; ++i) {
        SetLastError(0);
        EXPECT_FALSE(Quarnel::FindNextStreamW(INVALID_HANDLE_VALUE, &data));
        EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
        EXPECT_EQ(address(Quarnel::FindNextStreamW), address(&Quarnel::Replacement::FindNextStreamW));
    }
    SetLastError(ERROR_ACCESS_DENIED);
    ULONG size = 0;
    EXPECT_EQ(Quarnel::GetAdaptersAddresses(0, 0, nullptr, nullptr, &size), ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(RuntimeLinking, ReplacementsReportNotImplemented) {
    namespace R = Quarnel::Replacement;
    struct Case {
        const char* name;
        bool failed;
    } cases[] = {
        {"ConvertFiberToThread", R::ConvertFiberToThread() == FALSE},
        {"FlsAlloc", R::FlsAlloc(nullptr) == FLS_OUT_OF_INDEXES},
        {"FlsFree", R::FlsFree(1) == FALSE},
        {"FlsGetValue", R::FlsGetValue(1) == nullptr},
        {"FlsSetValue", R::FlsSetValue(1, nullptr) == FALSE},
        {"RtlCaptureStackBackTrace", R::RtlCaptureStackBackTrace(0, 4, nullptr, nullptr) == 0},
        {"SymFromAddr", R::SymFromAddr(nullptr, 0, nullptr, nullptr) == FALSE},
        {"SymGetLineFromAddr64", R::SymGetLineFromAddr64(nullptr, 0, nullptr, nullptr) == FALSE},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_TRUE(c.failed) << c.name;
    }
    // Each call above set 120; check one in isolation too.
    SetLastError(0);
    R::FlsGetValue(3);
    EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

namespace {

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
        EXPECT_TRUE(::ConvertFiberToThread());
    }).join();
}

TEST(RuntimeLinking, InetPtonReplacementParsesNumericAddresses) {
    unsigned char bytes[16];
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
