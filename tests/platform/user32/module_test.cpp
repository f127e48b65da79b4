// The user interface of the Japanese resource module, used as the program uses it: each dialog template
// makes its dialog with every control the code addresses, its initial texts and its tab order; the menu and
// accelerators carry the main window's commands; the pictures, icon and manifest are there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/comctl32/comctl32.h"
#include "platform/error.h"
#include "platform/gdi32/gdi32.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/menu.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

// Returns TRUE only for WM_INITDIALOG and FALSE for every other message, so the dialog manager's
// default handling applies everywhere else.
INT_PTR quietDialog(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

class ModuleUserInterface : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The empty L"" prefix joins with the path macro into one wide literal. Loading as a data
        // file gives access to resources only, and module stays null if the load fails, which the
        // tests assert against.
        module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() { FreeLibrary(module); }

    // Reads at most 511 characters plus the terminator into a fixed buffer; longer texts come back
    // truncated.
    static std::wstring textOf(HWND hwnd) {
        wchar_t buffer[512];
        GetWindowTextW(hwnd, buffer, 512);
        return buffer;
    }

    // Static, so the one load in SetUpTestSuite serves every test of the suite.
    static HMODULE module;
};

HMODULE ModuleUserInterface::module = nullptr;

// id is looked up with GetDlgItem in the dialog that was made. An empty text requires the
// control's text to be empty, while null skips the text check.
struct ControlExpectation {
    int id;
    const wchar_t* text;  // null: not checked
};

// Every listed control must exist, and tabOrder must match the visited stops exactly, so an empty
// list means the template has no tab stop.
struct TemplateExpectation {
    int id;
    std::vector<ControlExpectation> controls;
    std::vector<int> tabOrder;  // from the first stop, the stops Tab visits
};

