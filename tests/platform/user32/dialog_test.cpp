// Dialogs from templates and their controls, driven by messages as a user's keys and clicks arrive:
// template parsing, placement in dialog units, tab order, default buttons, Return and Escape, mnemonics,
// modal loops, and the notifications controls send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "platform/dialog_template_builder.h"

namespace {

using TestSupport::DialogTemplateBuilder;

// Predefined class ordinals that the template uses in place of class names.
constexpr WORD kButton = 0x80, kEdit = 0x81, kStatic = 0x82, kListBox = 0x83;

// A sign-in dialog: label and edit, two radio buttons, a check box, OK (default) and Cancel.
DialogTemplateBuilder signInTemplate(DWORD style = WS_POPUP | WS_CAPTION | DS_MODALFRAME) {
    // The dialog measures 200 by 100 dialog units.
    DialogTemplateBuilder t(style, 200, 100, u"サインイン");
    // WS_GROUP starts a new group, so radios 102 and 103 form one group, through which the arrow
    // keys move, and 104 begins the next. Only 101, 102, 104, IDOK and IDCANCEL carry WS_TABSTOP;
    // the static 100 is not a tab stop, and its &E hands focus to the edit that follows it.
    t.control(kStatic, 100, SS_LEFT, 7, 7, 50, 8, u"電子メール(&E):")
        .control(kEdit, 101, WS_TABSTOP | ES_AUTOHSCROLL, 60, 5, 100, 14, u"")
        .control(kButton, 102, WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, 7, 25, 80, 10, u"元の場所(&P)")
        .control(kButton, 103, BS_AUTORADIOBUTTON, 7, 37, 80, 10, u"新しい場所(&S)")
        .control(kButton, 104, WS_TABSTOP | WS_GROUP | BS_AUTOCHECKBOX, 7, 50, 80, 10, u"上書き(&O)")
        .control(kButton, IDOK, WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, 90, 80, 50, 14, u"OK")
        .control(kButton, IDCANCEL, WS_TABSTOP | BS_PUSHBUTTON, 143, 80, 50, 14, u"キャンセル(&C)");
    return t;
}

// One WM_COMMAND as the dialog procedure received it: the control id and the notification code.
struct Notification {
    int id;
    WORD code;
    bool operator==(const Notification& o) const { return id == o.id && code == o.code; }
};

// Globals because the dialog procedure is a plain function with no context of its own; SetUp
// clears them before each test.
std::vector<Notification> notifications;
// The value WM_INITDIALOG returns; TRUE leaves the initial focus to the dialog manager.
INT_PTR initResult = TRUE;

INT_PTR recordingDialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        // Keeps the creation parameter so that a test can read it back and prove that
        // WM_INITDIALOG received it.
        SetWindowLongPtrW(dialog, DWLP_USER, lParam);
        return initResult;
    case WM_COMMAND:
        notifications.push_back({LOWORD(wParam), HIWORD(wParam)});
        // OK and Cancel end the dialog with their own id, which becomes the result of a modal
        // dialog.
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)
            EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        notifications.clear();
        initResult = TRUE;
    }

    HWND create(const DialogTemplateBuilder& t, HWND parent = nullptr) {
        // Creates a modeless dialog with 77 as the parameter delivered to WM_INITDIALOG.
        HWND dialog = Platform::createDialogFromTemplate(t.bytes().data(), t.bytes().size(), nullptr, parent,
                                                         recordingDialog, 77);
        EXPECT_NE(dialog, nullptr);
        return dialog;
    }

    // Delivers a key press through the dialog's keyboard handling, as a message loop would.
    static void press(HWND dialog, int key, bool shift = false) {
        // Shift is held by wrapping the key in Shift down and up messages; all four messages are
        // posted before any runs, so they go to the same window, namely the focus or the dialog
        // when nothing has focus.
        if (shift)
            PostMessageW(GetFocus(), WM_KEYDOWN, VK_SHIFT, 0);
        PostMessageW(GetFocus() ? GetFocus() : dialog, WM_KEYDOWN, WPARAM(key), 0);
        PostMessageW(GetFocus() ? GetFocus() : dialog, WM_KEYUP, WPARAM(key), 0);
        if (shift)
            PostMessageW(GetFocus(), WM_KEYUP, VK_SHIFT, 0);
        pump(dialog);
    }

    // Posts characters straight to the focused control, skipping key-down translation.
    static void type(HWND dialog, const std::wstring& text) {
        for (wchar_t c : text)
            PostMessageW(GetFocus(), WM_CHAR, WPARAM(c), 0);
        pump(dialog);
    }

    // Drains the queue without blocking. Each message is first offered to IsDialogMessageW, which
    // handles Tab, Return, Escape, arrows and mnemonics; the rest are translated, so WM_KEYDOWN
    // yields WM_CHAR, and then dispatched.
    static void pump(HWND dialog) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageW(dialog, &m)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
    }
};

