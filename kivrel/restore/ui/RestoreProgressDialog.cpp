/*
 * Embeds the progress dialog in the parent window, fills it with a RestoreProgressList and the
 * brand bitmap, and sizes the parent so its client area fits the dialog. The constructor only
 * subscribes to restoreAdded and quitting. Restores announced before create() are picked up from
 * getRestoreModels() instead, because onRestoreAdded does nothing while there is no list.
 * dialogProc finds the object through GWLP_USERDATA, which create() sets only after the first
 * layout and the destructor clears. A height change travels from the list's resized signal through
 * onListResized to the parent, then back down through layout().
 */
#include "kivrel/restore/ui/RestoreProgressDialog.h"

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/RestoreProgressList.h"
#include "platform/gdi32/gdi32.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace Ulvo {

namespace {

constexpr UINT kGetMinMaxInfo = 0x0024;  // WM_GETMINMAXINFO
// Laid out as the five points the system passes with kGetMinMaxInfo; dialogProc writes
// minTrackSize through a cast, so the member order must stay as it is.
struct MinMaxInfo {
    POINT reserved;
    POINT maxSize;
    POINT maxPosition;
    POINT minTrackSize;
    POINT maxTrackSize;
};

RECT windowRect(HWND hwnd) {
    RECT rect{};
    GetWindowRect(hwnd, &rect);
    return rect;
}

}  // namespace

RestoreProgressDialog::RestoreProgressDialog(std::shared_ptr<EnvironmentModel> environment, HWND parent)
    : m_environment(std::move(environment)), m_parent(parent) {
    m_restoreAdded = m_environment->restoreAdded.connect(
        [this](const std::shared_ptr<RestoreModel>& restore) { onRestoreAdded(restore); });
    m_quit = m_environment->quitting.connect([this] { onQuit(); });
}

RestoreProgressDialog::~RestoreProgressDialog() {
    // A dialog deleted before quit hears nothing more either.
    m_restoreAdded.disconnect();
    m_quit.disconnect();
    m_listResized.disconnect();
    // With the pointer cleared, dialogProc returns FALSE for any later message instead of calling
    // into this object.
    if (IsWindow(m_window))
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    m_list.reset();
    m_brand.reset();
    m_environment.reset();
}

HWND RestoreProgressDialog::create() {
    HINSTANCE module = ResourcesHelper::getModule();
    // The init parameter is 0, so the pointer reaches the window only at the end of create();
    // until then dialogProc handles nothing.
    m_window = CreateDialogParamW(module, MAKEINTRESOURCEW(138), m_parent, dialogProc, 0);
    if (!m_window)
        return nullptr;
    SetParent(m_window, m_parent);
    HICON icon = LoadIconW(module, MAKEINTRESOURCEW(140));
    // Set on the window class, so the icon applies to every window of that class, in both the
    // large and the small slot.
    SetClassLongPtrW(m_window, GCLP_HICON, reinterpret_cast<LONG_PTR>(icon));
    SetClassLongPtrW(m_window, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(icon));
    ShowWindow(m_window, SW_SHOWNORMAL);

    m_list = std::make_unique<RestoreProgressList>(m_window, m_environment);
    m_brand = std::make_unique<AlphaBitmap>(132, GetDlgItem(m_window, 1033));
    for (const auto& restore : m_environment->getRestoreModels())
        m_list->addPanel(restore);

    RECT dialog = windowRect(m_window);
    const int width = dialog.right - dialog.left, height = dialog.bottom - dialog.top;
    MoveWindow(m_window, 0, 0, width, height, TRUE);
    if (m_parent) {
        RECT main = windowRect(m_parent), client{};
        GetClientRect(m_parent, &client);
        // The parent grows by the gap between the dialog size and its own client size. Example: a
        // parent 600 wide with a 584 client and a 500-wide dialog becomes 600 + 500 − 584 = 516
        // wide, leaving a 500 client.
        MoveWindow(m_parent, main.left, main.top, (main.right - main.left) + width - client.right,
                   (main.bottom - main.top) + height - client.bottom, TRUE);
    }
    layout();
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_listResized = m_list->resized.connect([this](RestoreProgressList* list) { onListResized(list); });
    return m_window;
}

