/*
 * Keeps every window class and window of the process in two tables, each behind its own mutex:
 * ClassTable resolves a name or atom to a shared WindowClass, and WindowTable maps each handle to
 * a shared Window. CreateWindowExW resolves the class, builds the Window and enters it to get a
 * handle. It then sends WM_NCCREATE and WM_CREATE and destroys the window if either refuses.
 * DestroyWindow removes owned windows first, then the child tree, sending WM_DESTROY parents first
 * and WM_NCDESTROY children first before erasing each handle. Handles are looked up through
 * findWindow, or through findOwnWindow where the window must belong to the calling thread. Text
 * travels by SendMessageW to the window procedure, focus and active window are per thread, and a
 * window's display hears of changes through showChange, created, destroyed and focused.
 */
#include "platform/user32/window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <map>

#include <unistd.h>

#include "platform/error.h"
#include "platform/thread.h"
#include "platform/user32/internal.h"
#include "platform/user32/message.h"
#include "platform/user32/remote.h"

namespace Platform::User32 {
namespace {

// Compares case-insensitively with std::towlower and fails as soon as b ends early; once a is used
// up it succeeds only if b ends there too, so L"button" matches "Button" but L"Edits" does not
// match "Edit". b must be text, not an atom.
bool sameName(const std::wstring& a, LPCWSTR b) {
    size_t i = 0;
    for (; i < a.size(); ++i) {
        if (!b[i] || std::towlower(a[i]) != std::towlower(b[i]))
            return false;
    }
    return b[i] == 0;
}

// Window handles are never reused within a run, so a stale handle is recognised by its absence.
class WindowTable {
public:
    HWND insert(std::shared_ptr<Window> window) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Handles count up in steps of 4 from 0x10000, so the first window gets 0x10004 and the
        // next 0x10008.
        HWND handle = reinterpret_cast<HWND>(uintptr_t(next_ += 4));
        window->handle = handle;
        windows_.emplace(handle, std::move(window));
        return handle;
    }

    std::shared_ptr<Window> find(HWND handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(handle);
        return it == windows_.end() ? nullptr : it->second;
    }

    void erase(HWND handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        windows_.erase(handle);
    }

    // The predicate runs with the table's mutex held, so it must not call back into the table; the
    // one in GetWindow also takes each window's mutex, always after the table's.
    template <class Predicate>
    std::vector<std::shared_ptr<Window>> select(Predicate predicate) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Window>> found;
        for (auto& entry : windows_) {
            if (predicate(*entry.second))
                found.push_back(entry.second);
        }
        return found;
    }

private:
    std::mutex mutex_;
    uintptr_t next_ = 0x10000;
    std::map<HWND, std::shared_ptr<Window>> windows_;
};

WindowTable& windowTable() {
    static WindowTable table;
    return table;
}

class ClassTable {
public:
    // Built-ins are entered first without an instance and take atoms 0xC001 through 0xC009, so the
    // first class a program registers gets 0xC00A. No lock is needed because this runs inside the
    // one-time initialisation of the static in classTable().
    ClassTable() {
        struct BuiltIn {
            const wchar_t* name;
            WNDPROC proc;
            int windowExtra;
        } builtIns[] = {
            {L"Static", staticProcedure, 0},
            {L"Button", buttonProcedure, 0},
            {L"Edit", editProcedure, 0},
            {L"ListBox", listBoxProcedure, 0},
            {L"msctls_progress32", progressProcedure, 0},
            {L"#32770", dialogClassProcedure, DLGWINDOWEXTRA},
            {L"SysLink", linkProcedure, 0},
            {L"SysListView32", listViewProcedure, 0},
            {L"tooltips_class32", tooltipProcedure, 0},
        };
        for (const BuiltIn& b : builtIns) {
            auto c = std::make_shared<WindowClass>();
            c->name = b.name;
            c->proc = b.proc;
            c->windowExtra = b.windowExtra;
            c->builtIn = true;
            c->atom = ++lastAtom_;
            classes_.push_back(c);
        }
    }

