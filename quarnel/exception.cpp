/*
 * Turns native error codes into typed exceptions, prints backtraces and error codes, and trims or
 * extends the backtraces that exceptions carry. Backtraces are captured as raw return addresses
 * and only resolved to names and source lines, through the process-wide symbol handler, when
 * printed. That handler is set up during static initialisation and cleaned up at exit; every use
 * and the cleanup go through one lock. removeCommonFrames and rethrowWithBacktrace rewrite the
 * backtrace record of exceptions carried between stacks.
 */
#include "quarnel/exception.h"

#include <boost/exception/enable_current_exception.hpp>

#include <iomanip>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>

#include "platform/dbghelp.h"
#include "platform/error.h"
#include "platform/format_message.h"
#include "platform/local_memory.h"
#include "platform/process.h"
#include "quarnel/runtime_linking.h"

namespace Quarnel {
namespace {

constexpr int kMaxFrames = 61;

// The symbol handler is not safe for concurrent use. Never destroyed, so that a backtrace printed while
// statics are being destroyed still finds its lock.
std::mutex& symbolLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

bool g_symbolsAvailable = false;

// Static initialisation opens the symbol handler; if that fails, backtraceText prints bare
// addresses.
struct SymbolHandler {
    SymbolHandler() {
        SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_NO_PROMPTS);
        g_symbolsAvailable = SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
    }
    ~SymbolHandler() {
        // Takes the lock so that cleanup cannot run while a backtrace is being resolved on another
        // thread.
        std::lock_guard<std::mutex> guard(symbolLock());
        if (g_symbolsAvailable)
            SymCleanup(GetCurrentProcess());
        g_symbolsAvailable = false;
    }
} g_symbolHandler;

template <class E>
[[noreturn]] void raise(DWORD error) {
    // enable_current_exception makes the object clonable, so an exception_ptr to it reaches
    // rethrowWithBacktrace's clone_base handler.
    throw boost::enable_current_exception(E() << errinfo_lasterror(error));
}

void writeAddress(std::ostream& os, const void* address) {
    // setw applies only to the address; decimal and space fill are put back so later output on the
    // stream is not affected.
    os << std::hex << std::uppercase << std::setw(16) << std::setfill('0')
       << reinterpret_cast<uintptr_t>(address) << std::dec << std::setfill(' ');
}

}  // namespace

__attribute__((noinline)) std::vector<void*> captureBacktrace(int skip) {
    std::vector<void*> frames(64);
    // skip + 1 also drops this function's own frame, so with skip 0 the first entry is the
    // caller's return address.
    WORD count = RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), static_cast<DWORD>(kMaxFrames - skip),
                                          frames.data(), nullptr);
    frames.resize(count);
    return frames;
}

std::string backtraceText(const std::vector<void*>& backtrace) {
    std::ostringstream os;
    // Held for the whole walk, since every Sym call below uses the shared handler.
    std::lock_guard<std::mutex> guard(symbolLock());
    for (size_t i = 0; i < backtrace.size(); ++i) {
        if (i != 0)
            os << std::endl;
        writeAddress(os, backtrace[i]);
        if (!g_symbolsAvailable)
            continue;
        const DWORD64 address = reinterpret_cast<uintptr_t>(backtrace[i]);
        // Room for the structure plus a 2000-character name, matching MaxNameLen.
        alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 2000];
        SYMBOL_INFO* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
        symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
        symbol->MaxNameLen = 2000;
        DWORD64 displacement = 0;
        if (SymFromAddr(GetCurrentProcess(), address, &displacement, symbol))
            os << ": " << symbol->Name << "+" << displacement;
        IMAGEHLP_LINE64 line{};
        line.SizeOfStruct = sizeof(IMAGEHLP_LINE64);
        DWORD lineDisplacement = 0;
        if (SymGetLineFromAddr64(GetCurrentProcess(), address, &lineDisplacement, &line))
            os << ": " << line.FileName << "(" << line.LineNumber << ")+" << lineDisplacement;
    }
    return os.str();
}

std::string to_string(const errinfo_backtrace& backtrace) {
    return "[Quarnel::tag_backtrace*] = " + backtraceText(backtrace.value()) + "\n";
}