TEST_F(DialogTest, TemplateIsParsedWithItsFontControlsAndTexts) {
    auto bytes = signInTemplate().bytes();
    auto t = Platform::parseDialogTemplate(bytes.data(), bytes.size());
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->extended);
    EXPECT_EQ(t->title, L"サインイン");
    EXPECT_EQ(t->pointSize, 8);
    EXPECT_EQ(t->typeface, L"MS Shell Dlg");
    // The items come in template order, so index 5 is OK.
    ASSERT_EQ(t->items.size(), 7u);
    EXPECT_EQ(t->items[1].id, 101u);
    EXPECT_EQ(t->items[1].windowClass.ordinal, kEdit);
    EXPECT_EQ(t->items[2].title.text, L"元の場所(&P)");
    EXPECT_EQ(t->items[5].style & BS_TYPEMASK, BS_DEFPUSHBUTTON);
}

TEST_F(DialogTest, EveryTruncatedTemplateIsRefused) {
    auto bytes = signInTemplate().bytes();
    // The last item's end needs no padding, so only the shorter lengths cut something off.
    for (size_t size = 0; size < bytes.size(); ++size)
        EXPECT_FALSE(Platform::parseDialogTemplate(bytes.data(), size)) << size;
    EXPECT_EQ(Platform::createDialogFromTemplate(bytes.data(), bytes.size() - 1, nullptr, nullptr,
                                                 recordingDialog, 0),
              nullptr);
    // Creation from a template one byte short fails with ERROR_INVALID_DATA.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(DialogTest, ControlsArePlacedInDialogUnitsAndCarryTheirTexts) {
    HWND dialog = create(signInTemplate());
    EXPECT_EQ(GetWindowLongPtrW(dialog, DWLP_USER), 77) << "WM_INITDIALOG did not get the parameter";
    RECT r;
    GetWindowRect(GetDlgItem(dialog, 101), &r);
    // The edit at 60,5 and 100 by 14 units spans 60 to 160 and 5 to 19; MapDialogRect turns those
    // units into pixels.
    RECT expected{60, 5, 160, 19};
    MapDialogRect(dialog, &expected);
    POINT origin{0, 0};
    // GetWindowRect reports screen coordinates, so the client origin is subtracted before
    // comparing.
    ClientToScreen(dialog, &origin);
    EXPECT_EQ(r.left - origin.x, expected.left);
    EXPECT_EQ(r.top - origin.y, expected.top);
    EXPECT_EQ(r.right - r.left, expected.right - expected.left);
    // 60 dialog units across are 60 quarters of the 6-pixel average character width.
    EXPECT_EQ(expected.left, 90);

    wchar_t text[64];
    GetDlgItemTextW(dialog, IDCANCEL, text, 64);
    EXPECT_EQ(std::wstring(text), L"キャンセル(&C)");
    wchar_t title[64];
    GetWindowTextW(dialog, title, 64);
    EXPECT_EQ(std::wstring(title), L"サインイン");
    DestroyWindow(dialog);
}

