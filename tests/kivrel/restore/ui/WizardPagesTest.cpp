// The wizard's pages for restores made on this machine, driven through their controls with no account
// service: the options page (locations refused and taken, the summary's count and size, the disk-issue
// warning over a small file system), the device page over a fixture drive with packages made by GNU tar
// and openssl, the confirm page's hand-over and its status messages, and the private-key page.
#include <gtest/gtest.h>

#include "WizardDriver.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/ChooseAesTarPanel.h"
#include "kivrel/restore/ui/MenuCommands.h"
#include "kivrel/restore/ui/RestoreSummary.h"
#include "kivrel/restore/ui/TextTemplates.h"
#include "kivrel/restore/ui/WizardPanel.h"
#include "platform/comdlg32/comdlg32.h"
#include "platform/comctl32/propsheet.h"
#include "platform/user32/controls.h"
#include "platform/user32/dbt.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"
#include "support/small_disk.h"

namespace {

using TestPeers::runShell;
using WizardTest::WizardDriver;

const std::string kShippingKey = "0123456789abcdef0123456789ABCDEF";
const std::string kOtherKey = "fedcba9876543210FEDCBA9876543210";

// A random IV, then the tar enciphered with AES-256-CBC under the key by openssl enc.
std::string encipher(const std::string& in, const std::string& out, const std::string& key) {
    return "openssl rand -out " + out + " 16 && iv=$(od -An -tx1 " + out +
           " | tr -d ' \\n') && openssl enc -aes-256-cbc -K " + Quarnel::hexstringFromData(key) +
           " -iv $iv -in " + in + " >> " + out;
}

class WizardPages : public ::testing::Test {
protected:
    void SetUp() override {
        Quarnel::loadOpenSSLProviders();
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
        // Three files, 40000 bytes in all, in a tar made by GNU tar.
        ASSERT_EQ(runShell(dir_.path(),
                           "mkdir -p src/d && head -c 30000 /dev/urandom > src/big && "
                           "head -c 9000 /dev/urandom > src/d/mid && head -c 1000 /dev/urandom > src/d/small && "
                           "tar -cf backup.tar -C src big d && : > existing-file"),
                  0);
    }
    void TearDown() override {
        Ulvo::ChooseAesTarPanel::mountTable = "/proc/self/mountinfo";
        Ulvo::ChooseAesTarPanel::blockDevices = "/sys/block";
        ResourcesHelper::destroyInstance();
    }

    // The archive restore of the menu, on its options page with its totals counted.
    void openArchiveRestore(WizardDriver& wizard) {
        Ulvo::startArchiveRestore(wizard.environment, Quarnel::toUtf16(dir_.file("backup.tar")));
        ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
        ASSERT_TRUE(wizard.pumpUntil([&] { return wizard.text(1015) == L"3"; })) << Quarnel::toUtf8(wizard.text(1015));
    }

    TestPeers::TempDir dir_{"wizard-pages"};
    TestSupport::ScopedEnvironment env_;
};

TEST_F(WizardPages, OptionsPageOfAnArchiveRestore) {
    WizardDriver wizard;
    ASSERT_NO_FATAL_FAILURE(openArchiveRestore(wizard));
    HWND page = wizard.page();
    // A local restore: only Next, a new location only, no system state.
    EXPECT_EQ(wizard.buttonsEnabled(), DWORD(PSWIZB_NEXT));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 1001)));
    EXPECT_EQ(IsDlgButtonChecked(page, 1002), BST_CHECKED);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(page, 1075)));
    // The summary as the archive's listing gives it.
    EXPECT_EQ(wizard.text(1016), Ulvo::formatByteSize(40000, Ulvo::loadDialogString(144), getAppLocale()));
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(page, 1080)));

    struct Case {
        std::string location;
        bool taken;
    } cases[] = {{"", false}, {dir_.file("existing-file"), false}, {dir_.file("new/folder"), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        wizard.dialogs.clear();
        wizard.type(1003, Quarnel::toUtf16(c.location));
        CheckDlgButton(page, 1074, BST_CHECKED);
        wizard.next();
        wizard.pump();
        if (c.taken) {
            EXPECT_TRUE(wizard.dialogs.empty());
            ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_CONFIRM));
        } else {
            ASSERT_TRUE(wizard.pumpUntil([&] { return !wizard.dialogs.empty(); }));
            EXPECT_EQ(wizard.dialogs.front().text, Ulvo::loadDialogString(167));
            EXPECT_EQ(wizard.pageIndex(), Ulvo::PAGE_OPTIONS);
        }
    }
    // The confirm page shows the choice; Finish hands the restore over without any service.
    EXPECT_EQ(wizard.text(1021), Quarnel::toUtf16(dir_.file("new/folder")));
    EXPECT_EQ(wizard.text(1022), Ulvo::loadDialogString(184));
    EXPECT_EQ(wizard.text(1015), L"3");
    wizard.finish();
    ASSERT_TRUE(wizard.pumpUntil([&] { return wizard.pageIndex() == -1; }));
    const auto restores = wizard.environment->getRestoreModels();
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_EQ(restores.front()->getDestination(), Quarnel::toUtf16(dir_.file("new/folder")));
    EXPECT_TRUE(restores.front()->overwriteExisting);
}

