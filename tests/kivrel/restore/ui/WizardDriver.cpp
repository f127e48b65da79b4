/*
 * Implements the headless wizard driver. The constructor builds the selection controller over the
 * environment, registers itself in a file-scope pointer and starts a 10 ms thread timer. The timer
 * callback finds a modal dialog of the sheet or page, records its message text and dismisses it.
 * Because a dialog shown during next() is answered before next() returns, the callback evidently
 * also runs inside a dialog's own loop. Control helpers act on the current page, and button
 * helpers act on the sheet.
 */
#include "WizardDriver.h"

#include <thread>

#include <gtest/gtest.h>

#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/ui/WizardPanel.h"
#include "platform/registry.h"
#include "platform/comctl32/propsheet.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"

namespace WizardTest {

namespace {

// The single driver the timer callback reports to. The constructor sets it and the destructor
// clears it, so a second driver alive at once would take it over.
WizardDriver* g_driver = nullptr;

// The message control of the error and question dialogs, and the problem list of the disk-issues dialog.
constexpr int kMessageControls[] = {1059, 1084};

// A modal dialog of a page is up: a window with a message control, owned by the sheet or the page.
HWND shownDialog(HWND sheet, HWND page, int& messageControl) {
    for (HWND candidate : {GetActiveWindow(), GetWindow(sheet, GW_ENABLEDPOPUP), GetWindow(page, GW_ENABLEDPOPUP)}) {
        // The sheet itself is skipped, and so are child windows, so that a page is never mistaken
        // for a dialog.
        if (!candidate || candidate == sheet || (GetWindowLongPtrW(candidate, GWL_STYLE) & WS_CHILD)) continue;
        // The first message control found decides, with 1059 tried before 1084.
        for (int id : kMessageControls) {
            if (GetDlgItem(candidate, id)) {
                messageControl = id;
                return candidate;
            }
        }
    }
    return nullptr;
}

// Returns at once before a wizard opens and after it ends, when there is no sheet.
void answerDialog(HWND, UINT, UINT_PTR, DWORD) {
    if (!g_driver || !g_driver->sheet()) return;
    int messageControl = 0;
    HWND dialog = shownDialog(g_driver->sheet(), g_driver->page(), messageControl);
    if (!dialog) return;
    // Message text longer than 4095 characters is cut.
    wchar_t text[4096] = L"";
    GetDlgItemTextW(dialog, messageControl, text, 4096);
    g_driver->dialogs.push_back({text});
    INT_PTR answer = IDOK;
    // Answers are used oldest first. With answers {1083, 1081}, the first dialog gets 1083 and the
    // next one gets 1081.
    if (!g_driver->answers.empty()) {
        answer = g_driver->answers.front();
        g_driver->answers.erase(g_driver->answers.begin());
    }
    // Sent as a click on the control with that id, since the notification in the high word is
    // zero; the dialog's own handler closes it.
    SendMessageW(dialog, WM_COMMAND, WPARAM(answer), 0);
}

}  // namespace

// Uses environment, which is declared before selection and so is made first.
WizardDriver::WizardDriver() : selection(std::make_shared<Ulvo::RestoreSelection>(environment, nullptr)) {
    g_driver = this;
    m_timer = SetTimer(nullptr, 0, 10, answerDialog);
}

WizardDriver::~WizardDriver() {
    // The timer is stopped before the wizard closes, so no dialog is answered during teardown; the
    // pump then dispatches what closing queued.
    KillTimer(nullptr, m_timer);
    selection->closeWizard();
    selection->detach();
    pump();
    g_driver = nullptr;
}

HWND WizardDriver::page() const {
    return sheet() ? reinterpret_cast<HWND>(SendMessageW(sheet(), PSM_GETCURRENTPAGEHWND, 0, 0)) : nullptr;
}

int WizardDriver::pageIndex() const {
    HWND current = page();
    auto panel = current ? reinterpret_cast<Ulvo::WizardPanel*>(GetWindowLongPtrW(current, GWLP_USERDATA)) : nullptr;
    return panel ? panel->index() : -1;
}

// The loop keeps peeking until the queue is empty, so messages posted while dispatching are also
// handled. PSM_ISDIALOGMESSAGE lets the sheet take its dialog keys, as the main loop would, and a
// message it takes is not dispatched again.
void WizardDriver::pump() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (sheet() && SendMessageW(sheet(), PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(&message))) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// The condition is checked after each pump and before the deadline, so even a zero bound pumps and
// checks once. Between tries the loop sleeps 2 ms.
bool WizardDriver::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pump();
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void WizardDriver::type(int control, const std::wstring& value) { SetDlgItemTextW(page(), control, value.c_str()); }

void WizardDriver::typeKeys(int control, const std::wstring& value) {
    HWND edit = GetDlgItem(page(), control);
    for (wchar_t c : value) SendMessageW(edit, WM_CHAR, WPARAM(c), 0);
}

std::wstring WizardDriver::text(int control) const {
    wchar_t value[4096] = L"";
    GetDlgItemTextW(page(), control, value, 4096);
    return value;
}

// Passes the control's own window as lParam, as a real control's notice would.
void WizardDriver::command(int control, WORD notification) {
    SendMessageW(page(), WM_COMMAND, MAKEWPARAM(control, notification),
                 reinterpret_cast<LPARAM>(GetDlgItem(page(), control)));
}

// Pumping first lets queued notices, such as an edit change that enables Next, reach the page
// before the button is pressed.
void WizardDriver::next() {
    pump();
    SendMessageW(sheet(), WM_COMMAND, IDD_NEXT, 0);
}

void WizardDriver::back() {
    pump();
    SendMessageW(sheet(), WM_COMMAND, IDD_BACK, 0);
}

void WizardDriver::finish() {
    pump();
    SendMessageW(sheet(), PSM_PRESSBUTTON, PSBTN_FINISH, 0);
}

void WizardDriver::cancel() {
    pump();
    SendMessageW(sheet(), WM_COMMAND, IDCANCEL, 0);
}

// A button counts only when it exists, is enabled and is visible. A page showing only Next gives
// PSWIZB_NEXT alone.
DWORD WizardDriver::buttonsEnabled() const {
    DWORD flags = 0;
    auto on = [&](int id) {
        HWND button = GetDlgItem(sheet(), id);
        return button && IsWindowEnabled(button) && IsWindowVisible(button);
    };
    if (on(IDD_BACK)) flags |= PSWIZB_BACK;
    if (on(IDD_NEXT)) flags |= PSWIZB_NEXT;
    if (on(IDD_FINISH)) flags |= PSWIZB_FINISH;
    return flags;
}

// The ASSERT returns from this function when the key cannot be opened.
void setProductSetting(const wchar_t* name, const std::string& value) {
    HKEY product = Ulvo::RegistryStore::openProductKey();
    ASSERT_NE(product, nullptr);
    const std::wstring wide = Quarnel::toUtf16(value);
    // The size includes the terminating null, so "abc" takes (3 + 1) * sizeof(wchar_t) bytes.
    EXPECT_EQ(RegSetValueExW(product, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                             DWORD((wide.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(product);
}

}  // namespace WizardTest
