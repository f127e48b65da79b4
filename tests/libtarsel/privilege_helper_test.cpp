/*
 * Tests that named privileges map onto Linux capabilities of the calling thread. Enabling or
 * disabling one must show in the thread's effective set as the outside tool getpcaps reports it.
 * PrivilegeHelper must bring back on destruction the state it found. Tests that switch
 * capabilities skip when the process is not permitted them, and do their changes on a throwaway
 * thread so the main thread keeps its sets.
 */
#include "libtarsel/privilege_helper.h"

#include "platform/error.h"
#include "support/captured_log.h"
#include "support/peer_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <sys/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Capabilities belong to a thread: each case runs on its own, which ends with whatever it changed.
void onOwnThread(const std::function<void()>& work) {
    // Joining at once keeps the cases one after another, and the changes end with the thread
    // instead of reaching the next case.
    std::thread(work).join();
}

// The calling thread's effective flag of the capability as getpcaps reports it.
bool effectiveByGetpcaps(cap_value_t capability) {
    std::string output;
    // getpcaps gets the kernel thread id from gettid rather than the process id, so it reports the
    // sets of this very thread.
    EXPECT_EQ(0, TestPeers::runCommand({"getpcaps", std::to_string(syscall(SYS_gettid))}, &output));
    // The output reads "<id>: <capability text>"; the text after the colon is parsed back with
    // cap_from_text.
    const size_t colon = output.find(": ");
    EXPECT_NE(std::string::npos, colon) << output;
    cap_t caps = cap_from_text(output.substr(colon + 2).c_str());
    EXPECT_NE(nullptr, caps) << output;
    cap_flag_value_t value = CAP_CLEAR;
    cap_get_flag(caps, capability, CAP_EFFECTIVE, &value);
    cap_free(caps);
    return value == CAP_SET;
}

bool permitted(cap_value_t capability) {
    // Reads the calling thread's own sets; the permitted set bounds what the thread can switch on.
    cap_t caps = cap_get_proc();
    cap_flag_value_t value = CAP_CLEAR;
    cap_get_flag(caps, capability, CAP_PERMITTED, &value);
    cap_free(caps);
    return value == CAP_SET;
}

// Gives the capability up for good on the calling thread.
void dropPermitted(cap_value_t capability) {
    cap_t caps = cap_get_proc();
    // Effective is cleared along with permitted, since a capability cannot stay effective without
    // being permitted.
    cap_set_flag(caps, CAP_EFFECTIVE, 1, &capability, CAP_CLEAR);
    cap_set_flag(caps, CAP_PERMITTED, 1, &capability, CAP_CLEAR);
    ASSERT_EQ(0, cap_set_proc(caps));
    cap_free(caps);
}

// Each named privilege stands for one capability here; hasPrivilege and getpcaps must agree on it.
const struct {
    const wchar_t* name;
    cap_value_t capability;
} privileges[] = {
    {L"SeSecurityPrivilege", CAP_SYS_ADMIN},
    {L"SeBackupPrivilege", CAP_DAC_READ_SEARCH},
    {L"SeRestorePrivilege", CAP_DAC_OVERRIDE},
};

}  // namespace

TEST(Privileges, EnableAndDisableShowInTheThreadsCapabilities) {
    for (const auto& p : privileges) {
        // GTEST_SKIP inside the loop ends the whole test at the first capability not permitted.
        if (!permitted(p.capability))
            GTEST_SKIP() << "the tests run without the capabilities they switch";
        onOwnThread([&] {
            // Disabling first gives a known starting point before enabling.
            EXPECT_TRUE(enablePrivilege(p.name, false));
            EXPECT_FALSE(hasPrivilege(p.name));
            EXPECT_FALSE(effectiveByGetpcaps(p.capability));
            EXPECT_TRUE(enablePrivilege(p.name, true));
            EXPECT_EQ(0u, GetLastError());
            EXPECT_TRUE(hasPrivilege(p.name));
            EXPECT_TRUE(effectiveByGetpcaps(p.capability));
        });
    }
}

TEST(Privileges, APrivilegeNotHeldIsNotEnabledThoughTheCallSucceeds) {
    onOwnThread([] {
        dropPermitted(CAP_SYS_TIME);
        EXPECT_FALSE(hasPrivilege(L"SeSystemtimePrivilege"));
        // The call succeeds yet leaves 1300 as the last error and the capability off, so success
        // of the call alone does not mean the privilege is on.
        EXPECT_TRUE(enablePrivilege(L"SeSystemtimePrivilege", true));
        EXPECT_EQ(1300u, GetLastError());
        EXPECT_FALSE(hasPrivilege(L"SeSystemtimePrivilege"));
        EXPECT_FALSE(effectiveByGetpcaps(CAP_SYS_TIME));
    });
    // An unknown name fails outright with 1313; nothing changes, so it needs no own thread.
    EXPECT_FALSE(enablePrivilege(L"SeNoSuchPrivilege", true));
    EXPECT_EQ(1313u, GetLastError());
    EXPECT_FALSE(hasPrivilege(L"SeNoSuchPrivilege"));
}

TEST(PrivilegeHelper, LowersOnlyWhatItRaised) {
    if (!permitted(CAP_SYS_ADMIN))
        GTEST_SKIP() << "the tests run without the capabilities they switch";
    for (const bool enabledBefore : {true, false}) {
        onOwnThread([&] {
            // Sets the state the helper will find, on in one round and off in the other.
            enablePrivilege(L"SeSecurityPrivilege", enabledBefore);
            {
                PrivilegeHelper helper;
                EXPECT_TRUE(helper.acquireSecurityPrivilege());
                EXPECT_TRUE(effectiveByGetpcaps(CAP_SYS_ADMIN));
            }
            // Once the helper's scope ends, the capability is back as it was: still on if it was
            // on, off if the helper raised it.
            EXPECT_EQ(enabledBefore, hasPrivilege(L"SeSecurityPrivilege"));
            EXPECT_EQ(enabledBefore, effectiveByGetpcaps(CAP_SYS_ADMIN));
        });
    }
}

TEST(PrivilegeHelper, ReportsAPrivilegeItCannotHave) {
    onOwnThread([] {
        dropPermitted(CAP_SYS_ADMIN);
        // Collects the messages of the libtarsel logger while the helper runs.
        TestSupport::CapturedLog log("libtarsel");
        PrivilegeHelper helper;
        EXPECT_FALSE(helper.acquireSecurityPrivilege());
        EXPECT_TRUE(log.contains("PrivilegeHelper: Failed to acquire SeSecurityPrivilege"));
    });
}
