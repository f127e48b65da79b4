/*
 * Runs ServiceStopper against two kinds of service. The first kind keeps its state as a State
 * number under the Services key of a registry file that SetUp names in ULVO_MACHINE_SETTINGS. The
 * second, StuckServices, never finishes stopping. The first test stops a running service, a
 * stopped one and an absent one inside a scope, then reads their states after the stopper's
 * destructor has run. The second test passes in a pause function that adds up the time waited and
 * can cut the wait short.
 */
#include "libtarsel/service_stopper.h"
#include "libtarsel/registry_settings.h"

#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Services of the simulated system, in a machine registry of the test's own.
class ServiceStopperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before install runs, so the keys install creates go to the file named here.
        m_env.set("ULVO_MACHINE_SETTINGS", m_dir.file("machine"));
        install(L"Running", SERVICE_RUNNING);
        install(L"Idle", SERVICE_STOPPED);
    }
    static std::wstring path(const std::wstring& name) {
        return L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + name;
    }
    static void install(const std::wstring& name, DWORD state) {
        Tarsel::RegistryKey key(path(name));
        ASSERT_TRUE(key.create());
        ASSERT_TRUE(key.setNumber(L"State", state));
    }
    static DWORD state(const std::wstring& name) {
        DWORD value = 0;
        // A nonzero result from query fails the test, and value then stays 0.
        EXPECT_EQ(0u, makeRegistryServiceManager()->query(name, value));
        return value;
    }

    TestPeers::TempDir m_dir{"service-stopper"};
    TestSupport::ScopedEnvironment m_env;
};

// A service that answers every stop with "stop pending" and never gets there.
class StuckServices : public ServiceManager {
public:
    DWORD open(const std::wstring&) override { return 0; }
    DWORD stop(const std::wstring&, DWORD& state) override {
        state = SERVICE_STOP_PENDING;
        return 0;
    }
    DWORD query(const std::wstring&, DWORD& state) override {
        state = SERVICE_STOP_PENDING;
        return 0;
    }
    DWORD start(const std::wstring&) override { return 0; }
};

}  // namespace

TEST_F(ServiceStopperTest, RestartsOnlyWhatItStopped) {
    for (const bool restart : {true, false}) {
        SCOPED_TRACE(restart);
        // Each pass starts from a running service, whatever the pass before left.
        install(L"Running", SERVICE_RUNNING);
        {
            ServiceStopper stopper(restart);
            EXPECT_TRUE(stopper.stopService(L"Running"));
            EXPECT_EQ(SERVICE_STOPPED, state(L"Running"));
            EXPECT_TRUE(stopper.stopService(L"Idle"));
            EXPECT_TRUE(stopper.stopService(L"NotInstalled"));
        }
        // This is checked only after the scope closes. With restart, the destructor brings Running
        // back. Idle was never running and NotInstalled never got a key, so both stay as they
        // were.
        EXPECT_EQ(restart ? SERVICE_RUNNING : SERVICE_STOPPED, state(L"Running"));
        EXPECT_EQ(SERVICE_STOPPED, state(L"Idle"));
        EXPECT_FALSE(Tarsel::RegistryKey(path(L"NotInstalled")).exists());
    }
}

// The clock is the pauses: about two minutes of them, then the stop counts as failed.
TEST(ServiceStopperTimeout, GivesUpAfterTheStopBudget) {
    const struct {
        const char* what;
        int pausesBeforeInterrupt;
        unsigned expectedPausedMs;
    } cases[] = {
        {"budget spent", -1, 120250},
        {"pause interrupted", 3, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto services = std::make_shared<StuckServices>();
        unsigned paused = 0;
        int pauses = 0;
        TestSupport::CapturedLog log("libtarsel");
        // paused grows before the return, so the pause that interrupts is counted too. With 3, the
        // function answers true on three calls and false on the fourth, so four pauses add up to
        // the 1000 ms expected.
        ServiceStopper stopper(true, services, [&](unsigned ms) {
            paused += ms;
            return c.pausesBeforeInterrupt < 0 || pauses++ < c.pausesBeforeInterrupt;
        });
        EXPECT_FALSE(stopper.stopService(L"Stuck"));
        EXPECT_EQ(c.expectedPausedMs, paused);
        // State 3 is SERVICE_STOP_PENDING, which is what StuckServices reports, and the last error
        // is 0 because each of its calls returns 0.
        EXPECT_TRUE(log.contains("Timeout waiting for 'Stuck' to stop; current state: 3, last error: 0"));
    }
}
