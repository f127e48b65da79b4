// The program itself, started as a user starts it (headless: no display): a second start hands its launch
// file to the running instance and ends, the running one opens its wizard for it, and the desktop's
// log-out (SIGTERM) winds it down in order with exit code 0.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/user32/window.h"
#include "support/peer_process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

template <class Predicate>
bool within(std::chrono::seconds limit, Predicate predicate) {
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return predicate();
}

class ProgramInstancesTest : public ::testing::Test {
protected:
    // The program in Japanese with its own data and settings, the test's window session, and no display.
    pid_t start(const std::vector<std::string>& arguments) {
        // The language of the module the build makes.
        std::vector<std::string> args{std::string(ULVO_BINARY_DIR) + "/UlvoOxbrae", "--language=ja"};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                entry.rfind("XDG_DATA_HOME=", 0) == 0 || entry.rfind("XDG_CONFIG_HOME=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + dir_.file("data"));
        env.push_back("XDG_CONFIG_HOME=" + dir_.file("config"));
        std::vector<char*> argv, envp;
        for (std::string& a : args) argv.push_back(a.data());
        for (std::string& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = dir_.file("output");
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // The exit code, or -1 when the program did not exit by itself within the limit (it is killed then).
    static int exitCode(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
        int status = 0;
        if (!within(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string log() const { return TestPeers::readFile(dir_.file("data/Ulvo Oxbrae/Ulvo Oxbrae.log")); }
    bool logged(const std::string& text) const {
        return within(std::chrono::seconds(60), [&] { return log().find(text) != std::string::npos; });
    }

    TestPeers::TempDir dir_{"program-instances-test"};
};

TEST_F(ProgramInstancesTest, SecondStartHandsItsLaunchFileToTheFirst) {
    const pid_t first = start({"/resume"});
    ASSERT_TRUE(within(std::chrono::seconds(60), [] { return FindWindowW(L"ULVOOXBRAE", L"Ulvo Oxbrae") != nullptr; }))
        << TestPeers::readFile(dir_.file("output"));
    EXPECT_EQ(log().find("Opening the wizard"), std::string::npos) << "/resume opens no wizard";

    // A launch file for a sign-in elsewhere: the user model refuses its address without going out.
    const std::string launch = dir_.file("launch.kvd");
    TestPeers::writeFile(launch, "{\"rid\": \"1001\", \"auth\": \"aHR0cHM6Ly9lbHNld2hlcmUuZXhhbXBsZS8=\"}");
    EXPECT_EQ(exitCode(start({"--kvd=" + launch})), 0);
    EXPECT_TRUE(logged("Opening the wizard for the launch file " + launch + ", status 0")) << log();
    EXPECT_TRUE(logged("Found another Ulvo Oxbrae process already running; terminating.")) << log();

    // A launch file that is no JSON reaches the wizard as status 4; the running instance goes on.
    const std::string broken = dir_.file("broken.kvd");
    TestPeers::writeFile(broken, "{\"rid\": ");
    EXPECT_EQ(exitCode(start({"--kvd=" + broken})), 0);
    EXPECT_TRUE(logged("Opening the wizard for the launch file " + broken + ", status 4")) << log();

    EXPECT_EQ(kill(first, SIGTERM), 0);
    EXPECT_EQ(exitCode(first), 0) << TestPeers::readFile(dir_.file("output"));
    EXPECT_EQ(FindWindowW(L"ULVOOXBRAE", L"Ulvo Oxbrae"), nullptr);
}

}  // namespace
