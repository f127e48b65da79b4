/*
 * Keeps menus, accelerator tables and each window's menu bar in one process-wide table guarded by
 * a mutex, with handles taken from a single counter. Menus are made empty or read from RT_MENU
 * resources by MenuReader, which builds them through AppendMenuW. Items are reached either by
 * position or by command identifier, with the search descending into pop-ups. Accelerator tables
 * come from an ACCEL array or an RT_ACCELERATOR resource, and TranslateAcceleratorW matches key
 * and character messages against them, turning a match into WM_COMMAND. TrackPopupMenu shows
 * nothing and reports no choice.
 */
#include "platform/user32/menu.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/resource.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

struct Menu;

// An item that opens a pop-up holds the pop-up's handle in subMenu, and its id stays 0.
struct MenuItem {
    UINT flags = 0;
    UINT id = 0;
    std::wstring text;
    HMENU subMenu = nullptr;
};

struct Menu {
    bool popup = false;
    std::vector<MenuItem> items;
};

// Menus, accelerator tables and the windows' menu bars, by handle.
class MenuTable {
public:
    HMENU add(std::shared_ptr<Menu> menu) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Menus and tables share one counter stepped by 4, starting with 0x20004. A menu handle
        // and a table handle therefore never coincide, and since the counter only grows, removed
        // handles are not given out again.
        HMENU handle = reinterpret_cast<HMENU>(next_ += 4);
        menus_[handle] = std::move(menu);
        return handle;
    }

    std::shared_ptr<Menu> find(HMENU handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = menus_.find(handle);
        if (it == menus_.end()) {
            SetLastError(ERROR_INVALID_MENU_HANDLE);
            return nullptr;
        }
        return it->second;
    }

    bool remove(HMENU handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return menus_.erase(handle) == 1;
    }

    HACCEL addTable(std::vector<ACCEL> table) {
        std::lock_guard<std::mutex> lock(mutex_);
        HACCEL handle = reinterpret_cast<HACCEL>(next_ += 4);
        tables_[handle] = std::move(table);
        return handle;
    }

    bool table(HACCEL handle, std::vector<ACCEL>& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = tables_.find(handle);
        if (it == tables_.end())
            return false;
        // The table is copied so that the caller can match entries without holding the mutex.
        out = it->second;
        return true;
    }

    bool removeTable(HACCEL handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        return tables_.erase(handle) == 1;
    }

    void setBar(HWND hwnd, HMENU menu) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null menu is stored as such, so bar returns null for that window.
        bars_[hwnd] = menu;
    }

    HMENU bar(HWND hwnd) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = bars_.find(hwnd);
        return it == bars_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    uintptr_t next_ = 0x20000;
    std::map<HMENU, std::shared_ptr<Menu>> menus_;
    std::map<HACCEL, std::vector<ACCEL>> tables_;
    std::map<HWND, HMENU> bars_;
};

MenuTable& menus() {
    static MenuTable table;
    return table;
}

HMENU newMenu(bool popup) {
    auto menu = std::make_shared<Menu>();
    menu->popup = popup;
    return menus().add(menu);
}

// By position, only this level is counted. By command, the search is depth-first through pop-ups
// whose handles still exist, and the first match wins. Items that open pop-ups never match by
// identifier.
MenuItem* findItem(Menu& menu, UINT item, UINT flags) {
    if (flags & MF_BYPOSITION)
        return item < menu.items.size() ? &menu.items[item] : nullptr;
    for (MenuItem& i : menu.items) {
        if (!i.subMenu && i.id == item)
            return &i;
        if (i.subMenu) {
            if (auto sub = menus().find(i.subMenu)) {
                if (MenuItem* found = findItem(*sub, item, flags))
                    return found;
            }
        }
    }
    return nullptr;
}

// Reads the standard menu template: a header of two words, then items, each a flags word, a command word
// unless it opens a pop-up, and a zero-terminated UTF-16 text; MF_END (0x80) closes a level.
class MenuReader {
public:
    MenuReader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    HMENU read() {
        // The first header word must be 0. The second word is the number of further bytes to skip
        // before the items, so 0, 0 starts the items at offset 4.
        if (word() != 0)
            return nullptr;
        offset_ += word();
        HMENU top = newMenu(false);
        // Any read past the end clears ok_, and the partly built menu is destroyed along with
        // every pop-up already appended to it.
        if (!ok_ || !items(top, 0)) {
            DestroyMenu(top);
            return nullptr;
        }
        return top;
    }

private:
    static constexpr WORD kEnd = 0x80;

    WORD word() {
        WORD value = 0;
        // A read past the end returns 0 and clears ok_ for good. Callers check ok_ after each item
        // rather than after each word.
        if (offset_ + 2 > size_) {
            ok_ = false;
            return 0;
        }
        std::memcpy(&value, data_ + offset_, 2);
        offset_ += 2;
        return value;
    }

