#pragma once
// What Windows hands a program when it starts and what the program asks of its own process: the command
// line as one text, the program's own file, a debugger's presence, and the end of the desktop session.
// The program's main (platform/winmain) fills them in before the program's entry runs.

#include <string>

#include "platform/types.h"
#include "platform/user32/types.h"

constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_ENDSESSION = 0x0016;

// The command line of the process, arguments quoted by the Windows rules so that CommandLineToArgvW gives
// them back; empty until the program's main set it.
LPWSTR GetCommandLineW();
// Only the program itself (a null module): its full path, cut to the buffer with ERROR_INSUFFICIENT_BUFFER
// as Windows does; the length written, 0 with the last error set on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// The program's own module handle for a null name; other names are not modules of this process.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// Whether a tracer (a debugger) is attached to the process.
BOOL IsDebuggerPresent();
// Stops in the attached debugger (SIGTRAP).
void DebugBreak();
void Sleep(DWORD milliseconds);

namespace Platform {

// One argument quoted so that CommandLineToArgvW reads it back unchanged.
std::wstring quoteArgument(const std::wstring& argument);
// The process's command line from its arguments (UTF-8, as the system gave them).
void setCommandLine(int argc, char** argv);

// The desktop ends the session by signals on Linux (SIGTERM at log-out, SIGHUP when the terminal goes,
// SIGINT from Ctrl-C): from now on the first of them sends WM_QUERYENDSESSION and WM_ENDSESSION (TRUE) to
// the process's first top-level window, as Windows does at log-off; a second one ends the process at once.
// Call before any other thread exists, so that every thread keeps them blocked.
void deliverSessionEndSignals();

}  // namespace Platform
