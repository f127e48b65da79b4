#include "platform/stack_backtrace.h"

#include <execinfo.h>

#include <cstddef>

#include <vector>

__attribute__((noinline)) WORD RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, void** backTrace,
                                                        DWORD* backTraceHash) {
    if (framesToCapture == 0 || backTrace == nullptr)
        return 0;
    // glibc's capture includes this function's frame, which the Windows call leaves out.
    const size_t wanted = size_t(framesToSkip) + 1 + framesToCapture;
    std::vector<void*> frames(wanted);
    int got = backtrace(frames.data(), static_cast<int>(wanted));
    WORD count = 0;
    DWORD hash = 0;
    for (size_t i = size_t(framesToSkip) + 1; i < size_t(got) && count < framesToCapture && count < 0xFFFF; ++i) {
        backTrace[count++] = frames[i];
        hash += static_cast<DWORD>(reinterpret_cast<uintptr_t>(frames[i]));
    }
    if (backTraceHash)
        *backTraceHash = hash;
    return count;
}
