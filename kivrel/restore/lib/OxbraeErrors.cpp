/*
 * Turns the failures that lower layers report into OxbraeErrorCode values, and gives the support
 * text for a code. mapCurrentException re-throws the exception being handled and picks a code by
 * its dynamic type. Socket and time-out failures go to helpers that look at the API name and the
 * Win32 error the framework attached, read through apiFunctionInfo and lastErrorInfo. A rejected
 * HTTP response goes through mapInvalidResponse to mapRejectedResponse, and an account-service
 * text reply goes through mapServerResponse. The tables below are scanned in order, and the only
 * state is the logger.
 */
#include "kivrel/restore/lib/OxbraeErrors.h"

#include <boost/exception/errinfo_api_function.hpp>
#include <boost/exception/get_error_info.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale>

#include "corvath/vossic.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "platform/error.h"
#include "quarnel/exception.h"
#include "quarnel/http/client.h"
#include "quarnel/log.h"
#include "quarnel/socks.h"
#include "quarnel/streams/ssl.h"

namespace {

// Logs, from mapServerResponse, the replies and conditions it cannot match.
Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:oxbraeerrors");

typedef OxbraeErrorCode Code;

// The network is not present (no adapter is up).
constexpr DWORD kErrorNoNetwork = 1222;

// True only when an API name was attached and it equals name exactly, letter case included.
bool apiIs(const std::optional<std::string>& api, const char* name) { return api && *api == name; }

// Connect APIs give CONNECTION_TIMED_OUT and WSASend gives SEND_FAILED; every other API, and a
// missing name, counts as a receive that timed out.
Code timedOutCode(const std::exception& e) {
    const std::optional<std::string> api = apiFunctionInfo(e);
    if (apiIs(api, "ConnectEx") || apiIs(api, "connect"))
        return Code::CONNECTION_TIMED_OUT;
    if (apiIs(api, "WSASend"))
        return Code::SEND_FAILED;
    return Code::RECEIVE_FAILED;
}

// The API name decides before the error number. For example, WSARecv with WSAENETDOWN is
// RECEIVE_FAILED, not NO_INTERNET_CONNECTION.
Code socketCode(const std::exception& e) {
    const std::optional<std::string> api = apiFunctionInfo(e);
    if (apiIs(api, "WSARecv"))
        return Code::RECEIVE_FAILED;
    if (apiIs(api, "WSASend"))
        return Code::SEND_FAILED;
    // lastErrorInfo gives -1 when no error was attached; that matches no case and falls to
    // CONNECT_FAILED.
    switch (lastErrorInfo(e)) {
        case ERROR_NETNAME_DELETED:
        case WSAENETRESET:
        case WSAETIMEDOUT:
            return Code::CONNECTION_TIMED_OUT;
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_HOST_UNREACHABLE:
        case WSAENETDOWN:
        case WSAENETUNREACH:
        case WSAEHOSTUNREACH:
        case WSAHOST_NOT_FOUND:
        case WSATRY_AGAIN:
        case WSANO_RECOVERY:
        case WSANO_DATA:
            return Code::NO_INTERNET_CONNECTION;
        default:
            return Code::CONNECT_FAILED;
    }
}

// The leading decimal number of a header value as atoi reads it, without atoi's overflow: a value beyond
// 32 bits is no code of the service.
std::optional<int32_t> leadingNumber(const std::string& text) {
    // strtoll sets errno only on failure, so a leftover ERANGE from earlier work would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    // Leading spaces and a sign are accepted and reading stops at the first non-digit: "7 retry"
    // gives 7, "-18" gives -18.
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // No digits at all gives 0, as atoi would. 0 never passes through, so the HTTP status decides,
    // e.g. for "abc".
    if (end == text.c_str())
        return 0;
    // For example, "4294967296" fits a long long but is over INT32_MAX, so it gives no number and
    // the status decides.
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

// The service codes copied into the result unchanged: 7, 105 and -17 pass; 0, 25 and -2 do not.
bool passesThrough(int32_t code) {
    return (code >= 1 && code <= 24) || (code >= 100 && code <= 110) || code == -17 || code == -18;
}

// Any status not listed, including 2xx and 3xx, gives INVALID_RESPONSE.
Code statusCode(int32_t status) {
    switch (status) {
        case 400:
        case 411:
        case 412: return Code::PROTOCOL_ERROR;
        case 401:
        case 403: return Code::AUTHENTICATION_ERROR;
        case 404: return Code::FILE_NOT_ON_SERVER;
        case 405:
        case 416: return Code::INVALID_SERVER_COMMAND;
        case 407: return Code::PROXY_FAILED;
        case 409:
        case 415: return Code::INVALID_STATE_FROM_SERVER;
        case 500: return Code::UNEXPECTED_RESPONSE;
        case 503: return Code::SERVICE_UNAVAILABLE;
        default: return Code::INVALID_RESPONSE;
    }
}

// Pairs an upper-case service condition with its code; mapServerResponse compares the text after
// "ERROR: " to text.
struct ServerCondition {
    const char* text;
    Code code;
};

// Compared in this order, whole.
const ServerCondition kServerConditions[] = {
    {"ACCOUNT SUSPENDED", Code::ACCOUNT_SUSPENDED},
    {"COULD NOT FIND MACHINE", Code::MACHINE_NOT_FOUND},
    {"RESTORE DOES NOT BELONG TO USER", Code::RESTORE_NOT_OWNED},
    {"COULD NOT FIND RESTORE", Code::RESTORE_NOT_FOUND},
    {"REDUNDANT", Code::RESTORE_ALREADY_RUNNING},
    {"INVALID EMAIL ADDRESS", Code::INVALID_EMAIL_ADDRESS},
    {"INVALID PASSWORD", Code::AUTHENTICATION_ERROR},
    {"ENCRYPTION ALREADY SET", Code::ENCRYPTION_ALREADY_SET},
    {"REFERRAL DUPLICATE MACHINE ID", Code::DUPLICATE_MACHINE_ID},
    {"NO USER SENT", Code::PROTOCOL_ERROR},
    {"NO MACHINE SENT", Code::PROTOCOL_ERROR},
    {"NO PASSWORD SENT", Code::PROTOCOL_ERROR},
    {"NO EMAIL ADDRESS SENT", Code::PROTOCOL_ERROR},
    {"COULD NOT FIND USER", Code::USER_NOT_FOUND},
    {"UNRECOGNIZED DOMAIN", Code::UNRECOGNIZED_DOMAIN},
    {"DB ERROR", Code::SERVER_DATABASE_ERROR},
    {"INVALID REGION", Code::INVALID_REGION},
    {"TOO MANY AUTH FAILURES", Code::TOO_MANY_AUTH_FAILURES},
    {"PLATFORM MISMATCH", Code::PLATFORM_MISMATCH},
};

// Pairs a code with its support-log text for errorCodeText.
struct CodeText {
    Code code;
    const char* text;
};

// Only these codes have text. Others, such as SUCCESS, USER_NOT_FOUND or a passed-through service
// code, get the numeric fallback.
const CodeText kCodeTexts[] = {
    {Code::INVALID_SERVER_COMMAND, "Invalid server command"},
    {Code::AUTHENTICATION_ERROR, "Authentication error"},
    {Code::PROTOCOL_ERROR, "Server protocol error.  Upgrade the Oxbrae?"},
    {Code::FILE_NOT_ON_SERVER, "Could not find file on our server"},
    {Code::INVALID_STATE_FROM_SERVER, "Invalid state from server"},
    {Code::SERVICE_UNAVAILABLE, "503 response from server"},
    {Code::FILE_HASH_FAILURE, "File hash failure"},
    {Code::UNEXPECTED_RESPONSE, "Unexpected response from server"},
    {Code::CANCELLED, "User canceled the restore"},
    {Code::INSECURE_CONNECTION, "Insecure SSL connection to the server"},
    {Code::FILE_OPEN_ERROR, "Error opening the file"},
    {Code::DISK_FULL, "Disk Full"},
    {Code::WRITE_ERROR, "Error writing to file"},
    {Code::PERSONAL_KEY_MISSING, "Personal key missing"},
    {Code::FILE_EXISTS, "Skipped -- the file already exists"},
    {Code::UNKNOWN_ERROR, "Unknown error"},
    {Code::INVALID_RESPONSE, "Invalid response from server"},
    {Code::OUT_OF_MEMORY, "Out of memory"},
    {Code::SEND_FAILED, "Send to the server failed"},
    {Code::RECEIVE_FAILED, "Receive from the server failed"},
    {Code::NO_INTERNET_CONNECTION, "No internet connection"},
    {Code::CONNECTION_TIMED_OUT, "Server connection timed out"},
    {Code::CONNECT_FAILED, "Error connecting to server"},
    {Code::PROXY_FAILED, "HTTPS proxy failed"},
    {Code::INSIGNIFICANT_FILE, "Skipped insignificant file"},
    {Code::DISK_MISSING, "Disk Missing"},
    {Code::PATH_TOO_LONG, "Path too long"},
    {Code::ACCESS_DENIED, "Access denied"},
    {Code::SSL_PROTOCOL_ERROR, "SSL protocol error"},
};

}  // namespace

// Only an exception that also derives from boost::exception can carry the tag; any other
// exception, or one without the tag, gives -1. Widening the DWORD to 64 bits keeps every real
// error non-negative, so -1 cannot clash with one.
int64_t lastErrorInfo(const std::exception& exception) {
    const auto* info = dynamic_cast<const boost::exception*>(&exception);
    const DWORD* error = info ? boost::get_error_info<Quarnel::errinfo_lasterror>(*info) : nullptr;
    return error ? static_cast<int64_t>(*error) : -1;
}

// A tag that holds a null pointer counts as no API name.
std::optional<std::string> apiFunctionInfo(const std::exception& exception) {
    const auto* info = dynamic_cast<const boost::exception*>(&exception);
    const char* const* api = info ? boost::get_error_info<boost::errinfo_api_function>(*info) : nullptr;
    if (!api || !*api)
        return std::nullopt;
    return std::string(*api);
}

// The first matching handler wins, so a new exception type must be placed above every one of its
// bases.
OxbraeErrorCode mapCurrentException() {
    // Derived classes come before their bases: access denied, bad path and path too long are native
    // failures, a time-out is a socket failure, and a certificate failure is an OpenSSL one.
    try {
        // Re-throws the exception in flight so that the catch clauses below choose by its dynamic
        // type. With no exception active, the program terminates.
        throw;
    } catch (const Quarnel::OperationAbortedException&) {
        return Code::CANCELLED;
    } catch (const Quarnel::CertificateVerificationException&) {
        return Code::INSECURE_CONNECTION;
    } catch (const Quarnel::AccessDeniedException&) {
        return Code::ACCESS_DENIED;
    } catch (const Ulvo::BadPathException&) {
        return Code::DISK_MISSING;
    } catch (const Ulvo::PathTooLongException&) {
        return Code::PATH_TOO_LONG;
    } catch (const Quarnel::TimedOutException& e) {
        return timedOutCode(e);
    } catch (const Quarnel::SocketException& e) {
        return socketCode(e);
    } catch (const Quarnel::StreamException&) {
        return Code::WRITE_ERROR;
    } catch (const Quarnel::NativeException& e) {
        // With no error attached, -1 becomes the largest DWORD. That matches no case in
        // mapWin32Error, so it gives WRITE_ERROR.
        const std::optional<std::string> api = apiFunctionInfo(e);
        return mapWin32Error(static_cast<DWORD>(lastErrorInfo(e)), api ? api->c_str() : nullptr);
    } catch (const Quarnel::HTTP::InvalidResponseException& e) {
        // mapInvalidResponse throws when the request is missing or its response cannot be read.
        // Catching here keeps this function from throwing.
        try {
            return mapInvalidResponse(e);
        } catch (...) {
            return Code::INVALID_RESPONSE;
        }
    } catch (const Quarnel::HTTP::PriorRequestFailedException&) {
        return Code::PROTOCOL_ERROR;
    } catch (const Quarnel::HTTP::Exception&) {
        // Any other HTTP failure. It comes after the HTTP subclasses above so that they are
        // matched first.
        return Code::PROTOCOL_ERROR;
    } catch (const Quarnel::Assertion&) {
        // Re-thrown before catch (...) can swallow it, so a broken invariant reaches the caller.
        throw;
    } catch (const Corvath::Vossic::VossicException& e) {
        // The account service's text reply.
        return mapServerResponse(e.message);
    } catch (const Quarnel::SOCKS::Exception&) {
        return Code::PROXY_FAILED;
    } catch (...) {
        return Code::UNKNOWN_ERROR;
    }
}

// Only ERROR_NETNAME_DELETED looks at the API name. Every number not listed, including the -1 cast
// from "none", gives WRITE_ERROR.
OxbraeErrorCode mapWin32Error(DWORD error, const char* api) {
    switch (error) {
        case ERROR_NOT_ENOUGH_MEMORY:
            return Code::OUT_OF_MEMORY;
        case ERROR_NETNAME_DELETED:
            if (api && std::strcmp(api, "WSASend") == 0)
                return Code::SEND_FAILED;
            if (api && std::strcmp(api, "WSARecv") == 0)
                return Code::RECEIVE_FAILED;
            return Code::WRITE_ERROR;
        case ERROR_DISK_FULL:
            return Code::DISK_FULL;
        case kErrorNoNetwork:
        case ERROR_NETWORK_UNREACHABLE:
        case ERROR_HOST_UNREACHABLE:
            return Code::NO_INTERNET_CONNECTION;
        case ERROR_CANCELLED:
            return Code::CANCELLED;
        case ERROR_CONNECTION_REFUSED:
            return Code::CONNECT_FAILED;
        default:
            return Code::WRITE_ERROR;
    }
}

OxbraeErrorCode mapInvalidResponse(const Quarnel::HTTP::InvalidResponseException& exception) {
    // request() may give an empty pointer; the throw below becomes INVALID_RESPONSE in
    // mapCurrentException.
    const Quarnel::HTTP::ClientRequest::ptr request = exception.request();
    if (!request)
        throw std::invalid_argument("a rejected response without its request");
    // Reads the response, so its status line and headers exist before they are inspected; this may
    // throw.
    request->ensureResponse();
    // The code is taken before finish, since finish drains or cancels the body of the same
    // request.
    const Code code = mapRejectedResponse(request->response());
    // Drains the body of a request sent whole, else cancels it: the connection stays usable either way.
    request->finish();
    return code;
}

OxbraeErrorCode mapRejectedResponse(const Quarnel::HTTP::Response& response) {
    // A pass-through header beats the status. Status 404 with header "105" gives 105; with header
    // "999" it gives FILE_NOT_ON_SERVER from the status.
    const auto header = response.entity.extension.find("X-Extended-Error-Code");
    if (header != response.entity.extension.end()) {
        const std::optional<int32_t> extended = leadingNumber(header->second);
        if (extended && passesThrough(*extended))
            return static_cast<Code>(*extended);
    }
    return statusCode(response.statusLine.status);
}

OxbraeErrorCode mapServerResponse(const std::string& reply) {
    // Upper-cased with the global locale's ctype, so "error: db error" becomes "ERROR: DB ERROR"
    // and maps to SERVER_DATABASE_ERROR.
    const auto& ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::string upper = reply;
    for (char& c : upper)
        c = ctype.toupper(c);
    // Only an exact "OK" succeeds; "OK " with a trailing space is logged and gives UNKNOWN_ERROR.
    if (upper == "OK")
        return Code::SUCCESS;
    static const std::string prefix = "ERROR: ";
    // A reply shorter than the prefix, the empty one included, compares unequal and gives
    // UNKNOWN_ERROR.
    if (upper.compare(0, prefix.size(), prefix) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "Unrecognized response from servers: " << upper;
        return Code::UNKNOWN_ERROR;
    }
    // The condition must match a table entry whole: "DB ERROR: TIMEOUT" matches nothing and gives
    // INVALID_RESPONSE.
    const std::string condition = upper.substr(prefix.size());
    for (const ServerCondition& known : kServerConditions)
        if (condition == known.text)
            return known.code;
    QUARNEL_LOG_ERROR(g_log) << "Unrecognized server error: " << condition;
    return Code::INVALID_RESPONSE;
}

// Falls back to the signed value: ADAPTER_STOPPED, which has no text, prints as "Unknown error
// code: -2147483648".
std::string errorCodeText(OxbraeErrorCode code) {
    for (const CodeText& known : kCodeTexts)
        if (known.code == code)
            return known.text;
    return "Unknown error code: " + std::to_string(static_cast<int32_t>(code));
}