    // The duplicate check skips built-ins, so a program may register a name a built-in uses and
    // findLocked then prefers it. With a null instance, any program class of the same name counts
    // as a duplicate.
    ATOM add(const WNDCLASSEXW& w) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (findLocked(w.lpszClassName, w.hInstance, false)) {
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
        auto c = std::make_shared<WindowClass>();
        c->name = w.lpszClassName;
        c->style = w.style;
        c->proc = w.lpfnWndProc;
        c->classExtra = std::max(0, w.cbClsExtra);
        c->windowExtra = std::max(0, w.cbWndExtra);
        c->instance = w.hInstance;
        c->icon = w.hIcon;
        c->smallIcon = w.hIconSm;
        c->cursor = w.hCursor;
        c->background = w.hbrBackground;
        c->atom = ++lastAtom_;
        classes_.push_back(c);
        return c->atom;
    }

    std::shared_ptr<WindowClass> find(LPCWSTR name, HINSTANCE instance) {
        std::lock_guard<std::mutex> lock(mutex_);
        return findLocked(name, instance, true);
    }

    bool remove(const std::shared_ptr<WindowClass>& c) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find(classes_.begin(), classes_.end(), c);
        if (it == classes_.end())
            return false;
        classes_.erase(it);
        return true;
    }

    std::mutex& mutex() { return mutex_; }

private:
    // A name is either text or an atom in the low word. The caller's own classes come before the built-in
    // ones.
    std::shared_ptr<WindowClass> findLocked(LPCWSTR name, HINSTANCE instance, bool withBuiltIns) {
        // A built-in match is only remembered while the scan goes on, so a program class of that
        // name wins wherever it stands. A program class matches if its instance equals the one
        // asked for, or if none was given: with instance A, L"Button" finds a Button registered
        // under A, and otherwise the built-in.
        std::shared_ptr<WindowClass> builtIn;
        for (auto& c : classes_) {
            bool match = IS_INTRESOURCE(name) ? c->atom == LOWORD(reinterpret_cast<uintptr_t>(name))
                                              : sameName(c->name, name);
            if (!match)
                continue;
            if (c->builtIn)
                builtIn = c;
            else if (c->instance == instance || !instance)
                return c;
        }
        return withBuiltIns ? builtIn : nullptr;
    }

    std::mutex mutex_;
    ATOM lastAtom_ = 0xC000;
    std::vector<std::shared_ptr<WindowClass>> classes_;
};

ClassTable& classTable() {
    static ClassTable table;
    return table;
}

// These are thread_local, so GetFocus and GetActiveWindow report only the calling thread's
// windows.
thread_local HWND focusWindow = nullptr;
thread_local HWND activeWindow = nullptr;

// An atom form needs a nonzero low word, text needs at least one character, and a null pointer
// fails either way.
bool validName(LPCWSTR name) { return name && (IS_INTRESOURCE(name) ? LOWORD(uintptr_t(name)) != 0 : *name != 0); }

// Marking destroying first makes a DestroyWindow call from a WM_DESTROY handler return TRUE at
// once instead of recursing. order records the same parent-first sequence in which WM_DESTROY is
// sent. The child list is copied because handlers may change it while it is being walked.
void destroyTree(const std::shared_ptr<Window>& window, std::vector<std::shared_ptr<Window>>& order) {
    window->destroying = true;
    order.push_back(window);
    callProcedure(window, WM_DESTROY, 0, 0);
    for (HWND child : std::vector<HWND>(window->children)) {
        if (auto c = findWindow(child))
            destroyTree(c, order);
    }
}

}  // namespace

std::shared_ptr<Window> findWindow(HWND handle) {
    auto window = handle ? windowTable().find(handle) : nullptr;
    if (!window)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return window;
}

// A window found on another thread becomes nullptr with ERROR_WINDOW_OF_OTHER_THREAD, so callers
// need only a null check.
std::shared_ptr<Window> findOwnWindow(HWND handle) {
    auto window = findWindow(handle);
    if (window && window->threadId != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return nullptr;
    }
    return window;
}

// The procedure is read under the window's mutex but called after it is released. A procedure may
// therefore call SetWindowLongPtrW on its own window without deadlock, and a replacement takes
// effect from the next message. A null procedure yields 0.
LRESULT callProcedure(const std::shared_ptr<Window>& window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> lock(window->mutex);
        proc = window->proc;
    }
    return proc ? proc(window->handle, message, wParam, lParam) : 0;
}

