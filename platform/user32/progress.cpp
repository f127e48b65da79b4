// The "msctls_progress32" control: a position inside a range, clamped to it.
#include <algorithm>

#include "platform/user32/controls.h"
#include "platform/user32/internal.h"
#include "platform/user32/window.h"

namespace Platform::User32 {
namespace {

// Defaults: range 0 to 100, step 10.
struct ProgressState {
    int low = 0;
    int high = 100;
    int position = 0;
    int step = 10;

    int moveTo(int value) {
        int previous = position;
        // An inverted range pins the position to low. For example, low 50 and high 20 give 50.
        position = std::clamp(value, low, std::max(low, high));
        return previous;
    }
};

}  // namespace

LRESULT progressMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    auto& state = classState<ProgressState>(*window);
    switch (message) {
    case PBM_SETRANGE:
    case PBM_SETRANGE32: {
        // The previous range is packed as two 16-bit words, so 32-bit bounds are truncated.
        LRESULT previous = MAKELRESULT(WORD(state.low), WORD(state.high));
        if (message == PBM_SETRANGE) {
            // PBM_SETRANGE takes the two unsigned 16-bit halves of lParam.
            state.low = LOWORD(lParam);
            state.high = HIWORD(lParam);
        } else {
            state.low = int(wParam);
            state.high = int(lParam);
        }
        // Clamps the current position into the new range.
        state.moveTo(state.position);
        return previous;
    }
    case PBM_SETPOS:
        return state.moveTo(int(wParam));
    case PBM_DELTAPOS:
        return state.moveTo(state.position + int(wParam));
    case PBM_SETSTEP: {
        int previous = state.step;
        state.step = int(wParam);
        return previous;
    }
    case PBM_STEPIT: {
        // Stepping past the end starts again from the bottom.
        int previous = state.position;
        int next = state.position + state.step;
        // For example, range 0 to 100, step 10, position 95: next is 105, so the position becomes
        // 5.
        state.position = next > state.high ? state.low + (next - state.high) : std::max(next, state.low);
        return previous;
    }
    case PBM_GETRANGE:
        // A non-zero wParam asks for the low bound.
        return wParam ? state.low : state.high;
    case PBM_GETPOS:
        return state.position;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT progressProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = progressMessage(hwnd, message, wParam, lParam);
    // Redraws only after messages that can change the range or position; PBM_SETSTEP does not.
    if (message == PBM_SETRANGE || message == PBM_SETPOS || message == PBM_DELTAPOS || message == PBM_STEPIT ||
        message == PBM_SETRANGE32)
        showChange(hwnd);
    return result;
}

}  // namespace Platform::User32