    std::wstring text() {
        std::wstring out;
        // A label ends at a zero unit or at the end of the data.
        while (ok_) {
            WORD unit = word();
            if (unit == 0)
                break;
            out.push_back(wchar_t(unit));
        }
        return out;
    }

    bool items(HMENU menu, int depth) {
        // Nesting deeper than 8 levels is refused, which bounds the recursion on crafted data.
        if (depth > 8)
            return false;
        for (;;) {
            WORD flags = word();
            bool popup = flags & MF_POPUP;
            WORD id = popup ? 0 : word();
            std::wstring label = text();
            if (!ok_)
                return false;
            // Only these state bits are carried into the menu. MF_END and any other bits are
            // dropped.
            UINT itemFlags = flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_POPUP | MF_SEPARATOR);
            if (popup) {
                HMENU sub = newMenu(true);
                // The pop-up is read in full before it is appended, so a failure destroys it here,
                // and the caller then unwinds the rest.
                if (!items(sub, depth + 1)) {
                    DestroyMenu(sub);
                    return false;
                }
                AppendMenuW(menu, itemFlags, reinterpret_cast<UINT_PTR>(sub), label.c_str());
            } else {
                // An item with an empty label and command 0 becomes a separator.
                AppendMenuW(menu, label.empty() && id == 0 ? MF_SEPARATOR : itemFlags, id, label.c_str());
            }
            // The end flag closes this level only after its own item has been added.
            if (flags & kEnd)
                return true;
        }
    }

    const BYTE* data_;
    size_t size_;
    size_t offset_ = 0;
    bool ok_ = true;
};

bool resourceBytes(HINSTANCE instance, LPCWSTR name, LPCWSTR type, const BYTE*& data, size_t& size) {
    HRSRC resource = FindResourceW(instance, name, type);
    HGLOBAL loaded = resource ? LoadResource(instance, resource) : nullptr;
    if (!loaded)
        return false;
    data = static_cast<const BYTE*>(LockResource(loaded));
    size = SizeofResource(instance, resource);
    return true;
}

}  // namespace

HMENU CreateMenu() { return newMenu(false); }

HMENU CreatePopupMenu() { return newMenu(true); }

BOOL AppendMenuW(HMENU handle, UINT flags, UINT_PTR idOrSubMenu, LPCWSTR text) {
    auto menu = menus().find(handle);
    if (!menu)
        return FALSE;
    MenuItem item;
    item.flags = flags;
    if (flags & MF_POPUP) {
        item.subMenu = reinterpret_cast<HMENU>(idOrSubMenu);
        // A pop-up item is refused unless its handle names a live menu.
        if (!menus().find(item.subMenu))
            return FALSE;
    } else {
        item.id = UINT(idOrSubMenu);
    }
    // Separators keep no text.
    if (text && !(flags & MF_SEPARATOR))
        item.text = text;
    menu->items.push_back(std::move(item));
    return TRUE;
}

BOOL DestroyMenu(HMENU handle) {
    auto menu = menus().find(handle);
    if (!menu)
        return FALSE;
    // Pop-ups are destroyed recursively before the menu itself is removed.
    for (MenuItem& item : menu->items) {
        if (item.subMenu)
            DestroyMenu(item.subMenu);
    }
    return menus().remove(handle) ? TRUE : FALSE;
}

HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name) {
    const BYTE* data;
    size_t size;
    if (!resourceBytes(instance, name, RT_MENU, data, size))
        return nullptr;
    HMENU menu = MenuReader(data, size).read();
    if (!menu)
        SetLastError(ERROR_INVALID_DATA);
    return menu;
}

int GetMenuItemCount(HMENU handle) {
    auto menu = menus().find(handle);
    return menu ? int(menu->items.size()) : -1;
}

UINT GetMenuItemID(HMENU handle, int position) {
    auto menu = menus().find(handle);
    if (!menu || position < 0 || size_t(position) >= menu->items.size() || menu->items[size_t(position)].subMenu)
        return UINT(-1);
    return menu->items[size_t(position)].id;
}

HMENU GetSubMenu(HMENU handle, int position) {
    auto menu = menus().find(handle);
    if (!menu || position < 0 || size_t(position) >= menu->items.size())
        return nullptr;
    return menu->items[size_t(position)].subMenu;
}

int GetMenuStringW(HMENU handle, UINT item, LPWSTR buffer, int maxCount, UINT flags) {
    auto menu = menus().find(handle);
    MenuItem* found = menu ? findItem(*menu, item, flags) : nullptr;
    if (!found)
        return 0;
    if (!buffer || maxCount <= 0)
        return int(found->text.size());
    // The text is cut to maxCount - 1 characters plus the terminator. For example, "Open" with
    // maxCount 3 gives "Op" and returns 2.
    size_t count = std::min(found->text.size(), size_t(maxCount - 1));
    std::copy_n(found->text.begin(), count, buffer);
    buffer[count] = 0;
    return int(count);
}

