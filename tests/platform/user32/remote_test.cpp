// Windows across processes: a second process finds a window of the first by class and title, hands a
// record over with WM_COPYDATA and gets the window procedure's result; processes of another user are
// neither answered nor asked; dead processes' entries are passed over and removed; the receiving side
// refuses malformed requests and system messages that carry pointers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/user32/message.h"
#include "platform/user32/remote_record.h"
#include "platform/user32/window.h"
#include "platform/user32/window_session.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_environment.h"

namespace {

using namespace Platform::User32;

constexpr UINT kOpenWizard = 0x8032;
constexpr UINT kPosted = WM_USER + 5;
constexpr UINT kCallBack = WM_USER + 7;
constexpr LRESULT kCopyAccepted = 0x5A5A;
constexpr LRESULT kOpened = 77;

// The hand-over record: a 16-byte identifier, then a path in UTF-8.
std::string handoverRecord() {
    std::string record("\x3c\x91\x0e\x55\xa7\x42\x4b\x19\x8e\x00\x6d\x21\xf4\x0a\xb3\xc8", 16);
    return record + "/home/user/ダウンロード/launch.kvd";
}

struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    ULONG_PTR dataTag = 0;
    std::string bytes;
    DWORD thread;
};

std::vector<Received> received;  // written by the receiving window's own thread only

LRESULT receiverProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_COPYDATA: {
        auto copy = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        received.push_back({message, wParam, 0, copy->dwData,
                            std::string(static_cast<const char*>(copy->lpData), copy->cbData), GetCurrentThreadId()});
        return kCopyAccepted;
    }
    case kOpenWizard:
        received.push_back({message, wParam, lParam, 0, {}, GetCurrentThreadId()});
        return kOpened;
    case kPosted:
        received.push_back({message, wParam, lParam, 0, {}, GetCurrentThreadId()});
        return 0;
    case kCallBack:
        // Sends to the sender's own window while the sender waits for this answer.
        if (HWND peer = FindWindowW(L"PeerWindow", L"Peer"))
            return SendMessageW(peer, kOpenWizard, 0, 0) + 1;
        return -1;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND makeReceiver(const wchar_t* className, const wchar_t* title) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = receiverProc;
    wc.lpszClassName = className;
    RegisterClassExW(&wc);  // already there after the first test
    HWND hwnd = CreateWindowExW(0, className, title, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                nullptr);
    EXPECT_NE(hwnd, nullptr);
    return hwnd;
}

// Serves this thread's messages until the condition holds.
template <class Condition>
void pumpUntil(Condition done) {
    MSG m;
    while (!done()) {
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&m);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool fileExists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

void waitForFile(const std::string& path) {
    for (int i = 0; i < 3000 && !fileExists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The peer process of the tests below: this test program again, with only WindowPeer.Child selected and
// what to do in ULVO_WINDOW_PEER; ULVO_WINDOW_PEER_DIR is a folder for its marker files.
TEST(WindowPeer, Child) {
    const char* command = std::getenv("ULVO_WINDOW_PEER");
    if (!command)
        GTEST_SKIP() << "runs only as the peer of a test of windows across processes";
    std::string what = command, dir = std::getenv("ULVO_WINDOW_PEER_DIR");
    if (what.rfind("other-user ", 0) == 0) {
        Platform::setWindowSessionUser(::geteuid() + 1);
        what = what.substr(11);
    }
    if (what == "hand-over") {
        HWND target = FindWindowW(L"HandoverReceiver", L"Receiver");
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(FindWindowW(L"HandoverReceiver", L"Receiver"), target) << "one window, one handle";
        EXPECT_TRUE(IsWindow(target));
        DWORD process = 0;
        EXPECT_NE(GetWindowThreadProcessId(target, &process), 0u);
        EXPECT_EQ(process, DWORD(::getppid()));

        std::string record = handoverRecord();
        COPYDATASTRUCT copy{1, DWORD(record.size()), record.data()};
        EXPECT_EQ(SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)), kCopyAccepted);
        EXPECT_EQ(SendMessageW(target, kOpenWizard, 0, 0), kOpened);
        EXPECT_TRUE(PostMessageW(target, kPosted, 3, -4));
        EXPECT_TRUE(SetForegroundWindow(target));

        // Parameters that point into this process's memory are not carried.
        SetLastError(0);
        EXPECT_EQ(SendMessageW(target, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"hijacked")), 0);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_FALSE(PostMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy)));
        EXPECT_EQ(GetLastError(), ERROR_MESSAGE_SYNC_ONLY);
        return;
    }
    if (what == "call-back") {
        HWND own = makeReceiver(L"PeerWindow", L"Peer");
        HWND target = FindWindowW(L"HandoverReceiver", L"Receiver");
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(SendMessageW(target, kCallBack, 0, 0), kOpened + 1);
        DestroyWindow(own);
        return;
    }
    if (what == "look") {
        // Another user's window must not be found; "found" tells the parent otherwise.
        if (FindWindowW(L"HandoverReceiver", L"Receiver"))
            TestPeers::writeFile(dir + "/found", "");
        return;
    }
    // "stay": shows a window until the parent is done looking.
    HWND own = makeReceiver(L"PeerWindow", L"Peer");
    ASSERT_NE(own, nullptr);
    TestPeers::writeFile(dir + "/ready", "");
    pumpUntil([&] { return fileExists(dir + "/done"); });
    DestroyWindow(own);
}

class WindowsAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        received.clear();
        environment.set("ULVO_WINDOW_PEER_DIR", dir.path());
    }

    // Runs the peer to its end while this thread serves its windows; its exit status.
    int runPeer(const std::string& what) {
        environment.set("ULVO_WINDOW_PEER", what);
        std::atomic<bool> ended{false};
        int status = -1;
        std::string output;
        std::thread runner([&] {
            status = TestPeers::runCommand({"/proc/self/exe", "--gtest_filter=WindowPeer.Child"}, &output);
            ended = true;
        });
        pumpUntil([&] { return ended.load(); });
        runner.join();
        EXPECT_EQ(status, 0) << output;
        return status;
    }

    TestPeers::TempDir dir;
    TestSupport::ScopedEnvironment environment;
};

TEST_F(WindowsAcrossProcesses, ASecondProcessHandsOverARecordAndGetsTheResult) {
    HWND receiver = makeReceiver(L"HandoverReceiver", L"Receiver");
    runPeer("hand-over");
    pumpUntil([] { return received.size() >= 3; });  // the posted message may still be queued
    DestroyWindow(receiver);

    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].message, WM_COPYDATA);
    EXPECT_EQ(received[0].dataTag, 1u);
    EXPECT_EQ(received[0].bytes, handoverRecord());
    EXPECT_EQ(received[0].wParam, 0u);
    EXPECT_EQ(received[1].message, kOpenWizard);
    EXPECT_EQ(received[1].wParam, 0u);
    EXPECT_EQ(received[2].message, kPosted);
    EXPECT_EQ(received[2].wParam, 3u);
    EXPECT_EQ(received[2].lParam, -4);
    for (const Received& r : received)
        EXPECT_EQ(r.thread, GetCurrentThreadId()) << "runs on the window's own thread";
}

TEST_F(WindowsAcrossProcesses, ASenderServesWhatTheReceiverSendsBackWhileItWaits) {
    HWND receiver = makeReceiver(L"HandoverReceiver", L"Receiver");
    runPeer("call-back");
    DestroyWindow(receiver);
}