// Windows are collected first and erased afterwards because select holds the table lock; no
// messages are sent.
void forgetThreadWindows(DWORD threadId) {
    for (auto& window : windowTable().select([&](const Window& w) { return w.threadId == threadId; }))
        windowTable().erase(window->handle);
}

void showChange(Window& window) {
    if (window.display && window.displayState)
        window.display->changed(window);
}

void showChange(HWND hwnd) {
    if (auto window = findWindow(hwnd))
        showChange(*window);
}

// Sends, not posts, WM_COMMAND with the control ID in the low word of wParam and the code in the
// high word, so ID 1001 with code 0 gives 0x000003E9. Windows without a parent notify nobody.
void notifyParent(HWND control, WORD code) {
    auto window = findWindow(control);
    if (!window || !window->parent)
        return;
    SendMessageW(window->parent, WM_COMMAND, MAKEWPARAM(WORD(GetDlgCtrlID(control)), code), LPARAM(control));
}

HWND findLocalWindow(LPCWSTR className, LPCWSTR windowName) {
    std::shared_ptr<WindowClass> c;
    // An unknown class name ends the search with no match, and no error is set here. Only
    // top-level windows are candidates, and a title must match exactly, case included.
    if (className && !(c = classTable().find(className, nullptr)))
        return nullptr;
    // Titles belong to the owning threads; they are compared through WM_GETTEXT.
    auto candidates =
        windowTable().select([&](const Window& w) { return !w.parent && (!c || w.windowClass == c); });
    for (auto& w : candidates) {
        if (!windowName)
            return w->handle;
        int length = GetWindowTextLengthW(w->handle);
        // There is room for the length plus the terminator, and the string is then cut to the
        // count WM_GETTEXT reports.
        std::wstring text(size_t(length) + 1, L'\0');
        text.resize(size_t(GetWindowTextW(w->handle, text.data(), length + 1)));
        if (text == windowName)
            return w->handle;
    }
    return nullptr;
}

}  // namespace Platform::User32

using namespace Platform::User32;

// Class names must be text, so an atom-form name is refused even when its low word is nonzero.
ATOM RegisterClassExW(const WNDCLASSEXW* w) {
    if (!w || w->cbSize != sizeof(WNDCLASSEXW) || !w->lpfnWndProc || !validName(w->lpszClassName) ||
        IS_INTRESOURCE(w->lpszClassName)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return classTable().add(*w);
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
    auto c = validName(className) ? classTable().find(className, instance) : nullptr;
    // Built-in classes cannot be removed, and a class still used by a window of any thread stays
    // registered.
    if (!c || c->builtIn) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (!windowTable().select([&](const Window& w) { return w.windowClass == c; }).empty()) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    return classTable().remove(c) ? TRUE : FALSE;
}

BOOL GetClassInfoExW(HINSTANCE instance, LPCWSTR className, WNDCLASSEXW* out) {
    auto c = validName(className) && out ? classTable().find(className, instance) : nullptr;
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // find runs before this lock because it takes the same mutex. The copy is made under the lock
    // because SetClassLongPtrW writes the icons under it. lpszClassName points at the caller's own
    // string, the menu name is null, and the atom is returned as the BOOL.
    std::lock_guard<std::mutex> lock(classTable().mutex());
    *out = WNDCLASSEXW{sizeof(WNDCLASSEXW), c->style, c->proc, c->classExtra, c->windowExtra, c->instance,
                       c->icon, c->cursor, c->background, nullptr, className, c->smallIcon};
    return c->atom;
}

ULONG_PTR SetClassLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    auto window = findWindow(hwnd);
    if (!window)
        return 0;
    HICON previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(classTable().mutex());
        // Only the two icon indexes are supported. The icon lives in the shared WindowClass, so
        // every window of the class sees the change, but only this window's display is told, and
        // only on its own thread.
        HICON* slot = index == GCLP_HICON ? &window->windowClass->icon
                      : index == GCLP_HICONSM ? &window->windowClass->smallIcon
                                              : nullptr;
        if (!slot) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        previous = *slot;
        *slot = reinterpret_cast<HICON>(value);
    }
    if (window->threadId == GetCurrentThreadId())
        showChange(*window);  // the title bar shows the class icon
    return reinterpret_cast<ULONG_PTR>(previous);
}

