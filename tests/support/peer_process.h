#pragma once
// Running real programs (servers, command-line tools) beside a test. Only the C library and POSIX are
// used here, so that every test binary can link these helpers.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace TestPeers {

// A program started for a test. It stops when the object goes (SIGTERM, then SIGKILL), and the kernel
// stops it by itself should the test process die first (PR_SET_PDEATHSIG: create these on a thread that
// lives as long as the test, such as the test's own thread).
class PeerProcess {
public:
    // Standard output and error go to logPath (appended) when given, else to /dev/null.
    explicit PeerProcess(const std::vector<std::string>& argv, const std::string& logPath = std::string());
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // Sends the signal and waits for the process to end.
    void stop(int signal = 15);

private:
    pid_t m_pid = -1;
};

// Runs a command to its end; returns its exit status (-1 when it did not exit normally). Its standard
// output and error are captured into *output when given.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);
// Runs a shell script (sh -c) in the folder, as runCommand runs a command.
int runShell(const std::string& dir, const std::string& script, std::string* output = nullptr);

// A fresh private folder under $TMPDIR (or /tmp), removed with everything in it by the object's destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quarnel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);

// A loopback port (127.0.0.1 for AF_INET, ::1 for AF_INET6) that nothing listens on right now.
uint16_t freeLoopbackPort(int family);
// Polls until something accepts TCP connections on the loopback port, or the time is up.
bool waitForListener(int family, uint16_t port, int timeoutMs = 10000);
// "127.0.0.1" or "::1".
const char* loopbackText(int family);

}  // namespace TestPeers
