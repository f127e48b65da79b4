/*
 * Tests the exception layer: how raiseWin32Error picks a class for a system error code, and what
 * QUARNEL_THROW_FROM_ERROR, QUARNEL_THROW and QUARNEL_ASSERT attach (code, API name, throw site,
 * backtrace, expression). It also covers how backtraces are captured, symbolised and formatted,
 * and how removeCommonFrames and rethrowWithBacktrace trim and extend the backtrace of an
 * exception that is caught, carried in an exception_ptr and thrown again, including by several
 * threads at once. Helpers are marked noinline so each keeps a frame of its own for the backtrace
 * checks to find.
 */
#include "quarnel/exception.h"

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "platform/error.h"
#include "quarnel/fiber.h"

using namespace Quarnel;

namespace {

// True only when E catches the raised error and its attached errinfo_lasterror equals the code;
// any other exception is swallowed and counts as false.
template <class E>
bool raisedAs(DWORD code) {
    try {
        raiseWin32Error(code);
    } catch (const E& e) {
        const DWORD* attached = boost::get_error_info<errinfo_lasterror>(e);
        return attached != nullptr && *attached == code;
    } catch (...) {
    }
    return false;
}

}  // namespace

// Several classes take more than one code, for example AddressInUseException for 1227, 10013 and
// 10048, and BadHandleException for 6 and 10038.
TEST(RaiseWin32Error, MapsEachCodeToItsClassWithTheCodeAttached) {
    EXPECT_TRUE(raisedAs<FileNotFoundException>(2));
    EXPECT_TRUE(raisedAs<AccessDeniedException>(5));
    EXPECT_TRUE(raisedAs<BadHandleException>(6));
    EXPECT_TRUE(raisedAs<BadHandleException>(10038));
    EXPECT_TRUE(raisedAs<SharingViolation>(32));
    EXPECT_TRUE(raisedAs<SharingViolation>(33));
    EXPECT_TRUE(raisedAs<UnexpectedEofException>(109));
    EXPECT_TRUE(raisedAs<OutOfDiskSpaceException>(112));
    EXPECT_TRUE(raisedAs<OperationAbortedException>(995));
    EXPECT_TRUE(raisedAs<InvalidUnicodeException>(1113));
    EXPECT_TRUE(raisedAs<UnresolvablePathException>(1921));
    EXPECT_TRUE(raisedAs<BrokenPipeException>(10058));
    EXPECT_TRUE(raisedAs<NetworkResetException>(64));
    EXPECT_TRUE(raisedAs<NetworkResetException>(10052));
    EXPECT_TRUE(raisedAs<ConnectionRefusedException>(1225));
    EXPECT_TRUE(raisedAs<ConnectionRefusedException>(10061));
    EXPECT_TRUE(raisedAs<AddressInUseException>(1227));
    EXPECT_TRUE(raisedAs<AddressInUseException>(10013));
    EXPECT_TRUE(raisedAs<AddressInUseException>(10048));
    EXPECT_TRUE(raisedAs<NetworkUnreachableException>(1231));
    EXPECT_TRUE(raisedAs<NetworkUnreachableException>(10051));
    EXPECT_TRUE(raisedAs<HostUnreachableException>(1232));
    EXPECT_TRUE(raisedAs<HostUnreachableException>(10065));
    EXPECT_TRUE(raisedAs<ConnectionAbortedException>(1236));
    EXPECT_TRUE(raisedAs<ConnectionAbortedException>(10053));
    EXPECT_TRUE(raisedAs<OperationNotSupportedException>(10047));
    EXPECT_TRUE(raisedAs<NetworkDownException>(10050));
    EXPECT_TRUE(raisedAs<ConnectionResetException>(10054));
    EXPECT_TRUE(raisedAs<TimedOutException>(10060));
    EXPECT_TRUE(raisedAs<HostDownException>(10064));
}

