#pragma once
// Privileges of the calling thread. A privilege is the Linux capability that grants the same power
// (backup: reading any file, restore: writing any file, security: the security attributes, take ownership:
// acting as any file's owner); holding it means having it in the permitted set, enabling it means raising
// it into the effective set. Capabilities belong to a thread, so a privilege enabled on one thread is not
// enabled on another.

#include <string>
#include <vector>

// Raises or lowers the privilege. True also when the thread does not hold it (nothing changes then, and
// the last error is ERROR_NOT_ALL_ASSIGNED); callers that must know ask hasPrivilege. False for a name
// that is no privilege (ERROR_NO_SUCH_PRIVILEGE) or when the system refuses.
bool enablePrivilege(const std::wstring& name, bool enable);
// True when the privilege is enabled; false also for an unknown name.
bool hasPrivilege(const std::wstring& name);

// Keeps "SeSecurityPrivilege" enabled for its life when it had to enable it; lowers again only what it
// raised.
class PrivilegeHelper {
public:
    PrivilegeHelper() = default;
    ~PrivilegeHelper();
    PrivilegeHelper(const PrivilegeHelper&) = delete;
    PrivilegeHelper& operator=(const PrivilegeHelper&) = delete;

    // True when the privilege is enabled afterwards; logs the failure otherwise.
    bool acquireSecurityPrivilege();

private:
    std::vector<std::wstring> m_enabled;
};