TEST_F(WizardPages, DiskIssuesOfADestinationOnASmallFileSystem) {
    TestPeers::SmallDisk disk(dir_.file("small"));
    if (!disk.mounted()) GTEST_SKIP() << "no file system of our own can be mounted here";
    WizardDriver wizard;
    ASSERT_NO_FATAL_FAILURE(openArchiveRestore(wizard));
    // Browse picks the folder on the small file system.
    const std::string small = dir_.file("small");
    Platform::setFileChooser([small](const Platform::FileDialogRequest& request) {
        EXPECT_TRUE(request.folders);
        return std::optional<std::vector<std::string>>({small});
    });
    wizard.command(1004, BN_CLICKED);
    Platform::setFileChooser(nullptr);
    EXPECT_EQ(wizard.text(1003), Quarnel::toUtf16(small));
    ASSERT_TRUE(wizard.pumpUntil([&] { return IsWindowVisible(GetDlgItem(wizard.page(), 1080)); }));
    EXPECT_NE(Ulvo::g_diskIssuesFound & 2, 0);
    // Next asks; "change location" keeps the page, "continue" goes on and is remembered.
    wizard.answers = {1083};  // change location
    wizard.next();
    ASSERT_TRUE(wizard.pumpUntil([&] { return wizard.dialogs.size() == 1; }));
    wizard.pump();
    EXPECT_EQ(wizard.pageIndex(), Ulvo::PAGE_OPTIONS);
    EXPECT_FALSE(Ulvo::g_diskIssuesAccepted);
    wizard.answers = {1081};  // continue
    wizard.next();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_CONFIRM));
    EXPECT_TRUE(Ulvo::g_diskIssuesAccepted);
    EXPECT_EQ(wizard.dialogs.size(), 2u);
}

class DevicePage : public WizardPages {
protected:
    void SetUp() override {
        WizardPages::SetUp();
        const std::string d = dir_.path();
        // One fixed disk holding two packages, each opened by its own key.
        ASSERT_EQ(runShell(d, "mkdir -p sys/sda/sda1 drive && echo 0 > sys/sda/removable && "
                              "tar --format=pax --pax-option=ULVO.totalfiles=1 -cf one.tar -C src big && "
                              "tar --format=pax --pax-option=ULVO.totalfiles=2 -cf two.tar -C src d && " +
                                  encipher("one.tar", "drive/one.tar.x", kShippingKey) + " && " +
                                  encipher("two.tar", "drive/two.tar.x", kOtherKey)),
                  0);
        mount(true);
        Ulvo::ChooseAesTarPanel::mountTable = dir_.file("mountinfo");
        Ulvo::ChooseAesTarPanel::blockDevices = dir_.file("sys");
    }
    void mount(bool present) {
        TestPeers::writeFile(dir_.file("mountinfo"),
                             present ? "20 1 8:1 / " + dir_.file("drive") + " rw - ext4 /dev/sda1 rw\n" : "");
    }
    static void volumeChange(WizardDriver& wizard, WPARAM event, DWORD type) {
        DEV_BROADCAST_HDR record{sizeof record, type, 0};
        SendMessageW(wizard.sheet(), WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record));
    }
    LRESULT rows(WizardDriver& wizard) { return SendDlgItemMessageW(wizard.page(), 1108, LB_GETCOUNT, 0, 0); }
};

