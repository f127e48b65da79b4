// Showing a file selected in its folder: a file manager on a private session bus (dbus-daemon) gets the
// file's URI through ShowItems; without one on the bus, or without a bus, the folder opens with the
// desktop's handler.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/shell32/shell32.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_environment.h"

namespace {

using TestPeers::TempDir;

// Owns org.freedesktop.FileManager1 on the bus and records the URIs of each ShowItems call, serving on a
// thread of its own.
class FakeFileManager {
public:
    // Blocks until serve() has set m_state to 1 or 2, so serving() has its final answer as soon as
    // construction returns.
    explicit FakeFileManager(const std::string& address) : m_address(address) {
        m_thread = std::thread([this] { serve(); });
        std::unique_lock lock(m_lock);
        m_ready.wait(lock, [this] { return m_state != 0; });
    }
    ~FakeFileManager() {
        // m_loop is set before m_state, so it is already assigned once the constructor has
        // returned.
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    // 1 means the name request got a reply and the loop is running.
    bool serving() const { return m_state == 1; }
    // Returns a copy under the lock because onCall appends from the serving thread.
    std::vector<std::vector<std::string>> calls() {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    void serve() {
        // A context of the thread's own, pushed as its default, makes the connection deliver
        // method calls to this thread's loop.
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        // Authenticates as a client and registers with the bus, which is what lets it request a
        // well-known name.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
            nullptr);
        // Only the method-call handler is filled in; the object has no properties.
        static const GDBusInterfaceVTable vtable = {&FakeFileManager::onCall, nullptr, nullptr, {}};
        // `this` travels as user data so that the static onCall can reach the recorder.
        bool ok = bus && g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                           node->interfaces[0], &vtable, this, nullptr, nullptr);
        // Any reply to RequestName counts as owning the name; the reply code inside it is not
        // checked.
        GVariant* owned = ok ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                           nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
                             : nullptr;
        {
            std::lock_guard lock(m_lock);
            // Set under the lock that the constructor waits on, then announced.
            m_state = owned ? 1 : 2;
        }
        m_ready.notify_all();
        if (owned) {
            g_variant_unref(owned);
            // Runs until the destructor quits the loop.
            g_main_loop_run(m_loop);
        }
        if (bus)
            g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Unpacks "(as&s)": the URI array as an iterator and the second string borrowed. Each URI is
    // copied before the iterator is freed, the call is appended under the lock, and an empty reply
    // lets the caller's call complete.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer self) {
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::vector<std::string> call;
        const gchar* uri = nullptr;
        while (g_variant_iter_next(uris, "&s", &uri))
            call.push_back(uri);
        g_variant_iter_free(uris);
        {
            auto* manager = static_cast<FakeFileManager*>(self);
            std::lock_guard lock(manager->m_lock);
            manager->m_calls.push_back(call);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    std::mutex m_lock;
    std::condition_variable m_ready;
    int m_state = 0;  // 1 serving, 2 failed
    std::vector<std::vector<std::string>> m_calls;
};

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Records each argv instead of starting a process and reports success as 0.
        Platform::setShellLauncher([this](const std::vector<std::string>& argv, const std::string&) {
            started_.push_back(argv);
            return DWORD(0);
        });
        TestPeers::writeFile(dir_.file("report 1.txt"), "x");
        // Points the runtime directory at the test's own folder.
        env_.set("XDG_RUNTIME_DIR", dir_.path());
    }
    void TearDown() override { Platform::setShellLauncher(nullptr); }

    // A session bus of the test's own, named by the environment.
    std::string startBus() {
        // The socket lives in the temporary folder, so the bus is private to the test.
        std::string address = "unix:path=" + dir_.file("bus");
        bus_ = std::make_unique<TestPeers::PeerProcess>(std::vector<std::string>{
            "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
        // Waits up to 500 × 10 ms, five seconds, for the socket to appear, and carries on either
        // way.
        for (int i = 0; i < 500 && !g_file_test(dir_.file("bus").c_str(), G_FILE_TEST_EXISTS); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The address is published only after the wait, so clients find a bus that is listening.
        env_.set("DBUS_SESSION_BUS_ADDRESS", address);
        return address;
    }
    HRESULT showFile() {
        // The space in the name checks how the path is escaped in the URI.
        std::wstring file = L"" + std::wstring(dir_.file("report 1.txt").begin(), dir_.file("report 1.txt").end());
        PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str());
        // With no child items, the one absolute item names the file to show.
        HRESULT result = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
        ILFree(item);
        return result;
    }

    TempDir dir_;
    TestSupport::ScopedEnvironment env_;
    std::unique_ptr<TestPeers::PeerProcess> bus_;
    std::vector<std::vector<std::string>> started_;
};

TEST_F(FileManagerTest, TheSessionsFileManagerSelectsTheFile) {
    FakeFileManager manager(startBus());
    ASSERT_TRUE(manager.serving());
    EXPECT_EQ(showFile(), S_OK);
    // Exactly one call with one URI, the space escaped as %20.
    EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{"file://" + dir_.path() + "/report%201.txt"}}));
    // When the file manager answers, no process is started.
    EXPECT_TRUE(started_.empty());
}

TEST_F(FileManagerTest, WithoutAFileManagerTheFolderOpens) {
    // No bus address at all, which is the first fallback case.
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(showFile(), S_OK) << "no bus at all";
    startBus();
    EXPECT_EQ(showFile(), S_OK) << "a bus where nobody offers to show files";
    // Both fallbacks launch xdg-open on the containing folder, not on the file.
    EXPECT_EQ(started_, (std::vector<std::vector<std::string>>(2, {"xdg-open", dir_.path()})));
}

}  // namespace