TEST_F(WindowsAcrossProcesses, AnotherUsersProcessIsNeitherAnsweredNorAsked) {
    // The peer pretends to run as another user: it does not find this process's window...
    HWND receiver = makeReceiver(L"HandoverReceiver", L"Receiver");
    runPeer("look");
    EXPECT_TRUE(fileExists(dir.file("found"))) << "the same user's window is found";
    ::unlink(dir.file("found").c_str());
    runPeer("other-user look");
    EXPECT_FALSE(fileExists(dir.file("found")));
    DestroyWindow(receiver);
    EXPECT_TRUE(received.empty());

    // ...and this process does not find its window, while the same peer as this user is found.
    for (const std::string& what : {std::string("stay"), std::string("other-user stay")}) {
        ::unlink(dir.file("ready").c_str());
        ::unlink(dir.file("done").c_str());
        environment.set("ULVO_WINDOW_PEER", what);
        TestPeers::PeerProcess peer({"/proc/self/exe", "--gtest_filter=WindowPeer.Child"});
        waitForFile(dir.file("ready"));
        ASSERT_TRUE(fileExists(dir.file("ready"))) << what;
        HWND found = FindWindowW(L"PeerWindow", L"Peer");
        EXPECT_EQ(found != nullptr, what == "stay") << what;
        if (found) {
            EXPECT_EQ(SendMessageW(found, kOpenWizard, 0, 0), kOpened);
        }
        TestPeers::writeFile(dir.file("done"), "");
        for (int i = 0; i < 3000 && peer.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(peer.running());
        // Gone with its process.
        if (found) {
            EXPECT_FALSE(IsWindow(found));
        }
    }
}

TEST_F(WindowsAcrossProcesses, DeadProcessesEntriesArePassedOverAndRemoved) {
    std::string folder = std::getenv("ULVO_WINDOW_SESSION");
    // A socket left by a process that ended without removing it: no process has this id.
    std::string stale = folder + "/999999999";
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    TestPeers::writeFile(folder + "/notes", "not a process");

    EXPECT_EQ(FindWindowW(L"NoSuchWindowAnywhere", nullptr), nullptr);
    EXPECT_FALSE(fileExists(stale));
    EXPECT_TRUE(fileExists(folder + "/notes")) << "only entries named by a process id are looked at";
    ::unlink((folder + "/notes").c_str());
}

// Requests written by hand to this process's own socket, as a faulty or hostile peer of the same user might.
class ReceivingSide : public ::testing::Test {
protected:
    void SetUp() override {
        received.clear();
        receiver = makeReceiver(L"HandoverReceiver", L"Receiver");
    }
    void TearDown() override { DestroyWindow(receiver); }

    // One packet to the socket and the reply, while this thread serves its windows.
    std::optional<Remote::Reply> exchange(const std::string& bytes) {
        std::optional<Remote::Reply> reply;
        std::atomic<bool> done{false};
        std::thread client([&] {
            std::string path = std::string(std::getenv("ULVO_WINDOW_SESSION")) + "/" + std::to_string(::getpid());
            int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strcpy(address.sun_path, path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(fd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size())) {
                std::string answer(256, '\0');
                ssize_t size = ::recv(fd, answer.data(), answer.size(), 0);
                Remote::Reply decoded;
                if (size > 0 && Remote::decodeReply(answer.substr(0, size_t(size)), decoded))
                    reply = decoded;
            }
            ::close(fd);
            done = true;
        });
        pumpUntil([&] { return done.load(); });
        client.join();
        return reply;
    }

    Remote::Request findReceiver() {
        Remote::Request request;
        request.className = L"HandoverReceiver";
        request.title = L"Receiver";
        return request;
    }

    HWND receiver = nullptr;
};

TEST_F(ReceivingSide, MalformedRequestsAreRefused) {
    std::string valid;
    ASSERT_TRUE(Remote::encodeRequest(findReceiver(), valid));
    auto found = exchange(valid);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->error, 0u);
    EXPECT_EQ(found->window, reinterpret_cast<uintptr_t>(receiver));

    auto patched = [&](size_t at, uint32_t value) {
        std::string bytes = valid;
        std::memcpy(bytes.data() + at, &value, sizeof value);
        return bytes;
    };
    std::string badText = valid;
    badText.back() = '\xff';
    const std::pair<const char*, std::string> cases[] = {
        {"empty", std::string(1, '\0')},
        {"short header", valid.substr(0, Remote::kRequestHeader - 1)},
        {"wrong magic", patched(0, 0x12345678)},
        {"unknown call", patched(4, 9)},
        {"lengths past the end", patched(56, 1000)},
        {"lengths short of the end", valid + "x"},
        {"unknown flags", patched(28, 4)},
        {"text that is not UTF-8", badText},
        {"more than a request may carry", valid + std::string(Remote::kMaxData, 'x')},
    };
    for (const auto& [what, bytes] : cases) {
        auto reply = exchange(bytes);
        ASSERT_TRUE(reply) << what;
        EXPECT_EQ(reply->error, ERROR_INVALID_PARAMETER) << what;
        EXPECT_EQ(reply->window, 0u) << what;
    }

    // Well formed, but not to be done for another process.
    Remote::Request send;
    send.call = Remote::Call::Send;
    send.instance = found->instance;
    send.window = found->window;
    send.message = WM_SETTEXT;
    send.lParam = 0x1000;  // an address in the sender's memory
    std::string bytes;
    ASSERT_TRUE(Remote::encodeRequest(send, bytes));
    auto refused = exchange(bytes);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, ERROR_ACCESS_DENIED);
    wchar_t title[16];
    GetWindowTextW(receiver, title, 16);
    EXPECT_EQ(std::wstring(title), L"Receiver");

    // A handle of an earlier run of a process with the same id.
    send.message = kOpenWizard;
    send.lParam = 0;
    send.instance = found->instance + 2;
    ASSERT_TRUE(Remote::encodeRequest(send, bytes));
    auto stale = exchange(bytes);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->error, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_TRUE(received.empty());

    send.instance = found->instance;
    ASSERT_TRUE(Remote::encodeRequest(send, bytes));
    auto opened = exchange(bytes);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->result, kOpened);
}

}  // namespace