TEST(RaiseWin32Error, UnmappedCodesAreNativeAndBrokenPipeIsAStreamError) {
    // Codes with no entry, including 0 and the largest DWORD, fall back to plain NativeException.
    for (DWORD code : {0u, 3u, 87u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(raisedAs<NativeException>(code)) << code;
        EXPECT_FALSE(raisedAs<FileNotFoundException>(code)) << code;
    }
    // 109 maps to UnexpectedEofException, a StreamException outside the NativeException branch.
    EXPECT_FALSE(raisedAs<NativeException>(109));
    EXPECT_TRUE(raisedAs<StreamException>(109));
    // Every network class is a socket exception, a native one and a boost and standard exception.
    for (DWORD code : {64u, 1225u, 1227u, 1231u, 1232u, 1236u, 10050u, 10054u, 10060u, 10064u}) {
        EXPECT_TRUE(raisedAs<SocketException>(code)) << code;
        EXPECT_TRUE(raisedAs<NativeException>(code)) << code;
        EXPECT_TRUE(raisedAs<Exception>(code)) << code;
        EXPECT_TRUE(raisedAs<boost::exception>(code)) << code;
        EXPECT_TRUE(raisedAs<std::exception>(code)) << code;
    }
    // 10058 maps to BrokenPipeException, which lies outside the socket branch.
    EXPECT_FALSE(raisedAs<SocketException>(10058));
}

namespace {

// noinline keeps this as a frame of its own, so throw_function and the first backtrace entry can
// name it.
__attribute__((noinline)) void failingCall() { QUARNEL_THROW_FROM_ERROR(ERROR_FILE_NOT_FOUND, "CreateFileW"); }

// The macro always throws, so this int function never reaches a return.
__attribute__((noinline)) int throwsInvalidArgument() { QUARNEL_THROW(std::invalid_argument("bad name")); }

}  // namespace

TEST(ThrowConventions, FromErrorAttachesApiCodeSiteAndBacktrace) {
    try {
        failingCall();
        FAIL();
    } catch (const FileNotFoundException& e) {
        // Beyond the code and API name, the macro records the throwing function, file and line,
        // and a backtrace whose first entry is failingCall.
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), 2u);
        EXPECT_STREQ(*boost::get_error_info<boost::errinfo_api_function>(e), "CreateFileW");
        EXPECT_NE(std::string(*boost::get_error_info<boost::throw_function>(e)).find("failingCall"),
                  std::string::npos);
        EXPECT_NE(std::string(*boost::get_error_info<boost::throw_file>(e)).find("exception_test.cpp"),
                  std::string::npos);
        EXPECT_GT(*boost::get_error_info<boost::throw_line>(e), 0);
        const std::vector<void*>* backtrace = boost::get_error_info<errinfo_backtrace>(e);
        ASSERT_NE(backtrace, nullptr);
        ASSERT_FALSE(backtrace->empty());
        // The innermost frame is the throwing function, named with its file and line.
        std::string text = backtraceText({backtrace->front()});
        EXPECT_NE(text.find("failingCall"), std::string::npos) << text;
        // backtraceText writes the source file followed by the line in parentheses, hence the
        // search for "exception_test.cpp(".
        EXPECT_NE(text.find("exception_test.cpp("), std::string::npos) << text;
    }
}

TEST(ThrowConventions, ThrowAttachesInformationToStandardExceptions) {
    try {
        throwsInvalidArgument();
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "bad name");
        EXPECT_NE(boost::get_error_info<errinfo_backtrace>(e), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
        // Clonable: the exception can be carried and re-thrown with its records.
        std::exception_ptr carried = std::current_exception();
        try {
            // After a rethrow from the exception_ptr the boost records are still there.
            std::rethrow_exception(carried);
        } catch (const boost::exception& again) {
            EXPECT_NE(boost::get_error_info<boost::throw_line>(again), nullptr);
        }
    }
}