TEST_F(ModuleUserInterface, EveryTemplateBuildsWithTheControlsTheCodeAddresses) {
    ASSERT_NE(module, nullptr) << "the build makes ja/Kivrel.dll.mui";
    // For example, template 147 expects the stops 1056, 1 and 2 in that order, and template 145
    // expects none.
    const TemplateExpectation expectations[] = {
        {103, {{1071, L"%TITLE%"}, {1070, L"バージョン"}, {1, L"OK(&O)"}, {1060, L""}}, {1}},
        {138, {{1033, nullptr}}, {}},
        {139, {{1, L"OK(&O)"}, {1059, L"%ERROR_MESSAGE%"}, {1060, nullptr}}, {1}},
        {140, {{1006, L"電子メール(&E):"}, {1008, L""}, {1007, L"パスワード(&P):"}, {1009, L""}, {1090, L"%LOGIN TEXT%"}},
         {1008, 1009}},
        {141, {{1018, nullptr}, {1020, L"使用するアカウントを選択してください。"}, {1019, nullptr}}, {1019}},
        {142,
         {{1001, L"元の場所を保持する(&P)"}, {1002, L"新しい場所を選択する(&S)"}, {1003, L""}, {1004, L"参照(&R)..."},
          {1074, nullptr}, {1075, L"VSSファイルのリストア（&R）"}, {1022, L"%RESTORE_DESCRIPTION%"},
          {1020, L"%RESTORE_DATE%"}, {1018, L"%MACHINE_NAME%"}, {1015, L"0 ファイル"}, {1016, L"0 MB"}, {1080, nullptr}},
         {1001, 1004, 1074, 1075}},
        {143,
         {{1051, nullptr}, {1037, nullptr}, {1050, L"0 MB / ? MB"}, {1067, nullptr}, {1049, nullptr}, {1048, nullptr},
          {1096, L"詳細の表示(&D)"}, {1094, L"一時停止(&P)"}, {1038, L"キャンセル(&C)"}, {1103, L"詳細"}, {1105, nullptr},
          {1104, nullptr}, {1099, nullptr}},
         {1049, 1096, 1094, 1038, 1104, 1099}},
        {144, {{1018, nullptr}, {1020, nullptr}, {1019, nullptr}}, {1019}},
        {145,
         {{1044, L"%RESTORE_DESCRIPTION%"}, {1040, L"%RESTORE_DATE%"}, {1021, L"%RESTORE_LOCATION%"}, {1022, L"%OVERWRITE%"},
          {1041, L"%MACHINE_NAME%"}, {1015, L"%FILE_COUNT%"}, {1016, L"%DOWNLOAD_SIZE%"}, {1080, nullptr}},
         {}},
        {146, {{1072, L"処理中のリストアはありません"}, {1057, L"<a>リストアの開始(&S)</a>"}}, {1057}},
        {147, {{1059, nullptr}, {1060, nullptr}, {1007, nullptr}, {1056, L""}, {1, nullptr}, {2, L"キャンセル(&C)"}},
         {1056, 1, 2}},
        {148, {{1059, nullptr}, {1065, nullptr}, {1063, nullptr}, {1038, L"インポート(&I)..."}, {1, nullptr}, {2, nullptr}},
         {1065, 1038, 1, 2}},
        {150, {{1059, nullptr}, {1039, nullptr}, {1, L"再試行(&R)"}, {2, nullptr}}, {1039, 1, 2}},
        {151, {{1, L"OK(&O)"}, {2, L"キャンセル(&C)"}, {1059, L"%ERROR_MESSAGE%"}, {1060, nullptr}}, {1, 2}},
        {156, {{1059, nullptr}, {1065, nullptr}, {1063, nullptr}, {1038, nullptr}}, {1065, 1038}},
        {157,
         {{1059, nullptr}, {1039, nullptr}, {1065, nullptr}, {1063, nullptr}, {1038, nullptr}, {1057, nullptr}, {1, nullptr},
          {2, nullptr}},
         {1039, 1065, 1038, 1, 2}},
        {159, {{1060, nullptr}, {1081, L"続行(&C)"}, {1083, L"場所を変更(&L)"}, {1088, nullptr}, {1084, L""}}, {1083, 1081}},
        {161, {{1, L"ウィンドウを閉じる"}, {1091, nullptr}, {1093, nullptr}, {1060, nullptr}}, {1}},
        {163, {{1090, nullptr}}, {}},
        {208, {{1106, nullptr}, {1108, nullptr}, {1107, L"出荷暗号化キー:"}, {1109, L""}}, {1108, 1109}},
    };
    // Pages and panels are children; they get a host window.
    HWND host = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    for (const TemplateExpectation& t : expectations) {
        // Attaches the template id to every failure reported inside this iteration.
        SCOPED_TRACE("template " + std::to_string(t.id));
        // Dialogs are made with host as parent, so templates of child pages and panels also have a
        // window to live in.
        HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(WORD(t.id)), host, quietDialog, 0);
        ASSERT_NE(dialog, nullptr);
        for (const ControlExpectation& c : t.controls) {
            HWND control = GetDlgItem(dialog, c.id);
            // An ASSERT here leaves the whole test, so templates after the first missing control
            // are not checked.
            ASSERT_NE(control, nullptr) << "control " << c.id;
            if (c.text) {
                EXPECT_EQ(textOf(control), c.text) << "control " << c.id;
            }
        }
        std::vector<int> visited;
        HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
        // Stops when the walk wraps back to the first stop, or after 20 stops if it never returns.
        // For template 147 it visits 1056, 1 and 2 and breaks when 1056 comes round again.
        for (HWND stop = first; stop && visited.size() < 20;) {
            visited.push_back(GetDlgCtrlID(stop));
            stop = GetNextDlgTabItem(dialog, stop, FALSE);
            if (stop == first)
                break;
        }
        EXPECT_EQ(visited, t.tabOrder);
        DestroyWindow(dialog);
    }
    DestroyWindow(host);
}

