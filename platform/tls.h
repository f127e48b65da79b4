#pragma once
// Thread-local slots. A freed slot reads as 0 on every thread when it is handed out again, as on Windows.

#include "platform/types.h"

constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;
constexpr DWORD TLS_MINIMUM_AVAILABLE = 64;

// TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS when every slot is in use.
DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
// Sets the last error to ERROR_SUCCESS on success (callers that must keep the last error save it).
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);

namespace Platform {

// TlsGetValue that leaves the last-error value alone, for slots read at every fiber switch.
LPVOID tlsGetValueKeepingLastError(DWORD index);

}  // namespace Platform
