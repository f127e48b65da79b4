/*
 * Checks the library's process-wide set-up: initEnvironment gives the product id "kivrel" only
 * when none is set, and clearEnvironment lets the next set-up give it again. The settings and
 * state stores come into being once and are nulled when freed, and setVssScan stores vss_scan = 1
 * under the state store's machine key. Both environment variables point into a temporary folder
 * for the test.
 */
#include "libtarsel/client_environment.h"

#include <gtest/gtest.h>

#include "libtarsel/registry_settings.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_environment.h"

using namespace Tarsel;

TEST(ClientEnvironment, SetUpAndTearDown) {
    TestPeers::TempDir dir("libtarsel-test");
    TestSupport::ScopedEnvironment env;
    env.set("XDG_CONFIG_HOME", dir.file("config"));
    env.set("ULVO_MACHINE_SETTINGS", dir.file("machine"));

    // Freeing before any set-up must be harmless and leave the options store null.
    freeSettingsStores();  // nothing to free
    EXPECT_EQ(optionsStore(), nullptr);

    initEnvironment();
    EXPECT_EQ(productId(), L"kivrel");
    setProductId(L"other");
    initEnvironment();
    EXPECT_EQ(productId(), L"other") << "a second set-up changes nothing";
    clearEnvironment();
    initEnvironment();
    EXPECT_EQ(productId(), L"kivrel");

    // A second initSettingsStores keeps the store it made first, so the pointer taken in between
    // stays valid.
    initSettingsStores();
    initStateStore();
    RegistrySettings* options = optionsStore();
    initSettingsStores();
    EXPECT_EQ(optionsStore(), options);
    EXPECT_EQ(options->group(), L"options");
    EXPECT_EQ(userinfoStore()->group(), L"userinfo");
    EXPECT_FALSE(isGraylistEnabled());
    EXPECT_EQ(getManifestNumber(), 0);
    EXPECT_TRUE(setVssScan());
    uint32_t value = 0;
    EXPECT_TRUE(stateStore()->ReadInt(stateStore()->machineKey(), L"vss_scan", value));
    EXPECT_EQ(value, 1u);

    freeStateStore();
    freeSettingsStores();
    EXPECT_EQ(optionsStore(), nullptr);
    EXPECT_EQ(userinfoStore(), nullptr);
    EXPECT_EQ(stateStore(), nullptr);
    clearEnvironment();
}
