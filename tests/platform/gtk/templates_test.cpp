// Every dialog template of the resource module shown with GTK on a virtual screen as the program shows it:
// pop-up dialogs on their own, wizard pages in the wizard sheet, child dialogs in a window of their size.
// What GTK made of each is read back from the widget tree: each control sits exactly on its template
// rectangle (mapped with the dialog's own base units), inside its dialog, over no sibling the template
// keeps it apart from, and the window has the template's size. A screenshot of each is kept in the build
// tree (test-artefacts/dialogs/) for a look at the text itself.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/comctl32/comctl32.h"
#include "platform/comctl32/propsheet.h"
#include "platform/gdi32/gdi32.h"
#include "platform/gtk/display.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/user32/dialog.h"
#include "platform/user32/dialog_template.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "tests/platform/gtk/virtual_screen.h"

namespace {

const wchar_t* const kModule = L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui";
const std::string kArtefacts = ULVO_BINARY_DIR "/test-artefacts/dialogs";

// The module's templates: dialogs of their own, wizard pages, and child dialogs that live in a window.
const std::vector<int> kPopups = {103, 139, 147, 148, 150, 151, 157, 159, 161};
const std::vector<int> kPages = {140, 141, 142, 144, 145, 156, 163, 208};
const std::vector<int> kChildren = {138, 143, 146};

TEST(Display, EveryTemplateIsShownAsItsTemplateLaysItOut) {
    if (!TestScreens::haveProgram("Xvfb"))
        GTEST_SKIP() << "Xvfb is needed";
    TestScreens::VirtualScreen screen("1280x800x24");
    std::string output;
    EXPECT_EQ(TestScreens::runChild(screen, "DISABLED_ShowEveryTemplate", "", &output), 0) << output;
}

// A long message, as the program puts into the placeholders: several lines where the template has room.
const wchar_t* const kLongText =
    L"リストアを完了できませんでした。ネットワークへの接続を確認してから、もう一度お試しください。"
    L"問題が解決しない場合は、サポートにお問い合わせください。";

bool isPlaceholder(const Platform::DialogItemTemplate& item) {
    const std::wstring& t = item.title.text;
    return !item.title.isOrdinal && t.size() > 2 && t.front() == L'%' && t.back() == L'%';
}

// The item's class in lower case, whether the template names it by atom or by name.
std::wstring classOf(const Platform::DialogItemTemplate& item) {
    std::wstring name = item.windowClass.isOrdinal ? Platform::predefinedClassName(item.windowClass.ordinal)
                                                   : item.windowClass.text;
    for (wchar_t& c : name)
        c = wchar_t(towlower(c));
    return name;
}

bool isStatic(const Platform::DialogItemTemplate& item) { return classOf(item) == L"static"; }

// Controls whose text the template sized: labels, and buttons other than group boxes.
bool showsTemplateText(const Platform::DialogItemTemplate& item) {
    if (item.title.isOrdinal || item.title.text.empty() || isPlaceholder(item))
        return false;
    if (isStatic(item))
        return (item.style & 0x1F) <= 2;  // SS_LEFT, SS_CENTER, SS_RIGHT
    return classOf(item) == L"button" && (item.style & 0xF) != 7;  // not BS_GROUPBOX
}

INT_PTR initOnly(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

HMODULE module = nullptr;

// As the program's dialogs start: the product icon becomes the class icon.
INT_PTR branded(HWND dialog, UINT message, WPARAM, LPARAM) {
    if (message != WM_INITDIALOG)
        return FALSE;
    HICON icon = LoadIconW(module, MAKEINTRESOURCEW(140));
    SetClassLongPtrW(dialog, GCLP_HICON, reinterpret_cast<LONG_PTR>(icon));
    SetClassLongPtrW(dialog, GCLP_HICONSM, reinterpret_cast<LONG_PTR>(icon));
    return TRUE;
}

// The screenshot of the sheet shows the watermark bitmap, unscaled, at its top-left corner.
void checkWatermark(HWND sheet, LONG areaHeight) {
    HANDLE watermark = LoadImageW(module, MAKEINTRESOURCEW(143), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
    ASSERT_NE(watermark, nullptr);
    BITMAP bitmap;
    GetObjectW(watermark, sizeof bitmap, &bitmap);
    std::vector<uint32_t> pixels;
    int width = 0, height = 0;
    ASSERT_TRUE(Platform::captureWindow(sheet, pixels, width, height));
    int differing = 0, checked = 0;
    for (LONG y = 0; y < std::min<LONG>(bitmap.bmHeight, areaHeight); y += 7) {
        for (LONG x = 0; x < bitmap.bmWidth; x += 7) {
            // A bottom-up DIB: its first row is the picture's last.
            uint32_t expected = static_cast<const uint32_t*>(bitmap.bmBits)[size_t(bitmap.bmHeight - 1 - y) *
                                                                             size_t(bitmap.bmWidth) + size_t(x)];
            differing += (pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF) != (expected & 0xFFFFFF);
            ++checked;
        }
    }
    EXPECT_EQ(differing, 0) << "of " << checked << " watermark pixels";
    DeleteObject(watermark);
}

// The placeholders of the template's labels replaced by a long text.
void fillPlaceholders(HWND dialog, const Platform::DialogTemplate& t) {
    HWND control = GetWindow(dialog, GW_CHILD);
    for (const Platform::DialogItemTemplate& item : t.items) {
        if (control && isStatic(item) && isPlaceholder(item))
            SetWindowTextW(control, kLongText);
        control = control ? GetWindow(control, GW_HWNDNEXT) : nullptr;
    }
}

Platform::DialogTemplate templateOf(HMODULE module, int id) {
    HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(WORD(id)), RT_DIALOG);
    HGLOBAL loaded = resource ? LoadResource(module, resource) : nullptr;
    auto parsed = loaded ? Platform::parseDialogTemplate(LockResource(loaded), SizeofResource(module, resource))
                         : std::nullopt;
    EXPECT_TRUE(parsed) << "template " << id;
    return parsed ? *parsed : Platform::DialogTemplate{};
}

// Lets GTK map and draw what was shown: a while, and longer on a busy machine until the window is mapped.
void settle(HWND window) {
    RECT placed;
    SIZE wanted;
    for (int round = 0; round < 50 && (round < 4 || !Platform::shownPlacement(window, placed, wanted)); ++round) {
        SetTimer(window, 77, 100, nullptr);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0 && !(m.message == WM_TIMER && m.wParam == 77))
            DispatchMessageW(&m);
        KillTimer(window, 77);
    }
}

void saveShot(HWND top, const std::string& name) {
    std::vector<uint32_t> pixels;
    int width = 0, height = 0;
    if (!Platform::captureWindow(top, pixels, width, height)) {
        ADD_FAILURE() << name << ": no screenshot";
        return;
    }
    GdkPixbuf* shot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guchar* data = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
            guchar* out = data + y * stride + x * 3;
            out[0] = guchar(p >> 16), out[1] = guchar(p >> 8), out[2] = guchar(p);
        }
    }
    EXPECT_TRUE(gdk_pixbuf_save(shot, (kArtefacts + "/" + name + ".png").c_str(), "png", nullptr, nullptr)) << name;
    g_object_unref(shot);
}

