#pragma once
// Symbol and source-line look-up for the addresses of a backtrace, as the Windows debug-help library gives
// them. Only the calling process is known. Names come from the program's symbol tables (demangled), files
// and lines from its DWARF debug information; an address without either fails the look-up.
// The handler is not safe for concurrent use; callers serialise every call, as on Windows.

#include "platform/types.h"

constexpr DWORD SYMOPT_DEFERRED_LOADS = 0x4;
constexpr DWORD SYMOPT_LOAD_LINES = 0x10;
constexpr DWORD SYMOPT_FAIL_CRITICAL_ERRORS = 0x200;
constexpr DWORD SYMOPT_NO_PROMPTS = 0x80000;

typedef struct _SYMBOL_INFO {
    ULONG SizeOfStruct;
    ULONG TypeIndex;
    ULONGLONG Reserved[2];
    ULONG Index;
    ULONG Size;
    ULONGLONG ModBase;
    ULONG Flags;
    ULONGLONG Value;
    ULONGLONG Address;
    ULONG Register;
    ULONG Scope;
    ULONG Tag;
    ULONG NameLen;
    ULONG MaxNameLen;
    char Name[1];
} SYMBOL_INFO, *PSYMBOL_INFO;

typedef struct _IMAGEHLP_LINE64 {
    DWORD SizeOfStruct;
    void* Key;
    DWORD LineNumber;
    char* FileName;
    DWORD64 Address;
} IMAGEHLP_LINE64, *PIMAGEHLP_LINE64;

static_assert(sizeof(SYMBOL_INFO) == 88 && sizeof(IMAGEHLP_LINE64) == 40, "record sizes callers pass");

// Sets the options and returns them. Lines are looked up only with SYMOPT_LOAD_LINES.
DWORD SymSetOptions(DWORD options);

// Prepares look-ups for the calling process (GetCurrentProcess); searchPath and invadeProcess are not used.
// Fails with ERROR_INVALID_HANDLE for another process.
BOOL SymInitialize(HANDLE process, const char* searchPath, BOOL invadeProcess);

// Ends look-ups until the next SymInitialize.
BOOL SymCleanup(HANDLE process);

// The function containing address: its name (cut to MaxNameLen - 1 characters), start and size, and the
// address's distance from the start in *displacement. SizeOfStruct must be sizeof(SYMBOL_INFO).
// Failures: ERROR_INVALID_HANDLE (not initialised, other process), ERROR_INVALID_PARAMETER (bad record),
// ERROR_MOD_NOT_FOUND (no symbol covers the address).
BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement, PSYMBOL_INFO symbol);

// The source file and line of address. FileName points into memory the handler keeps for the life of the
// process. The line's start is not known here, so Address is the address itself and *displacement is 0.
// Failures as SymFromAddr; also ERROR_MOD_NOT_FOUND without SYMOPT_LOAD_LINES or line information.
BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement, PIMAGEHLP_LINE64 line);