TEST_F(DialogTest, TabWalksTheTabStopsInTemplateOrderSkippingDisabledOnes) {
    HWND dialog = create(signInTemplate());
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 101)) << "WM_INITDIALOG returning TRUE focuses the first stop";
    // A disabled control drops out of the Tab walk.
    EnableWindow(GetDlgItem(dialog, 104), FALSE);
    std::vector<int> forward;
    for (int i = 0; i < 5; ++i) {
        press(dialog, VK_TAB);
        forward.push_back(GetDlgCtrlID(GetFocus()));
    }
    // From the edit, Tab reaches 102, the only stop in the radio group, skips the disabled 104,
    // passes OK and Cancel, wraps round to 101 and returns to 102.
    EXPECT_EQ(forward, (std::vector<int>{102, IDOK, IDCANCEL, 101, 102}));
    // Shift+Tab goes from 102 back to 101, and from 101 it wraps backwards to Cancel.
    press(dialog, VK_TAB, true);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 101);
    press(dialog, VK_TAB, true);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), IDCANCEL);
    DestroyWindow(dialog);
}

TEST_F(DialogTest, ReturnClicksTheDefaultOrFocusedButtonAndEscapeCancels) {
    struct Case {
        const char* what;
        int focus;  // 0: the edit
        int key;
        int expected;
    } cases[] = {
        {"return in the edit", 0, VK_RETURN, IDOK},
        {"return on cancel", IDCANCEL, VK_RETURN, IDCANCEL},
        {"escape", 0, VK_ESCAPE, IDCANCEL},
    };
    for (const Case& c : cases) {
        // A fresh dialog for each case, because both OK and Cancel end it.
        HWND dialog = create(signInTemplate());
        // A focus of 0 keeps the initial focus on the edit.
        if (c.focus)
            SetFocus(GetDlgItem(dialog, c.focus));
        notifications.clear();
        press(dialog, c.key);
        // Exactly one click per key: Return in the edit clicks the default button, Return on a
        // push button clicks that button, and Escape sends IDCANCEL.
        ASSERT_EQ(notifications.size(), 1u) << c.what;
        EXPECT_EQ(notifications[0], (Notification{c.expected, BN_CLICKED})) << c.what;
        DestroyWindow(dialog);
    }
}

TEST_F(DialogTest, SetDefIdMovesTheDefaultButton) {
    HWND dialog = create(signInTemplate());
    // The button id sits in the low word and DC_HASDEFID in the high word.
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELRESULT(IDOK, DC_HASDEFID));
    SendMessageW(dialog, DM_SETDEFID, IDCANCEL, 0);
    EXPECT_EQ(SendMessageW(dialog, DM_GETDEFID, 0, 0), MAKELRESULT(IDCANCEL, DC_HASDEFID));
    // DM_SETDEFID also swaps the styles: the old default becomes a plain push button and the new
    // one becomes BS_DEFPUSHBUTTON.
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(dialog, IDOK), GWL_STYLE) & BS_TYPEMASK, LONG_PTR(BS_PUSHBUTTON));
    EXPECT_EQ(GetWindowLongPtrW(GetDlgItem(dialog, IDCANCEL), GWL_STYLE) & BS_TYPEMASK, LONG_PTR(BS_DEFPUSHBUTTON));
    notifications.clear();
    // With the focus still on the edit, Return now clicks Cancel.
    press(dialog, VK_RETURN);
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications.back(), (Notification{IDCANCEL, BN_CLICKED}));
    DestroyWindow(dialog);
}

TEST_F(DialogTest, TypingIntoTheEditNotifiesEachChange) {
    HWND dialog = create(signInTemplate());
    notifications.clear();
    type(dialog, L"ab");
    press(dialog, VK_BACK);  // translated into a backspace character
    type(dialog, L"c@x");
    wchar_t text[32];
    GetDlgItemTextW(dialog, 101, text, 32);
    EXPECT_EQ(std::wstring(text), L"ac@x");
    size_t changes = 0;
    for (const Notification& n : notifications)
        changes += n == Notification{101, EN_CHANGE};
    // Each edit sends its own EN_CHANGE: a, b, the backspace, c, @ and x make 6, while the text
    // goes from "ab" to "a" and then to "ac@x".
    EXPECT_EQ(changes, 6u);
    DestroyWindow(dialog);
}