ULONG_PTR GetClassLongPtrW(HWND hwnd, int index) {
    auto window = findWindow(hwnd);
    if (!window)
        return 0;
    std::lock_guard<std::mutex> lock(classTable().mutex());
    if (index == GCLP_HICON)
        return reinterpret_cast<ULONG_PTR>(window->windowClass->icon);
    if (index == GCLP_HICONSM)
        return reinterpret_cast<ULONG_PTR>(window->windowClass->smallIcon);
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
    auto c = validName(className) ? classTable().find(className, instance) : nullptr;
    if (!c) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return nullptr;
    }
    // A parent must belong to the calling thread, and WS_CHILD without a parent fails with
    // ERROR_TLW_WITH_WSCHILD.
    std::shared_ptr<Window> parentWindow;
    if (parent) {
        parentWindow = findOwnWindow(parent);
        if (!parentWindow)
            return nullptr;
    } else if (style & WS_CHILD) {
        SetLastError(ERROR_TLW_WITH_WSCHILD);
        return nullptr;
    }
    auto window = std::make_shared<Window>();
    window->windowClass = c;
    window->queue = currentQueue();
    window->threadId = GetCurrentThreadId();
    window->proc = c->proc;
    window->style = style;
    window->exStyle = exStyle;
    window->instance = instance;
    window->extraBytes.resize(c->windowExtra);
    window->display = threadDisplay();
    // For a child, menu carries the control ID that GetDlgCtrlID later returns; a top-level window
    // given a parent is owned instead and has no parent.
    if (style & WS_CHILD) {
        window->parent = parent;
        window->id = LONG_PTR(reinterpret_cast<intptr_t>(menu));
    } else if (parentWindow) {
        // A top-level window's owner is the top-level window of the one named.
        window->owner = GetAncestor(parent, GA_ROOT);
    }
    // x decides both coordinates and width decides both sizes, so x = CW_USEDEFAULT, y = 50, width
    // 200, height 100 gives the rect {0, 0, 200, 100}.
    if (x == CW_USEDEFAULT) {
        x = 0;
        y = 0;
    }
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    window->rect = RECT{x, y, x + width, y + height};
    // The handle exists, and a child is already in its parent's list, before WM_NCCREATE, so the
    // procedure can use its handle and GetDlgItem can find it.
    HWND handle = windowTable().insert(window);
    if (parentWindow && (style & WS_CHILD))
        parentWindow->children.push_back(handle);

    CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, LONG(style), windowName,
                         className, exStyle};
    // A zero from WM_NCCREATE or -1 from WM_CREATE refuses creation. DestroyWindow still sends
    // WM_DESTROY and WM_NCDESTROY, and ERROR_CANCELLED is set after it, so that is the error the
    // caller sees.
    if (!callProcedure(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
        callProcedure(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyWindow(handle);
        SetLastError(ERROR_CANCELLED);
        return nullptr;
    }
    // The display learns of the window only after creation succeeds, and only top-level windows
    // trigger publishWindows.
    if (window->display)
        window->display->created(*window);
    if (!(style & WS_CHILD))
        publishWindows();
    return handle;
}

BOOL DestroyWindow(HWND hwnd) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return FALSE;
    if (window->destroying)
        return TRUE;
    // Each owned window goes through a full DestroyWindow; an owned window of another thread fails
    // findOwnWindow and is left in place.
    for (auto& owned : windowTable().select([&](const Window& w) { return w.owner == hwnd; }))
        DestroyWindow(owned->handle);

    std::vector<std::shared_ptr<Window>> order;
    destroyTree(window, order);
    // WM_NCDESTROY goes to the children before their parents.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        Window& w = **it;
        callProcedure(*it, WM_NCDESTROY, 0, 0);
        // Each window leaves the table last, after its procedure, display and queued messages are
        // done with it; the objects stay alive through order until the function returns.
        if (w.display && w.displayState)
            w.display->destroyed(w);
        forgetWindowMessages(w);
        if (focusWindow == w.handle)
            focusWindow = nullptr;
        if (activeWindow == w.handle)
            activeWindow = nullptr;
        windowTable().erase(w.handle);
    }
    // Only the root needs removing from a parent's list, because every descendant's parent was
    // erased in the loop.
    if (window->parent) {
        if (auto parent = findWindow(window->parent)) {
            auto& siblings = parent->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), hwnd), siblings.end());
        }
    }
    return TRUE;
}

