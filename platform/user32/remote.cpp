// The calling side of windows across processes: handles for other processes' windows, and one request per
// call over the peer's socket.
#include "platform/user32/remote.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/error.h"
#include "platform/user32/internal.h"
#include "platform/user32/remote_record.h"
#include "platform/user32/window_session.h"

namespace Platform::User32 {
namespace {

using Remote::Call;

// A peer that does not answer a look-up in this time is passed over; a sent message waits as long as the
// peer lives.
constexpr int kAnswerTimeoutMs = 5000;
constexpr int kNoTimeout = -1;

struct RemoteWindow {
    pid_t pid;
    uint64_t instance;
    uint64_t window;
    DWORD threadId;
};

// This process's handles for other processes' windows: 2 modulo 4, where its own windows' are 0 modulo 4.
// Finding the same window again gives the same handle.
class RemoteTable {
public:
    HWND handleFor(const RemoteWindow& window) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto key = std::make_tuple(window.pid, window.instance, window.window);
        auto it = handles_.find(key);
        if (it != handles_.end())
            return it->second;
        HWND handle = reinterpret_cast<HWND>(next_ += 4);
        handles_.emplace(key, handle);
        windows_.emplace(handle, window);
        return handle;
    }

    std::optional<RemoteWindow> find(HWND handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(handle);
        return it == windows_.end() ? std::nullopt : std::optional<RemoteWindow>(it->second);
    }

private:
    std::mutex mutex_;
    uintptr_t next_ = 0x10002;
    std::map<std::tuple<pid_t, uint64_t, uint64_t>, HWND> handles_;
    std::map<HWND, RemoteWindow> windows_;
};

RemoteTable& remoteTable() {
    static RemoteTable* table = new RemoteTable;  // never destroyed: handles stay valid to the end
    return *table;
}

// The processes that have published their windows, this one aside.
std::vector<pid_t> peers() {
    std::vector<pid_t> found;
    DIR* folder = ::opendir(sessionFolder().c_str());
    if (!folder)
        return found;
    const std::string self = std::to_string(::getpid());
    while (dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (!name.empty() && name.size() < 10 && name.find_first_not_of("0123456789") == std::string::npos &&
            name != self)
            found.push_back(pid_t(std::stol(name)));
    }
    ::closedir(folder);
    return found;
}

// A connection to the peer, checked to run as the session's user; -1 when there is none. A socket that
// nobody listens on is a dead process's, and is removed.
int connectPeer(pid_t pid) {
    std::string path = sessionFolder() + "/" + std::to_string(pid);
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ECONNREFUSED)
            ::unlink(path.c_str());
        ::close(fd);
        return -1;
    }
    if (!peerIsSessionUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request and its reply; false when the peer cannot be reached, does not answer in time or answers
// with something that is not a reply.
bool exchange(pid_t pid, const std::string& request, Remote::Reply& reply, int timeoutMs) {
    int fd = connectPeer(pid);
    if (fd < 0)
        return false;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    if (ok) {
        pollfd ready{fd, POLLIN, 0};
        int polled;
        while ((polled = ::poll(&ready, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        ok = polled == 1;
    }
    if (ok) {
        std::string bytes(Remote::kReplySize + 1, '\0');
        ssize_t received = ::recv(fd, bytes.data(), bytes.size(), 0);
        ok = received > 0;
        if (ok) {
            bytes.resize(size_t(received));
            ok = Remote::decodeReply(bytes, reply);
        }
    }
    ::close(fd);
    return ok;
}

// Sends a request about one window and sets the last error from its outcome; the reply when it succeeded.
std::optional<Remote::Reply> callWindow(HWND hwnd, Remote::Request request, int timeoutMs) {
    auto target = remoteTable().find(hwnd);
    if (!target) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return std::nullopt;
    }
    std::string bytes;
    request.instance = target->instance;
    request.window = target->window;
    if (!Remote::encodeRequest(request, bytes)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    Remote::Reply reply;
    bool answered = false;
    callServingSent([&] { answered = exchange(target->pid, bytes, reply, timeoutMs); });
    if (!answered || reply.error) {
        SetLastError(answered ? reply.error : ERROR_INVALID_WINDOW_HANDLE);
        return std::nullopt;
    }
    return reply;
}

}  // namespace

bool isRemoteWindow(HWND hwnd) { return (reinterpret_cast<uintptr_t>(hwnd) & 3) == 2 && remoteTable().find(hwnd); }

HWND findRemoteWindow(LPCWSTR className, LPCWSTR windowName) {
    // An atom names a class of this process only.
    if (sessionFolder().empty() || (className && IS_INTRESOURCE(className)))
        return nullptr;
    Remote::Request request;
    if (className)
        request.className = className;
    if (windowName)
        request.title = windowName;
    std::string bytes;
    std::vector<pid_t> candidates = peers();
    if (candidates.empty() || !Remote::encodeRequest(request, bytes))
        return nullptr;
    HWND found = nullptr;
    callServingSent([&] {
        for (pid_t pid : candidates) {
            Remote::Reply reply;
            if (exchange(pid, bytes, reply, kAnswerTimeoutMs) && !reply.error && reply.window) {
                found = remoteTable().handleFor({pid, reply.instance, reply.window, reply.threadId});
                return;
            }
        }
    });
    return found;
}

LRESULT sendRemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Remote::Request request;
    request.call = Call::Send;
    request.message = message;
    if (message == WM_COPYDATA) {
        auto copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        if (!copy || (copy->cbData && !copy->lpData)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        request.dataTag = copy->dwData;
        request.data.assign(static_cast<const char*>(copy->lpData), copy->cbData);
    } else {
        request.wParam = wParam;
        request.lParam = lParam;
    }
    auto reply = callWindow(hwnd, std::move(request), kNoTimeout);
    return reply ? LRESULT(reply->result) : 0;
}

BOOL postRemoteMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Remote::Request request;
    request.call = Call::Post;
    request.message = message;
    request.wParam = wParam;
    request.lParam = lParam;
    return callWindow(hwnd, std::move(request), kAnswerTimeoutMs) ? TRUE : FALSE;
}

BOOL foregroundRemoteWindow(HWND hwnd) {
    Remote::Request request;
    request.call = Call::Foreground;
    auto reply = callWindow(hwnd, std::move(request), kAnswerTimeoutMs);
    return reply && reply->result ? TRUE : FALSE;
}

DWORD remoteWindowThread(HWND hwnd, DWORD* processId) {
    Remote::Request request;
    request.call = Call::Query;
    auto reply = callWindow(hwnd, std::move(request), kAnswerTimeoutMs);
    if (!reply)
        return 0;
    if (processId)
        *processId = DWORD(remoteTable().find(hwnd)->pid);
    return reply->threadId;
}

}  // namespace Platform::User32
