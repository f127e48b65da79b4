/*
 * The user-interface thread's frame: it registers and creates the main window, builds the shared
 * application objects held in startUp(), and routes the window's messages. createMainWindow builds
 * the environment, persister, agent (started), selection and progress controllers, and only then
 * may send WM_OPEN_WIZARD to itself. A launch path reaches openWizard in one of two ways: a
 * WM_COPYDATA record from a second start, kept in pendingLaunchPath, or the wParam pointer, which
 * is taken only when it equals g_ownLaunchPath during the window's own send. The message loop lets
 * the modeless wizard handle its keys and replaces the selection controller once the wizard has no
 * page. tearDown stops the agent, drops the objects and waits until the restores are released.
 */
#include "kivrel/restore/ui/MainWindow.h"

#include <chrono>
#include <vector>

#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/controllers/RestoreProgress.h"
#include "kivrel/restore/controllers/RestoreSelection.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/DeferredRelease.h"
#include "kivrel/restore/lib/SocketClient.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/HandOver.h"
#include "kivrel/restore/ui/LaunchFile.h"
#include "kivrel/restore/ui/MenuCommands.h"
#include "kivrel/restore/ui/StartUpStatics.h"
#include "platform/comctl32/propsheet.h"
#include "platform/gdi32/gdi32.h"
#include "platform/program_start.h"
#include "platform/resource.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/http/proxy_discovery.h"
#include "quarnel/log.h"
#include "quarnel/openssl_locking.h"
#include "quarnel/string.h"


namespace Ulvo {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::root();

// Class styles that repaint the whole window when its width or height changes.
constexpr UINT CS_VREDRAW = 0x0001;
constexpr UINT CS_HREDRAW = 0x0002;

// How long the tear-down waits for account-service work that still holds a restore (a request with its
// retries); past it the process ends without the answer.
constexpr std::chrono::seconds kRestoreWorkLimit{60};

// The launch path this thread is sending with WM_OPEN_WIZARD: the only pointer the handler reads. A
// message from another process carries a number that means nothing here.
const wchar_t* g_ownLaunchPath = nullptr;

// Links the environment's restartRequested signal to onElevate; it is replaced in
// createProgressController and cut in onElevate and tearDown.
boost::signals2::connection g_elevateConnection;

// Null when there is no selection controller or it shows no wizard.
HWND currentWizard() {
    const auto& selection = startUp().objects.selection;
    return selection ? selection->getWizardWindow() : nullptr;
}

void closeCurrentWizard() {
    if (startUp().objects.selection) startUp().objects.selection->closeWizard();
}

// The host carries the window, the environment and canReplaceWizard for the wizard check. Any
// other id returns false so WM_COMMAND falls through to DefWindowProcW. The device command starts
// its restore without that check.
bool runMenuCommand(HWND window, WORD command) {
    const MenuCommandHost host{window, startUp().objects.environment, &canReplaceWizard};
    switch (command) {
    case 0x8004: onRestoreFromArchive(host); return true;
    case 0x8005: onDecryptFiles(host); return true;
    case 0x8006: onDecryptFolderContents(host); return true;
    case 0x8007: onSystemStateFromFolder(host); return true;
    case 0x8008: startDeviceRestore(host.environment); return true;
    }
    return false;
}

// Disconnecting here makes onElevate run at most once for each connection made.
void onElevate() {
    closeCurrentWizard();
    g_elevateConnection.disconnect();
}

// String 175 is the format, and the program version is formatted into it in a 512-character
// buffer.
void showAbout(HWND window) {
    std::wstring text = loadDialogString(175);
    const std::wstring version = Quarnel::toUtf16(startUp().version);
    std::vector<wchar_t> formatted(512);
    swprintf(formatted.data(), formatted.size(), text.c_str(), version.c_str());
    BrandedDialog::show(new AboutDialog(formatted.data()), 103, window, 0);
}

// Waits until nothing holds the restores any more (a job of a restore's own account-service adapter may
// hold it last), then until the releases handed elsewhere have run.
void waitForRestoreWork(const std::vector<std::weak_ptr<RestoreModel>>& restores) {
    // One deadline covers all restores, so the whole wait is at most 60 seconds, not 60 seconds
    // per restore. Each restore is polled every 20 ms, and on a timeout the release wait is
    // skipped.
    const auto deadline = std::chrono::steady_clock::now() + kRestoreWorkLimit;
    for (const auto& restore : restores) {
        while (!restore.expired() && std::chrono::steady_clock::now() < deadline)
            Sleep(20);
        if (!restore.expired()) {
            QUARNEL_LOG_ERROR(g_log) << "A restore's account-service work did not end in time";
            return;
        }
    }
    waitForReleases();
}

}  // namespace