void raiseWin32Error(DWORD error) {
    // Every case throws, so none falls into the next; several codes share a class, and unknown
    // codes become NativeException.
    switch (error) {
        case ERROR_FILE_NOT_FOUND: raise<FileNotFoundException>(error);
        case ERROR_ACCESS_DENIED: raise<AccessDeniedException>(error);
        case ERROR_INVALID_HANDLE:
        case WSAENOTSOCK: raise<BadHandleException>(error);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: raise<SharingViolation>(error);
        case ERROR_BROKEN_PIPE: raise<UnexpectedEofException>(error);
        case ERROR_DISK_FULL: raise<OutOfDiskSpaceException>(error);
        case ERROR_OPERATION_ABORTED: raise<OperationAbortedException>(error);
        case ERROR_NO_UNICODE_TRANSLATION: raise<InvalidUnicodeException>(error);
        case ERROR_CANT_RESOLVE_FILENAME: raise<UnresolvablePathException>(error);
        case WSAESHUTDOWN: raise<BrokenPipeException>(error);
        case ERROR_NETNAME_DELETED:
        case WSAENETRESET: raise<NetworkResetException>(error);
        case ERROR_CONNECTION_REFUSED:
        case WSAECONNREFUSED: raise<ConnectionRefusedException>(error);
        case ERROR_ADDRESS_ALREADY_ASSOCIATED:
        case WSAEACCES:
        case WSAEADDRINUSE: raise<AddressInUseException>(error);
        case ERROR_NETWORK_UNREACHABLE:
        case WSAENETUNREACH: raise<NetworkUnreachableException>(error);
        case ERROR_HOST_UNREACHABLE:
        case WSAEHOSTUNREACH: raise<HostUnreachableException>(error);
        case ERROR_CONNECTION_ABORTED:
        case WSAECONNABORTED: raise<ConnectionAbortedException>(error);
        case WSAEAFNOSUPPORT: raise<OperationNotSupportedException>(error);
        case WSAENETDOWN: raise<NetworkDownException>(error);
        case WSAECONNRESET: raise<ConnectionResetException>(error);
        case WSAETIMEDOUT: raise<TimedOutException>(error);
        case WSAEHOSTDOWN: raise<HostDownException>(error);
        default: raise<NativeException>(error);
    }
}

void formatWin32Error(std::ostream& os, DWORD error) {
    // Code 0 gets a fixed text instead of a system lookup.
    if (error == 0) {
        os << "0, \"The operation completed successfully.\"";
        return;
    }
    os << error;
    char* text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return;
    std::unique_ptr<char, HLOCAL (*)(HLOCAL)> owner(text, &LocalFree);
    // System texts end in "\r\n"; both are dropped so the quoted text stays on one line.
    if (text[length - 1] == '\n') {
        --length;
        if (length > 0 && text[length - 1] == '\r')
            --length;
    }
    os << ", \"" << std::string(text, length) << "\"";
}

void removeCommonFrames(boost::exception* ex) {
    if (ex == nullptr)
        return;
    const std::vector<void*>* thrown = boost::get_error_info<errinfo_backtrace>(*ex);
    if (thrown == nullptr || thrown->empty())
        return;
    std::vector<void*> frames = *thrown;
    const std::vector<void*> here = captureBacktrace(0);
    const size_t n = frames.size();
    const size_t m = here.size();
    size_t k = 0;
    // Compares from the outermost frames inward, stopping one short of either end. Example: thrown
    // [a,b,c,X,Y], here [d,X,Y]: Y and X match, then the limit on here stops the loop at k=2, and
    // the resize to 5-2+1 keeps [a,b,c,X], X being the innermost shared frame. With no shared
    // outermost frame the record is emptied.
    while (k + 1 < n && k + 1 < m && frames[n - 1 - k] == here[m - 1 - k])
        ++k;
    if (k >= 1)
        frames.resize(n - k + 1);
    else
        frames.clear();
    *ex << errinfo_backtrace(std::move(frames));
}

void rethrowWithBacktrace(std::exception_ptr exception) {
    // Skip 1 leaves out this function, so the joined frames begin at the caller of the re-throw.
    const std::vector<void*> here = captureBacktrace(1);
    try {
        std::rethrow_exception(exception);
    } catch (const boost::exception_detail::clone_base& carried) {
        // The carried object may be delivered again, also on other threads at once: the frames go onto a
        // copy of it (the copy's records are its own), and the copy is thrown. An exception that cannot be
        // copied passes through unchanged.
        std::unique_ptr<const boost::exception_detail::clone_base> copy(carried.clone());
        if (const auto* ex = dynamic_cast<const boost::exception*>(copy.get())) {
            if (const std::vector<void*>* thrown = boost::get_error_info<errinfo_backtrace>(*ex)) {
                std::vector<void*> joined = *thrown;
                joined.insert(joined.end(), here.begin(), here.end());
                *ex << errinfo_backtrace(std::move(joined));
            }
        }
        copy->rethrow();
        throw;  // rethrow() always throws; this only tells the compiler so
    }
}

}  // namespace Quarnel