bool same(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

std::string text(const RECT& r) {
    return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
           std::to_string(r.bottom) + ")";
}

// The checks on one dialog shown inside the top-level window `top`.
void checkLayout(HWND top, HWND dialog, const Platform::DialogTemplate& t, const std::string& name) {
    SCOPED_TRACE(name);
    RECT shownDialog;
    SIZE wanted;
    ASSERT_TRUE(Platform::shownPlacement(dialog, shownDialog, wanted));
    RECT client{0, 0, t.cx, t.cy};
    MapDialogRect(dialog, &client);
    EXPECT_EQ(shownDialog.right - shownDialog.left, client.right) << "dialog width";
    EXPECT_EQ(shownDialog.bottom - shownDialog.top, client.bottom) << "dialog height";

    struct Placed {
        RECT expected;  // the template's rectangle, in the top-level window's client coordinates
        RECT shown;
        DWORD id;
    };
    std::vector<Placed> controls;
    HWND control = GetWindow(dialog, GW_CHILD);
    for (const Platform::DialogItemTemplate& item : t.items) {
        ASSERT_NE(control, nullptr);
        // Position and size are each mapped from dialog units, as Windows maps them.
        RECT at{item.x, item.y, item.cx, item.cy}, shown;
        MapDialogRect(dialog, &at);
        RECT expected{shownDialog.left + at.left, shownDialog.top + at.top, shownDialog.left + at.left + at.right,
                      shownDialog.top + at.top + at.bottom};
        if (Platform::shownPlacement(control, shown, wanted)) {
            std::string which = "control " + std::to_string(int(short(item.id)));
            EXPECT_TRUE(same(shown, expected)) << which << " shown at " << text(shown) << ", template "
                                                      << text(expected);
            // The mapping's rounding may take an edge one pixel past an edge the template shares.
            EXPECT_TRUE(shown.left >= shownDialog.left && shown.top >= shownDialog.top &&
                        shown.right <= shownDialog.right + 1 && shown.bottom <= shownDialog.bottom + 1)
                << which << " leaves its dialog: " << text(shown) << " in " << text(shownDialog);
            // Text the template made room for fits there: a label sized for one line is one line.
            if (showsTemplateText(item))
                EXPECT_TRUE(wanted.cx <= shown.right - shown.left && wanted.cy <= shown.bottom - shown.top)
                    << which << " needs " << wanted.cx << "x" << wanted.cy << " for its text, has "
                    << shown.right - shown.left << "x" << shown.bottom - shown.top;
            controls.push_back(Placed{expected, shown, item.id});
        }
        control = GetWindow(control, GW_HWNDNEXT);
    }
    for (size_t i = 0; i < controls.size(); ++i) {
        for (size_t j = i + 1; j < controls.size(); ++j) {
            if (!overlap(controls[i].expected, controls[j].expected))
                EXPECT_FALSE(overlap(controls[i].shown, controls[j].shown))
                    << "controls " << int(short(controls[i].id)) << " and " << int(short(controls[j].id))
                    << " overlap: " << text(controls[i].shown) << ", " << text(controls[j].shown);
        }
    }
    RECT topShown;
    ASSERT_TRUE(Platform::shownPlacement(top, topShown, wanted));
    RECT topClient;
    GetClientRect(top, &topClient);
    EXPECT_TRUE(same(topShown, topClient)) << "window shown " << text(topShown) << ", made "
                                                   << text(topClient);
}

TEST(DisplayChild, DISABLED_ShowEveryTemplate) {
    ASSERT_TRUE(Platform::startDisplay());
    mkdir(ULVO_BINARY_DIR "/test-artefacts", 0755);
    mkdir(kArtefacts.c_str(), 0755);
    module = LoadLibraryExW(kModule, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);

    for (int id : kPopups) {
        HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(WORD(id)), nullptr, branded, 0);
        ASSERT_NE(dialog, nullptr) << id;
        fillPlaceholders(dialog, templateOf(module, id));
        ShowWindow(dialog, SW_SHOW);
        settle(dialog);
        checkLayout(dialog, dialog, templateOf(module, id), "dialog " + std::to_string(id));
        std::vector<SIZE> icons = Platform::shownIcons(dialog);
        ASSERT_EQ(icons.size(), 3u) << "dialog " << id << " shows the class icon";
        EXPECT_EQ(icons[0].cx, 48);
        EXPECT_EQ(icons[2].cy, 16);
        saveShot(dialog, std::to_string(id));
        DestroyWindow(dialog);
    }

    // The wizard as the program makes it: exterior pages over the watermark.
    std::vector<HPROPSHEETPAGE> pages;
    for (int id : kPages) {
        PROPSHEETPAGEW page{};
        page.dwSize = sizeof page;
        page.dwFlags = PSP_HIDEHEADER;
        page.hInstance = module;
        page.pszTemplate = MAKEINTRESOURCEW(WORD(id));
        page.pfnDlgProc = initOnly;
        pages.push_back(CreatePropertySheetPageW(&page));
        ASSERT_NE(pages.back(), nullptr) << id;
    }
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_WIZARD97 | PSH_USEPAGELANG | PSH_WATERMARK | PSH_MODELESS;
    header.hInstance = module;
    header.pszIcon = MAKEINTRESOURCEW(140);
    header.nPages = UINT(pages.size());
    header.phpage = pages.data();
    header.pszbmWatermark = MAKEINTRESOURCEW(143);
    header.pszbmHeader = MAKEINTRESOURCEW(132);
    HWND sheet = reinterpret_cast<HWND>(PropertySheetW(&header));
    ASSERT_NE(sheet, nullptr);
    for (size_t i = 0; i < kPages.size(); ++i) {
        SendMessageW(sheet, PSM_SETCURSEL, WPARAM(i), 0);
        settle(sheet);
        HWND page = reinterpret_cast<HWND>(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        fillPlaceholders(page, templateOf(module, kPages[i]));
        settle(sheet);
        Platform::DialogTemplate t = templateOf(module, kPages[i]);
        checkLayout(sheet, page, t, "page " + std::to_string(kPages[i]));
        // An exterior page fills the page area: the widest page is as wide as the sheet.
        RECT sheetClient, pageRect;
        GetClientRect(sheet, &sheetClient);
        GetClientRect(page, &pageRect);
        if (t.cx == 343)
            EXPECT_EQ(pageRect.right, sheetClient.right) << "page " << kPages[i];
        checkWatermark(sheet, pageRect.bottom);
        saveShot(sheet, std::to_string(kPages[i]));
    }
    DestroyWindow(sheet);

    WNDCLASSEXW host{};
    host.cbSize = sizeof host;
    host.lpfnWndProc = DefWindowProcW;
    host.lpszClassName = L"UlvoTemplateHost";
    ASSERT_NE(RegisterClassExW(&host), 0);
    for (int id : kChildren) {
        Platform::DialogTemplate t = templateOf(module, id);
        POINT units = Platform::dialogBaseUnits(t.typeface, t.pointSize);
        int width = MulDiv(t.x + t.cx, units.x, 4), height = MulDiv(t.y + t.cy, units.y, 8);
        HWND top = CreateWindowExW(0, L"UlvoTemplateHost", L"", WS_OVERLAPPED | WS_CAPTION, 0, 0, width, height,
                                   nullptr, nullptr, nullptr, nullptr);
        HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(WORD(id)), top, initOnly, 0);
        ASSERT_NE(dialog, nullptr) << id;
        fillPlaceholders(dialog, t);
        ShowWindow(dialog, SW_SHOW);
        ShowWindow(top, SW_SHOW);
        settle(top);
        checkLayout(top, dialog, t, "child dialog " + std::to_string(id));
        if (id == 146) {
            // The link's "&" letter is its mnemonic, not a character of its text.
            std::string shown;
            unsigned mnemonic = 0;
            ASSERT_TRUE(Platform::shownText(GetDlgItem(dialog, 1057), shown, mnemonic));
            EXPECT_EQ(shown, "リストアの開始(S)");
            EXPECT_EQ(mnemonic, unsigned('s'));
        }
        saveShot(top, std::to_string(id));
        DestroyWindow(top);
    }
    FreeLibrary(module);
}

}  // namespace