// Icon 140 is used for both sizes and menu 109 is attached; the background is COLOR_WINDOW + 1,
// the form the window class takes for a system colour.
ATOM registerMainWindowClass(HINSTANCE module) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.hInstance = module;
    windowClass.hIcon = LoadIconW(module, MAKEINTRESOURCEW(140));
    windowClass.hIconSm = windowClass.hIcon;
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
    windowClass.lpszMenuName = MAKEINTRESOURCEW(109);
    windowClass.lpszClassName = startUp().className.c_str();
    return RegisterClassExW(&windowClass);
}

// The objects are built before the self-send so that openWizard finds the environment.
// SendMessageW to the window's own thread runs the handler before it returns, so launchPath is
// still alive while g_ownLaunchPath points into it.
HWND createMainWindow(HINSTANCE module, int showCommand, const std::wstring& programPath, bool openWizardAtStart,
                      const std::wstring& launchPath, bool elevated) {
    HWND window = CreateWindowExW(0, startUp().className.c_str(), startUp().title.c_str(), WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, 0, 310, 190, nullptr, nullptr, module, nullptr);
    if (!window) return nullptr;
    ShowWindow(window, showCommand);
    UpdateWindow(window);
    createApplicationObjects(window, programPath, elevated);
    createProgressController();
    if (openWizardAtStart) {
        g_ownLaunchPath = launchPath.c_str();
        SendMessageW(window, WM_OPEN_WIZARD, reinterpret_cast<WPARAM>(g_ownLaunchPath), 0);
        g_ownLaunchPath = nullptr;
    }
    return window;
}

// mainWindow is set first, and OpenSSL locking and the proxy-detection reset come before any
// object exists. The agent is started before the selection controller is made.
void createApplicationObjects(HWND window, const std::wstring& programPath, bool elevated) {
    ApplicationObjects& objects = startUp().objects;
    mainWindow = window;
    Quarnel::installOpenSSLLocking();
    Quarnel::HTTP::ProxyCache::resetDetectionResultCache();
    objects.environment = std::make_shared<EnvironmentModel>();
    objects.environment->elevated = elevated;
    objects.persister = std::make_shared<StatePersister>(objects.environment, programPath);
    objects.agent = std::make_shared<RestoreAgent>(objects.environment);
    objects.agent->start();
    objects.selection = std::make_shared<RestoreSelection>(objects.environment);
}

// Returns early once a progress controller exists, so repeated calls build only one and connect
// onElevate only once.
void createProgressController() {
    ApplicationObjects& objects = startUp().objects;
    if (objects.progress) return;
    objects.progress = std::make_shared<RestoreProgress>(objects.environment, mainWindow);
    g_elevateConnection.disconnect();
    g_elevateConnection = objects.environment->restartRequested.connect(&onElevate);
}

// The old controller's wizard is closed before the controller is detached, and the new one shares
// the same environment.
void replaceSelectionController() {
    ApplicationObjects& objects = startUp().objects;
    if (!objects.environment) return;
    closeCurrentWizard();
    if (objects.selection) objects.selection->detach();
    createProgressController();
    objects.selection = std::make_shared<RestoreSelection>(objects.environment);
}

// The current page gets a WM_USER message whose lParam points at a byte. The answer stays 0 unless
// the page sets it, so a page that ignores the message refuses.
bool canReplaceWizard() {
    HWND wizard = currentWizard();
    if (!wizard) return false;
    unsigned char answer = 0;
    HWND page = reinterpret_cast<HWND>(SendMessageW(wizard, PSM_GETCURRENTPAGEHWND, 0, 0));
    SendMessageW(page, WM_USER, 0x140000, reinterpret_cast<LPARAM>(&answer));
    if (!answer) return false;
    closeCurrentWizard();
    return true;
}