BOOL IsWindow(HWND hwnd) {
    // Unlike findWindow, this sets no error; a handle missing locally counts only if the remote
    // side reports a thread for it.
    if (hwnd && windowTable().find(hwnd))
        return TRUE;
    return isRemoteWindow(hwnd) && remoteWindowThread(hwnd, nullptr) ? TRUE : FALSE;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    auto window = findWindow(hwnd);
    if (!window)
        return 0;
    std::lock_guard<std::mutex> lock(window->mutex);
    // Any thread may read. Styles pass through LONG, so where LONG_PTR is wider a WS_POPUP style
    // reads back negative; GWLP_HWNDPARENT gives the parent, or for a top-level window its owner.
    switch (index) {
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(window->proc);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(window->instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(window->parent ? window->parent : window->owner);
    case GWLP_ID:
        return window->id;
    case GWL_STYLE:
        return LONG_PTR(LONG(window->style));
    case GWL_EXSTYLE:
        return LONG_PTR(LONG(window->exStyle));
    case GWLP_USERDATA:
        return window->userData;
    }
    // Other indexes are byte offsets that need a whole LONG_PTR inside the extra bytes. With 16
    // extra bytes and an 8-byte LONG_PTR, index 8 reads bytes 8-15 and index 9 fails. memcpy
    // allows unaligned offsets.
    if (index < 0 || size_t(index) + sizeof(LONG_PTR) > window->extraBytes.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR value;
    std::memcpy(&value, window->extraBytes.data() + index, sizeof value);
    return value;
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    auto window = findWindow(hwnd);
    if (!window)
        return 0;
    std::unique_lock<std::mutex> lock(window->mutex);
    LONG_PTR previous;
    switch (index) {
    case GWLP_WNDPROC:
        previous = reinterpret_cast<LONG_PTR>(window->proc);
        window->proc = reinterpret_cast<WNDPROC>(value);
        return previous;
    case GWLP_ID:
        previous = window->id;
        window->id = value;
        return previous;
    case GWL_STYLE:
        previous = LONG(window->style);
        window->style = DWORD(value);
        if (window->display && window->threadId == GetCurrentThreadId()) {
            // The window mutex is released before the display is told, so a display that locks the
            // window does not deadlock.
            lock.unlock();
            showChange(*window);
        }
        return previous;
    case GWL_EXSTYLE:
        previous = LONG(window->exStyle);
        window->exStyle = DWORD(value);
        return previous;
    case GWLP_USERDATA:
        previous = window->userData;
        window->userData = value;
        return previous;
    }
    if (index < 0 || size_t(index) + sizeof(LONG_PTR) > window->extraBytes.size()) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    std::memcpy(&previous, window->extraBytes.data() + index, sizeof previous);
    std::memcpy(window->extraBytes.data() + index, &value, sizeof value);
    return previous;
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // The given procedure is called directly, with no lookup or thread check, so a replacement can
    // pass messages on to the procedure SetWindowLongPtrW returned.
    return procedure ? procedure(hwnd, message, wParam, lParam) : 0;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Only the calling thread's windows are handled, and messages without a case, WM_CREATE
    // included, return 0, which lets creation proceed.
    auto window = findOwnWindow(hwnd);
    if (!window)
        return 0;
    switch (message) {
    case WM_NCCREATE: {
        auto create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // An atom-form title is not stored, and returning TRUE lets CreateWindowExW go on to
        // WM_CREATE.
        if (create && create->lpszName && !IS_INTRESOURCE(create->lpszName))
            window->text = create->lpszName;
        return TRUE;
    }
    case WM_SETTEXT:
        window->text = lParam ? reinterpret_cast<LPCWSTR>(lParam) : L"";
        showChange(*window);
        return TRUE;
    case WM_GETTEXT: {
        // wParam is the buffer size in characters, terminator included: for "Hello" and wParam 4
        // this copies "Hel", terminates it and returns 3, and wParam 0 writes nothing.
        if (wParam == 0)
            return 0;
        auto buffer = reinterpret_cast<LPWSTR>(lParam);
        size_t count = std::min<size_t>(window->text.size(), wParam - 1);
        std::copy_n(window->text.begin(), count, buffer);
        buffer[count] = 0;
        return LRESULT(count);
    }
    case WM_GETTEXTLENGTH:
        return LRESULT(window->text.size());
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_SETFONT:
        window->font = reinterpret_cast<void*>(wParam);
        showChange(*window);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(window->font);
    }
    return 0;
}

HWND GetParent(HWND hwnd) {
    auto window = findWindow(hwnd);
    if (!window)
        return nullptr;
    return window->parent ? window->parent : window->owner;
}

// Both windows must be the caller's, and a null newParent detaches the child. Style and owner are
// unchanged, and the previous parent is returned, null if there was none.
HWND SetParent(HWND child, HWND newParent) {
    auto window = findOwnWindow(child);
    if (!window)
        return nullptr;
    std::shared_ptr<Window> parent;
    if (newParent && !(parent = findOwnWindow(newParent)))
        return nullptr;
    HWND previous = window->parent;
    if (auto old = previous ? findWindow(previous) : nullptr) {
        auto& siblings = old->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), child), siblings.end());
    }
    window->parent = newParent;
    if (parent)
        parent->children.push_back(child);
    return previous;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
    auto window = findWindow(hwnd);
    if (!window)
        return nullptr;
    if (flags == GA_PARENT)
        return window->parent;
    // Any flag other than GA_PARENT climbs; the climb stops at a parent no longer in the table and
    // returns the last window reached.
    while (window->parent) {
        auto parent = findWindow(window->parent);
        if (!parent)
            break;
        window = parent;
    }
    return window->handle;
}

