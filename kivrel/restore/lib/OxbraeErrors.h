#pragma once
// The program's error language: every failure of a file restore, an account-service call or a sign-in is
// reported as one signed 32-bit OxbraeErrorCode, kept in RestoreFile::lastError and the local database and
// shown in the support log through errorCodeText. The mappers turn what the lower layers report (an
// exception in flight, a Win32 error, a rejected HTTP response, an account-service reply) into a code.
// Everything here is stateless and may be called from any thread or fiber.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/types.h"

namespace Quarnel::HTTP {
class InvalidResponseException;
struct Response;
}

// Scoped, since several names are also restore states. Service codes that arrive in the storage service's
// "X-Extended-Error-Code" header pass through unchanged, so a value need not be one of the enumerators.
enum class OxbraeErrorCode : int32_t {
    SUCCESS = 0,
    INVALID_SERVER_COMMAND = 1,
    USER_NOT_FOUND = 3,
    AUTHENTICATION_ERROR = 4,
    PROTOCOL_ERROR = 6,
    FILE_NOT_ON_SERVER = 7,
    INVALID_STATE_FROM_SERVER = 0x10,
    SERVICE_UNAVAILABLE = 0x11,
    FILE_HASH_FAILURE = 0x6B,
    UNEXPECTED_RESPONSE = -2,
    ENCRYPTION_ALREADY_SET = -6,
    CANCELLED = -9,
    INSECURE_CONNECTION = -12,
    INVALID_EMAIL_ADDRESS = -14,
    FILE_OPEN_ERROR = -16,
    DUPLICATE_MACHINE_ID = -18,
    DISK_FULL = -37,
    WRITE_ERROR = -38,
    PERSONAL_KEY_MISSING = -46,
    FILE_EXISTS = -51,
    UNKNOWN_ERROR = -252,
    INVALID_RESPONSE = -253,
    OUT_OF_MEMORY = -254,
    ADAPTER_STOPPED = static_cast<int32_t>(0x80000000),
    SEND_FAILED = static_cast<int32_t>(0x80000002),
    RECEIVE_FAILED = static_cast<int32_t>(0x80000003),
    NO_INTERNET_CONNECTION = static_cast<int32_t>(0x80000007),
    CONNECTION_TIMED_OUT = static_cast<int32_t>(0x80000008),
    CONNECT_FAILED = static_cast<int32_t>(0x80000009),
    SERVER_DATABASE_ERROR = static_cast<int32_t>(0x80000011),
    UNRECOGNIZED_DOMAIN = static_cast<int32_t>(0x80000014),
    PROXY_FAILED = static_cast<int32_t>(0x80000016),
    INVALID_REGION = static_cast<int32_t>(0x8000001B),
    TOO_MANY_AUTH_FAILURES = static_cast<int32_t>(0x8000001C),
    PLATFORM_MISMATCH = static_cast<int32_t>(0x8000001D),
    ACCOUNT_SUSPENDED = static_cast<int32_t>(0x80000020),
    RESTORE_NOT_FOUND = static_cast<int32_t>(0x80000021),
    MACHINE_NOT_FOUND = static_cast<int32_t>(0x80000022),
    RESTORE_NOT_OWNED = static_cast<int32_t>(0x80000023),
    RESTORE_ALREADY_RUNNING = static_cast<int32_t>(0x80000024),
    ENTRY_EXTRACTION_FAILED = static_cast<int32_t>(0xFFF00003),
    INSIGNIFICANT_FILE = static_cast<int32_t>(0xFFF00004),
    DISK_MISSING = static_cast<int32_t>(0xFFF00005),
    PATH_TOO_LONG = static_cast<int32_t>(0xFFF00006),
    ACCESS_DENIED = static_cast<int32_t>(0xFFF00007),
    SSL_PROTOCOL_ERROR = static_cast<int32_t>(0xFFF00008),
};

// The code of the exception being handled. Call it only inside a catch block (or a callback one runs).
// Never throws, except that a Quarnel::Assertion is re-thrown unchanged: a broken invariant is no condition
// to report and go on from.
OxbraeErrorCode mapCurrentException();

// A Win32 or WinSock error of the named API (compared whole and case-sensitive; null for none).
OxbraeErrorCode mapWin32Error(DWORD error, const char* api);

// The code of a response the storage service's caller rejected. Finishes the rejected request (drains the
// body of a request sent whole, else cancels it) so that its connection stays usable. May throw when the
// response cannot be read; mapCurrentException then gives INVALID_RESPONSE.
OxbraeErrorCode mapInvalidResponse(const Quarnel::HTTP::InvalidResponseException& exception);
// The code of a rejected response by its status and extended error code alone, leaving its request as it is.
OxbraeErrorCode mapRejectedResponse(const Quarnel::HTTP::Response& response);

// The code of an account-service reply ("OK", or "ERROR: " and a condition), letter case ignored. Never
// throws; an unknown reply is logged on "restore:oxbraeerrors".
OxbraeErrorCode mapServerResponse(const std::string& reply);

// The support log's text for a code, or "Unknown error code: " and the signed decimal value.
std::string errorCodeText(OxbraeErrorCode code);

// What the framework attached to an exception: the Win32/WinSock error (-1 when none) and the name of the
// failing API (none when not attached).
int64_t lastErrorInfo(const std::exception& exception);
std::optional<std::string> apiFunctionInfo(const std::exception& exception);
