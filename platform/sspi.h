#pragma once
// The client side of the Security Support Provider Interface as HTTP authentication uses it: credentials
// and security contexts of the "Negotiate" (SPNEGO) and "NTLM" packages, realised over GSSAPI (MIT
// Kerberos; NTLM through the gss-ntlmssp mechanism where it is installed). Package names are matched
// ignoring case.
//
// Handles are numbers in a table of live objects, so a stale or made-up handle is refused with
// SEC_E_INVALID_HANDLE instead of being followed. The calls are safe from any thread; one context serves
// one caller at a time.
//
// Target names are service principal names, "HTTP/host" (a ":port" or a further "/..." after the host is
// ignored), as a Kerberos key distribution centre knows them.

#include "platform/types.h"

typedef LONG SECURITY_STATUS;

typedef struct _SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle, *PCredHandle;
typedef SecHandle CtxtHandle, *PCtxtHandle;
typedef LARGE_INTEGER TimeStamp, *PTimeStamp;

typedef struct _SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

// Lengths are in characters, without a terminating zero.
typedef struct _SEC_WINNT_AUTH_IDENTITY_W {
    WCHAR* User;
    ULONG UserLength;
    WCHAR* Domain;
    ULONG DomainLength;
    WCHAR* Password;
    ULONG PasswordLength;
    ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_W;

typedef struct _SecPkgInfoW {
    ULONG fCapabilities;
    WORD wVersion;
    WORD wRPCID;
    ULONG cbMaxToken;
    WCHAR* Name;
    WCHAR* Comment;
} SecPkgInfoW, *PSecPkgInfoW;

constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x10;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SECURITY_STATUS(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SECURITY_STATUS(0x80090301);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = SECURITY_STATUS(0x80090303);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SECURITY_STATUS(0x80090304);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SECURITY_STATUS(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SECURITY_STATUS(0x80090308);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = SECURITY_STATUS(0x8009030C);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SECURITY_STATUS(0x8009030E);
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = SECURITY_STATUS(0x80090311);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = SECURITY_STATUS(0x80090317);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SECURITY_STATUS(0x80090321);
constexpr SECURITY_STATUS SEC_E_TIME_SKEW = SECURITY_STATUS(0x80090324);
constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = SECURITY_STATUS(0x8009035D);

// The package's record (its name as the system spells it, and the largest token it makes), to be
// released with FreeContextBuffer. SEC_E_SECPKG_NOT_FOUND for a package that is not installed.
SECURITY_STATUS QuerySecurityPackageInfoW(LPWSTR packageName, PSecPkgInfoW* packageInfo);
SECURITY_STATUS FreeContextBuffer(void* buffer);

// Outbound credentials only. Without an identity the user's own credentials are used (the Kerberos
// ticket cache that KRB5CCNAME names, or gss-ntlmssp's NTLM_USER_FILE); with one, Kerberos tickets are
// obtained with the password (user@DOMAIN, or the default realm without a domain) and kept in memory.
SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR principal, LPWSTR package, ULONG credentialUse, void* logonId,
                                          void* authData, void* getKeyFunction, void* getKeyArgument,
                                          PCredHandle credential, PTimeStamp expiry);

// The first call passes no context and no input; later calls pass the context and the server's token.
// The token to send goes into the output description's token buffer, whose cbBuffer says its room on
// entry and the token's length on return. SEC_I_CONTINUE_NEEDED: the server's answer is needed for
// another leg. A failure on the first call leaves no context behind.
SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, LPWSTR targetName,
                                           ULONG contextRequirements, ULONG reserved1, ULONG dataRepresentation,
                                           PSecBufferDesc input, ULONG reserved2, PCtxtHandle newContext,
                                           PSecBufferDesc output, ULONG* contextAttributes, PTimeStamp expiry);

// GSSAPI finishes its tokens itself: nothing is ever left to complete.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc token);

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context);