HWND GetWindow(HWND hwnd, UINT command) {
    auto window = findWindow(hwnd);
    if (!window)
        return nullptr;
    switch (command) {
    case GW_CHILD:
        return window->children.empty() ? nullptr : window->children.front();
    case GW_OWNER:
        return window->owner;
    case GW_HWNDNEXT:
    case GW_HWNDPREV: {
        // Top-level windows have no sibling list here, so both directions return null for them.
        auto parent = window->parent ? findWindow(window->parent) : nullptr;
        if (!parent)
            return nullptr;
        auto& siblings = parent->children;
        auto it = std::find(siblings.begin(), siblings.end(), hwnd);
        if (command == GW_HWNDNEXT)
            return it == siblings.end() || it + 1 == siblings.end() ? nullptr : *(it + 1);
        return it == siblings.begin() || it == siblings.end() ? nullptr : *(it - 1);
    }
    case GW_ENABLEDPOPUP: {
        // Returns the first owned window in table order that is visible and enabled; the style is
        // read under that window's own mutex.
        auto popups = windowTable().select([&](const Window& w) {
            std::lock_guard<std::mutex> lock(w.mutex);
            return w.owner == hwnd && (w.style & WS_VISIBLE) && !(w.style & WS_DISABLED);
        });
        return popups.empty() ? nullptr : popups.front()->handle;
    }
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

BOOL IsChild(HWND parent, HWND hwnd) {
    auto window = hwnd ? windowTable().find(hwnd) : nullptr;
    // Only the parent chain is walked, never owners, a window is not its own child, and no error
    // is set.
    while (window && window->parent) {
        if (window->parent == parent)
            return TRUE;
        window = windowTable().find(window->parent);
    }
    return FALSE;
}

HWND GetDlgItem(HWND dialog, int id) {
    auto window = findWindow(dialog);
    if (!window)
        return nullptr;
    // Only direct children are searched, the stored ID is cut to int before comparing, and the
    // first match in list order wins.
    for (HWND child : window->children) {
        auto c = findWindow(child);
        if (!c)
            continue;
        std::lock_guard<std::mutex> lock(c->mutex);
        if (int(c->id) == id)
            return child;
    }
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

int GetDlgCtrlID(HWND hwnd) { return int(GetWindowLongPtrW(hwnd, GWLP_ID)); }

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    // The class need not be known here: another process's window is found by the name of its own class.
    if (HWND found = findLocalWindow(className, windowName))
        return found;
    if (HWND found = findRemoteWindow(className, windowName))
        return found;
    // ERROR_CLASS_DOES_NOT_EXIST is set only when both searches fail and the class is also unknown
    // locally.
    if (className && !classTable().find(className, nullptr))
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId) {
    auto window = findWindow(hwnd);
    if (!window)
        return isRemoteWindow(hwnd) ? remoteWindowThread(hwnd, processId) : 0;
    if (processId)
        *processId = DWORD(getpid());
    return window->threadId;
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    // IsWindow accepts remote windows too, so the text may go to another process through
    // SendMessageW; the result is the procedure's answer to WM_SETTEXT.
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text)) ? TRUE : FALSE;
}