// The first call only marks the wizard as open. A later call closes the current wizard if its page
// agrees; otherwise it brings the window's enabled popup to the front and opens nothing.
// runMessageLoop clears wizardOpen.
void openWizard(HWND window, const std::wstring& launchPath) {
    if (!startUp().objects.environment) return;
    if (!startUp().wizardOpen) {
        startUp().wizardOpen = true;
    } else if (!canReplaceWizard()) {
        SetForegroundWindow(GetWindow(window, GW_ENABLEDPOPUP));
        return;
    }
    startFromLaunchFile(*startUp().objects.environment, launchPath);
}

// GetMessageW returns -1 on error, which also ends the loop, since the test is for values above 0.
int runMessageLoop(HACCEL accelerators) {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (accelerators && TranslateAcceleratorW(message.hwnd, accelerators, &message)) continue;
        HWND wizard = currentWizard();
        if (!wizard) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
            continue;
        }
        // The wizard takes its dialog keys (Tab, Enter); only messages it does not take are
        // translated and dispatched.
        if (!SendMessageW(wizard, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(&message))) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // The message may have ended the program's objects (the session ended) or the wizard.
        if (startUp().objects.environment && !SendMessageW(wizard, PSM_GETCURRENTPAGEHWND, 0, 0)) {
            replaceSelectionController();
            startUp().wizardOpen = false;
        }
    }
    // For WM_QUIT, wParam holds the code given to PostQuitMessage.
    return int(message.wParam);
}

// A null environment means the teardown already ran, so WM_ENDSESSION followed by WM_QUIT tears
// down once. The agent is joined before any object is dropped.
void tearDown() {
    ApplicationObjects& objects = startUp().objects;
    if (!objects.environment) return;
    objects.environment->quit();
    objects.agent->stop();
    objects.agent->join();

    std::vector<std::weak_ptr<RestoreModel>> restores;
    // Weak pointers are taken before the objects go, so the wait below can see when the last
    // holder lets each restore go; the selected restore is added as well.
    for (const RestoreModel::ptr& restore : objects.environment->getRestoreModels()) restores.push_back(restore);
    if (RestoreModel::ptr selected = objects.environment->getSelectedRestoreModel()) restores.push_back(selected);
    g_elevateConnection.disconnect();
    objects.progress.reset();
    objects.selection.reset();
    objects.persister.reset();
    objects.agent.reset();
    objects.environment.reset();
    waitForRestoreWork(restores);

    // The socket client and OpenSSL locking go only after the restores are released, because their
    // account-service work may still use them.
    SocketClient::destroyInstance();
    Quarnel::removeOpenSSLLocking();
}

LRESULT mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        if (const auto& progress = startUp().objects.progress)
            SendMessageW(progress->dialogWindow(), WM_SIZE, 0, LPARAM(uint32_t(lParam)));
        return 1;
    case WM_QUERYENDSESSION:
        // Returning 1 lets the session end; the teardown happens on WM_ENDSESSION.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_ENDSESSION:
        if (wParam) tearDown();
        return 0;
    case WM_QUIT:
        tearDown();
        return 0;
    case WM_COPYDATA:
        // A record that fails readHandOverRecord is dropped. A valid path is only stored, and the
        // WM_OPEN_WIZARD that follows takes it.
        if (lParam) {
            if (auto path = readHandOverRecord(*reinterpret_cast<const COPYDATASTRUCT*>(lParam)))
                startUp().pendingLaunchPath = *path;
        }
        return 0;
    case WM_OPEN_WIZARD: {
        std::wstring path;
        // The swap takes the pending path and leaves it empty, so one hand-over opens one wizard.
        path.swap(startUp().pendingLaunchPath);
        // The pointer in wParam is followed only when no path is pending and it equals
        // g_ownLaunchPath, which is non-null only during createMainWindow's own send.
        if (path.empty() && wParam && reinterpret_cast<const wchar_t*>(wParam) == g_ownLaunchPath)
            path = g_ownLaunchPath;
        openWizard(window, path);
        return 0;
    }
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case 104:
            showAbout(window);
            return 0;
        case 105:
            // DestroyWindow leads to WM_DESTROY, which posts the quit that ends the message loop.
            DestroyWindow(window);
            return 0;
        case 0x8003:
            // This command opens the wizard without a launch file.
            openWizard(window, std::wstring());
            return 0;
        default:
            if (runMenuCommand(window, LOWORD(wParam))) return 0;
            break;
        }
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace Ulvo
