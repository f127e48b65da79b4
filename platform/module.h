#pragma once
// Loading system libraries and finding their functions by name, as the program's run-time bound entry
// points do. The system libraries are the platform's own modules ("kernel32.dll", "dbghelp.dll", ...): each
// exports the functions of that Windows library which this platform realises; a function it does not list
// is missing, as on a Windows version that lacks it, and the caller takes its fallback.

#include "platform/types.h"

typedef intptr_t (*FARPROC)();

// A built-in system module by name; the match ignores case, and a name without an extension gets ".dll".
// NULL with ERROR_MOD_NOT_FOUND for any other name; ERROR_INVALID_PARAMETER for a null name.
HMODULE LoadLibraryW(LPCWSTR fileName);

// The exported function of that name; NULL with ERROR_PROC_NOT_FOUND when the module lacks it or the module
// is null.
FARPROC GetProcAddress(HMODULE module, const char* procName);

// System modules stay loaded; always succeeds for a loaded module. A resource module loaded as data is
// unloaded.
BOOL FreeLibrary(HMODULE module);
