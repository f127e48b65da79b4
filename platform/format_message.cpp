/*
 * Implements FormatMessageA for system messages only: the message id is looked up in a fixed table
 * of Windows and Windows Sockets error texts, and the found text, with "\r\n" appended, is copied
 * either into the caller's buffer or into a block from LocalAlloc whose address is stored through
 * the buffer argument. The source, language and argument parameters are accepted but never read,
 * and no insert sequences are expanded. Every failure returns 0 and, except for an allocation
 * failure, sets the last error before returning.
 */
#include "platform/format_message.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/local_memory.h"

namespace {

// One table row pairing a numeric error code with its English text.
struct SystemMessage {
    // Compared with the messageId argument exactly; codes absent from the table have no text.
    DWORD code;
    // Points to a string literal, so the returned pointer stays valid for the whole program.
    const char* text;
};

// The system's own wording of the codes this program meets.
const SystemMessage kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {23, "Data error (cyclic redundancy check)."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {64, "The specified network name is no longer available."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {681, "The create operation stopped after reaching a symbolic link."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {996, "Overlapped I/O event is not in a signaled state."},
    {997, "Overlapped I/O operation is in progress."},
    {998, "Invalid access to memory location."},
    {1004, "Invalid flags."},
    {1006, "The volume for a file has been externally altered so that the opened file is no longer valid."},
    {1011, "The configuration registry key could not be opened."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, "Element not found."},
    {1225, "The remote computer refused the network connection."},
    {1227, "The network transport endpoint was already associated with an address."},
    {1231, "The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
    {1232, "The network location cannot be reached. For information about network troubleshooting, see Windows Help."},
    {1236, "The network connection was aborted by the local system."},
    {1280, "The current thread has already been converted to a fiber."},
    {1281, "The current thread has already been converted from a fiber."},
    {1314, "A required privilege is not held by the client."},
    {1460, "This operation returned because the timeout period expired."},
    {1920, "The file cannot be accessed by the system."},
    {1921, "The name of the file cannot be resolved by the system."},
    {4390, "The file or directory is not a reparse point."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network "
            "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "A protocol was specified in the socket function call that does not support the semantics of the socket "
            "type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
            "in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
            "because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending "
            "on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that "
            "direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of "
            "time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10062, "Cannot translate name."},
    {10063, "Name component or name was too long."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not "
            "receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

// Searches the table from the start and returns the first matching row's text; with about a
// hundred rows a linear scan is enough.
const char* systemMessage(DWORD code) {
    for (const SystemMessage& m : kMessages)
        if (m.code == code)
            return m.text;
    // Null tells FormatMessageA to fail with ERROR_MR_MID_NOT_FOUND.
    return nullptr;
}

}  // namespace

// The unnamed parameters (source, language, arguments) are never read, so any value may be passed
// for them.
DWORD FormatMessageA(DWORD flags, const void*, DWORD messageId, DWORD, char* buffer, DWORD size, va_list*) {
    // The only flags accepted; any other bit, such as one asking for a string or module source,
    // leads to ERROR_INVALID_PARAMETER.
    const DWORD known = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
    // FORMAT_MESSAGE_FROM_SYSTEM is mandatory; a null buffer is refused in both modes, since it is
    // either the destination or the place that receives the allocated block's address.
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || (flags & ~known) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The lookup happens only after the flags are validated, so a bad flag is reported even for a
    // known code.
    const char* message = systemMessage(messageId);
    if (message == nullptr) {
        // Nothing is written to the buffer in this case, not even a terminator.
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // The copy adds the line break that callers trimming Windows' messages expect to find.
    std::string text = std::string(message) + "\r\n";
    // For code 5, "Access is denied." is 17 characters, so length is 19 and 20 characters are
    // needed with the terminator.
    const DWORD length = static_cast<DWORD>(text.size());
    // By default the text goes straight into the caller's array.
    char* target = buffer;
    // Here buffer really holds a char**; the caller owns the new block and must release it with
    // LocalFree.
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        // The block holds at least the text and its terminator, or size characters if that is
        // larger; for code 5 with size 0 it is 20 bytes.
        target = static_cast<char*>(LocalAlloc(LMEM_FIXED, std::max<size_t>(length + 1, size)));
        if (target == nullptr)
            return 0;
        *reinterpret_cast<char**>(buffer) = target;
    } else if (size < length + 1) {
        // The buffer is left untouched on this failure.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Copies the terminator too, so the result is always a complete C string.
    std::memcpy(target, text.c_str(), length + 1);
    // The returned count excludes the terminator, matching Windows.
    return length;
}
