// The main window's messages in the program's own process (headless): hand-over records and the request
// to open the wizard, and the end of the session, which tears the application objects down once.
#include <gtest/gtest.h>

#include <string>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/ui/HandOver.h"
#include "kivrel/restore/ui/MainWindow.h"
#include "kivrel/restore/ui/StartUpStatics.h"
#include "platform/program_start.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        Ulvo::startUp().title = L"Ulvo Oxbrae test";
        Ulvo::startUp().className = L"ULVOOXBRAE_TEST";
        Ulvo::registerMainWindowClass(ResourcesHelper::getModule());
        window_ = Ulvo::createMainWindow(ResourcesHelper::getModule(), SW_HIDE, L"/opt/u/UlvoOxbrae", false, L"", false);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        Ulvo::tearDown();
        if (IsWindow(window_)) DestroyWindow(window_);
        // The quit message the tear-down posts stays with this thread's queue otherwise.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, 1)) {
        }
        UnregisterClassW(L"ULVOOXBRAE_TEST", ResourcesHelper::getModule());
        Ulvo::startUp().wizardOpen = false;
        ResourcesHelper::destroyInstance();
    }
    void handOver(ULONG_PTR kind, const std::wstring& path) {
        std::vector<unsigned char> record = *Ulvo::makeHandOverRecord(path);
        COPYDATASTRUCT data{kind, DWORD(record.size()), record.data()};
        SendMessageW(window_, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    }

    TestPeers::TempDir dir_{"main-window-test"};
    TestSupport::ScopedEnvironment env_;
    TestSupport::CapturedLog log_{""};
    HWND window_ = nullptr;
};

// The last accepted record names the launch file; records of another kind are ignored; a number in
// wParam (as another process would send) is no path. The sign-in page lets a new request replace it.
TEST_F(MainWindowTest, LastAcceptedHandOverOpensTheWizard) {
    handOver(1, L"/first.kvd");
    handOver(1, L"/second.kvd");
    handOver(2, L"/other-kind.kvd");
    SendMessageW(window_, Ulvo::WM_OPEN_WIZARD, 0, 0);
    EXPECT_TRUE(log_.contains("Opening the wizard for the launch file /second.kvd, status 4"));
    EXPECT_TRUE(Ulvo::startUp().pendingLaunchPath.empty());

    static const wchar_t foreign[] = L"/foreign.kvd";
    SendMessageW(window_, Ulvo::WM_OPEN_WIZARD, reinterpret_cast<WPARAM>(foreign), 0);
    EXPECT_EQ(log_.count(Quarnel::INFO, "Opening the wizard"), 2u) << log_.text();
    EXPECT_FALSE(log_.contains("first.kvd"));
    EXPECT_FALSE(log_.contains("other-kind.kvd"));
    EXPECT_FALSE(log_.contains("foreign.kvd"));
}

TEST_F(MainWindowTest, EndOfTheSessionTearsDownOnce) {
    SendMessageW(window_, WM_ENDSESSION, FALSE, 0);
    EXPECT_NE(Ulvo::startUp().objects.environment, nullptr);
    SendMessageW(window_, WM_ENDSESSION, TRUE, 0);
    EXPECT_EQ(Ulvo::startUp().objects.environment, nullptr);
    EXPECT_EQ(Ulvo::startUp().objects.persister, nullptr);
    EXPECT_EQ(Ulvo::startUp().objects.selection, nullptr);
    // The loop's end finds nothing more to do.
    MSG message;
    ASSERT_TRUE(PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, 1));
    Ulvo::tearDown();
}

}  // namespace
