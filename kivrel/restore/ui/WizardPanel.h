#pragma once
// The base of the restore wizard's pages. One dialog procedure serves every page: it keeps the page
// object in the page window's GWLP_USERDATA and routes the sheet's notifications and the window's
// messages to the page's virtual operations. Model signals reach a page only as posted WM_USER messages
// with an event code in the high word of wParam; the page reads the models when the message arrives, on
// the UI thread. All page code runs on the UI thread.

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <string>
#include <vector>

#include "platform/comctl32/propsheet.h"
#include "platform/user32/types.h"

namespace Ulvo {

// Event codes of the posted WM_USER messages (high word of wParam).
enum WizardEvent : WORD {
    EVENT_PARTNERS_OR_TOTALS = 1,
    EVENT_AUTH_FAILED_OR_STATUS_DONE = 2,
    EVENT_STATUS_FAILED = 3,
    EVENT_PARTNER_SELECTED = 4,
    EVENT_RESTORE_LIST = 5,
    EVENT_RESTORE_LIST_FAILED = 6,
    EVENT_RESTORE_SELECTED = 7,
    EVENT_REPLACE_QUERY = 20,
    EVENT_ORIGINAL_LOCATION = 0x98,
    EVENT_BROWSE = 0x99,
};

// The pages' indices in the sheet.
enum WizardPage : int {
    PAGE_DEVICE = 0,
    PAGE_SIGN_IN = 1,
    PAGE_TOKEN = 2,
    PAGE_ACCOUNTS = 3,
    PAGE_RESTORES = 4,
    PAGE_OPTIONS = 5,
    PAGE_PRIVATE_KEY = 6,
    PAGE_CONFIRM = 7,
};

class WizardPanel {
public:
    WizardPanel(int index, int templateId);
    virtual ~WizardPanel();
    WizardPanel(const WizardPanel&) = delete;
    WizardPanel& operator=(const WizardPanel&) = delete;

    // The page's description for CreatePropertySheetPageW: its template, the shared dialog procedure and
    // this object as lParam.
    void describe(PROPSHEETPAGEW& page);

    virtual void onInitDialog() {}
    virtual void onDestroy() {}
    virtual void onSetActive() = 0;
    virtual void onWizardNext() = 0;
    virtual void onWizardBack() {}
    virtual void onQueryCancel() = 0;
    virtual void onDeviceChange() {}
    virtual INT_PTR onCommand(WPARAM, LPARAM) { return 0; }
    virtual INT_PTR onUserMessage(WPARAM, LPARAM) { return 0; }
    virtual INT_PTR onTimer(WPARAM, LPARAM) { return 0; }

    static INT_PTR dispatch(WizardPanel* page, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    HWND window() const { return m_window; }
    int index() const { return m_index; }
    bool isBusy() const { return m_busy; }

protected:
    HWND sheet() const;
    void setButtons(DWORD flags);
    void enableBackNext() { setButtons(PSWIZB_BACK | PSWIZB_NEXT); }
    void goToPage(int index);
    // The sheet's own move is cancelled (the page stays, or goToPage chose another).
    void stay();
    void setBusy(bool busy) { m_busy = busy; }
    // A slot for a model signal that posts the event to this page; the value, when the signal carries
    // one, goes as lParam.
    template <typename Signal>
    void listen(Signal& signal, WizardEvent event, std::vector<boost::signals2::connection>& into) {
        into.push_back(signal.connect(PostEvent{m_window, event}));
    }
    void postEvent(WizardEvent event, LPARAM value);
    static void dropAll(std::vector<boost::signals2::connection>& connections);

    // The error dialog owned by the page; the page is activated again afterwards.
    void showMessage(const std::wstring& text);
    void showMessage(unsigned stringId);
    std::wstring itemText(int id, int maxChars) const;

    HWND m_window = nullptr;
    const int m_index;
    bool m_busy = false;

private:
    struct PostEvent {
        HWND window;
        WizardEvent event;
        template <typename... Values>
        void operator()(Values... values) const {
            LPARAM value = 0;
            ((value = toParam(values)), ...);
            post(window, event, value);
        }
        template <typename T>
        static LPARAM toParam(const T& value) {
            if constexpr (std::is_integral_v<T> || std::is_enum_v<T>)
                return LPARAM(value);
            else
                return 0;
        }
        static void post(HWND window, WizardEvent event, LPARAM value);
    };

    const int m_templateId;
};

// The dialog procedure of every page.
INT_PTR wizardPageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace Ulvo