TEST(ThrowConventions, AssertionCarriesTheExpressionAndIsNoNativeError) {
    int value = 1;
    try {
        // The assertion fails, so it throws Assertion carrying the expression text exactly as
        // written; it must not be caught as a NativeException.
        QUARNEL_ASSERT(value == 2);
        FAIL();
    } catch (const NativeException&) {
        FAIL();
    } catch (const Assertion& e) {
        EXPECT_EQ(*boost::get_error_info<errinfo_assertion>(e), "value == 2");
    }
    // A true condition throws nothing.
    EXPECT_NO_THROW(QUARNEL_ASSERT(value == 1));
}

TEST(DiagnosticInformation, PrintsTheCodeAndTheBacktraceText) {
    try {
        failingCall();
    } catch (const boost::exception& e) {
        // diagnostic_information prints each record with its tag name, so the code shows as "] =
        // 2", and prints the backtrace record in exactly the text backtraceText renders.
        std::string text = boost::diagnostic_information(e);
        EXPECT_NE(text.find("tag_lasterror"), std::string::npos) << text;
        EXPECT_NE(text.find("] = 2"), std::string::npos) << text;
        EXPECT_NE(text.find(backtraceText(*boost::get_error_info<errinfo_backtrace>(e))), std::string::npos) << text;
    }
}

namespace {

// A chain of distinct frames whose innermost one captures twice.
__attribute__((noinline)) void captureAtDepth(int depth, std::vector<void*>& all, std::vector<void*>& skipped) {
    // Starting from depth 70 gives 71 nested frames of this function, more than a capture keeps.
    if (depth > 0) {
        captureAtDepth(depth - 1, all, skipped);
        asm volatile("");  // keeps the recursion from becoming a loop
        return;
    }
    all = captureBacktrace(0);
    skipped = captureBacktrace(5);
}

}  // namespace

TEST(CaptureBacktrace, SkipsItsOwnFrameAndTheGivenNumber) {
    std::vector<void*> all, skipped;
    captureAtDepth(70, all, skipped);
    // Both captures hit the limit: 61 entries at skip 0, and 61 − 5 = 56 at skip 5, so skipped
    // frames count against the same limit; skipped[0] == all[5] shows exactly five leading entries
    // are dropped.
    ASSERT_EQ(all.size(), 61u);
    ASSERT_EQ(skipped.size(), 56u);
    // Frames 1.. of both are recursion frames with the same return address; what tells them apart is the
    // count. The first entry of a skip-0 capture is the caller itself.
    EXPECT_NE(all[0], all[1]);
    EXPECT_EQ(skipped[0], all[5]);
    std::string text = backtraceText({all[0]});
    EXPECT_NE(text.find("captureAtDepth"), std::string::npos) << text;
}

TEST(CaptureBacktrace, InsideAFiberEndsWithTheFiberStack) {
    std::vector<void*> frames;
    auto fiber = std::make_shared<Fiber>([&] { frames = captureBacktrace(0); });
    fiber->resume();
    ASSERT_FALSE(frames.empty());
    // Fewer than 61 entries shows the capture stopped at the bottom of the fiber's stack rather
    // than at the limit; the lambda's symbol carries the test's name, which is why that name can
    // be found.
    EXPECT_LT(frames.size(), 61u);
    // The fiber's own stack holds its body and the fiber machinery, nothing of the resuming test.
    std::string text = backtraceText(frames);
    EXPECT_NE(text.find("InsideAFiberEndsWithTheFiberStack"), std::string::npos) << text;
    EXPECT_EQ(text.find("testing::Test::Run"), std::string::npos) << text;
}

TEST(BacktraceText, OneLinePerFrameWithTheAddressFirst) {
    std::vector<void*> frames = {reinterpret_cast<void*>(0x10), reinterpret_cast<void*>(0xABCDEF)};
    std::string text = backtraceText(frames);
    // Each frame is 16 uppercase hex digits, zero-padded, with lines joined by '\n' and none after
    // the last: 16 digits plus a newline is 17 characters, so the second frame starts at 17 and
    // nothing follows it.
    ASSERT_EQ(text.substr(0, 17), "0000000000000010\n");
    EXPECT_EQ(text.substr(17, 16), "0000000000ABCDEF");
    EXPECT_EQ(text.find('\n', 17), std::string::npos);
    // An empty list renders as an empty string.
    EXPECT_EQ(backtraceText({}), "");
}