TEST_F(DevicePage, KeyMustOpenEverySelectedPackage) {
    WizardDriver wizard;
    Ulvo::startDeviceRestore(wizard.environment);
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_DEVICE));
    ASSERT_EQ(rows(wizard), 2);
    EXPECT_EQ(SendDlgItemMessageW(wizard.page(), 1108, LB_GETSELCOUNT, 0, 0), 2);
    wizard.pump();
    EXPECT_EQ(wizard.buttonsEnabled(), 0u) << "no key yet";
    wizard.type(1109, L"  " + Quarnel::toUtf16(kShippingKey) + L" ");
    wizard.pump();
    EXPECT_EQ(wizard.buttonsEnabled(), DWORD(PSWIZB_NEXT));

    // The key opens one package: the message names only the other, and nothing is made.
    const std::wstring two = Quarnel::toUtf16(dir_.file("drive/two.tar.x"));
    wizard.next();
    ASSERT_TRUE(wizard.pumpUntil([&] { return !wizard.dialogs.empty(); }));
    const std::wstring text = wizard.dialogs.front().text;
    EXPECT_NE(text.find(two), std::wstring::npos) << Quarnel::toUtf8(text);
    EXPECT_EQ(text.find(L"one.tar.x"), std::wstring::npos) << Quarnel::toUtf8(text);
    EXPECT_EQ(wizard.pageIndex(), Ulvo::PAGE_DEVICE);

    // Only the package the key opens: the device restore is made and the page forgets the key.
    const LRESULT twoRow = SendDlgItemMessageW(wizard.page(), 1108, LB_FINDSTRINGEXACT, WPARAM(-1),
                                               reinterpret_cast<LPARAM>(two.c_str()));
    SendDlgItemMessageW(wizard.page(), 1108, LB_SETSEL, FALSE, twoRow);
    HWND devicePage = wizard.page();
    wizard.next();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
    wchar_t left[64] = L"x";
    GetDlgItemTextW(devicePage, 1109, left, 64);
    EXPECT_STREQ(left, L"");
    EXPECT_TRUE(wizard.environment->getRestoreModels().empty());  // nothing handed over yet
    EXPECT_TRUE(wizard.pumpUntil([&] { return wizard.text(1015) == L"1"; }, std::chrono::seconds(10)))
        << Quarnel::toUtf8(wizard.text(1015));
}

TEST_F(DevicePage, VolumesComingAndGoingRefreshTheList) {
    WizardDriver wizard;
    Ulvo::startDeviceRestore(wizard.environment);
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_DEVICE));
    wizard.type(1109, Quarnel::toUtf16(kShippingKey));
    ASSERT_EQ(rows(wizard), 2);

    mount(false);
    // Not a volume, or not an arrival or removal: the page does not look again.
    volumeChange(wizard, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_PORT);
    volumeChange(wizard, 0x8001, DBT_DEVTYP_VOLUME);
    EXPECT_EQ(rows(wizard), 2);
    volumeChange(wizard, DBT_DEVICEREMOVECOMPLETE, DBT_DEVTYP_VOLUME);
    EXPECT_EQ(rows(wizard), 0);
    wizard.pump();
    EXPECT_EQ(wizard.buttonsEnabled(), 0u);

    mount(true);
    volumeChange(wizard, DBT_DEVICEARRIVAL, DBT_DEVTYP_VOLUME);
    EXPECT_EQ(rows(wizard), 2);
    wizard.pump();
    EXPECT_EQ(wizard.buttonsEnabled(), DWORD(PSWIZB_NEXT));
}

// The confirm page's message for each code a refused status report carries.
TEST_F(WizardPages, StatusFailureMessages) {
    WizardDriver wizard;
    ASSERT_NO_FATAL_FAILURE(openArchiveRestore(wizard));
    wizard.type(1003, Quarnel::toUtf16(dir_.file("out")));
    wizard.next();
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_CONFIRM));
    const std::pair<uint32_t, unsigned> cases[] = {
        {0x80000007, 157}, {0x80000021, 162}, {0x80000024, 160}, {0x80000008, 1494}, {0xFFFFFFD0, 1494}};
    for (const auto& [code, message] : cases) {
        wizard.dialogs.clear();
        PostMessageW(wizard.page(), WM_USER, WPARAM(Ulvo::EVENT_STATUS_FAILED) << 16, LPARAM(code));
        ASSERT_TRUE(wizard.pumpUntil([&] { return !wizard.dialogs.empty(); }));
        EXPECT_EQ(wizard.dialogs.front().text, Ulvo::loadDialogString(message)) << std::hex << code;
        EXPECT_EQ(wizard.buttonsEnabled(), DWORD(PSWIZB_BACK | PSWIZB_FINISH));
    }
    EXPECT_TRUE(wizard.environment->getRestoreModels().empty());
}

// The replace query: only the e-mail sign-in page may give way to a new wizard.
TEST_F(WizardPages, OnlyTheSignInPageMayBeReplaced) {
    WizardDriver wizard;
    auto ask = [&] {
        bool answer = false;
        SendMessageW(wizard.page(), WM_USER, WPARAM(Ulvo::EVENT_REPLACE_QUERY) << 16, reinterpret_cast<LPARAM>(&answer));
        return answer;
    };
    wizard.environment->newUser(Ulvo::SSO_NONE, nullptr);
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_SIGN_IN));
    EXPECT_TRUE(ask());
    Ulvo::startArchiveRestore(wizard.environment, Quarnel::toUtf16(dir_.file("backup.tar")));
    ASSERT_TRUE(wizard.waitForPage(Ulvo::PAGE_OPTIONS));
    EXPECT_FALSE(ask());
}

}  // namespace