int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount) {
    if (!buffer || maxCount <= 0)
        return 0;
    // The buffer is emptied first, so it holds an empty string even when the handle is invalid.
    buffer[0] = 0;
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return int(SendMessageW(hwnd, WM_GETTEXT, WPARAM(maxCount), reinterpret_cast<LPARAM>(buffer)));
}

// No handle check is made here, so the result is whatever SendMessageW returns for
// WM_GETTEXTLENGTH.
int GetWindowTextLengthW(HWND hwnd) { return int(SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0)); }

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SetWindowTextW(item, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int maxCount) {
    if (buffer && maxCount > 0)
        buffer[0] = 0;
    HWND item = GetDlgItem(dialog, id);
    return item ? UINT(GetWindowTextW(item, buffer, maxCount)) : 0;
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND item = GetDlgItem(dialog, id);
    return item ? SendMessageW(item, message, wParam, lParam) : 0;
}

BOOL ShowWindow(HWND hwnd, int command) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return FALSE;
    // Every command except SW_HIDE shows. WM_SHOWWINDOW is sent after the style changes and only
    // on a real change, and the previous visibility is returned.
    bool show = command != SW_HIDE;
    bool wasVisible;
    {
        std::lock_guard<std::mutex> lock(window->mutex);
        wasVisible = window->style & WS_VISIBLE;
        window->style = show ? window->style | WS_VISIBLE : window->style & ~WS_VISIBLE;
    }
    if (wasVisible != show) {
        callProcedure(window, WM_SHOWWINDOW, show, 0);
        showChange(*window);
    }
    return wasVisible;
}

BOOL IsWindowVisible(HWND hwnd) {
    auto window = hwnd ? windowTable().find(hwnd) : nullptr;
    // A window is visible only if it and every parent up to a top-level one carry WS_VISIBLE; a
    // parent missing from the table gives FALSE, and owners are not consulted.
    while (window) {
        {
            std::lock_guard<std::mutex> lock(window->mutex);
            if (!(window->style & WS_VISIBLE))
                return FALSE;
        }
        if (!window->parent)
            return TRUE;
        window = windowTable().find(window->parent);
    }
    return FALSE;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
    auto window = findWindow(hwnd);
    if (!window)
        return FALSE;
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> lock(window->mutex);
        wasDisabled = window->style & WS_DISABLED;
        window->style = enable ? window->style & ~WS_DISABLED : window->style | WS_DISABLED;
    }
    // This holds exactly when the state flips, for example disabled before with enable TRUE. A
    // focused window loses focus before WM_ENABLE goes out, though GetFocus sees only the calling
    // thread's focus.
    if (wasDisabled == bool(enable)) {
        if (!enable && GetFocus() == hwnd)
            SetFocus(nullptr);
        SendMessageW(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
        if (window->threadId == GetCurrentThreadId())
            showChange(*window);
    }
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND hwnd) {
    auto window = hwnd ? windowTable().find(hwnd) : nullptr;
    if (!window)
        return FALSE;
    std::lock_guard<std::mutex> lock(window->mutex);
    return window->style & WS_DISABLED ? FALSE : TRUE;
}

