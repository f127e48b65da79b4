/*
 * Resolves addresses captured at run time back to symbols through the DbgHelp calls, and checks
 * stack capture on its own. captureHere records a stack whose first entry is a return address
 * inside it; the tests resolve that address to a function name, then to a file and line. Other
 * tests check that names are cut to the caller's buffer and that failures set the expected last
 * error. The fixture's SetUp must run first: it initialises symbols for this process and sets the
 * size fields that the lookups check.
 */
#include "platform/dbghelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/process.h"
#include "platform/stack_backtrace.h"

namespace {

// Symbols are looked up from the return addresses of this chain. Unoptimised code stores the result
// on the call's own line, optimised code returns into a later one.
constexpr DWORD kCaptureLine = __LINE__ + 2;
// noinline and noclone keep a frame with this exact name, and the empty asm after the call keeps
// it from becoming a tail call, so frames[0] falls inside this function.
__attribute__((noinline, noclone)) WORD captureHere(void** frames, DWORD capacity) {
    WORD count = RtlCaptureStackBackTrace(0, capacity, frames, nullptr);
    asm volatile("");
    return count;
}

// The name buffer directly follows SYMBOL_INFO, so Name can run past the struct's own array up to
// MaxNameLen characters.
struct SymbolRecord {
    SYMBOL_INFO info;
    char name[256];
};

class DbgHelp : public ::testing::Test {
protected:
    void SetUp() override {
        // Line lookup is enabled here; one test turns it off and back on.
        SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
        ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
        record.info.SizeOfStruct = sizeof(SYMBOL_INFO);
        record.info.MaxNameLen = sizeof(record.name);
        line.SizeOfStruct = sizeof(IMAGEHLP_LINE64);
    }
    SymbolRecord record{};
    IMAGEHLP_LINE64 line{};
};

}  // namespace

TEST_F(DbgHelp, NamesAFunctionWithItsFileAndLine) {
    void* frames[4];
    ASSERT_GE(captureHere(frames, 4), 2);
    const DWORD64 address = reinterpret_cast<uintptr_t>(frames[0]);
    DWORD64 displacement = 0;
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), address, &displacement, &record.info));
    EXPECT_STREQ(record.info.Name, "(anonymous namespace)::captureHere(void**, unsigned int)");
    EXPECT_EQ(record.info.NameLen, std::strlen(record.info.Name));
    EXPECT_EQ(record.info.Address + displacement, address);
    // A return address lies past the function's start, so the displacement is positive.
    EXPECT_GT(displacement, 0u);

    DWORD lineDisplacement = 1;
    ASSERT_TRUE(SymGetLineFromAddr64(GetCurrentProcess(), address, &lineDisplacement, &line));
    EXPECT_NE(std::string(line.FileName).find("tests/platform/dbghelp_test.cpp"), std::string::npos);
    // The accepted range covers both the unoptimised and the optimised line placement.
    EXPECT_GE(line.LineNumber, kCaptureLine);
    EXPECT_LE(line.LineNumber, kCaptureLine + 3);
    EXPECT_EQ(lineDisplacement, 0u);
}

TEST_F(DbgHelp, CutsLongNamesToTheBuffer) {
    // A limit of 5 leaves room for four characters and the terminator, hence "SymI"; starting one
    // byte in gives displacement 1.
    record.info.MaxNameLen = 5;
    DWORD64 displacement;
    ASSERT_TRUE(SymFromAddr(GetCurrentProcess(), reinterpret_cast<uintptr_t>(&SymInitialize) + 1, &displacement,
                            &record.info));
    EXPECT_STREQ(record.info.Name, "SymI");
    EXPECT_EQ(displacement, 1u);
}

TEST_F(DbgHelp, Failures) {
    DWORD64 displacement;
    DWORD lineDisplacement;
    SetLastError(0);
    // Address 16 lies in no loaded module, so both lookups fail with ERROR_MOD_NOT_FOUND.
    EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), 16, &displacement, &record.info));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), 16, &lineDisplacement, &line));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

    // Any SizeOfStruct other than sizeof(SYMBOL_INFO), here 40, is refused with
    // ERROR_INVALID_PARAMETER.
    record.info.SizeOfStruct = 40;
    EXPECT_FALSE(SymFromAddr(GetCurrentProcess(), reinterpret_cast<uintptr_t>(&SymInitialize), &displacement,
                             &record.info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Lines are looked up only when asked for.
    SymSetOptions(SYMOPT_DEFERRED_LOADS);
    // Without SYMOPT_LOAD_LINES the line lookup fails.
    EXPECT_FALSE(SymGetLineFromAddr64(GetCurrentProcess(), reinterpret_cast<uintptr_t>(&SymInitialize),
                                      &lineDisplacement, &line));
    SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);

    HANDLE otherProcess = reinterpret_cast<HANDLE>(1234);
    // Any handle other than the current process is refused with ERROR_INVALID_HANDLE.
    EXPECT_FALSE(SymInitialize(otherProcess, nullptr, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(StackBackTrace, SkipsItsOwnFrameAndCountsOnlyWhatItStores) {
    void* all[8] = {};
    void* skipped[8] = {};
    DWORD hashAll = 0, hashSkipped = 0;
    WORD countAll = RtlCaptureStackBackTrace(0, 8, all, &hashAll);
    WORD countSkipped = RtlCaptureStackBackTrace(1, 2, skipped, &hashSkipped);
    // The test's call chain is deeper than 8 frames, so both captures fill their whole capacity.
    ASSERT_EQ(countAll, 8);
    ASSERT_EQ(countSkipped, 2);
    // The first entry of a capture is in its caller, this test; the skipped one starts one frame further out.
    EXPECT_EQ(skipped[0], all[1]);
    EXPECT_EQ(skipped[1], all[2]);
    // The hash is the sum of the stored addresses, each cut to 32 bits.
    EXPECT_EQ(hashSkipped, static_cast<DWORD>(reinterpret_cast<uintptr_t>(all[1])) +
                               static_cast<DWORD>(reinterpret_cast<uintptr_t>(all[2])));
    EXPECT_EQ(RtlCaptureStackBackTrace(0, 0, all, nullptr), 0);
    // Skipping more frames than the stack holds stores nothing, as does a zero capacity.
    EXPECT_EQ(RtlCaptureStackBackTrace(10000, 4, all, nullptr), 0);
}
