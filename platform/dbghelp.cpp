#include "platform/dbghelp.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/process.h"

namespace {

// libbacktrace keeps what it reads for the life of the process and cannot free a state, so one state
// serves every SymInitialize; SymCleanup only closes the door.
backtrace_state* g_state = nullptr;
std::atomic<bool> g_initialized{false};
std::atomic<DWORD> g_options{0};

// Missing debug information is not an error here: the look-up fails and the frame shows its address.
void ignoreError(void*, const char*, int) {}

bool checkProcess(HANDLE process) {
    if (process != GetCurrentProcess() || !g_initialized.load()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

struct FoundSymbol {
    std::string name;
    uintptr_t start = 0;
    uintptr_t size = 0;
    bool found = false;
};

void onSymbol(void* data, uintptr_t, const char* name, uintptr_t start, uintptr_t size) {
    FoundSymbol* found = static_cast<FoundSymbol*>(data);
    if (name != nullptr && start != 0) {
        found->name = name;
        found->start = start;
        found->size = size;
        found->found = true;
    }
}

std::string demangle(const std::string& name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status != 0 || readable == nullptr)
        return name;
    std::string result(readable);
    std::free(readable);
    return result;
}

struct FoundLine {
    const char* file = nullptr;
    int line = 0;
};

int onLine(void* data, uintptr_t, const char* file, int line, const char*) {
    if (file == nullptr)
        return 0;
    FoundLine* found = static_cast<FoundLine*>(data);
    // Inlined calls come innermost first; the last location is in the function that holds the address,
    // which is the one its symbol names.
    found->file = file;
    found->line = line;
    return 0;
}

}  // namespace

DWORD SymSetOptions(DWORD options) {
    g_options = options;
    return options;
}

BOOL SymInitialize(HANDLE process, const char*, BOOL) {
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (g_state == nullptr)
        g_state = backtrace_create_state(nullptr, 1, ignoreError, nullptr);
    if (g_state == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    g_initialized = true;
    return TRUE;
}

BOOL SymCleanup(HANDLE process) {
    if (!checkProcess(process))
        return FALSE;
    g_initialized = false;
    return TRUE;
}

BOOL SymFromAddr(HANDLE process, DWORD64 address, DWORD64* displacement, PSYMBOL_INFO symbol) {
    if (!checkProcess(process))
        return FALSE;
    if (symbol == nullptr || symbol->SizeOfStruct != sizeof(SYMBOL_INFO) || symbol->MaxNameLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FoundSymbol found;
    // The symbol tables cover functions local to a file too; dladdr sees only exported ones but also knows
    // libraries loaded after the tables were read.
    backtrace_syminfo(g_state, static_cast<uintptr_t>(address), onSymbol, ignoreError, &found);
    Dl_info info{};
    bool haveModule = dladdr(reinterpret_cast<void*>(address), &info) != 0;
    if (!found.found && haveModule && info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        found.name = info.dli_sname;
        found.start = reinterpret_cast<uintptr_t>(info.dli_saddr);
        found.found = true;
    }
    if (!found.found) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    std::string name = demangle(found.name);
    size_t copied = std::min<size_t>(name.size(), symbol->MaxNameLen - 1);
    std::memcpy(symbol->Name, name.data(), copied);
    symbol->Name[copied] = '\0';
    symbol->NameLen = static_cast<ULONG>(copied);
    symbol->Size = static_cast<ULONG>(found.size);
    symbol->ModBase = haveModule ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
    symbol->Flags = 0;
    symbol->Value = found.start;
    symbol->Address = found.start;
    if (displacement)
        *displacement = address - found.start;
    return TRUE;
}

BOOL SymGetLineFromAddr64(HANDLE process, DWORD64 address, DWORD* displacement, PIMAGEHLP_LINE64 line) {
    if (!checkProcess(process))
        return FALSE;
    if (line == nullptr || line->SizeOfStruct != sizeof(IMAGEHLP_LINE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FoundLine found;
    if (g_options.load() & SYMOPT_LOAD_LINES)
        backtrace_pcinfo(g_state, static_cast<uintptr_t>(address), onLine, ignoreError, &found);
    if (found.file == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    line->Key = nullptr;
    line->LineNumber = static_cast<DWORD>(found.line);
    line->FileName = const_cast<char*>(found.file);
    line->Address = address;
    if (displacement)
        *displacement = 0;
    return TRUE;
}
