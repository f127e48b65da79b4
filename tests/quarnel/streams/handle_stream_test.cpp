#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/pipe.h"
#include "quarnel/exception.h"
#include "quarnel/iomanager.h"
#include "quarnel/streams/handle.h"
#include "quarnel/streams/memory.h"
#include "quarnel/streams/transfer.h"
#include "support/run_on_fiber.h"

using namespace Quarnel;

// Both ends of a pipe as overlapped streams of one I/O manager: a writer far ahead of the pipe's capacity
// and a reader in another fiber, neither blocking a thread.
TEST(HandleStream, OverlappedPipeThroughAnIOManager) {
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    IOManager io(1);
    std::string sent(1 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    auto received = std::make_shared<MemoryStream>();
    TestSupport::runOnFiber(io, std::chrono::seconds(30), [&] {
        auto reader = std::make_shared<HandleStream>();
        reader->init(readEnd, &io, nullptr, true);
        auto writer = std::make_shared<HandleStream>();
        writer->init(writeEnd, &io, nullptr, true);
        EXPECT_FALSE(reader->supportsSeek());
        std::promise<void> written;
        io.schedule([&] {
            size_t at = 0;
            while (at < sent.size()) at += writer->write(sent.data() + at, sent.size() - at);
            writer->close();
            written.set_value();
        });
        EXPECT_EQ(transferStream(*reader, *received, sent.size()), sent.size());
        // The writer is gone: a pipe that ended is an unexpected end of data, as on Windows.
        char byte;
        EXPECT_THROW(reader->read(&byte, 1), UnexpectedEofException);
        written.get_future().wait();
    });
    EXPECT_EQ(received->buffer().toString(), sent);
}

TEST(HandleStream, CancellingAPendingOverlappedRead) {
    HANDLE readEnd, writeEnd;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    IOManager io(2);
    auto reader = std::make_shared<HandleStream>();
    std::promise<void> started, result;
    std::future<void> outcome = result.get_future();
    io.schedule([&] {
        try {
            reader->init(readEnd, &io, nullptr, true);
            started.set_value();
            char buffer[8];
            reader->read(buffer, sizeof buffer);
            result.set_value();
        } catch (...) {
            result.set_exception(std::current_exception());
        }
    });
    started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the read go pending
    reader->cancelRead();
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_THROW(outcome.get(), OperationAbortedException);
    char byte;
    EXPECT_THROW(reader->read(&byte, 1), OperationAbortedException);  // for good, without a system call
    reader->close();
    CloseHandle(writeEnd);
}
