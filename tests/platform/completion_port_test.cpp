// The completion port over epoll, checked against what Windows does: results, last-error codes, packets.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/completion_port.h"
#include "platform/descriptor.h"
#include "platform/file_io.h"
#include "platform/pipe.h"
#include "support/connected_ends.h"

namespace {

// Completion key that most tests bind their handle with, so each packet can be checked to carry
// the key its handle was associated under.
constexpr ULONG_PTR kKey = 0x5A5A;

// Owns a new completion port that no handle is bound to yet; the destructor closes it only when
// creation returned non-null.
struct Port {
    HANDLE handle = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ~Port() {
        if (handle)
            CloseHandle(handle);
    }
    // One packet or none within the time.
    bool next(OVERLAPPED_ENTRY& entry, DWORD milliseconds = 5000) {
        // Preset to 0 so that a failed call that writes nothing still reads as "no packet".
        ULONG removed = 0;
        BOOL ok = GetQueuedCompletionStatusEx(handle, &entry, 1, &removed, milliseconds, FALSE);
        // True only when the call succeeded and removed exactly one entry; on a time-out this is
        // false and the last error is left as the call set it (later tests read WAIT_TIMEOUT from
        // it).
        return ok && removed == 1;
    }
};

using TestSupport::PipePair;
using TestSupport::SocketPair;

// A finished operation leaves an NT status in Internal; converting it back lets a test compare a
// record against Win32 codes, e.g. a cancelled read reads as ERROR_OPERATION_ABORTED.
DWORD statusOf(const OVERLAPPED& overlapped) {
    return RtlNtStatusToDosError(static_cast<NTSTATUS>(overlapped.Internal));
}

// Three packets with bytes 10, 11, 12 and keys kKey to kKey+2, then a fourth with an all-ones key
// and no OVERLAPPED; a single call with room for 64 must return all four, in posting order.
TEST(CompletionPort, PostedPacketsComeOutInOrderAndInOneBatch) {
    Port port;
    ASSERT_NE(nullptr, port.handle);
    OVERLAPPED records[3] = {};
    for (DWORD i = 0; i < 3; ++i)
        ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 10 + i, kKey + i, &records[i]));
    // A null OVERLAPPED and an all-ones key must pass through unchanged rather than be treated as
    // a special packet.
    ASSERT_TRUE(PostQueuedCompletionStatus(port.handle, 0, ~ULONG_PTR(0), nullptr));
    OVERLAPPED_ENTRY entries[64];
    ULONG removed = 0;
    // Zero time-out: packets already queued must come out without any wait.
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port.handle, entries, 64, &removed, 0, FALSE));
    ASSERT_EQ(4u, removed);
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(kKey + i, entries[i].lpCompletionKey);
        EXPECT_EQ(&records[i], entries[i].lpOverlapped);
        EXPECT_EQ(10 + i, entries[i].dwNumberOfBytesTransferred);
    }
    EXPECT_EQ(~ULONG_PTR(0), entries[3].lpCompletionKey);
    EXPECT_EQ(nullptr, entries[3].lpOverlapped);
}

TEST(CompletionPort, EmptyPortTimesOut) {
    Port port;
    OVERLAPPED_ENTRY entry;
    // Preset to 7 so the test sees a time-out reset the count to 0.
    ULONG removed = 7;
    // Cleared so that WAIT_TIMEOUT can only have come from this call.
    SetLastError(0);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port.handle, &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
    EXPECT_EQ(0u, removed);

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port.handle, &entry, 1, &removed, 30, FALSE));
    EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
    // A 30 ms wait on an empty port must block for at least 30 ms of steady-clock time, not return
    // early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED record;
    // Starts non-null to prove a time-out writes null here, which is how callers of the
    // single-packet form tell a time-out from a failed operation that was dequeued.
    LPOVERLAPPED overlapped = &record;
    EXPECT_FALSE(GetQueuedCompletionStatus(port.handle, &bytes, &key, &overlapped, 0));
    EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
    EXPECT_EQ(nullptr, overlapped);
}

