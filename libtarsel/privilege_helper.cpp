/*
 * Maps Windows-style privilege names onto Linux capabilities of the calling thread through libcap.
 * enablePrivilege and hasPrivilege look the name up in a fixed table, read the thread's capability
 * sets, and test or change one flag, reporting through the Windows-style last error.
 * PrivilegeHelper records what it raised so its destructor can lower exactly that.
 */
#include "libtarsel/privilege_helper.h"
#include "libtarsel/loggers.h"

#include "platform/error.h"
#include "quarnel/string.h"

#include <cstring>
#include <memory>
#include <optional>

#include <sys/capability.h>

namespace {

constexpr DWORD ERROR_NOT_ALL_ASSIGNED = 1300;
constexpr DWORD ERROR_NO_SUCH_PRIVILEGE = 1313;

const struct {
    const wchar_t* name;
    cap_value_t capability;
} privileges[] = {
    {L"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {L"SeRestorePrivilege", CAP_DAC_OVERRIDE},
    {L"SeSecurityPrivilege", CAP_SYS_ADMIN},
    {L"SeTakeOwnershipPrivilege", CAP_FOWNER},
    {L"SeDebugPrivilege", CAP_SYS_PTRACE},
    {L"SeShutdownPrivilege", CAP_SYS_BOOT},
    {L"SeSystemtimePrivilege", CAP_SYS_TIME},
};

// An unknown name leaves ERROR_NO_SUCH_PRIVILEGE as the last error, and callers return false.
std::optional<cap_value_t> lookupPrivilege(const std::wstring& name) {
    for (const auto& entry : privileges)
        if (name == entry.name)
            return entry.capability;
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return std::nullopt;
}

// Lets CapPtr free the libcap state on every return path.
struct CapDeleter {
    void operator()(_cap_struct* caps) const { cap_free(caps); }
};
typedef std::unique_ptr<_cap_struct, CapDeleter> CapPtr;

bool flagSet(const CapPtr& caps, cap_value_t capability, cap_flag_t set) {
    cap_flag_value_t value = CAP_CLEAR;
    return cap_get_flag(caps.get(), capability, set, &value) == 0 && value == CAP_SET;
}

const wchar_t securityPrivilege[] = L"SeSecurityPrivilege";

}  // namespace

bool enablePrivilege(const std::wstring& name, bool enable) {
    const auto capability = lookupPrivilege(name);
    if (!capability)
        return false;
    CapPtr caps(cap_get_proc());
    if (!caps) {
        Platform::setLastErrorFromErrno(errno);
        return false;
    }
    // A capability outside the permitted set cannot be raised. The call still reports true and
    // leaves the reason in the last error.
    if (!flagSet(caps, *capability, CAP_PERMITTED)) {
        SetLastError(ERROR_NOT_ALL_ASSIGNED);
        return true;
    }
    // Only the effective flag changes, and the changed set is then applied to the thread. A
    // failure in either step is reported from errno.
    const cap_value_t list[] = {*capability};
    if (cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, list, enable ? CAP_SET : CAP_CLEAR) != 0 ||
        cap_set_proc(caps.get()) != 0) {
        Platform::setLastErrorFromErrno(errno);
        return false;
    }
    SetLastError(0);
    return true;
}

bool hasPrivilege(const std::wstring& name) {
    const auto capability = lookupPrivilege(name);
    if (!capability)
        return false;
    CapPtr caps(cap_get_proc());
    return caps && flagSet(caps, *capability, CAP_EFFECTIVE);
}

// Lowers only the names acquireSecurityPrivilege raised, so a privilege that was already enabled
// stays on.
PrivilegeHelper::~PrivilegeHelper() {
    for (const std::wstring& name : m_enabled)
        enablePrivilege(name, false);
}

bool PrivilegeHelper::acquireSecurityPrivilege() {
    // When the privilege is already enabled, nothing is recorded, so the destructor leaves it
    // alone.
    if (hasPrivilege(securityPrivilege))
        return true;
    // Enabling succeeds for a privilege the thread lacks, so only the test afterwards tells.
    if (!enablePrivilege(securityPrivilege, true) || !hasPrivilege(securityPrivilege)) {
        const DWORD error = GetLastError();
        QUARNEL_LOG_ERROR(Tarsel::g_libraryLog)
            << "PrivilegeHelper: Failed to acquire " << Quarnel::toUtf8(securityPrivilege) << " (error " << error << ")";
        return false;
    }
    m_enabled.push_back(securityPrivilege);
    return true;
}
