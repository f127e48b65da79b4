#include "platform/stack_backtrace.h"

#include <unwind.h>

#include <cstddef>

namespace {

struct Capture {
    size_t skip;
    size_t capacity;
    void** frames;
    size_t count = 0;
    DWORD hash = 0;
};

_Unwind_Reason_Code onFrame(_Unwind_Context* context, void* data) {
    Capture* capture = static_cast<Capture*>(data);
    if (capture->skip > 0) {
        --capture->skip;
        return _URC_NO_REASON;
    }
    if (capture->count == capture->capacity)
        return _URC_END_OF_STACK;
    void* address = reinterpret_cast<void*>(_Unwind_GetIP(context));
    if (address == nullptr)
        return _URC_END_OF_STACK;
    capture->frames[capture->count++] = address;
    capture->hash += static_cast<DWORD>(reinterpret_cast<uintptr_t>(address));
    return _URC_NO_REASON;
}

}  // namespace

// The unwinder is called directly rather than through glibc's backtrace, which sanitizers wrap in a frame
// of their own.
__attribute__((noinline)) WORD RtlCaptureStackBackTrace(DWORD framesToSkip, DWORD framesToCapture, void** backTrace,
                                                        DWORD* backTraceHash) {
    if (framesToCapture == 0 || backTrace == nullptr)
        return 0;
    // The first frame the unwinder reports is this function's own, which the Windows call leaves out.
    Capture capture{size_t(framesToSkip) + 1, framesToCapture < 0xFFFF ? framesToCapture : 0xFFFF, backTrace};
    _Unwind_Backtrace(&onFrame, &capture);
    if (backTraceHash)
        *backTraceHash = capture.hash;
    return static_cast<WORD>(capture.count);
}
