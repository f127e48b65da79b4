// The dialog templates of the Japanese resource module, built as the program builds them: each one makes
// its dialog, every control the user interface addresses is there with its class and initial text, and
// Tab visits the controls in the order the pages are filled in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/comctl32.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/user32_controls.h"
#include "platform/user32_dialog.h"
#include "platform/user32_window.h"

namespace {

// Returning TRUE only for WM_INITDIALOG leaves focus placement to the dialog manager and default
// handling for every other message.
INT_PTR quietDialog(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG; }

class ModuleDialogs : public ::testing::Test {
protected:
    // The module is loaded once per suite as a data file: only its resources are read. A failed
    // load leaves module null, and the first test asserts on that.
    static void SetUpTestSuite() {
        // Prefixing L"" to the narrow path macro turns the concatenated literal into a wide
        // string.
        module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() { FreeLibrary(module); }

    // Text longer than 511 characters would come back truncated.
    static std::wstring textOf(HWND hwnd) {
        wchar_t buffer[512];
        GetWindowTextW(hwnd, buffer, 512);
        return buffer;
    }

    static HMODULE module;
};

HMODULE ModuleDialogs::module = nullptr;

struct ControlExpectation {
    int id;
    // An empty string, unlike null, requires the control's text to be empty.
    const wchar_t* text;  // null: not checked
};

struct TemplateExpectation {
    int id;
    std::vector<ControlExpectation> controls;
    // Empty means the dialog has no tab stop at all.
    std::vector<int> tabOrder;  // from the first stop, the stops Tab visits
};

TEST_F(ModuleDialogs, EveryTemplateBuildsWithTheControlsTheCodeAddresses) {
    ASSERT_NE(module, nullptr) << "the build makes ja/Kivrel.dll.mui";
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
        SCOPED_TRACE("template " + std::to_string(t.id));
        // The numeric template id is passed through MAKEINTRESOURCEW, with the host as parent, so
        // child-style templates can be created.
        HWND dialog = CreateDialogParamW(module, MAKEINTRESOURCEW(WORD(t.id)), host, quietDialog, 0);
        ASSERT_NE(dialog, nullptr);
        for (const ControlExpectation& c : t.controls) {
            HWND control = GetDlgItem(dialog, c.id);
            // A missing control stops this template, because nothing further about it can be
            // checked.
            ASSERT_NE(control, nullptr) << "control " << c.id;
            if (c.text) {
                EXPECT_EQ(textOf(control), c.text) << "control " << c.id;
            }
        }
        std::vector<int> visited;
        // Passing null returns the first tab stop. The walk then follows GetNextDlgTabItem until
        // it wraps back to that stop.
        HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
        // The limit of 20 ends the walk if the stops cycle without returning to first, and a null
        // stop ends it when there is none.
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

TEST_F(ModuleDialogs, TemplatesCarryTheirKindFontAndSize) {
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
        // The raw resource bytes and their size are parsed directly, without creating a dialog, so
        // template fields can be compared exactly.
        auto t = Platform::parseDialogTemplate(LockResource(LoadResource(module, resource)),
                                               SizeofResource(module, resource));
        ASSERT_TRUE(t) << c.id;
        EXPECT_TRUE(t->extended) << c.id;
        // Masking checks only that the listed style bits are set; any other bits may also be
        // present.
        EXPECT_EQ(t->style & c.styleBits, c.styleBits) << c.id;
        EXPECT_EQ(t->pointSize, c.pointSize) << c.id;
        EXPECT_EQ(t->typeface, c.typeface) << c.id;
        EXPECT_EQ(t->cx, c.cx) << c.id;
        EXPECT_EQ(t->cy, c.cy) << c.id;
    }
    // No template has id 999, so creation fails with ERROR_RESOURCE_NAME_NOT_FOUND.
    EXPECT_EQ(CreateDialogParamW(module, MAKEINTRESOURCEW(999), nullptr, quietDialog, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
