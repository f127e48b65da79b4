/*
 * Stops services through a ServiceManager, polls each one's state until it reports stopped, and
 * records those it stopped so the destructor starts them again when restart was asked. The default
 * manager keeps a service as a registry key whose four-byte "State" value it reads and writes, so
 * a stop takes effect at once. The injected pause lets a caller or a stopping library thread cut
 * the wait short.
 */
#include "libtarsel/service_stopper.h"
#include "libtarsel/file_utils.h"
#include "libtarsel/loggers.h"
#include "libtarsel/registry_settings.h"

#include "platform/error.h"
#include "quarnel/string.h"

namespace {

// Polling gives up once the budget falls below zero: 481 pauses of 250 ms, about two minutes.
constexpr int stopBudgetMs = 120000;
constexpr unsigned pollMs = 250;

class RegistryServiceManager : public ServiceManager {
public:
    DWORD open(const std::wstring& name) override {
        return Tarsel::RegistryKey(keyPath(name)).exists() ? 0 : ERROR_SERVICE_DOES_NOT_EXIST;
    }
    DWORD stop(const std::wstring& name, DWORD& state) override {
        if (const DWORD error = query(name, state))
            return error;
        // Pending states count as not active, so stopService returns true for such a service
        // without recording it.
        if (state != SERVICE_RUNNING)
            return ERROR_SERVICE_NOT_ACTIVE;
        return setState(name, SERVICE_STOPPED, state);
    }
    DWORD query(const std::wstring& name, DWORD& state) override {
        Tarsel::RegistryKey key(keyPath(name));
        DWORD type = 0;
        std::wstring text;
        std::vector<uint8_t> bytes;
        if (!key.exists())
            return ERROR_SERVICE_DOES_NOT_EXIST;
        state = SERVICE_STOPPED;
        // A missing or shorter value reads as stopped. The top byte is widened to DWORD first so
        // that values of 0x80 and above are not shifted into an int's sign bit.
        if (key.query(L"State", type, text, bytes) && bytes.size() >= 4)
            state = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (DWORD(bytes[3]) << 24);
        return 0;
    }
    DWORD start(const std::wstring& name) override {
        DWORD state = 0;
        return setState(name, SERVICE_RUNNING, state);
    }

private:
    static std::wstring keyPath(const std::wstring& name) {
        return L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name;
    }
    static DWORD setState(const std::wstring& name, DWORD newState, DWORD& state) {
        if (!Tarsel::RegistryKey(keyPath(name)).setNumber(L"State", newState))
            return ERROR_ACCESS_DENIED;
        state = newState;
        return 0;
    }
};

std::string text(const std::wstring& name) {
    return Quarnel::toUtf8(name);
}

}  // namespace

std::shared_ptr<ServiceManager> makeRegistryServiceManager() {
    return std::make_shared<RegistryServiceManager>();
}

ServiceStopper::ServiceStopper(bool restart, std::shared_ptr<ServiceManager> manager, Sleep sleep)
    : m_manager(manager ? std::move(manager) : makeRegistryServiceManager()),
      m_sleep(sleep ? std::move(sleep) : Sleep(Tarsel::interruptibleSleep)),
      m_restart(restart) {}

// Restarts go in stopping order; a failure is logged and the remaining services are still tried.
ServiceStopper::~ServiceStopper() {
    if (!m_restart)
        return;
    for (const std::wstring& name : m_stopped)
        if (const DWORD error = m_manager->start(name))
            QUARNEL_LOG_WARN(Tarsel::g_libraryLog) << "Failed to restart service: " << error;
}

bool ServiceStopper::stopService(const std::wstring& name) {
    DWORD error = m_manager->open(name);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST)
        return true;
    if (error) {
        QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Could not open service '" << text(name) << "': " << error;
        return false;
    }
    DWORD state = 0;
    error = m_manager->stop(name, state);
    // A service that was not running is not recorded, so the destructor never restarts it.
    if (error == ERROR_SERVICE_NOT_ACTIVE)
        return true;
    if (error) {
        QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Failed to stop service '" << text(name) << "': " << error;
        return false;
    }
    DWORD lastError = 0;
    for (int budget = stopBudgetMs;; budget -= pollMs) {
        // The state that stop reported is checked before any pause, so a service that stops at
        // once, as the registry manager's does, costs no sleep.
        if (state == SERVICE_STOPPED) {
            m_stopped.push_back(name);
            return true;
        }
        // A cut-short pause is logged as a timeout and returns false, and the service is not
        // recorded.
        if (budget < 0 || !m_sleep(pollMs)) {
            QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Timeout waiting for '" << text(name)
                                                     << "' to stop; current state: " << state
                                                     << ", last error: " << lastError;
            return false;
        }
        lastError = m_manager->query(name, state);
        if (lastError) {
            QUARNEL_LOG_ERROR(Tarsel::g_libraryLog) << "Fail to query status for '" << text(name)
                                                     << "', last error: " << lastError;
            return false;
        }
    }
}
