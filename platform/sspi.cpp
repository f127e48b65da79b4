/*
 * Implements the client side of SSPI authentication over GSSAPI. A package table maps each package
 * name to a GSSAPI mechanism and a largest token size. AcquireCredentialsHandleW acquires a GSSAPI
 * credential for one mechanism and records it under a fresh handle number.
 * InitializeSecurityContextW looks that credential up; on the first leg it builds a context
 * holding the target name and a shared reference to the credentials, then runs
 * gss_init_sec_context and copies the token out, and the context gets a handle only after that
 * succeeds. Both tables share one mutex and hold shared_ptrs, so GSSAPI objects are released by
 * destructors when the last reference drops.
 */
#include "platform/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <krb5/krb5.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/unicode.h"

namespace {

// Each length is the byte count of its literal, without the literal's own terminating zero.
// AcquireCredentialsHandleW compares against the address of ntlmMechanism, so these objects stand
// for their mechanisms by identity.
gss_OID_desc spnegoMechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc ntlmMechanism = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

// The largest tokens are those Windows names: a Kerberos ticket with a large authorization record needs
// far more than an NTLM message.
struct Package {
    const wchar_t* name;
    const wchar_t* comment;
    gss_OID mechanism;
    ULONG maxToken;
};
// packageOf returns the first name that matches. maxToken is what QuerySecurityPackageInfoW
// reports as cbMaxToken.
const Package packages[] = {{L"Negotiate", L"SPNEGO over GSSAPI", &spnegoMechanism, 48256},
                            {L"NTLM", L"NTLM over GSSAPI", &ntlmMechanism, 2888}};

// The match ignores case through wcscasecmp, so "ntlm" finds the NTLM entry; a null name finds
// nothing.
const Package* packageOf(const wchar_t* name)
{
    if (name == nullptr)
        return nullptr;
    for (const Package& package : packages) {
        if (wcscasecmp(package.name, name) == 0)
            return &package;
    }
    return nullptr;
}

gss_OID mechanismOf(const wchar_t* name)
{
    const Package* package = packageOf(name);
    return package ? package->mechanism : GSS_C_NO_OID;
}

// The installed set is asked for on every call. A failing gss_indicate_mechs counts as not
// installed, and the set is released before the answer is returned.
bool mechanismInstalled(gss_OID mechanism)
{
    OM_uint32 minor = 0;
    gss_OID_set installed = GSS_C_NO_OID_SET;
    if (gss_indicate_mechs(&minor, &installed) != GSS_S_COMPLETE)
        return false;
    int present = 0;
    gss_test_oid_set_member(&minor, mechanism, installed, &present);
    gss_release_oid_set(&minor, &installed);
    return present != 0;
}

// Owns one GSSAPI credential. Contexts hold a shared reference to it, so it can outlive
// FreeCredentialsHandle until the last context using it is deleted.
struct Credentials {
    ~Credentials()
    {
        OM_uint32 minor = 0;
        if (credential != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &credential);
    }
    gss_OID mechanism = GSS_C_NO_OID;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
};

// Owns the GSSAPI context and the imported target name; both are released when the last reference
// goes, including when a failed first leg drops an unregistered Context.
struct Context {
    ~Context()
    {
        OM_uint32 minor = 0;
        if (context != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
        if (target != GSS_C_NO_NAME)
            gss_release_name(&minor, &target);
    }
    std::shared_ptr<Credentials> credentials;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_name_t target = GSS_C_NO_NAME;
};

// Live handles by number. dwUpper tells the two kinds apart, so that a credentials handle passed as a
// context is refused.
constexpr ULONG_PTR credentialsKind = 0x43524544;
// The two kind values must differ, because dwUpper is the only thing that separates a credentials
// handle from a context handle.
constexpr ULONG_PTR contextKind = 0x43545854;

std::mutex g_mutex;
// Numbers start at 1 and only grow, so a handle is never reissued and a zeroed handle never
// matches an entry.
ULONG_PTR g_nextHandle = 1;
std::map<ULONG_PTR, std::shared_ptr<Credentials>> g_credentials;
std::map<ULONG_PTR, std::shared_ptr<Context>> g_contexts;

// The kind is checked before the lock is taken. The returned shared_ptr keeps the object alive
// after the lock is released, even if another thread removes the entry at the same moment.
template <class T>
std::shared_ptr<T> lookUp(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR kind, const SecHandle* handle)
{
    if (handle == nullptr || handle->dwUpper != kind)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = table.find(handle->dwLower);
    return it == table.end() ? nullptr : it->second;
}

template <class T>
void enter(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR kind, std::shared_ptr<T> object,
           SecHandle* handle)
{
    // The number is taken and the entry stored under one lock, so two threads never receive the
    // same handle.
    std::lock_guard<std::mutex> lock(g_mutex);
    const ULONG_PTR number = g_nextHandle++;
    table.emplace(number, std::move(object));
    handle->dwLower = number;
    handle->dwUpper = kind;
}

// A second removal of the same handle gives SEC_E_INVALID_HANDLE because its entry has already
// been erased.
template <class T>
SECURITY_STATUS remove(std::map<ULONG_PTR, std::shared_ptr<T>>& table, ULONG_PTR kind, SecHandle* handle)
{
    std::shared_ptr<T> object;  // released outside the lock
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (handle == nullptr || handle->dwUpper != kind)
            return SEC_E_INVALID_HANDLE;
        auto it = table.find(handle->dwLower);
        if (it == table.end())
            return SEC_E_INVALID_HANDLE;
        object = std::move(it->second);
        table.erase(it);
    }
    return SEC_E_OK;
}

// The SSPI status closest to a failed GSSAPI call.
SECURITY_STATUS statusOf(OM_uint32 major, OM_uint32 minor)
{
    // The routine error is checked first. Only when it has no specific mapping is the minor code
    // read as a Kerberos error; for example GSS_S_FAILURE with minor KRB5KRB_AP_ERR_SKEW gives
    // SEC_E_TIME_SKEW.
    switch (GSS_ROUTINE_ERROR(major)) {
        case GSS_S_BAD_MECH: return SEC_E_SECPKG_NOT_FOUND;
        case GSS_S_BAD_NAME:
        case GSS_S_BAD_NAMETYPE: return SEC_E_TARGET_UNKNOWN;
        case GSS_S_DEFECTIVE_TOKEN:
        case GSS_S_BAD_SIG: return SEC_E_INVALID_TOKEN;
        case GSS_S_NO_CRED: return SEC_E_NO_CREDENTIALS;
        case GSS_S_NO_CONTEXT: return SEC_E_INVALID_HANDLE;
        case GSS_S_CREDENTIALS_EXPIRED:
        case GSS_S_CONTEXT_EXPIRED: return SEC_E_CONTEXT_EXPIRED;
        default: break;
    }
    switch (static_cast<krb5_error_code>(minor)) {
        case KRB5KDC_ERR_PREAUTH_FAILED:
        case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
        case KRB5KRB_AP_ERR_BAD_INTEGRITY: return SEC_E_LOGON_DENIED;
        case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN: return SEC_E_TARGET_UNKNOWN;
        case KRB5_KDC_UNREACH:
        case KRB5_REALM_UNKNOWN:
        case KRB5_REALM_CANT_RESOLVE: return SEC_E_NO_AUTHENTICATING_AUTHORITY;
        case KRB5KRB_AP_ERR_SKEW: return SEC_E_TIME_SKEW;
        case KRB5_FCC_NOFILE:
        case KRB5_CC_NOTFOUND: return SEC_E_NO_CREDENTIALS;
        default: return SEC_E_INTERNAL_ERROR;
    }
}

// Explicit lengths are used, so the text needs no terminating zero. The first call measures the
// UTF-8 size and the second fills the string.
std::string narrow(const wchar_t* text, size_t length)
{
    if (text == nullptr || length == 0)
        return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    std::string result(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), result.data(), size, nullptr, nullptr);
    return result;
}