TEST_F(ModuleUserInterface, TemplatesCarryTheirKindFontAndSize) {
    struct Case {
        int id;
        DWORD styleBits;
        WORD pointSize;
        const wchar_t* typeface;
        short cx, cy;
    } cases[] = {
        {103, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 8, L"MS Shell Dlg", 254, 101},
        {139, WS_POPUP | DS_CENTER, 8, L"MS Shell Dlg", 255, 95},
        {143, WS_CHILD | WS_BORDER, 8, L"Microsoft Sans Serif", 269, 289},
        {146, WS_CHILD | WS_VSCROLL | DS_CONTROL, 8, L"MS Shell Dlg", 301, 150},
        {161, WS_POPUP | WS_CAPTION, 9, L"MS Shell Dlg", 323, 179},
        {208, WS_POPUP | WS_CAPTION, 8, L"MS Shell Dlg", 317, 143},
    };
    for (const Case& c : cases) {
        HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(WORD(c.id)), RT_DIALOG);
        ASSERT_NE(resource, nullptr) << c.id;
        // Parses the raw template bytes with their size; a false result means the bytes could not
        // be read as a template.
        auto t = Platform::parseDialogTemplate(LockResource(LoadResource(module, resource)),
                                               SizeofResource(module, resource));
        ASSERT_TRUE(t) << c.id;
        // Only extended templates are expected among these cases.
        EXPECT_TRUE(t->extended) << c.id;
        // A subset check: all listed bits must be set, and others may be set too. Template 146
        // needs WS_CHILD, WS_VSCROLL and DS_CONTROL.
        EXPECT_EQ(t->style & c.styleBits, c.styleBits) << c.id;
        EXPECT_EQ(t->pointSize, c.pointSize) << c.id;
        EXPECT_EQ(t->typeface, c.typeface) << c.id;
        EXPECT_EQ(t->cx, c.cx) << c.id;
        EXPECT_EQ(t->cy, c.cy) << c.id;
    }
    // There is no template 999, so creation fails with a null window and sets
    // ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(CreateDialogParamW(module, MAKEINTRESOURCEW(999), nullptr, quietDialog, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace

namespace {

LRESULT commandRecorder(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Stores the command's wParam in the window's user data, so the test can see which command an
    // accelerator produced and from what source.
    if (message == WM_COMMAND)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, LONG_PTR(wParam));
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(ModuleUserInterface, MainMenuAndAcceleratorsCarryTheCommands) {
    HMENU bar = LoadMenuW(module, MAKEINTRESOURCEW(109));
    ASSERT_NE(bar, nullptr);
    // Two top-level items: the file menu at position 0 and the help menu at position 1.
    ASSERT_EQ(GetMenuItemCount(bar), 2);
    wchar_t text[64];
    GetMenuStringW(bar, 0, text, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), L"ファイル(&F)");
    HMENU file = GetSubMenu(bar, 0), help = GetSubMenu(bar, 1);
    std::vector<UINT> commands;
    for (int i = 0; i < GetMenuItemCount(file); ++i)
        commands.push_back(GetMenuItemID(file, i));
    EXPECT_EQ(commands, (std::vector<UINT>{0x8003, 0x8004, 0x8005, 0x8006, 0x8008, 105}));
    EXPECT_EQ(GetMenuItemID(help, 0), 104u);
    // MF_BYCOMMAND searches the bar's sub-menus too, finding item 0x8006 inside the file menu.
    GetMenuStringW(bar, 0x8006, text, 64, MF_BYCOMMAND);
    EXPECT_EQ(std::wstring(text), L"フォルダ・コンテンツの復号化(&e)");
    DestroyMenu(bar);
    EXPECT_FALSE(DestroyMenu(file)) << "sub-menus go with their menu";

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = commandRecorder;
    wc.lpszClassName = L"AcceleratorTarget";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(0, L"AcceleratorTarget", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    // Loaded under the same id as the menu, 109.
    HACCEL accelerators = LoadAcceleratorsW(module, MAKEINTRESOURCEW(109));
    ASSERT_NE(accelerators, nullptr);
    struct Case {
        UINT message;
        wchar_t ch;
        bool translated;
    } cases[] = {
        {WM_SYSCHAR, L'?', true}, {WM_SYSCHAR, L'/', true}, {WM_CHAR, L'?', false},
        {WM_SYSCHAR, L'a', false}, {WM_KEYDOWN, L'?', false},
    };
    for (const Case& c : cases) {
        // Resetting the user data makes a stale value from an earlier case impossible to mistake
        // for this case's command.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        MSG m{hwnd, c.message, WPARAM(c.ch), 0, 0, {0, 0}};
        EXPECT_EQ(TranslateAcceleratorW(hwnd, accelerators, &m) != 0, c.translated) << c.message << " " << char(c.ch);
        // A translated case sends WM_COMMAND with command 104, the help menu's item, and 1 in the
        // high word, which marks an accelerator as the source.
        EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), c.translated ? LONG_PTR(MAKEWPARAM(104, 1)) : 0);
    }
    DestroyAcceleratorTable(accelerators);
    DestroyWindow(hwnd);
}

