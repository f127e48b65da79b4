/*
 * Drives one SSPI client handshake for the Negotiate or NTLM scheme. The constructor splits the
 * user name. The first authorize call acquires credentials and starts a security context, and each
 * later call that carries a server token continues that context. Both handles start at an all-ones
 * value that marks them as not held, and credentialsHeld, contextHeld and the destructor test for
 * it before releasing anything.
 */
#include "quarnel/http/negotiate.h"

#include <algorithm>
#include <vector>

#include "quarnel/exception.h"
#include "quarnel/http/log_redaction.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Quarnel {
namespace HTTP {

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:http:negotiate");

bool held(const SecHandle& handle)
{
    // All bits set in either half marks a handle that was never filled in, or was reset after a
    // failed acquire.
    return handle.dwLower != ~ULONG_PTR(0) && handle.dwUpper != ~ULONG_PTR(0);
}

void wipe(std::wstring& text)
{
    // Overwrites the password's characters so they do not linger in memory once the string is
    // freed.
    std::fill(text.begin(), text.end(), L'\0');
}

// Room for the largest token the package makes.
ULONG maxTokenOf(std::wstring& package)
{
    PSecPkgInfoW info = nullptr;
    const SECURITY_STATUS status = QuerySecurityPackageInfoW(package.data(), &info);
    // A negative status is an error and throws; the info record the package returns is freed once
    // its size is taken.
    if (status < 0)
        QUARNEL_THROW_FROM_ERROR(DWORD(status), "QuerySecurityPackageInfoW");
    const ULONG size = info->cbMaxToken;
    FreeContextBuffer(info);
    return size;
}

}  // namespace

NegotiateAuth::NegotiateAuth(const std::string& username, const std::string& password)
    : m_username(toUtf16(username)), m_password(toUtf16(password))
{
    const size_t backslash = m_username.find(L'\\');
    if (backslash != std::wstring::npos) {
        m_domain = m_username.substr(0, backslash);
        m_username.erase(0, backslash + 1);
    }
}

NegotiateAuth::~NegotiateAuth()
{
    if (contextHeld())
        DeleteSecurityContext(&m_context);
    if (credentialsHeld())
        FreeCredentialsHandle(&m_credentials);
    wipe(m_password);
}

bool NegotiateAuth::credentialsHeld() const
{
    return held(m_credentials);
}

bool NegotiateAuth::contextHeld() const
{
    return held(m_context);
}

bool NegotiateAuth::authorize(const AuthParams& challenge, AuthParams& authorization, const URI& uri)
{
    std::wstring package = toUtf16(challenge.scheme);
    // A key distribution centre knows the service by its principal name, never by a URL.
    std::wstring target = L"HTTP/" + toUtf16(uri.authority.host());

    std::vector<unsigned char> output(maxTokenOf(package));
    SecBuffer outBuffer = {ULONG(output.size()), SECBUFFER_TOKEN, output.data()};
    SecBufferDesc outDescription = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;

    // A continuation needs both a token from the server and a context from an earlier call;
    // anything else takes the first-step branch.
    if (!challenge.param.empty() && contextHeld()) {
        std::string input = base64decode(challenge.param);
        SecBuffer inBuffer = {ULONG(input.size()), SECBUFFER_TOKEN, input.data()};
        SecBufferDesc inDescription = {SECBUFFER_VERSION, 1, &inBuffer};
        status = InitializeSecurityContextW(&m_credentials, &m_context, target.data(), ISC_REQ_CONFIDENTIALITY, 0,
                                            SECURITY_NATIVE_DREP, &inDescription, 0, &m_context, &outDescription,
                                            &attributes, &expiry);
        QUARNEL_LOG_TRACE(g_log) << "InitializeSecurityContextW(" << redactedForLog(uri) << ", {" << input.size() << "}):  {"
                                 << outBuffer.cbBuffer << "} (" << status << ")";
    } else {
        // Held credentials mean the handshake already began and the server answered without a
        // token, so the object is spent and returns false.
        if (credentialsHeld())
            return false;
        SEC_WINNT_AUTH_IDENTITY_W identity = {m_username.data(), ULONG(m_username.size()),
                                              m_domain.data(),   ULONG(m_domain.size()),
                                              m_password.data(), ULONG(m_password.size()),
                                              SEC_WINNT_AUTH_IDENTITY_UNICODE};
        // With an empty user name no identity is passed, so the package uses the logged-on user's
        // own credentials.
        status = AcquireCredentialsHandleW(nullptr, package.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                           m_username.empty() ? nullptr : &identity, nullptr, nullptr,
                                           &m_credentials, &expiry);
        QUARNEL_LOG_TRACE(g_log) << "AcquireCredentialsHandleW(" << challenge.scheme << ", " << toUtf8(m_username)
                                 << "): (" << status << ")";
        if (status < 0) {
            // The handle is set back to all ones so that credentialsHeld and the destructor do not
            // treat a failed acquire as held.
            m_credentials = {~ULONG_PTR(0), ~ULONG_PTR(0)};
            QUARNEL_THROW_FROM_ERROR(DWORD(status), "AcquireCredentialsHandleW");
        }
        status = InitializeSecurityContextW(&m_credentials, nullptr, target.data(), ISC_REQ_CONFIDENTIALITY, 0,
                                            SECURITY_NATIVE_DREP, nullptr, 0, &m_context, &outDescription,
                                            &attributes, &expiry);
        QUARNEL_LOG_TRACE(g_log) << "InitializeSecurityContextW(" << redactedForLog(uri) << ", {0}):  {" << outBuffer.cbBuffer
                                 << "} (" << status << ")";
    }

    // Some packages ask for the token to be completed before it is sent; CompleteAuthToken's
    // status then replaces the earlier one.
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
        status = CompleteAuthToken(&m_context, &outDescription);
        QUARNEL_LOG_TRACE(g_log) << "CompleteAuthToken(): {" << outBuffer.cbBuffer << "} (" << status << ")";
    }
    if (status < 0)
        QUARNEL_THROW_FROM_ERROR(DWORD(status), "InitializeSecurityContextW");

    authorization.scheme = challenge.scheme;
    // Only the first cbBuffer bytes are encoded: the calls lowered that count from the buffer's
    // capacity to the token's actual length.
    authorization.param = base64encode(output.data(), outBuffer.cbBuffer);
    authorization.parameters.clear();
    return true;
}

}  // namespace HTTP
}  // namespace Quarnel