BOOL EnableMenuItem(HMENU handle, UINT item, UINT enable) {
    auto menu = menus().find(handle);
    MenuItem* found = menu ? findItem(*menu, item, enable) : nullptr;
    // An unknown menu or item gives -1.
    if (!found)
        return -1;
    UINT previous = found->flags & (MF_GRAYED | MF_DISABLED);
    // Only the grayed and disabled bits change, and the previous pair is returned. MF_BYPOSITION
    // in enable only chooses how the item is found.
    found->flags = (found->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    return BOOL(previous);
}

UINT GetMenuState(HMENU handle, UINT item, UINT flags) {
    auto menu = menus().find(handle);
    MenuItem* found = menu ? findItem(*menu, item, flags) : nullptr;
    // MF_BYPOSITION is a lookup flag, so it is masked out of the reported state.
    return found ? found->flags & ~UINT(MF_BYPOSITION) : UINT(-1);
}

BOOL SetMenu(HWND hwnd, HMENU menu) {
    // A null menu is accepted and removes the window's bar.
    if (!IsWindow(hwnd) || (menu && !menus().find(menu)))
        return FALSE;
    menus().setBar(hwnd, menu);
    return TRUE;
}

HMENU GetMenu(HWND hwnd) { return menus().bar(hwnd); }

BOOL TrackPopupMenu(HMENU menu, UINT flags, int, int, int, HWND hwnd, const RECT*) {
    if (!menus().find(menu) || !IsWindow(hwnd))
        return FALSE;
    // Dismissed: no command is chosen.
    return flags & TPM_RETURNCMD ? 0 : TRUE;
}

HACCEL CreateAcceleratorTableW(const ACCEL* entries, int count) {
    if (!entries || count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The entries are copied, so the caller's array may be freed afterwards.
    return menus().addTable(std::vector<ACCEL>(entries, entries + count));
}

HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name) {
    const BYTE* data;
    size_t size;
    if (!resourceBytes(instance, name, RT_ACCELERATOR, data, size))
        return nullptr;
    // Entries of eight bytes: flags, key, command, padding; the last one has flag 0x80.
    std::vector<ACCEL> table;
    // Each entry is read as a whole 8-byte record, and a trailing partial record is ignored. For
    // example, three entries with 0x81 on the third give a table of three. Data without the end
    // flag fails with ERROR_INVALID_DATA.
    for (size_t at = 0; at + 8 <= size; at += 8) {
        WORD flags, key, command;
        std::memcpy(&flags, data + at, 2);
        std::memcpy(&key, data + at + 2, 2);
        std::memcpy(&command, data + at + 4, 2);
        // The end flag is stripped from the stored flags.
        table.push_back(ACCEL{BYTE(flags & 0x7F), key, command});
        if (flags & 0x80)
            return menus().addTable(std::move(table));
    }
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
}

BOOL DestroyAcceleratorTable(HACCEL table) { return menus().removeTable(table) ? TRUE : FALSE; }

int TranslateAcceleratorW(HWND hwnd, HACCEL handle, MSG* message) {
    std::vector<ACCEL> table;
    if (!message || !IsWindow(hwnd) || !menus().table(handle, table))
        return 0;
    UINT m = message->message;
    bool keyMessage = m == WM_KEYDOWN || m == WM_SYSKEYDOWN;
    bool charMessage = m == WM_CHAR || m == WM_SYSCHAR;
    if (!keyMessage && !charMessage)
        return 0;
    // Shift and Control come from the key state. Alt is inferred from the system form of the
    // message.
    BYTE held = (GetKeyState(VK_SHIFT) < 0 ? FSHIFT : 0) | (GetKeyState(VK_CONTROL) < 0 ? FCONTROL : 0) |
                (m == WM_SYSKEYDOWN || m == WM_SYSCHAR ? FALT : 0);
    for (const ACCEL& entry : table) {
        bool match;
        // Virtual-key entries need exactly the held modifiers, so Control+S does not match while
        // Shift is also down. Character entries compare only Alt.
        if (entry.fVirt & FVIRTKEY)
            match = keyMessage && message->wParam == entry.key &&
                    (entry.fVirt & (FSHIFT | FCONTROL | FALT)) == held;
        else
            match = charMessage && message->wParam == entry.key && bool(entry.fVirt & FALT) == bool(held & FALT);
        if (match) {
            // A high word of 1 marks the command as coming from an accelerator. Only the first
            // matching entry is used.
            SendMessageW(hwnd, WM_COMMAND, MAKEWPARAM(entry.cmd, 1), 0);
            return 1;
        }
    }
    return 0;
}
