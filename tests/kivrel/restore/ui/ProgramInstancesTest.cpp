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
    pid_t start(const std::vector<std::string>& arguments, const std::string& folder = std::string()) {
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
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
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

    // Starts the first instance, then a second one with the launch file, which must end at once with 0;
    // the first must log the wizard's opening for that file. The first is then ended as at log-out.
    // A relative launch path is one in the test's folder, where the second start runs.
    void handOver(const std::string& launch, const std::string& expected) {
        const pid_t first = start({"/resume"});
        ASSERT_TRUE(within(std::chrono::seconds(60), [] { return FindWindowW(L"ULVOOXBRAE", L"Ulvo Oxbrae") != nullptr; }))
            << TestPeers::readFile(dir_.file("output"));
        EXPECT_EQ(log().find("Opening the wizard"), std::string::npos) << "/resume opens no wizard";
        EXPECT_EQ(exitCode(start({"--kvd=" + launch}, dir_.path())), 0);
        EXPECT_TRUE(logged("Found another Ulvo Oxbrae process already running; terminating.")) << log();
        EXPECT_TRUE(logged(expected)) << log();

        EXPECT_EQ(kill(first, SIGTERM), 0);
        EXPECT_EQ(exitCode(first), 0) << TestPeers::readFile(dir_.file("output"));
        EXPECT_EQ(FindWindowW(L"ULVOOXBRAE", L"Ulvo Oxbrae"), nullptr);
    }

    TestPeers::TempDir dir_{"program-instances-test"};
};

// A launch file for a sign-in elsewhere: the user model refuses its address without going out.
TEST_F(ProgramInstancesTest, SecondStartHandsItsLaunchFileToTheFirst) {
    TestPeers::writeFile(dir_.file("launch.kvd"), "{\"rid\": \"1001\", \"auth\": \"aHR0cHM6Ly9lbHNld2hlcmUuZXhhbXBsZS8=\"}");
    handOver(dir_.file("launch.kvd"), "Opening the wizard for the launch file " + dir_.file("launch.kvd") + ", status 0");
}

// A launch file that is no JSON reaches the wizard as status 4, and the running instance goes on. The
// path is handed over whole, relative to the second start's folder.
TEST_F(ProgramInstancesTest, LaunchFileThatIsNoJsonIsStatusFour) {
    TestPeers::writeFile(dir_.file("broken.kvd"), "{\"rid\": ");
    handOver("broken.kvd", "Opening the wizard for the launch file " + dir_.file("broken.kvd") + ", status 4");
}

}  // namespace