TEST(CompletionPort, RefusesBadArguments) {
    Port port;
    PipePair pipe;
    OVERLAPPED_ENTRY entry;
    ULONG removed;
    // A zero entry count is refused with ERROR_INVALID_PARAMETER before the port is looked at.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port.handle, &entry, 0, &removed, 0, FALSE));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // A pipe end is not a port, so both dequeuing from it and posting to it fail with
    // ERROR_INVALID_HANDLE.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(pipe.read, &entry, 1, &removed, 0, FALSE));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(PostQueuedCompletionStatus(pipe.read, 0, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    // Binding a port to itself is refused.
    EXPECT_EQ(nullptr, CreateIoCompletionPort(port.handle, port.handle, 0, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());

    // A handle is associated once.
    EXPECT_EQ(port.handle, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    // The repeat fails with ERROR_INVALID_PARAMETER even though port and key are the same as the
    // first time.
    EXPECT_EQ(nullptr, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(CompletionPort, PendingPipeReadCompletesThroughThePort) {
    Port port;
    PipePair pipe;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    char buffer[16] = {};
    OVERLAPPED overlapped = {};
    DWORD read = 99;
    // No data yet, so the read pends: FALSE with ERROR_IO_PENDING, and Internal holds
    // STATUS_PENDING until it completes.
    EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, &read, &overlapped));
    EXPECT_EQ(ERROR_IO_PENDING, GetLastError());
    EXPECT_EQ(static_cast<ULONG_PTR>(STATUS_PENDING), overlapped.Internal);

    // One read per direction at a time.
    OVERLAPPED second = {};
    // A second overlapped read on the same end while the first still pends is refused; the byte
    // count pointer may be null for an overlapped call.
    EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &second));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

    DWORD written = 0;
    // A plain blocking write on the unbound end satisfies the pending read.
    ASSERT_TRUE(WriteFile(pipe.write, "hello", 5, &written, nullptr));
    EXPECT_EQ(5u, written);
    OVERLAPPED_ENTRY entry;
    // The packet carries the bound key, the first record's address and 5 bytes; the record itself
    // gets success in Internal and 5 in InternalHigh.
    ASSERT_TRUE(port.next(entry));
    EXPECT_EQ(kKey, entry.lpCompletionKey);
    EXPECT_EQ(&overlapped, entry.lpOverlapped);
    EXPECT_EQ(5u, entry.dwNumberOfBytesTransferred);
    EXPECT_EQ(ERROR_SUCCESS, statusOf(overlapped));
    EXPECT_EQ(5u, overlapped.InternalHigh);
    EXPECT_EQ("hello", std::string(buffer, 5));
}

TEST(CompletionPort, ImmediateSuccessQueuesAPacketUnlessSkipped) {
    Port port;
    PipePair pipe;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    ASSERT_TRUE(WriteFile(pipe.write, "abcdef", 6, nullptr, nullptr));
    char buffer[3];
    OVERLAPPED overlapped = {};
    DWORD read = 0;
    // Six bytes are already waiting, so this overlapped read returns TRUE at once with 3 of them.
    ASSERT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &read, &overlapped));
    EXPECT_EQ(3u, read);
    OVERLAPPED_ENTRY entry;
    // Even though the read succeeded at once, its packet is queued, so a zero wait finds it.
    ASSERT_TRUE(port.next(entry, 0));
    EXPECT_EQ(&overlapped, entry.lpOverlapped);
    EXPECT_EQ(3u, entry.dwNumberOfBytesTransferred);

    // With skipping on success set, the next immediate read still returns the remaining "def" but
    // queues nothing, and the zero wait times out.
    ASSERT_TRUE(SetFileCompletionNotificationModes(
        pipe.read, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE));
    ASSERT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &read, &overlapped));
    EXPECT_EQ("def", std::string(buffer, 3));
    EXPECT_FALSE(port.next(entry, 0));
    EXPECT_EQ(WAIT_TIMEOUT, GetLastError());
}

