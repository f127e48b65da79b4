#pragma once
// The framework's exception family. Every class is a struct without members of its own, inheriting
// virtually; all information travels in boost error-information records attached by the two throw
// conventions below. Native error codes become classes in one place, raiseWin32Error.

#include <boost/current_function.hpp>
#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

#include <exception>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Quarnel {

struct Exception : virtual boost::exception, virtual std::exception {};

struct StreamException : virtual Exception {};
struct UnexpectedEofException : virtual StreamException {};

struct NativeException : virtual Exception {};
struct FileNotFoundException : virtual NativeException {};
struct AccessDeniedException : virtual NativeException {};
struct BadHandleException : virtual NativeException {};
struct SharingViolation : virtual NativeException {};
struct OutOfDiskSpaceException : virtual NativeException {};
struct OperationAbortedException : virtual NativeException {};
struct InvalidUnicodeException : virtual NativeException {};
struct UnresolvablePathException : virtual NativeException {};
struct BrokenPipeException : virtual NativeException {};
struct OperationNotSupportedException : virtual NativeException {};

struct SocketException : virtual NativeException {};
struct AddressInUseException : virtual SocketException {};
struct ConnectionAbortedException : virtual SocketException {};
struct ConnectionResetException : virtual SocketException {};
struct ConnectionRefusedException : virtual SocketException {};
struct HostDownException : virtual SocketException {};
struct HostUnreachableException : virtual SocketException {};
struct NetworkDownException : virtual SocketException {};
struct NetworkResetException : virtual SocketException {};
struct NetworkUnreachableException : virtual SocketException {};
struct TimedOutException : virtual SocketException {};

// A broken invariant of the framework: a programming error, never a condition to handle and go on from.
struct Assertion : virtual Exception {};

struct tag_backtrace;
struct tag_lasterror;
struct tag_assertion;
// Return addresses, innermost frame first.
typedef boost::error_info<tag_backtrace, std::vector<void*>> errinfo_backtrace;
// The Win32 or WinSock error code.
typedef boost::error_info<tag_lasterror, DWORD> errinfo_lasterror;
// The text of the expression an assertion found false.
typedef boost::error_info<tag_assertion, std::string> errinfo_assertion;

// The return addresses of the calling stack, leaving out this function's frame and `skip` more; at most
// 61 - skip entries. Empty when the system cannot capture.
std::vector<void*> captureBacktrace(int skip = 0);

// One line per frame: the address as 16 upper-case hex digits, then, where symbols tell, ": name+offset"
// and ": file(line)+offset".
std::string backtraceText(const std::vector<void*>& backtrace);

// How a backtrace record prints in boost's diagnostic information (the whole "[tag] = value" line).
std::string to_string(const errinfo_backtrace& backtrace);

// Throws the class that the code maps to, with the code attached (and nothing else).
[[noreturn]] void raiseWin32Error(DWORD error);

// Writes the code in decimal and, where the system has a text for it, ", " and the quoted text.
void formatWin32Error(std::ostream& os, DWORD error);

// Cuts an exception's backtrace to the frames below those it shares with the current stack (keeping the
// innermost shared one); for a handler that carries the exception elsewhere. Does nothing for null.
void removeCommonFrames(boost::exception* ex);

// Re-throws a carried exception with the frames of the re-throw site joined after its own.
[[noreturn]] void rethrowWithBacktrace(std::exception_ptr exception);

namespace Detail {
template <class E>
[[noreturn]] void throwException(const E& e, std::vector<void*>&& backtrace, const char* function, const char* file,
                                 int line) {
    throw boost::enable_current_exception(boost::enable_error_info(e)
                                          << boost::throw_function(function) << boost::throw_file(file)
                                          << boost::throw_line(line) << errinfo_backtrace(std::move(backtrace)));
}
}  // namespace Detail

}  // namespace Quarnel

// Throws x with the throwing function, file, line and a backtrace of the throw site attached.
#define QUARNEL_THROW(x) \
    ::Quarnel::Detail::throwException((x), ::Quarnel::captureBacktrace(0), BOOST_CURRENT_FUNCTION, __FILE__, __LINE__)

// Throws the class mapped from a Win32 or WinSock error code, with the code, the failing API's name, the
// throwing function, file, line and a backtrace attached.
#define QUARNEL_THROW_FROM_ERROR(error, api)                                                                  \
    do {                                                                                                     \
        try {                                                                                                \
            ::Quarnel::raiseWin32Error(error);                                                               \
        } catch (::boost::exception & quarnelThrown_) {                                                      \
            quarnelThrown_ << ::boost::throw_function(BOOST_CURRENT_FUNCTION) << ::boost::throw_file(__FILE__) \
                           << ::boost::throw_line(__LINE__) << ::boost::errinfo_api_function(api)             \
                           << ::Quarnel::errinfo_backtrace(::Quarnel::captureBacktrace(0));                  \
            throw;                                                                                           \
        }                                                                                                    \
    } while (0)

// Throws Quarnel::Assertion, with the expression's text, when the expression is false.
#define QUARNEL_ASSERT(x)                                                                 \
    do {                                                                                  \
        if (!(x))                                                                         \
            QUARNEL_THROW(::Quarnel::Assertion() << ::Quarnel::errinfo_assertion(#x)); \
    } while (0)