// "HTTP/host[:port][/...]" as the host-based service name "HTTP@host".
bool serviceName(const wchar_t* target, std::string& name)
{
    if (target == nullptr)
        return false;
    const std::string text = narrow(target, wcslen(target));
    // A slash at the start, or no slash at all, is refused. For example "HTTP/host1:8080/x"
    // becomes "HTTP@host1".
    const size_t slash = text.find('/');
    if (slash == 0 || slash == std::string::npos)
        return false;
    std::string host = text.substr(slash + 1);
    host = host.substr(0, host.find('/'));
    // For a bracketed host only the text inside the brackets is kept, so "[::1]:80" gives "::1".
    // Its colons are not taken as a port.
    if (!host.empty() && host.front() == '[') {
        host = host.substr(1, host.find(']') - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    if (host.empty())
        return false;
    name = text.substr(0, slash) + "@" + host;
    return true;
}

PSecBuffer tokenBuffer(PSecBufferDesc description)
{
    if (description == nullptr || description->pBuffers == nullptr)
        return nullptr;
    for (ULONG i = 0; i < description->cBuffers; ++i) {
        // The upper bits of BufferType are masked off as flags; the first buffer whose low 16 bits
        // equal SECBUFFER_TOKEN is used.
        if ((description->pBuffers[i].BufferType & 0xFFFF) == SECBUFFER_TOKEN)
            return &description->pBuffers[i];
    }
    return nullptr;
}

}  // namespace

SECURITY_STATUS QuerySecurityPackageInfoW(LPWSTR packageName, PSecPkgInfoW* packageInfo)
{
    if (packageInfo == nullptr)
        return SEC_E_INVALID_PARAMETER;
    const Package* package = packageOf(packageName);
    // A known name whose mechanism GSSAPI does not list is also reported as not found.
    if (package == nullptr || !mechanismInstalled(package->mechanism))
        return SEC_E_SECPKG_NOT_FOUND;
    // One block: the record, then its two strings.
    const size_t nameLength = wcslen(package->name) + 1;
    const size_t commentLength = wcslen(package->comment) + 1;
    // The record and both strings share one malloc block, so one FreeContextBuffer frees them all.
    // For NTLM that is 5 + 17 characters after the record.
    auto* info = static_cast<SecPkgInfoW*>(
        std::malloc(sizeof(SecPkgInfoW) + (nameLength + commentLength) * sizeof(WCHAR)));
    if (info == nullptr)
        return SEC_E_INSUFFICIENT_MEMORY;
    info->fCapabilities = 0;
    info->wVersion = 1;
    info->wRPCID = 0;
    info->cbMaxToken = package->maxToken;
    // info + 1 is the first byte past the record, where the name starts.
    info->Name = reinterpret_cast<WCHAR*>(info + 1);
    info->Comment = info->Name + nameLength;
    wmemcpy(info->Name, package->name, nameLength);
    wmemcpy(info->Comment, package->comment, commentLength);
    *packageInfo = info;
    return SEC_E_OK;
}

SECURITY_STATUS FreeContextBuffer(void* buffer)
{
    std::free(buffer);
    return SEC_E_OK;
}

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR, LPWSTR package, ULONG credentialUse, void*, void* authData, void*,
                                          void*, PCredHandle credential, PTimeStamp expiry)
{
    if (credential == nullptr || credentialUse != SECPKG_CRED_OUTBOUND)
        return SEC_E_INVALID_PARAMETER;
    const gss_OID mechanism = mechanismOf(package);
    if (mechanism == GSS_C_NO_OID || !mechanismInstalled(mechanism))
        return SEC_E_SECPKG_NOT_FOUND;

    auto held = std::make_shared<Credentials>();
    held->mechanism = mechanism;
    // The descriptor limits acquisition to the requested mechanism alone.
    gss_OID_set_desc mechanisms = {1, mechanism};
    OM_uint32 minor = 0;
    OM_uint32 major;
    // Without an identity, the default initiator credentials are acquired.
    if (authData == nullptr) {
        major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                                 &held->credential, nullptr, nullptr);
    } else {
        const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData);
        // Identities flagged as anything other than Unicode are refused before any GSSAPI call.
        if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE)
            return SEC_E_INVALID_PARAMETER;
        const std::string user = narrow(identity->User, identity->UserLength);
        const std::string domain = narrow(identity->Domain, identity->DomainLength);
        std::string password = narrow(identity->Password, identity->PasswordLength);
        // NTLM names its domain first; Kerberos takes the realm after the user.
        std::string principal = user;
        if (!domain.empty())
            principal = mechanism == &ntlmMechanism ? domain + "\\" + user : user + "@" + domain;
        gss_buffer_desc nameText = {principal.size(), principal.data()};
        gss_name_t name = GSS_C_NO_NAME;
        major = gss_import_name(&minor, &nameText, GSS_C_NT_USER_NAME, &name);
        if (major == GSS_S_COMPLETE) {
            gss_buffer_desc secret = {password.size(), password.data()};
            major = gss_acquire_cred_with_password(&minor, name, &secret, GSS_C_INDEFINITE, &mechanisms,
                                                   GSS_C_INITIATE, &held->credential, nullptr, nullptr);
            OM_uint32 ignored = 0;
            gss_release_name(&ignored, &name);
        }
        // The narrowed copy of the password is zeroed once it has been used; the caller's wide
        // buffer is left as it is.
        std::fill(password.begin(), password.end(), '\0');
    }
    // On failure held is dropped here, and its destructor releases any credential GSSAPI did fill
    // in.
    if (GSS_ERROR(major))
        return statusOf(major, minor);
    enter(g_credentials, credentialsKind, std::move(held), credential);
    if (expiry != nullptr)
        expiry->QuadPart = 0x7FFFFFFFFFFFFFFFll;
    return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context, LPWSTR targetName,
                                           ULONG contextRequirements, ULONG, ULONG, PSecBufferDesc input, ULONG,
                                           PCtxtHandle newContext, PSecBufferDesc output, ULONG* contextAttributes,
                                           PTimeStamp expiry)
{
    std::shared_ptr<Credentials> held = lookUp(g_credentials, credentialsKind, credential);
    if (held == nullptr)
        return SEC_E_INVALID_HANDLE;
    PSecBuffer outputToken = tokenBuffer(output);
    if (outputToken == nullptr || newContext == nullptr)
        return SEC_E_INVALID_PARAMETER;

    std::shared_ptr<Context> current;
    // The first leg is recognised by a null context, not by the absence of input.
    const bool first = context == nullptr;
    OM_uint32 minor = 0;
    if (first) {
        current = std::make_shared<Context>();
        current->credentials = held;
        std::string name;
        // The target is parsed before any GSSAPI call; on failure current is discarded and no
        // handle is entered.
        if (!serviceName(targetName, name))
            return SEC_E_TARGET_UNKNOWN;
        gss_buffer_desc nameText = {name.size(), name.data()};
        const OM_uint32 major = gss_import_name(&minor, &nameText, GSS_C_NT_HOSTBASED_SERVICE, &current->target);
        if (GSS_ERROR(major))
            return statusOf(major, minor);
    } else {
        current = lookUp(g_contexts, contextKind, context);
        // A context must be used with the credentials it was created with; any other credentials
        // handle is refused.
        if (current == nullptr || current->credentials != held)
            return SEC_E_INVALID_HANDLE;
    }

    gss_buffer_desc inputToken = GSS_C_EMPTY_BUFFER;
    // Without an input token buffer, GSSAPI gets an empty token, as on the first leg.
    if (PSecBuffer in = tokenBuffer(input)) {
        inputToken.length = in->cbBuffer;
        inputToken.value = in->pvBuffer;
    }
    // Only the confidentiality requirement is passed on; other requirement bits have no effect.
    const OM_uint32 flags = (contextRequirements & ISC_REQ_CONFIDENTIALITY) ? GSS_C_CONF_FLAG : 0;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    OM_uint32 returnedFlags = 0;
    const OM_uint32 major =
        gss_init_sec_context(&minor, held->credential, &current->context, current->target, held->mechanism, flags,
                             GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS, &inputToken, nullptr, &token,
                             &returnedFlags, nullptr);
    SECURITY_STATUS status = GSS_ERROR(major)                      ? statusOf(major, minor)
                             : (major & GSS_S_CONTINUE_NEEDED) != 0 ? SEC_I_CONTINUE_NEEDED
                                                                    : SEC_E_OK;
    // Both SEC_E_OK and SEC_I_CONTINUE_NEEDED are non-negative. A token longer than the caller's
    // room gives SEC_E_BUFFER_TOO_SMALL and leaves cbBuffer unchanged.
    if (status >= 0) {
        if (token.length > outputToken->cbBuffer) {
            status = SEC_E_BUFFER_TOO_SMALL;
        } else {
            if (token.length > 0)
                std::memcpy(outputToken->pvBuffer, token.value, token.length);
            outputToken->cbBuffer = ULONG(token.length);
        }
    }
    OM_uint32 ignored = 0;
    // GSSAPI's output buffer is released on every path, after its bytes have been copied out.
    gss_release_buffer(&ignored, &token);
    // A failed first leg returns before enter, so current's destructor deletes the partial GSSAPI
    // context. A failed later leg leaves the context registered for DeleteSecurityContext.
    if (status < 0)
        return status;

    // Later legs hand back the same handle they were given.
    if (first)
        enter(g_contexts, contextKind, std::move(current), newContext);
    else
        *newContext = *context;
    if (contextAttributes != nullptr)
        *contextAttributes = (returnedFlags & GSS_C_CONF_FLAG) ? ISC_RET_CONFIDENTIALITY : 0;
    if (expiry != nullptr)
        expiry->QuadPart = 0x7FFFFFFFFFFFFFFFll;
    return status;
}

// Only checks that the context handle is live; the token description is not read.
SECURITY_STATUS CompleteAuthToken(PCtxtHandle context, PSecBufferDesc)
{
    return lookUp(g_contexts, contextKind, context) ? SEC_E_OK : SEC_E_INVALID_HANDLE;
}

SECURITY_STATUS FreeCredentialsHandle(PCredHandle credential)
{
    return remove(g_credentials, credentialsKind, credential);
}

SECURITY_STATUS DeleteSecurityContext(PCtxtHandle context)
{
    return remove(g_contexts, contextKind, context);
}