// The bitmaps' headers as the module stores them (a BITMAPINFOHEADER, then the pixels).
TEST_F(ModuleUserInterface, BitmapsIconAndManifestArePresent) {
    struct Case {
        int id;
        int width, height, bits;
    } cases[] = {
        {132, 163, 40, 32}, {141, 128, 128, 32}, {143, 164, 314, 24}, {149, 48, 16, 32}, {150, 144, 38, 32},
        {154, 15, 15, 32},  {160, 16, 16, 32},   {165, 314, 186, 32}, {166, 16, 16, 32}, {167, 16, 16, 32},
        {168, 16, 16, 32},
    };
    // Adds bitmaps 170 to 180 inclusive, eleven more, each 60 × 16 at 32 bits.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (int id = 170; id <= 180; ++id)
        all.push_back({id, 60, 16, 32});
    for (const Case& c : all) {
        HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(WORD(c.id)), RT_BITMAP);
        ASSERT_NE(resource, nullptr) << c.id;
        auto data = static_cast<const BYTE*>(LockResource(LoadResource(module, resource)));
        int32_t width, height;
        uint16_t bits;
        uint32_t compression;
        // Reads the standard BITMAPINFOHEADER fields: width at byte 4, height at 8, bit count at
        // 14 and compression at 16, skipping the header size at 0 and the planes at 12.
        std::memcpy(&width, data + 4, 4);
        std::memcpy(&height, data + 8, 4);
        std::memcpy(&bits, data + 14, 2);
        std::memcpy(&compression, data + 16, 4);
        EXPECT_EQ(width, c.width) << c.id;
        EXPECT_EQ(height, c.height) << c.id;
        EXPECT_EQ(bits, c.bits) << c.id;
        // Zero is the uncompressed RGB format, the only one accepted here.
        EXPECT_EQ(compression, 0u) << c.id << " is compressed";
        // Each row is padded to a multiple of 4 bytes. Bitmap 143 gives 164 × 24 / 8 = 492 bytes,
        // already aligned, so it needs at least 40 + 492 × 314 = 154528 bytes.
        size_t rowBytes = (size_t(width) * bits / 8 + 3) & ~size_t(3);
        EXPECT_GE(SizeofResource(module, resource), 40 + rowBytes * size_t(height)) << c.id;
    }

    HRSRC group = FindResourceW(module, MAKEINTRESOURCEW(140), RT_GROUP_ICON);
    ASSERT_NE(group, nullptr);
    auto icons = static_cast<const BYTE*>(LockResource(LoadResource(module, group)));
    uint16_t count;
    // In the icon group header, two reserved bytes and a two-byte type come before the count at
    // byte 4. Fourteen-byte entries follow from byte 6.
    std::memcpy(&count, icons + 4, 2);
    ASSERT_EQ(count, 3);
    std::vector<int> sizes;
    for (int i = 0; i < count; ++i) {
        const BYTE* entry = icons + 6 + 14 * i;  // width, height, colours, reserved, planes, bits, bytes, id
        uint16_t bits;
        std::memcpy(&bits, entry + 6, 2);
        // Bytes 6 and 7 of each entry hold its bit count, and byte 0 holds its width.
        EXPECT_EQ(bits, 32);
        sizes.push_back(entry[0]);
    }
    EXPECT_EQ(sizes, (std::vector<int>{48, 32, 16}));

    // Both the manifest (id 2) and the version resource (id 1) are looked up under the same
    // explicit language.
    HRSRC manifest = FindResourceExW(module, RT_MANIFEST, MAKEINTRESOURCEW(2), MAKELANGID(0x09, 0x01));
    ASSERT_NE(manifest, nullptr);
    // Built from the resource size, since the manifest bytes carry no terminator.
    std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                     SizeofResource(module, manifest));
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_NE(text.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(text.find("processorArchitecture=\"amd64\""), std::string::npos);
    EXPECT_NE(FindResourceExW(module, RT_VERSION, MAKEINTRESOURCEW(1), MAKELANGID(0x09, 0x01)), nullptr);
}

}  // namespace