TEST_F(DialogTest, MnemonicsAndArrowsDriveTheButtons) {
    HWND dialog = create(signInTemplate());
    // WM_SYSCHAR stands for an Alt+letter press; the lower-case s must match the &S of radio 103,
    // which is both checked and focused.
    PostMessageW(GetFocus(), WM_SYSCHAR, L's', 0);
    pump(dialog);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 103), BST_CHECKED);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 103));
    // The Up arrow moves to 102 inside the group, and an auto radio button unchecks its sibling.
    press(dialog, VK_UP);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 102), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 103), BST_UNCHECKED);
    // A label's letter focuses the control after it.
    PostMessageW(GetFocus(), WM_SYSCHAR, L'E', 0);
    pump(dialog);
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, 101));
    // The letter o matches the &O of check box 104, toggling it from unchecked to checked.
    PostMessageW(GetFocus(), WM_SYSCHAR, L'o', 0);
    pump(dialog);
    EXPECT_EQ(IsDlgButtonChecked(dialog, 104), BST_CHECKED);
    DestroyWindow(dialog);
}

// Ends the dialog during WM_INITDIALOG, using the init parameter as the result, so that no user
// input is needed.
INT_PTR endInInit(HWND dialog, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        EndDialog(dialog, lParam);
        return TRUE;
    }
    return FALSE;
}

TEST_F(DialogTest, ModalDialogDisablesItsOwnerAndReturnsTheEndResult) {
    HWND owner = CreateWindowExW(0, L"Static", L"", WS_POPUP | WS_VISIBLE, 0, 0, 300, 300, nullptr, nullptr, nullptr,
                                 nullptr);
    auto bytes = signInTemplate().bytes();
    // Keys the user will type once the dialog is up: a letter into the edit, then Escape.
    static HWND ownerSeen;
    ownerSeen = owner;
    auto proc = [](HWND dialog, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG) {
            // The owner must not be disabled before WM_INITDIALOG has run.
            EXPECT_TRUE(IsWindowEnabled(ownerSeen)) << "disabled before WM_INITDIALOG";
            // Only WM_KEYDOWN is posted, so the modal loop must translate 'Z' without Shift into
            // the character z; the result 55 therefore proves that both keys went through the
            // dialog's own loop, with Escape producing IDCANCEL.
            PostMessageW(GetDlgItem(dialog, 101), WM_KEYDOWN, 'Z', 0);
            PostMessageW(GetDlgItem(dialog, 101), WM_KEYDOWN, VK_ESCAPE, 0);
            return TRUE;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
            // The owner stays disabled while the dialog runs.
            EXPECT_FALSE(IsWindowEnabled(ownerSeen));
            wchar_t text[8];
            GetDlgItemTextW(dialog, 101, text, 8);
            EndDialog(dialog, text[0] == L'z' ? 55 : 1);
            return TRUE;
        }
        return FALSE;
    };
    EXPECT_EQ(Platform::dialogBoxFromTemplate(bytes.data(), bytes.size(), nullptr, owner, +proc, 0), 55);
    // Ending the dialog enables the owner again.
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(Platform::dialogBoxFromTemplate(bytes.data(), bytes.size(), nullptr, owner, endInInit, 9), 9);
    // A template cut to 10 bytes makes the modal call return -1.
    EXPECT_EQ(Platform::dialogBoxFromTemplate(bytes.data(), 10, nullptr, owner, endInInit, 9), -1);
    DestroyWindow(owner);
}

TEST_F(DialogTest, QuitDuringAModalDialogEndsItAndReachesTheOuterLoop) {
    auto bytes = signInTemplate().bytes();
    auto proc = [](HWND, UINT message, WPARAM, LPARAM) -> INT_PTR {
        if (message == WM_INITDIALOG)
            PostQuitMessage(3);
        return FALSE;
    };
    // A WM_QUIT during the modal loop ends it with a result of 0, and the quit must still reach
    // the outer loop, whose GetMessageW then returns FALSE with exit code 3.
    EXPECT_EQ(Platform::dialogBoxFromTemplate(bytes.data(), bytes.size(), nullptr, nullptr, +proc, 0), 0);
    MSG m;
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 3u);
}