TEST(CompletionPort, CancelFromAnotherThreadCompletesWithOperationAborted) {
    Port port;
    PipePair pipe;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    char buffer[8];
    OVERLAPPED overlapped = {};
    ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &overlapped));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());

    BOOL cancelled = FALSE;
    // Joined before dequeuing, so the cancel has finished by the time the port is read.
    std::thread([&] { cancelled = CancelIoEx(pipe.read, &overlapped); }).join();
    EXPECT_TRUE(cancelled);

    DWORD bytes = 1;
    ULONG_PTR key = 0;
    LPOVERLAPPED completed = nullptr;
    // A dequeued failed operation makes this return FALSE yet still fill in the record, key and
    // byte count; the non-null record is what separates it from a time-out.
    EXPECT_FALSE(GetQueuedCompletionStatus(port.handle, &bytes, &key, &completed, 5000));
    EXPECT_EQ(ERROR_OPERATION_ABORTED, GetLastError());
    EXPECT_EQ(&overlapped, completed);
    EXPECT_EQ(kKey, key);
    EXPECT_EQ(0u, bytes);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, statusOf(overlapped));

    // Nothing left to cancel; the descriptor takes a new read after a cancelled one.
    EXPECT_FALSE(CancelIoEx(pipe.read, &overlapped));
    // The same record, once completed, is not found for a second cancel.
    EXPECT_EQ(ERROR_NOT_FOUND, GetLastError());
    ASSERT_TRUE(WriteFile(pipe.write, "x", 1, nullptr, nullptr));
    DWORD read = 0;
    // The same OVERLAPPED is reused after its cancelled read; with a byte waiting, the new read
    // succeeds at once with 1 byte.
    EXPECT_TRUE(ReadFile(pipe.read, buffer, sizeof buffer, &read, &overlapped));
    EXPECT_EQ(1u, read);
}

TEST(CompletionPort, CancelIoCancelsOnlyTheCallingThreadsOperations) {
    Port port;
    PipePair pipe;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    char buffer[8];
    OVERLAPPED overlapped = {};
    ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &overlapped));
    // CancelIo on another thread touches only that thread's operations, so the read issued here
    // stays pending and the port stays empty.
    std::thread([&] { EXPECT_TRUE(CancelIo(pipe.read)); }).join();
    OVERLAPPED_ENTRY entry;
    EXPECT_FALSE(port.next(entry, 0));
    // Called on the issuing thread, CancelIo aborts the read, and its packet is queued by the time
    // the call returns.
    EXPECT_TRUE(CancelIo(pipe.read));
    ASSERT_TRUE(port.next(entry, 0));
    EXPECT_EQ(ERROR_OPERATION_ABORTED, statusOf(overlapped));
}

TEST(CompletionPort, EndedPipeFailsReadsWithBrokenPipe) {
    Port port;
    PipePair pipe;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(pipe.read, port.handle, kKey, 0));
    char buffer[8];
    OVERLAPPED overlapped = {};
    ASSERT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &overlapped));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    // Closing the only write end completes the pending read with ERROR_BROKEN_PIPE.
    CloseHandle(pipe.write);
    pipe.write = nullptr;
    OVERLAPPED_ENTRY entry;
    ASSERT_TRUE(port.next(entry));
    EXPECT_EQ(ERROR_BROKEN_PIPE, statusOf(overlapped));
    // Once ended, a read fails at once and queues nothing.
    EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, nullptr, &overlapped));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
    // A read that fails at once on an ended pipe queues no packet, even on a handle bound to the
    // port.
    EXPECT_FALSE(port.next(entry, 0));
    DWORD read = 5;
    // The non-overlapped form fails the same way.
    EXPECT_FALSE(ReadFile(pipe.read, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
}

TEST(CompletionPort, WriteToPipeWithoutReaderFailsWithBrokenPipe) {
    PipePair pipe;
    CloseHandle(pipe.read);
    pipe.read = nullptr;
    // Preset to 3 to show a failed write reports 0 bytes.
    DWORD written = 3;
    EXPECT_FALSE(WriteFile(pipe.write, "abc", 3, &written, nullptr));
    EXPECT_EQ(ERROR_BROKEN_PIPE, GetLastError());
    EXPECT_EQ(0u, written);
}

TEST(CompletionPort, OverlappedWriteCompletesWhenAllBytesAreWritten) {
    Port port;
    PipePair pipe;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(pipe.write, port.handle, kKey, 0));
    // A 1 MiB write is far more than a pipe holds, so it pends until a reader drains it.
    std::string data(1 << 20, 'q');
    // Letters cycle a to z so that a lost, repeated or reordered chunk changes the bytes that are
    // compared.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    OVERLAPPED overlapped = {};
    ASSERT_FALSE(WriteFile(pipe.write, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        DWORD read;
        // The reader stops at the full size or at the first failed read.
        while (received.size() < data.size() && ReadFile(pipe.read, buffer, sizeof buffer, &read, nullptr))
            received.append(buffer, read);
    });
    OVERLAPPED_ENTRY entry;
    // Dequeued before joining, since the write can only finish while the reader drains it.
    ASSERT_TRUE(port.next(entry));
    reader.join();
    // The packet comes once every byte is written, with the full 1 MiB count rather than a partial
    // one.
    EXPECT_EQ(data.size(), entry.dwNumberOfBytesTransferred);
    EXPECT_EQ(ERROR_SUCCESS, statusOf(overlapped));
    EXPECT_TRUE(received == data);
}

