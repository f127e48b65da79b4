// The answering side of windows across processes: one listening socket per process in the session folder,
// served by one thread that acts for the caller as any other thread of this process would (a sent message
// goes through the window's queue and runs on the window's own thread).
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/remote.h"
#include "platform/user32/remote_record.h"
#include "platform/user32/window.h"
#include "platform/user32/window_session.h"

namespace Platform::User32 {
namespace {

using Remote::Call;

// A caller that connects and sends nothing is dropped after this time.
constexpr int kRequestTimeoutMs = 5000;

// What another process may send or post: WM_NULL, WM_COPYDATA (its bytes are carried over) and the
// program's own messages from WM_USER up. Other system messages carry pointers into the sender's memory.
bool acceptedFromAnotherProcess(UINT message) {
    return message == WM_NULL || message == WM_COPYDATA || message >= WM_USER;
}

class Listener {
public:
    Listener() { start(); }

    ~Listener() {
        if (!thread_.joinable())
            return;
        if (::getpid() != owner_) {
            // A forked child leaving through exit(): the thread and the socket are its parent's.
            thread_.detach();
            return;
        }
        const uint64_t one = 1;
        if (::write(stop_, &one, sizeof one) == sizeof one)
            thread_.join();
        else
            thread_.detach();
        ::unlink(path_.c_str());
        ::close(listen_);
        ::close(stop_);
    }

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

private:
    void start() {
        const std::string& folder = sessionFolder();
        if (folder.empty())
            return;
        std::string name = std::to_string(owner_), temporary = folder + "/." + name;
        sockaddr_un address{};
        if (temporary.size() >= sizeof address.sun_path)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, temporary.c_str(), temporary.size() + 1);
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        path_ = folder + "/" + name;
        ::unlink(temporary.c_str());
        // Bound under a temporary name and renamed once listening, so that no peer finds the name without a
        // listener behind it and takes it for a dead process's. The rename replaces a dead process's socket
        // that had this process id.
        if (listen_ < 0 || stop_ < 0 ||
            ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_, 16) != 0 || ::rename(temporary.c_str(), path_.c_str()) != 0) {
            ::unlink(temporary.c_str());
            if (listen_ >= 0)
                ::close(listen_);
            if (stop_ >= 0)
                ::close(stop_);
            return;
        }
        std::random_device random;
        instance_ = (uint64_t(random()) << 32 | random()) | 1;
        thread_ = std::thread([this] { run(); });
    }

    void run() {
        for (;;) {
            pollfd ready[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (ready[1].revents)
                return;
            int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOMEM)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            serve(fd);
            ::close(fd);
        }
    }

    // One request of one connection. A process of another user gets no answer at all.
    void serve(int fd) {
        if (!peerIsSessionUser(fd))
            return;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, kRequestTimeoutMs) != 1)
            return;
        std::string bytes(Remote::kMaxRequest + 1, '\0');
        ssize_t received = ::recv(fd, bytes.data(), bytes.size(), 0);
        if (received <= 0)
            return;
        bytes.resize(size_t(received));
        Remote::Request request;
        Remote::Reply reply;
        if (Remote::decodeRequest(bytes, request))
            reply = answer(request);
        else
            reply.error = ERROR_INVALID_PARAMETER;
        reply.instance = instance_;
        std::string out = Remote::encodeReply(reply);
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    Remote::Reply answer(const Remote::Request& request) {
        Remote::Reply reply;
        if (request.call == Call::Find) {
            HWND found = findLocalWindow(request.className ? request.className->c_str() : nullptr,
                                         request.title ? request.title->c_str() : nullptr);
            reply.window = reinterpret_cast<uintptr_t>(found);
            reply.threadId = found ? GetWindowThreadProcessId(found, nullptr) : 0;
            reply.result = found != nullptr;
            return reply;
        }
        // The other calls name a top-level window of this run of the process.
        HWND hwnd = reinterpret_cast<HWND>(uintptr_t(request.window));
        auto window = request.instance == instance_ ? findWindow(hwnd) : nullptr;
        if (!window || (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CHILD)) {
            reply.error = ERROR_INVALID_WINDOW_HANDLE;
            return reply;
        }
        if ((request.call == Call::Send || request.call == Call::Post) &&
            !acceptedFromAnotherProcess(request.message)) {
            reply.error = ERROR_ACCESS_DENIED;
            return reply;
        }
        switch (request.call) {
        case Call::Send:
            if (request.message == WM_COPYDATA) {
                // The receiver reads the bytes in place during the call, as from the sender's memory.
                std::string data = request.data;
                COPYDATASTRUCT copy{ULONG_PTR(request.dataTag), DWORD(data.size()), data.empty() ? nullptr : data.data()};
                reply.result = SendMessageW(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
            } else {
                reply.result = SendMessageW(hwnd, request.message, WPARAM(request.wParam), LPARAM(request.lParam));
            }
            break;
        case Call::Post:
            reply.result = PostMessageW(hwnd, request.message, WPARAM(request.wParam), LPARAM(request.lParam));
            if (!reply.result)
                reply.error = GetLastError();
            break;
        case Call::Foreground:
            reply.result = SetForegroundWindow(hwnd);
            break;
        case Call::Query:
        case Call::Find:
            reply.result = TRUE;
            break;
        }
        reply.threadId = GetWindowThreadProcessId(hwnd, nullptr);
        return reply;
    }

    const pid_t owner_ = ::getpid();
    int listen_ = -1;
    int stop_ = -1;
    std::string path_;
    uint64_t instance_ = 0;
    std::thread thread_;
};

}  // namespace

void publishWindows() { static Listener listener; }

}  // namespace Platform::User32
