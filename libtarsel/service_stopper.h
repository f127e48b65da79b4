#pragma once
// Stops services around a component's restore and, when asked, starts them again afterwards.

#include "platform/types.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;

// The service manager as the stopper needs it; every call answers a Windows error code (0 for success).
class ServiceManager {
public:
    virtual ~ServiceManager() = default;
    // ERROR_SERVICE_DOES_NOT_EXIST for a service that is not installed.
    virtual DWORD open(const std::wstring& name) = 0;
    // Asks the service to stop; `state` is the state it reports then. ERROR_SERVICE_NOT_ACTIVE when it is not
    // running.
    virtual DWORD stop(const std::wstring& name, DWORD& state) = 0;
    virtual DWORD query(const std::wstring& name, DWORD& state) = 0;
    virtual DWORD start(const std::wstring& name) = 0;
};

// The simulated system's service manager: a service is a key under
// "HKLM\SYSTEM\CurrentControlSet\Services" whose number "State" holds its state. A running service stops
// when asked.
std::shared_ptr<ServiceManager> makeRegistryServiceManager();

class ServiceStopper {
public:
    // Pauses between status queries; false when the pause was cut short.
    typedef std::function<bool(unsigned milliseconds)> Sleep;

    // Uses the simulated system's manager, and pauses that a stopping library thread ends, unless given others.
    explicit ServiceStopper(bool restart, std::shared_ptr<ServiceManager> manager = nullptr, Sleep sleep = nullptr);
    ~ServiceStopper();
    ServiceStopper(const ServiceStopper&) = delete;
    ServiceStopper& operator=(const ServiceStopper&) = delete;

    // True when the service stopped by this call within about two minutes, was not running, or is not
    // installed; only services this call stopped are started again.
    bool stopService(const std::wstring& name);

private:
    std::shared_ptr<ServiceManager> m_manager;
    Sleep m_sleep;
    std::vector<std::wstring> m_stopped;
    bool m_restart;
};