TEST(Controls, ButtonsChangeStateOnClickByKind) {
    struct Case {
        const char* what;
        DWORD style;
        // The BM_GETCHECK value after each click: an auto three-state button cycles 1, 2, 0; a
        // manual check box never changes its own state; and a push button always reads 0.
        std::vector<LRESULT> afterClicks;
    } cases[] = {
        {"push button", BS_PUSHBUTTON, {0, 0}},
        {"auto check box", BS_AUTOCHECKBOX, {1, 0, 1}},
        {"manual check box", BS_CHECKBOX, {0, 0}},
        {"auto three-state", BS_AUTO3STATE, {1, 2, 0}},
    };
    // A dialog-class window acting as parent for the controls.
    HWND parent = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    for (const Case& c : cases) {
        HWND button = CreateWindowExW(0, L"BUTTON", L"", WS_CHILD | c.style, 0, 0, 10, 10, parent,
                                      reinterpret_cast<HMENU>(5), nullptr, nullptr);
        std::vector<LRESULT> seen;
        for (size_t i = 0; i < c.afterClicks.size(); ++i) {
            SendMessageW(button, BM_CLICK, 0, 0);
            seen.push_back(SendMessageW(button, BM_GETCHECK, 0, 0));
        }
        EXPECT_EQ(seen, c.afterClicks) << c.what;
        // A disabled button must ignore BM_CLICK.
        EnableWindow(button, FALSE);
        LRESULT before = SendMessageW(button, BM_GETCHECK, 0, 0);
        SendMessageW(button, BM_CLICK, 0, 0);
        EXPECT_EQ(SendMessageW(button, BM_GETCHECK, 0, 0), before) << c.what << ": a disabled button clicked";
        DestroyWindow(button);
    }
    DestroyWindow(parent);
}

TEST(Controls, EditKeepsItsLimitSelectionAndKind) {
    HWND parent = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    struct Case {
        const char* what;
        DWORD style;
        size_t limit;
        std::wstring typed;
        std::wstring expected;
    } cases[] = {
        {"plain", 0, 0, L"abc\rd", L"abcd"},
        {"limited", 0, 3, L"abcdef", L"abc"},
        {"numbers only", ES_NUMBER, 0, L"1a2", L"12"},
        {"read-only", ES_READONLY, 0, L"abc", L""},
        {"multi-line with Return", ES_MULTILINE | ES_WANTRETURN, 0, L"a\rb", L"a\r\nb"},
        {"backspace at the start", 0, 0, L"\bx\b\by", L"y"},
    };
    // A single-line edit drops '\r'; a limit of 3 keeps "abc"; ES_NUMBER drops letters; a
    // read-only edit takes nothing; and ES_WANTRETURN stores CR LF. A backspace on an empty edit
    // does nothing, so "\bx\b\by" leaves only "y".
    for (const Case& c : cases) {
        HWND edit = CreateWindowExW(0, L"Edit", L"", WS_CHILD | c.style, 0, 0, 10, 10, parent,
                                    reinterpret_cast<HMENU>(7), nullptr, nullptr);
        // A limit of 0 leaves the default in place.
        if (c.limit)
            SendMessageW(edit, EM_SETLIMITTEXT, c.limit, 0);
        for (wchar_t ch : c.typed)
            SendMessageW(edit, WM_CHAR, WPARAM(ch), 0);
        wchar_t text[32];
        GetWindowTextW(edit, text, 32);
        EXPECT_EQ(std::wstring(text), c.expected) << c.what;
        DestroyWindow(edit);
    }
    HWND edit = CreateWindowExW(0, L"Edit", L"hello", WS_CHILD, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr);
    // The selection 1 to 4 covers "ell", with the end excluded, and typing replaces it, giving "h"
    // + "X" + "o".
    SendMessageW(edit, EM_SETSEL, 1, 4);
    SendMessageW(edit, WM_CHAR, L'X', 0);
    wchar_t text[32];
    GetWindowTextW(edit, text, 32);
    EXPECT_EQ(std::wstring(text), L"hXo");
    DestroyWindow(parent);
}