void RestoreProgressDialog::detach() {
    if (m_detached)
        return;
    m_detached = true;
    m_quit.disconnect();
    m_restoreAdded.disconnect();
    m_listResized.disconnect();
    if (m_list)
        m_list->detachPanels();
}

void RestoreProgressDialog::onRestoreAdded(std::shared_ptr<RestoreModel> restore) {
    if (m_list)
        m_list->addPanel(restore);
}

void RestoreProgressDialog::onQuit() {
    if (m_window)
        EndDialog(m_window, 1);
    detach();
}

void RestoreProgressDialog::confirmClose() {
    // Only an active restore triggers the question; without one the program quits at once. Any
    // answer other than 1 keeps it running.
    if (m_environment->getActiveRestoreModel()) {
        std::wstring question = loadDialogString(159);
        if (BrandedDialog::show(new ErrorDialog(question.c_str()), 151, m_window, 0) != 1)
            return;
    }
    m_environment->quit();
}

POINT RestoreProgressDialog::listOrigin() const {
    RECT rect = windowRect(m_list->window());
    POINT origin{rect.left, rect.top};
    // The list's offset doubles as the margin: layout() uses x as the side gap and y as the
    // vertical gap between parts.
    ScreenToClient(m_window, &origin);
    return origin;
}

void RestoreProgressDialog::layout() {
    if (!m_list)
        return;
    POINT origin = listOrigin();
    RECT client{}, picture{};
    GetClientRect(m_window, &client);
    HWND brand = GetDlgItem(m_window, 1033);
    GetClientRect(brand, &picture);
    // Example: client 500×400, origin (10,10), picture 80×40: the picture goes to (10,350) and the
    // list to (10,10) sized 480×330, ending at 340, so the gaps above, between and below are each
    // 10.
    MoveWindow(brand, origin.x, client.bottom - picture.bottom - origin.y, picture.right, picture.bottom, TRUE);
    MoveWindow(m_list->window(), origin.x, origin.y, client.right - 2 * origin.x,
               client.bottom - picture.bottom - 3 * origin.y, TRUE);
    m_list->layout();
}

void RestoreProgressDialog::onListResized(RestoreProgressList* list) {
    POINT origin = listOrigin();
    RECT picture{}, listRect = windowRect(list->window());
    GetClientRect(GetDlgItem(m_window, 1033), &picture);
    if (m_parent) {
        RECT main = windowRect(m_parent), dialog = windowRect(m_window);
        // Height needed: five margins, the list, the picture, and the distance from the parent's
        // top edge to the dialog's top, which covers the parent's title bar and frame. Only the
        // parent's height changes.
        int height = 5 * origin.y + (listRect.bottom - listRect.top) + picture.bottom + (dialog.top - main.top);
        MoveWindow(m_parent, main.left, main.top, main.right - main.left, height, TRUE);
    }
    layout();
}

INT_PTR RestoreProgressDialog::dialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* dialog = reinterpret_cast<RestoreProgressDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!dialog)
        return FALSE;
    switch (message) {
    case WM_SIZE:
        MoveWindow(hwnd, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        dialog->layout();
        return FALSE;
    case kGetMinMaxInfo:
        // Sets 450×250 as the smallest track size; returning TRUE tells the dialog manager the
        // message is handled.
        reinterpret_cast<MinMaxInfo*>(lParam)->minTrackSize = POINT{450, 250};
        return TRUE;
    case WM_COMMAND:
        // Enter, Escape and the close box arrive as these ids; all of them go through the
        // confirmation instead of ending the dialog.
        if (wParam == IDOK || wParam == IDCANCEL) {
            dialog->confirmClose();
            return TRUE;
        }
        break;
    }
    return FALSE;
}

}  // namespace Ulvo
