/*
 * Starts helper programs with fork and execvp, runs commands to their end while collecting their
 * output through a pipe, makes and removes scratch folders, and finds and probes loopback TCP
 * ports. spawn is the one place children are made: PeerProcess keeps the child's pid until running
 * or stop reaps it, while runCommand waits for its child at once. freeLoopbackPort and
 * waitForListener share loopbackAddress, so a port picked for AF_INET or AF_INET6 is later probed
 * on the same loopback address.
 */
#include "support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace TestPeers {

namespace {

// Builds the null-terminated pointer array execvp wants; the pointers point into the strings of
// argv, so that vector must outlive the exec call.
std::vector<char*> cArgv(const std::vector<std::string>& argv) {
    std::vector<char*> result;
    for (const std::string& a : argv) result.push_back(const_cast<char*>(a.c_str()));
    result.push_back(nullptr);
    return result;
}

// Everything the child needs is prepared before fork: only async-signal-safe calls happen in between.
pid_t spawn(const std::vector<std::string>& argv, int outFd) {
    // Checked before fork because with no arguments args[0] would be the terminating null pointer.
    if (argv.empty()) throw std::invalid_argument("empty command");
    std::vector<char*> args = cArgv(argv);
    // Taken before fork so the child can compare it with getppid after prctl.
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // PR_SET_PDEATHSIG only covers a parent that dies after the prctl call; if the parent
        // already died between fork and prctl, the child has been reparented, getppid differs and
        // the child quits instead of running unwatched.
        if (getppid() != parent) _exit(127);
        // Standard input is always /dev/null, so a child that reads input gets end of file. The
        // copies dup2 makes on 1 and 2 do not carry close-on-exec, while the O_CLOEXEC originals
        // the callers pass are closed by exec.
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(outFd >= 0 ? outFd : devnull, 1);
        dup2(outFd >= 0 ? outFd : devnull, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the parent's atexit handlers and stdio
        // buffers copied into the child, and 127 is the shell's status for a command not found, so
        // runCommand reports a missing program as 127.
        _exit(127);
    }
    return pid;
}

}  // namespace

// O_APPEND keeps earlier output, so peers that retry with the same log file keep every attempt's
// messages. The parent closes its descriptor once spawn returns, since the child holds its own
// copies.
PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    int fd = -1;
    if (!logPath.empty()) {
        fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot open " + logPath);
    }
    try {
        m_pid = spawn(argv, fd);
    } catch (...) {
        if (fd >= 0) close(fd);
        throw;
    }
    if (fd >= 0) close(fd);
}

PeerProcess::~PeerProcess() { stop(); }

// A waitpid result equal to the pid means the child ended and is now reaped; m_pid becomes -1 so
// later calls answer false without calling waitpid again. Results of 0 or -1 both count as still
// running.
bool PeerProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

// Polls 500 times with 10 ms pauses, about five seconds, before SIGKILL and a blocking wait.
// Because m_pid ends at -1, a second stop or the destructor after stop does nothing.
void PeerProcess::stop(int signal) {
    if (m_pid <= 0) return;
    kill(m_pid, signal);
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

int runCommand(const std::vector<std::string>& argv, std::string* output) {
    int fds[2] = {-1, -1};
    // The pipe exists only when output is wanted; O_CLOEXEC closes both ends in the child at exec,
    // leaving only the copies spawn puts on 1 and 2.
    if (output && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid;
    try {
        pid = spawn(argv, output ? fds[1] : -1);
    } catch (...) {
        if (output) {
            close(fds[0]);
            close(fds[1]);
        }
        throw;
    }
    if (output) {
        // The parent's write end must be closed before reading, or read would never see end of
        // file while the parent itself still holds a writer. Reading everything before waitpid
        // also keeps a chatty child from blocking on a full pipe.
        close(fds[1]);
        output->clear();
        char buf[4096];
        ssize_t n;
        // Continues on data or EINTR and stops at end of file (0) or any other read error.
        while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) output->append(buf, n);
        }
        close(fds[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1; a missing program gives 127 from spawn's child.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runShell(const std::string& dir, const std::string& script, std::string* output) {
    // The script runs only when cd succeeds, so an unusable folder yields cd's nonzero status.
    return runCommand({"sh", "-c", "cd '" + dir + "' && " + script}, output);
}

// An unset or empty TMPDIR falls back to /tmp; for a prefix p the pattern is /tmp/p-XXXXXX, whose
// last six characters mkdtemp replaces while creating the folder with mode 0700.
TempDir::TempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites its argument in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + pattern);
    m_path = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing, for instance when the folder is
    // already gone.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void writeFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Stream failure from opening or writing is checked once, after the write.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string rather than an exception, which lets callers
// read logs that a peer never wrote.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Any family other than AF_INET6 is treated as IPv4.
const char* loopbackText(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

namespace {

// Zero-fills the whole storage and returns the length matching the family, which bind and connect
// need; the port goes in in network byte order.
socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage& storage) {
    memset(&storage, 0, sizeof(storage));
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_addr = in6addr_loopback;
        return sizeof(sockaddr_in6);
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof(sockaddr_in);
}

}  // namespace

// Binding to port 0 lets the kernel choose an unused port, which getsockname reads back. Closing
// the socket releases it again, so the port is only known free at this moment; the peer
// constructors retry with a new port when their server does not come up.
uint16_t freeLoopbackPort(int family) {
    int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket");
    sockaddr_storage addr;
    socklen_t len = loopbackAddress(family, 0, addr);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(s);
        throw std::runtime_error("bind to a free loopback port");
    }
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    close(s);
    return ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Each try uses a new socket since a failed connect leaves it unusable; with 20 ms pauses the
// default 10000 ms allows about 500 tries.
bool waitForListener(int family, uint16_t port, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage addr;
        socklen_t len = loopbackAddress(family, port, addr);
        bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0;
        close(s);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace TestPeers
