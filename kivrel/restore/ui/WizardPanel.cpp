/*
 * Implements the shared page machinery of the restore wizard. describe puts the page object into
 * the PROPSHEETPAGEW. wizardPageProc takes it back out on WM_INITDIALOG and stores it in
 * GWLP_USERDATA, and dispatch then calls the page's virtual handlers for each message. Helpers
 * talk to the sheet, which is the page window's parent. Button changes and events are posted,
 * while a page change is sent.
 */
#include "kivrel/restore/ui/WizardPanel.h"

#include "kivrel/restore/ui/BrandedDialog.h"
#include "platform/user32/dbt.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {

WizardPanel::WizardPanel(int index, int templateId) : m_index(index), m_templateId(templateId) {}

WizardPanel::~WizardPanel() = default;

// The page object has to stay alive as long as its window, because the window holds a raw pointer
// to it.
void WizardPanel::describe(PROPSHEETPAGEW& page) {
    page.pszTemplate = MAKEINTRESOURCEW(m_templateId);
    page.pfnDlgProc = wizardPageProc;
    page.lParam = reinterpret_cast<LPARAM>(this);
}

// The parent window is only valid after WM_INITDIALOG has set m_window.
HWND WizardPanel::sheet() const { return GetParent(m_window); }

// The message is posted, so the buttons change only after the current handler returns.
void WizardPanel::setButtons(DWORD flags) { PostMessageW(sheet(), PSM_SETWIZBUTTONS, 0, LPARAM(flags)); }

void WizardPanel::goToPage(int index) { SendMessageW(sheet(), PSM_SETCURSEL, WPARAM(index), 0); }

// A result of -1 during PSN_WIZNEXT or PSN_WIZBACK tells the sheet not to move. It is read because
// dispatch returns TRUE for WM_NOTIFY.
void WizardPanel::stay() { SetWindowLongPtrW(m_window, DWLP_MSGRESULT, -1); }

void WizardPanel::postEvent(WizardEvent event, LPARAM value) { PostEvent::post(m_window, event, value); }

void WizardPanel::PostEvent::post(HWND window, WizardEvent event, LPARAM value) {
    // The low word stays zero. For example, EVENT_RESTORE_LIST (5) gives a wParam of 0x50000.
    PostMessageW(window, WM_USER, WPARAM(event) << 16, value);
}

// Disconnecting before clearing means no slot can post to the window after this point.
void WizardPanel::dropAll(std::vector<boost::signals2::connection>& connections) {
    for (auto& connection : connections) connection.disconnect();
    connections.clear();
}

void WizardPanel::showMessage(const std::wstring& text) {
    showErrorDialog(text.c_str(), m_window);
    SetActiveWindow(m_window);
}

void WizardPanel::showMessage(unsigned stringId) { showMessage(loadDialogString(stringId)); }

// The buffer has one extra place for the terminator and is then cut to the copied length. Longer
// text is cut to maxChars.
std::wstring WizardPanel::itemText(int id, int maxChars) const {
    std::wstring text(size_t(maxChars) + 1, L'\0');
    UINT length = GetDlgItemTextW(m_window, id, text.data(), maxChars + 1);
    text.resize(length);
    return text;
}

INT_PTR WizardPanel::dispatch(WizardPanel* page, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        // m_window is set before onInitDialog, so the handlers and sheet() can already use it.
        page->m_window = window;
        page->onInitDialog();
        return TRUE;
    case WM_DESTROY:
        page->onDestroy();
        return TRUE;
    case WM_SETCURSOR:
        // The page answers for itself and its controls; while busy, no control takes input.
        return TRUE;
    case WM_NOTIFY: {
        auto header = reinterpret_cast<const NMHDR*>(lParam);
        switch (header->code) {
        case PSN_SETACTIVE:
            page->onSetActive();
            break;
        case PSN_WIZBACK:
            page->onWizardBack();
            break;
        case PSN_WIZNEXT:
        case PSN_WIZFINISH:
            page->onWizardNext();
            break;
        case PSN_QUERYCANCEL:
            page->onQueryCancel();
            break;
        default:
            break;
        }
        // The reply to each notification goes through DWLP_MSGRESULT, for example via stay(), not
        // through this return value.
        return TRUE;
    }
    case WM_COMMAND:
        return page->onCommand(wParam, lParam);
    case WM_USER:
        return page->onUserMessage(wParam, lParam);
    case WM_TIMER:
        return page->onTimer(wParam, lParam);
    case WM_DEVICECHANGE: {
        auto header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
        // Only the arrival or removal of a volume calls onDeviceChange. Other device types and a
        // null header are ignored.
        if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && header &&
            header->dbch_devicetype == DBT_DEVTYP_VOLUME)
            page->onDeviceChange();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

INT_PTR wizardPageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // lParam is the PROPSHEETPAGEW the sheet passes in, and its lParam holds the page set by
    // describe. The page is stored first, so every later message can find it.
    if (message == WM_INITDIALOG) {
        auto description = reinterpret_cast<const PROPSHEETPAGEW*>(lParam);
        auto page = reinterpret_cast<WizardPanel*>(description->lParam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(page));
        return page ? WizardPanel::dispatch(page, window, message, wParam, lParam) : FALSE;
    }
    switch (message) {
    case WM_DESTROY:
    case WM_SETCURSOR:
    case WM_NOTIFY:
    case WM_COMMAND:
    case WM_TIMER:
    case WM_DEVICECHANGE:
    case WM_USER:
        break;
    default:
        return FALSE;
    }
    // Messages that arrive before WM_INITDIALOG find no stored page and return FALSE.
    auto page = reinterpret_cast<WizardPanel*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return page ? WizardPanel::dispatch(page, window, message, wParam, lParam) : FALSE;
}

}  // namespace Ulvo