TEST(Controls, ListBoxItemsSelectionAndHitTest) {
    HWND parent = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Tall enough for 5 items; LBS_SORT keeps the strings ordered as Apple, fig, pear.
    HWND sorted = CreateWindowExW(0, L"ListBox", L"", WS_CHILD | LBS_SORT | LBS_NOTIFY, 0, 0, 100,
                                  5 * kListBoxItemHeight, parent, reinterpret_cast<HMENU>(9), nullptr, nullptr);
    for (const wchar_t* s : {L"pear", L"Apple", L"fig"})
        SendMessageW(sorted, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    wchar_t text[16];
    SendMessageW(sorted, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(text));
    EXPECT_EQ(std::wstring(text), L"Apple");
    // Index 2 is "pear", 4 characters long; index 3 lies past the end.
    EXPECT_EQ(SendMessageW(sorted, LB_GETTEXTLEN, 2, 0), 4);
    EXPECT_EQ(SendMessageW(sorted, LB_GETTEXTLEN, 3, 0), LB_ERR);
    EXPECT_EQ(SendMessageW(sorted, LB_GETCURSEL, 0, 0), LB_ERR);
    EXPECT_EQ(SendMessageW(sorted, LB_SETCURSEL, 1, 0), 1);
    EXPECT_EQ(SendMessageW(sorted, LB_SETCURSEL, 8, 0), LB_ERR);
    EXPECT_EQ(SendMessageW(sorted, LB_GETCURSEL, 0, 0), LB_ERR) << "a failed LB_SETCURSEL clears the selection";
    SendMessageW(sorted, LB_SETITEMDATA, 2, 1);
    EXPECT_EQ(SendMessageW(sorted, LB_GETITEMDATA, 2, 0), 1);

    struct Hit {
        int x, y;
        LRESULT expected;
    } hits[] = {
        {5, 0, MAKELRESULT(0, 0)},
        {5, kListBoxItemHeight * 2 + 1, MAKELRESULT(2, 0)},
        {5, kListBoxItemHeight * 4, MAKELRESULT(2, 1)},
        {150, 1, MAKELRESULT(0, 1)},
    };
    // The low word is the nearest item and the high word is 1 when the point lies outside the
    // items: y = 4 item heights falls below the three items and yields item 2, and x = 150 lies
    // past the 100-pixel width.
    for (const Hit& h : hits)
        EXPECT_EQ(SendMessageW(sorted, LB_ITEMFROMPOINT, 0, MAKELPARAM(WORD(h.x), WORD(h.y))), h.expected)
            << h.x << "," << h.y;

    HWND multi = CreateWindowExW(0, L"ListBox", L"", WS_CHILD | LBS_MULTIPLESEL, 0, 0, 100, 100, parent, nullptr,
                                 nullptr, nullptr);
    for (const wchar_t* s : {L"a", L"b", L"c", L"d"})
        SendMessageW(multi, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
    // wParam TRUE selects, and lParam is the item index.
    SendMessageW(multi, LB_SETSEL, TRUE, 1);
    SendMessageW(multi, LB_SETSEL, TRUE, 3);
    int selected[4] = {};
    EXPECT_EQ(SendMessageW(multi, LB_GETSELCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(multi, LB_GETSELITEMS, 4, reinterpret_cast<LPARAM>(selected)), 2);
    EXPECT_EQ(selected[0], 1);
    EXPECT_EQ(selected[1], 3);
    // With room for a single index, only one is written.
    EXPECT_EQ(SendMessageW(multi, LB_GETSELITEMS, 1, reinterpret_cast<LPARAM>(selected)), 1)
        << "more indices written than the caller's array holds";
    DestroyWindow(parent);
}

TEST(Controls, ProgressPositionStaysInsideItsRange) {
    // The position starts in the default range of 0 to 100.
    HWND bar = CreateWindowExW(0, L"msctls_progress32", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    struct Step {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        LRESULT position;
    } steps[] = {
        {PBM_SETPOS, 50, 0, 50},     {PBM_SETPOS, 150, 0, 100},   {PBM_SETRANGE32, 10, 20, 20},
        {PBM_SETPOS, 5, 0, 10},      {PBM_DELTAPOS, 4, 0, 14},    {PBM_SETRANGE, 0, MAKELPARAM(0, 1000), 14},
        {PBM_SETPOS, 999, 0, 999},
    };
    // 150 is clamped to 100; the range 10 to 20 pulls the position down to 20; 5 is raised to 10;
    // a delta of 4 gives 14; the range 0 to 1000, with the minimum in the low word, leaves 14
    // where it is.
    for (const Step& s : steps) {
        SendMessageW(bar, s.message, s.wParam, s.lParam);
        EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), s.position) << s.message << " " << s.wParam;
    }
    DestroyWindow(bar);
}

}  // namespace