namespace {

// A picture control of a template loads the bitmap the template names and paints it.
TEST_F(ModuleUserInterface, PictureControlsPaintTheirBitmaps) {
    HWND host = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr, nullptr);
    // Template 142 is a child page, so it is made inside the host window.
    HWND page = CreateDialogParamW(module, MAKEINTRESOURCEW(142), host, quietDialog, 0);
    ASSERT_NE(page, nullptr);
    HWND picture = GetDlgItem(page, 1080);
    // A nonzero image handle means the control loaded the bitmap its template names before any
    // paint.
    ASSERT_NE(SendMessageW(picture, STM_GETIMAGE, IMAGE_BITMAP, 0), 0);
    SendMessageW(picture, WM_PAINT, 0, 0);
    std::vector<uint32_t> pixels;
    int width, height;
    ASSERT_TRUE(Platform::windowPixels(picture, pixels, width, height));
    size_t changed = 0;
    // Counts pixels whose colour, ignoring the top byte, differs from 0xF0F0F0. More than a
    // quarter of them must differ for the bitmap to count as drawn.
    for (uint32_t p : pixels)
        changed += (p & 0xFFFFFF) != 0xF0F0F0;
    EXPECT_GT(changed, pixels.size() / 4) << "bitmap 160 was not drawn";
    // Its round picture is blended: the transparent corners show the dialog colour, also after a repaint.
    EXPECT_EQ(pixels[0] & 0xFFFFFF, 0xF0F0F0u);
    std::vector<uint32_t> repainted;
    SendMessageW(picture, WM_PAINT, 0, 0);
    ASSERT_TRUE(Platform::windowPixels(picture, repainted, width, height));
    // A second paint must give identical pixels: blending onto the earlier paint instead of the
    // background would shift the partly transparent pixels.
    EXPECT_EQ(repainted, pixels);
    DestroyWindow(host);
}

}  // namespace

namespace {

// The product icon's group names three images, each read with its alpha: opaque in the middle, clear in
// the rounded corner.
TEST_F(ModuleUserInterface, ProductIconHoldsItsThreeImages) {
    HICON icon = LoadIconW(module, MAKEINTRESOURCEW(140));
    ASSERT_NE(icon, nullptr);
    // One image per entry of the group, in the group's order: 48, 32, then 16.
    std::vector<Platform::IconImage> images = Platform::iconImages(icon);
    ASSERT_EQ(images.size(), 3u);
    const LONG sizes[] = {48, 32, 16};
    for (size_t i = 0; i < images.size(); ++i) {
        const Platform::IconImage& image = images[i];
        EXPECT_EQ(image.width, sizes[i]);
        // These ASSERTs on height and pixel count guard the indexing below.
        ASSERT_EQ(image.height, sizes[i]);
        ASSERT_EQ(image.pixels.size(), size_t(sizes[i] * sizes[i]));
        EXPECT_EQ(image.pixels[0] >> 24, 0u) << sizes[i];
        // Index size × size / 2 + size / 2 is the pixel at row size/2, column size/2: for 16 it is
        // 128 + 8 = 136, row 8, column 8.
        EXPECT_EQ(image.pixels[size_t(sizes[i] * sizes[i] / 2 + sizes[i] / 2)] >> 24, 255u) << sizes[i];
    }
    // A null icon gives an empty list rather than a failure.
    EXPECT_TRUE(Platform::iconImages(nullptr).empty());
    DestroyIcon(icon);
}

}  // namespace
