// Files made and checked by the real tools (head, truncate, dd, cmp), copied through the file,
// buffered and limited streams with transferStream, on a scheduler so that reads and writes overlap.

#include <gtest/gtest.h>

#include <string>

#include "quarnel/exception.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/limited.h"
#include "quarnel/streams/transfer.h"
#include "quarnel/test_scheduler.h"
#include "support/peer_process.h"
#include "support/run_on_fiber.h"

using namespace Quarnel;
using TestPeers::runCommand;
using TestPeers::TempDir;

namespace {

int sh(const std::string& command, std::string* output = nullptr) {
    return runCommand({"/bin/sh", "-c", command}, output);
}

// Runs the work on a fiber of a two-thread scheduler and waits for it.
void onScheduler(const std::function<void()>& work) {
    QuarnelTest::TestScheduler scheduler(2);
    TestSupport::runOnFiber(scheduler, work);
}

}  // namespace

TEST(FileCopy, MultiMegabyteFileThroughBufferedStreams) {
    TempDir dir;
    const std::string src = dir.file("src"), dst = dir.file("dst"), part = dir.file("part");
    ASSERT_EQ(sh("head -c 7654321 /dev/urandom > '" + src + "'"), 0);
    onScheduler([&] {
        auto in = std::make_shared<BufferedStream>(
            std::make_shared<FileStream>(src, FileStream::READ, FileStream::OPEN_EXISTING));
        auto out = std::make_shared<BufferedStream>(
            std::make_shared<FileStream>(dst, FileStream::WRITE, FileStream::CREATE_NEW));
        EXPECT_EQ(transferStream(in, out), 7654321u);
        out->close();
        in->close();
    });
    EXPECT_EQ(sh("cmp '" + src + "' '" + dst + "'"), 0);

    // An exact count from the middle, through a limited view.
    onScheduler([&] {
        auto file = std::make_shared<FileStream>(src, FileStream::READ, FileStream::OPEN_EXISTING);
        file->seek(1000003);
        LimitedStream view(file, 3000001, true);
        FileStream out(part, FileStream::WRITE, FileStream::CREATE_NEW);
        EXPECT_EQ(transferStream(view, out, 3000001), 3000001u);
        EXPECT_EQ(transferStream(view, out), 0u);  // the limit is the end
        out.close();
    });
    EXPECT_EQ(sh("tail -c +1000004 '" + src + "' | head -c 3000001 | cmp - '" + part + "'"), 0);
}

TEST(FileCopy, BetweenTwoFilesTheSystemCopies) {
    TempDir dir;
    const std::string src = dir.file("src"), dst = dir.file("dst"), part = dir.file("part");
    ASSERT_EQ(sh("head -c 40000123 /dev/urandom > '" + src + "'"), 0);
    {
        FileStream in(src, FileStream::READ, FileStream::OPEN_EXISTING);
        FileStream out(dst, FileStream::WRITE, FileStream::CREATE_NEW);
        EXPECT_EQ(transferStream(in, out), 40000123u);
        EXPECT_EQ(in.seek(0, Stream::CURRENT), 40000123);  // both positions moved as reads and writes would
        EXPECT_EQ(out.seek(0, Stream::CURRENT), 40000123);
        out.close();
    }
    EXPECT_EQ(sh("cmp '" + src + "' '" + dst + "'"), 0);
    {
        FileStream in(src, FileStream::READ, FileStream::OPEN_EXISTING);
        FileStream out(part, FileStream::READWRITE, FileStream::CREATE_NEW);
        out.write("head", 4);
        in.seek(39000000);
        EXPECT_EQ(transferStream(in, out, 1000000), 1000000u);
        EXPECT_THROW(transferStream(in, out, 200), UnexpectedEofException);  // 123 bytes are left
        EXPECT_EQ(out.size(), 4 + 1000000 + 123);
        in.cancelRead();
        EXPECT_THROW(transferStream(in, out), OperationAbortedException);
        out.close();
    }
    EXPECT_EQ(sh("{ printf head; tail -c 1000123 '" + src + "'; } | cmp - '" + part + "'"), 0);
}

TEST(FileCopy, SparseFileBeyondFourGigabytes) {
    TempDir dir;
    const std::string src = dir.file("sparse"), dst = dir.file("copy");
    // Markers straddle the 4 GiB boundary and end the file, so any 32-bit slip in a position shows.
    ASSERT_EQ(sh("truncate -s 5G '" + src + "' && printf 'across-4GiB' | dd of='" + src +
                 "' bs=1 seek=4294967290 conv=notrunc status=none && printf 'the-end' | dd of='" + src +
                 "' bs=1 seek=5368709113 conv=notrunc status=none"),
              0);
    onScheduler([&] {
        auto in = std::make_shared<BufferedStream>(
            std::make_shared<FileStream>(src, FileStream::READ, FileStream::OPEN_EXISTING));
        auto out = std::make_shared<FileStream>(dst, FileStream::WRITE, FileStream::CREATE_NEW);
        EXPECT_EQ(in->size(), 5368709120);
        EXPECT_EQ(transferStream(in, out), 5368709120u);
        out->close();

        // Positions past 4 GiB, through a seek and a limited view.
        auto file = std::make_shared<FileStream>(dst, FileStream::READ, FileStream::OPEN_EXISTING);
        EXPECT_EQ(file->seek(4294967290), 4294967290);
        LimitedStream marker(file, 11, false);
        char text[16] = {};
        EXPECT_EQ(marker.read(text, sizeof text), 11u);
        EXPECT_EQ(std::string(text, 11), "across-4GiB");
        EXPECT_EQ(file->seek(-7, Stream::END), 5368709113);
    });
    EXPECT_EQ(sh("cmp '" + src + "' '" + dst + "'"), 0);
}
