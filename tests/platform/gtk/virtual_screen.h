#pragma once
// A virtual screen (Xvfb) for the tests that show windows with GTK, and the way those tests run: GTK
// belongs to one thread of one process and the other tests run headless, so each case runs in a child
// process of the test program (a DisplayChild test, which only runs when asked for by name).

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/peer_process.h"

namespace TestScreens {

inline bool haveProgram(const char* name) { return TestPeers::runShell(".", std::string("command -v ") + name) == 0; }

// An X server of its own for the test, on a display number nothing else uses.
class VirtualScreen {
public:
    explicit VirtualScreen(const std::string& geometry = "1024x768x24") {
        for (int n = 100 + getpid() % 300; n < 1000 && !server_; ++n) {
            std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            struct stat st;
            if (stat(socket.c_str(), &st) == 0 || stat(("/tmp/.X" + std::to_string(n) + "-lock").c_str(), &st) == 0)
                continue;
            server_ = std::make_unique<TestPeers::PeerProcess>(
                std::vector<std::string>{"Xvfb", ":" + std::to_string(n), "-screen", "0", geometry, "-nolisten", "tcp"});
            for (int i = 0; i < 200 && stat(socket.c_str(), &st) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            display_ = ":" + std::to_string(n);
        }
    }

    const std::string& display() const { return display_; }

private:
    std::unique_ptr<TestPeers::PeerProcess> server_;
    std::string display_;
};

// Runs one DisplayChild test in a child process on the screen; returns its exit status.
inline int runChild(const VirtualScreen& screen, const std::string& test, const std::string& environment,
                    std::string* output) {
    std::string self(4096, '\0');
    self.resize(size_t(readlink("/proc/self/exe", self.data(), self.size())));
    // A child that hangs is ended, so that the test fails instead of hanging.
    return TestPeers::runShell(".",
                               "DISPLAY=" + screen.display() + " GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory " +
                                   "LSAN_OPTIONS=suppressions=" ULVO_SOURCE_DIR "/tests/platform/gtk_lsan.supp " +
                                   environment + " exec timeout -k 5 90 '" + self +
                                   "' --gtest_also_run_disabled_tests --gtest_filter=DisplayChild." + test,
                               output);
}

}  // namespace TestScreens