TEST(CompletionPort, BothDirectionsOfOneSocketAreOutstandingAtOnce) {
    Port port;
    SocketPair sockets;
    // Bound with key 1 here; packets are told apart by record address, not by key.
    ASSERT_EQ(port.handle, CreateIoCompletionPort(sockets.a, port.handle, 1, 0));
    char in[4];
    OVERLAPPED readRecord = {};
    ASSERT_FALSE(ReadFile(sockets.a, in, sizeof in, nullptr, &readRecord));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());
    // Fill the send buffer so that the write has to wait for the peer.
    std::string big(4 << 20, 'w');
    OVERLAPPED writeRecord = {};
    // A 4 MiB write pends alongside the read already outstanding on the same socket.
    ASSERT_FALSE(WriteFile(sockets.a, big.data(), static_cast<DWORD>(big.size()), nullptr, &writeRecord));
    ASSERT_EQ(ERROR_IO_PENDING, GetLastError());

    // The peer drains the whole write first and only then answers "pong", which is what finishes
    // the pending read.
    std::thread peer([&] {
        std::vector<char> buffer(1 << 16);
        size_t total = 0;
        DWORD read;
        while (total < big.size() && ReadFile(sockets.b, buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            total += read;
        WriteFile(sockets.b, "pong", 4, nullptr, nullptr);
    });
    bool readDone = false, writeDone = false;
    OVERLAPPED_ENTRY entry;
    // Packets may come in either order; the loop ends once both are seen, or when a 5-second wait
    // finds nothing.
    while ((!readDone || !writeDone) && port.next(entry)) {
        if (entry.lpOverlapped == &readRecord)
            readDone = true;
        if (entry.lpOverlapped == &writeRecord)
            writeDone = true;
    }
    peer.join();
    EXPECT_TRUE(readDone && writeDone);
    // InternalHigh holds each operation's byte count: 4 for the read, the full size for the write.
    EXPECT_EQ(4u, readRecord.InternalHigh);
    EXPECT_EQ(big.size(), writeRecord.InternalHigh);
    EXPECT_EQ("pong", std::string(in, 4));
}

TEST(CompletionPort, ClosingAHandleAbortsItsOutstandingOperation) {
    Port port;
    SocketPair sockets;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(sockets.a, port.handle, kKey, 0));
    char buffer[8];
    OVERLAPPED overlapped = {};
    ASSERT_FALSE(ReadFile(sockets.a, buffer, sizeof buffer, nullptr, &overlapped));
    ASSERT_TRUE(CloseHandle(sockets.a));
    sockets.a = nullptr;
    OVERLAPPED_ENTRY entry;
    // A zero wait: the aborted packet is already queued by the time CloseHandle returns.
    ASSERT_TRUE(port.next(entry, 0));
    EXPECT_EQ(&overlapped, entry.lpOverlapped);
    EXPECT_EQ(ERROR_OPERATION_ABORTED, statusOf(overlapped));
}

TEST(CompletionPort, EveryWaitingThreadTakesAPacket) {
    Port port;
    constexpr int kThreads = 4;
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            OVERLAPPED_ENTRY entry;
            if (port.next(entry, 10000))
                ++got;
        });
    // Gives the four threads time to block in their waits before any packet is posted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < kThreads; ++i)
        PostQueuedCompletionStatus(port.handle, 0, i, nullptr);
    for (auto& thread : threads)
        thread.join();
    // Every post must wake a different waiter, so all four count one packet each.
    EXPECT_EQ(kThreads, got.load());
}

