// Mount-table changes become the volume messages the wizard's pages expect: an arrival for a new mount
// point, a removal for one gone, nothing when the table is unchanged.
#include <gtest/gtest.h>

#include <vector>

#include "kivrel/restore/ui/DeviceChangeWatcher.h"
#include "platform/user32/dbt.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "support/peer_process.h"

namespace {

std::string mountLine(int id, const std::string& point) {
    return std::to_string(id) + " 1 8:1 / " + point + " rw - ext4 /dev/sda1 rw\n";
}

// The device-change messages waiting for the window, as (event, device type) pairs.
std::vector<std::pair<WPARAM, DWORD>> received(HWND window) {
    std::vector<std::pair<WPARAM, DWORD>> all;
    MSG message;
    while (PeekMessageW(&message, window, WM_DEVICECHANGE, WM_DEVICECHANGE, PM_REMOVE))
        all.emplace_back(message.wParam, reinterpret_cast<const DEV_BROADCAST_HDR*>(message.lParam)->dbch_devicetype);
    return all;
}

TEST(DeviceChangeWatcher, MountTableChangesBecomeVolumeMessages) {
    TestPeers::TempDir dir("device-watch");
    const std::string table = dir.file("mountinfo");
    TestPeers::writeFile(table, mountLine(1, "/"));
    HWND window = CreateWindowExW(0, L"Static", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    {
        Ulvo::DeviceChangeWatcher watcher(window, table);
        using Events = std::vector<std::pair<WPARAM, DWORD>>;
        watcher.check();
        EXPECT_EQ(received(window), Events{});
        TestPeers::writeFile(table, mountLine(1, "/") + mountLine(2, "/media/usb\\040stick"));
        watcher.check();
        EXPECT_EQ(received(window), (Events{{DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME}}));
        // One gone and one come at once: both told.
        TestPeers::writeFile(table, mountLine(1, "/") + mountLine(3, "/media/disk"));
        watcher.check();
        EXPECT_EQ(received(window),
                  (Events{{DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME}, {DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME}}));
        TestPeers::writeFile(table, mountLine(1, "/"));
        watcher.check();
        EXPECT_EQ(received(window), (Events{{DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME}}));
    }
    // The kernel's own table is watched the same way and lets go at once.
    { Ulvo::DeviceChangeWatcher watcher(window); }
    DestroyWindow(window);
}

}  // namespace