BOOL UpdateWindow(HWND hwnd) { return IsWindow(hwnd); }

BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
    // The rectangle and erase flag are ignored, only the caller's own windows are redrawn, and a
    // null handle returns TRUE.
    if (hwnd && IsWindow(hwnd) && GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId())
        showChange(hwnd);  // a display draws it again
    return !hwnd || IsWindow(hwnd);
}

HWND SetFocus(HWND hwnd) {
    std::shared_ptr<Window> window;
    if (hwnd && !(window = findOwnWindow(hwnd)))
        return nullptr;
    HWND previous = focusWindow;
    if (previous == hwnd)
        return previous;
    // focusWindow is set before WM_KILLFOCUS goes out, so if that handler moves focus elsewhere,
    // the check below skips WM_SETFOCUS and the display call for this window. A null hwnd just
    // clears focus.
    focusWindow = hwnd;
    if (previous && IsWindow(previous))
        SendMessageW(previous, WM_KILLFOCUS, WPARAM(hwnd), 0);
    if (window && focusWindow == hwnd) {
        callProcedure(window, WM_SETFOCUS, WPARAM(previous), 0);
        if (window->display)
            window->display->focused(*window);
    }
    return previous;
}

HWND GetFocus() { return focusWindow; }

HWND GetActiveWindow() { return activeWindow; }

HWND SetActiveWindow(HWND hwnd) {
    if (hwnd && !findOwnWindow(hwnd))
        return nullptr;
    HWND previous = activeWindow;
    // The active window becomes the top-level ancestor of the one named, and no messages are sent.
    activeWindow = hwnd ? GetAncestor(hwnd, GA_ROOT) : nullptr;
    return previous;
}

BOOL SetForegroundWindow(HWND hwnd) {
    if (!findWindow(hwnd))
        return isRemoteWindow(hwnd) ? foregroundRemoteWindow(hwnd) : FALSE;
    // For a local window of another thread nothing changes, yet TRUE is returned.
    if (GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId())
        SetActiveWindow(hwnd);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL) {
    auto window = findOwnWindow(hwnd);
    if (!window)
        return FALSE;
    // The repaint flag is ignored. WM_SIZE packs the size into two 16-bit words, so 800x600 gives
    // lParam 0x02580320, and sizes past 65535 are cut.
    window->rect = RECT{x, y, x + width, y + height};
    callProcedure(window, WM_SIZE, 0, MAKELPARAM(WORD(width), WORD(height)));
    showChange(*window);
    return TRUE;
}

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
    auto window = findWindow(hwnd);
    if (!window || !rect)
        return FALSE;
    // A child at (10, 20) in a parent at (100, 50) gets origin (110, 70); the size comes from the
    // window's own rect.
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    LONG width = window->rect.right - window->rect.left, height = window->rect.bottom - window->rect.top;
    *rect = RECT{origin.x, origin.y, origin.x + width, origin.y + height};
    return TRUE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
    auto window = findWindow(hwnd);
    if (!window || !rect)
        return FALSE;
    LONG width = window->rect.right - window->rect.left;
    // For the calling thread's windows the display's scroll bar width is taken off the width,
    // never below 0, and the origin is always (0, 0).
    if (window->display && window->threadId == GetCurrentThreadId())
        width = std::max<LONG>(0, width - window->display->scrollBarWidth(*window));
    *rect = RECT{0, 0, width, window->rect.bottom - window->rect.top};
    return TRUE;
}

BOOL ClientToScreen(HWND hwnd, POINT* point) {
    auto window = findWindow(hwnd);
    if (!window || !point)
        return FALSE;
    // Each rect is read as an offset within its parent, so the loop sums offsets up the chain; a
    // parent missing from the table ends the climb.
    while (window) {
        point->x += window->rect.left;
        point->y += window->rect.top;
        window = window->parent ? windowTable().find(window->parent) : nullptr;
    }
    return TRUE;
}

BOOL ScreenToClient(HWND hwnd, POINT* point) {
    POINT origin{0, 0};
    if (!point || !ClientToScreen(hwnd, &origin))
        return FALSE;
    // The same origin is subtracted, so for the child above, screen point (130, 90) becomes (20,
    // 20).
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}