TEST(CompletionPort, NoPacketIsLostOrDuplicatedUnderContention) {
    Port port;
    constexpr int kProducers = 4, kConsumers = 4, kEach = 20000;
    // Keys run 0 to 79999 (p * kEach + i) and index this table directly; every slot must end at
    // exactly 1.
    std::vector<std::atomic<int>> seen(kProducers * kEach);
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    // Caps consumers at 60 seconds so that lost packets fail the check instead of hanging the
    // test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&, c] {
            OVERLAPPED_ENTRY entries[8];
            while (received.load() < kProducers * kEach && std::chrono::steady_clock::now() < deadline) {
                ULONG removed = 0;
                // Small batches for some, large for others; a time-out only re-checks the count.
                if (!GetQueuedCompletionStatusEx(port.handle, entries, c % 2 ? 8 : 1, &removed, 50, FALSE))
                    continue;
                // A duplicated packet pushes its slot to 2; a lost one leaves it at 0.
                for (ULONG i = 0; i < removed; ++i)
                    ++seen[entries[i].lpCompletionKey];
                received += static_cast<int>(removed);
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                PostQueuedCompletionStatus(port.handle, 0, static_cast<ULONG_PTR>(p * kEach + i), nullptr);
        });
    for (auto& thread : threads)
        thread.join();
    int wrong = 0;
    for (auto& count : seen)
        wrong += count.load() != 1;
    EXPECT_EQ(0, wrong);
}

TEST(CompletionPort, ClosingThePortReleasesItsWaiters) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    std::vector<DWORD> errors(3);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (auto& error : errors)
        threads.emplace_back([port, &error, &started] {
            OVERLAPPED_ENTRY entry;
            ULONG removed;
            ++started;
            if (!GetQueuedCompletionStatusEx(port, &entry, 1, &removed, 10000, FALSE))
                error = GetLastError();
        });
    // Waits until all three threads have started, then sleeps so they are likely inside their
    // 10-second waits.
    while (started < 3)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto start = std::chrono::steady_clock::now();
    CloseHandle(port);
    for (auto& thread : threads)
        thread.join();
    // Closing the port must release the waiters well before their 10-second time-out, each with
    // ERROR_ABANDONED_WAIT_0.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    for (DWORD error : errors)
        EXPECT_EQ(ERROR_ABANDONED_WAIT_0, error);
}

TEST(CompletionPort, OverlappedFileReadsTakeTheirOffset) {
    char path[] = "/tmp/completion-port-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(10, ::write(fd, "0123456789", 10));
    // Wraps the descriptor as a handle, which is then closed through CloseHandle.
    HANDLE file = Platform::handleFromDescriptor(fd);
    Port port;
    ASSERT_EQ(port.handle, CreateIoCompletionPort(file, port.handle, kKey, 0));
    char buffer[4];
    OVERLAPPED overlapped = {};
    // Offset 6 into the 10-byte file gives "6789"; the read completes at once and still queues a
    // packet.
    overlapped.Offset = 6;
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &read, &overlapped));
    EXPECT_EQ("6789", std::string(buffer, read));
    OVERLAPPED_ENTRY entry;
    EXPECT_TRUE(port.next(entry, 0));
    // Offset 10 equals the file's size, so the read fails with ERROR_HANDLE_EOF.
    overlapped.Offset = 10;
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &read, &overlapped));
    EXPECT_EQ(ERROR_HANDLE_EOF, GetLastError());
    CloseHandle(file);
}

TEST(CompletionPort, NtStatusCarriesWin32Codes) {
    // Each code must survive a round trip through an NT status and back.
    for (DWORD code : {ERROR_SUCCESS, ERROR_OPERATION_ABORTED, ERROR_BROKEN_PIPE, ERROR_HANDLE_EOF, WSAECONNRESET,
                       WSAETIMEDOUT, ERROR_ACCESS_DENIED})
        EXPECT_EQ(code, RtlNtStatusToDosError(Platform::ntStatusFromWin32Error(code))) << code;
    // Pins the exact status value that ERROR_OPERATION_ABORTED is stored as.
    EXPECT_EQ(static_cast<NTSTATUS>(0xC0000120), Platform::ntStatusFromWin32Error(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(ERROR_IO_PENDING, RtlNtStatusToDosError(STATUS_PENDING));
    // A status with no known mapping converts to ERROR_MR_MID_NOT_FOUND.
    EXPECT_EQ(ERROR_MR_MID_NOT_FOUND, RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC0ABCDEF)));
}

}  // namespace