TEST(FormatWin32Error, WritesCodeAndSystemText) {
    struct Case {
        DWORD code;
        const char* text;
    } cases[] = {
        {0, "0, \"The operation completed successfully.\""},
        {2, "2, \"The system cannot find the file specified.\""},
        {10061, "10061, \"No connection could be made because the target machine actively refused it.\""},
        {4242424, "4242424"},
    };
    // A code with system text is followed by a comma and that text in quotes; a code without text
    // prints as the number alone.
    for (const Case& c : cases) {
        std::ostringstream os;
        formatWin32Error(os, c.code);
        EXPECT_EQ(os.str(), c.text);
    }
}

namespace {

// Empty when no backtrace record is attached.
std::vector<void*> framesOf(const boost::exception& e) {
    const std::vector<void*>* frames = boost::get_error_info<errinfo_backtrace>(e);
    return frames ? *frames : std::vector<void*>();
}

// Rethrows to reach the boost records; a carried exception that is not a boost::exception is not
// caught here.
std::vector<void*> framesOf(const std::exception_ptr& carried) {
    try {
        std::rethrow_exception(carried);
    } catch (const boost::exception& e) {
        return framesOf(e);
    }
    return {};
}

// The trim happens before current_exception is taken, so the carried exception holds the trimmed
// backtrace.
__attribute__((noinline)) std::exception_ptr thrownAndCaught() {
    try {
        failingCall();
    } catch (boost::exception& e) {
        removeCommonFrames(&e);
        return std::current_exception();
    }
    // Not reached, since failingCall always throws.
    return nullptr;
}

// Different bodies, so that the linker does not fold the two into one.
__attribute__((noinline)) void rethrowFirst(std::exception_ptr carried) { rethrowWithBacktrace(carried); }
__attribute__((noinline)) void rethrowSecond(std::exception_ptr carried, int unused) {
    asm volatile("" ::"r"(unused));
    rethrowWithBacktrace(carried);
}

}  // namespace

TEST(RemoveCommonFrames, KeepsTheFramesBelowTheSharedOnesPlusOne) {
    std::exception_ptr carried = thrownAndCaught();
    try {
        std::rethrow_exception(carried);
    } catch (const boost::exception& e) {
        // failingCall and thrownAndCaught (whose return address differs from the one the handler's capture
        // saw) stay, then the innermost shared frame, this test; every frame outside it is gone.
        std::vector<void*> frames = framesOf(e);
        ASSERT_EQ(frames.size(), 3u) << backtraceText(frames);
        EXPECT_NE(backtraceText({frames[0]}).find("failingCall"), std::string::npos);
        EXPECT_NE(backtraceText({frames[1]}).find("thrownAndCaught"), std::string::npos);
        EXPECT_NE(backtraceText({frames[2]}).find("KeepsTheFramesBelow"), std::string::npos);
    }
}

TEST(RemoveCommonFrames, EdgeCases) {
    // A null pointer is accepted and does nothing.
    removeCommonFrames(nullptr);

    Exception none;
    // With no backtrace record, none is added.
    removeCommonFrames(&none);
    EXPECT_EQ(boost::get_error_info<errinfo_backtrace>(none), nullptr);

    Exception single;
    single << errinfo_backtrace(captureBacktrace(0));
    // The second << replaces the first record, leaving only the test's own frame, which the
    // current stack shares, so nothing remains after the trim.
    single << errinfo_backtrace(std::vector<void*>{framesOf(single).front()});
    removeCommonFrames(&single);
    EXPECT_TRUE(framesOf(single).empty());

    Exception foreign;
    foreign << errinfo_backtrace(std::vector<void*>{reinterpret_cast<void*>(1), reinterpret_cast<void*>(2)});
    // Addresses 1 and 2 match no frame of the stack, so every entry goes, but the record itself
    // stays, now empty.
    removeCommonFrames(&foreign);
    ASSERT_NE(boost::get_error_info<errinfo_backtrace>(foreign), nullptr);
    EXPECT_TRUE(framesOf(foreign).empty());
}

// After each rethrow the frames are the earlier list unchanged, followed by frames captured at the
// rethrow site, starting with the function that called rethrowWithBacktrace.
TEST(RethrowWithBacktrace, JoinsEachRethrowSiteAfterTheThrowSite) {
    std::exception_ptr carried = thrownAndCaught();
    const std::vector<void*> original = framesOf(carried);
    // Carried on after the first re-throw, and re-thrown again.
    std::exception_ptr carriedOn;
    std::vector<void*> afterFirst, afterSecond;
    try {
        rethrowFirst(carried);
    } catch (const FileNotFoundException& e) {
        afterFirst = framesOf(e);
        carriedOn = std::current_exception();
    }
    try {
        rethrowSecond(carriedOn, 2);
    } catch (const FileNotFoundException& e) {
        afterSecond = framesOf(e);
    }
    ASSERT_GT(afterFirst.size(), original.size());
    EXPECT_TRUE(std::equal(original.begin(), original.end(), afterFirst.begin()));
    EXPECT_NE(backtraceText({afterFirst[original.size()]}).find("rethrowFirst"), std::string::npos);
    ASSERT_GT(afterSecond.size(), afterFirst.size());
    EXPECT_TRUE(std::equal(afterFirst.begin(), afterFirst.end(), afterSecond.begin()));
    EXPECT_NE(backtraceText({afterSecond[afterFirst.size()]}).find("rethrowSecond"), std::string::npos);
}

// A carried exception may be delivered many times (a fiber's stored exception goes to each fiber that
// resumes it): each delivery gets the throw site and its own re-throw site only, and the carried object
// keeps what it had.
TEST(RethrowWithBacktrace, EachDeliveryWorksOnItsOwnCopy) {
    std::exception_ptr carried = thrownAndCaught();
    const std::vector<void*> original = framesOf(carried);
    std::vector<void*> first;
    // Six deliveries give identical lists, so no delivery's frames pile onto the next, and
    // afterwards the carried object still holds only the original frames.
    for (int delivery = 0; delivery < 6; ++delivery) {
        try {
            rethrowFirst(carried);
        } catch (const FileNotFoundException& e) {
            std::vector<void*> frames = framesOf(e);
            if (delivery == 0)
                first = frames;
            EXPECT_EQ(frames, first) << "delivery " << delivery;
        }
    }
    EXPECT_GT(first.size(), original.size());
    EXPECT_EQ(framesOf(carried), original);
}

TEST(RethrowWithBacktrace, ThreadsRethrowOneCarriedExceptionAtOnce) {
    std::exception_ptr carried = thrownAndCaught();
    const std::vector<void*> original = framesOf(carried);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads rethrow the same carried exception 200 times each; a delivery counts as wrong
    // unless it starts with the original frames and adds between 1 and 61 more, 61 being the most
    // a capture keeps.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                try {
                    rethrowFirst(carried);
                } catch (const FileNotFoundException& e) {
                    const std::vector<void*> frames = framesOf(e);
                    if (frames.size() <= original.size() || frames.size() > original.size() + 61 ||
                        !std::equal(original.begin(), original.end(), frames.begin()))
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(framesOf(carried), original);
}

// A carried exception that is not a boost::exception is rethrown as it is, with nothing attached.
TEST(RethrowWithBacktrace, PassesOtherExceptionsThroughUnchanged) {
    std::exception_ptr carried = std::make_exception_ptr(std::runtime_error("plain"));
    try {
        rethrowWithBacktrace(carried);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "plain");
        EXPECT_EQ(dynamic_cast<const boost::exception*>(&e), nullptr);
    }
}
