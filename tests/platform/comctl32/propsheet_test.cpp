// A three-page wizard on the module's page templates, driven by messages as the program's loop drives it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/comctl32/propsheet.h"
#include "platform/error.h"
#include "platform/gdi32/gdi32.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "platform/user32/controls.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"

namespace {

// Template ids of the three pages, looked up in the loaded module; a page that answers PSN_WIZNEXT
// or PSN_WIZBACK with one of these ids sends the sheet to the page made from it, as the steps with
// 142 and 140 below expect.
constexpr WORD kPageTemplates[] = {140, 141, 142};

// One notification as a page saw it: the page's index and the notification code. Equality lets a
// whole sequence be checked in one EXPECT_EQ.
struct Event {
    int page;
    UINT code;
    bool operator==(const Event&) const = default;
};

// Every notification any page received, in arrival order; SetUp clears it, and tests clear it
// again before the steps whose notifications they check.
std::vector<Event> events;
// What a page answers to a notification; 0 when not set.
std::map<std::pair<int, UINT>, LRESULT> answers;

// Shared dialog procedure of all pages. WM_INITDIALOG stores the page index from the
// PROPSHEETPAGEW lParam in DWLP_USER, which is how both the logging below and currentIndex tell
// pages apart. Each WM_NOTIFY is logged and answered through DWLP_MSGRESULT with the matching
// entry of answers, or 0; returning TRUE makes the sheet read that result.
INT_PTR pageProc(HWND page, UINT message, WPARAM, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        SetWindowLongPtrW(page, DWLP_USER, reinterpret_cast<const PROPSHEETPAGEW*>(lParam)->lParam);
        return TRUE;
    }
    // Only notifications are recorded; every other message is left to the default dialog handling.
    if (message != WM_NOTIFY)
        return FALSE;
    int index = int(GetWindowLongPtrW(page, DWLP_USER));
    UINT code = reinterpret_cast<const NMHDR*>(lParam)->code;
    events.push_back({index, code});
    auto answer = answers.find({index, code});
    // The answer reaches the sheet here; for example, -1 to PSN_WIZNEXT keeps the sheet on the
    // current page.
    SetWindowLongPtrW(page, DWLP_MSGRESULT, answer == answers.end() ? 0 : answer->second);
    return TRUE;
}

// Each test gets a fresh modeless three-page wizard, driven by posting messages and pumping them.
class WizardSheet : public ::testing::Test {
protected:
    // Loaded once for the suite as a data file; only its resources are used, for the page
    // templates and the sheet.
    static void SetUpTestSuite() {
        module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    }
    static void TearDownTestSuite() { FreeLibrary(module); }

    void SetUp() override {
        ASSERT_NE(module, nullptr);
        events.clear();
        answers.clear();
        HPROPSHEETPAGE pages[3];
        for (int i = 0; i < 3; ++i) {
            PROPSHEETPAGEW page{};
            page.dwSize = sizeof page;
            // PSP_HIDEHEADER makes these exterior pages, which the layout test expects to fill the
            // page area from the sheet's corner.
            page.dwFlags = PSP_HIDEHEADER;
            page.hInstance = module;
            page.pszTemplate = MAKEINTRESOURCEW(kPageTemplates[i]);
            page.pfnDlgProc = pageProc;
            // This index is what pageProc stores in DWLP_USER.
            page.lParam = i;
            pages[i] = CreatePropertySheetPageW(&page);
            ASSERT_NE(pages[i], nullptr);
        }
        PROPSHEETHEADERW header{};
        header.dwSize = sizeof header;
        // PSH_MODELESS makes PropertySheetW return the sheet window instead of running its own
        // loop, so the tests drive it with pump; -1 means no sheet was made.
        header.dwFlags = PSH_WIZARD97 | PSH_USEPAGELANG | PSH_WATERMARK | PSH_MODELESS;
        header.hInstance = module;
        header.nPages = 3;
        header.phpage = pages;
        INT_PTR result = PropertySheetW(&header);
        ASSERT_NE(result, -1);
        sheet = reinterpret_cast<HWND>(result);
    }
    void TearDown() override {
        // A test may already have ended the sheet, so only a window that still exists is
        // destroyed.
        if (IsWindow(sheet))
            DestroyWindow(sheet);
    }

    // Null once the sheet has ended, as after Finish or Close.
    HWND currentPage() const { return HWND(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }
    // Maps the current page back to its index; -1 when there is no current page.
    int currentIndex() const {
        HWND page = currentPage();
        return page ? int(GetWindowLongPtrW(page, DWLP_USER)) : -1;
    }
    // Runs posted messages through the sheet as the program's main loop does.
    void pump() {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            // PSM_ISDIALOGMESSAGE gives the sheet the first look at each message, so keys on a
            // page can reach its buttons; only messages it refuses are translated and dispatched.
            // The loop runs until the queue is empty, so messages posted while handling others are
            // run as well.
            if (!SendMessageW(sheet, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(&m))) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
    }
    void press(int button) {
        // Posted, not sent, so the press takes the same path through the queue as input handled by
        // the program's loop.
        PostMessageW(sheet, PSM_PRESSBUTTON, WPARAM(button), 0);
        pump();
    }
    void setButtons(DWORD flags) {
        // The flags decide which buttons are shown and enabled, and so what a later press does.
        PostMessageW(sheet, PSM_SETWIZBUTTONS, 0, LPARAM(flags));
        pump();
    }

    static HMODULE module;
    HWND sheet = nullptr;
};

HMODULE WizardSheet::module = nullptr;

TEST_F(WizardSheet, OpensOnTheFirstPageAsAChildOfTheSheet) {
    EXPECT_TRUE(IsWindowVisible(sheet));
    EXPECT_EQ(currentIndex(), 0);
    EXPECT_TRUE(IsChild(sheet, currentPage()));
    // The page is a plain child, without a popup frame or caption of its own.
    EXPECT_EQ(GetWindowLongPtrW(currentPage(), GWL_STYLE) & (WS_POPUP | WS_CAPTION), 0);
    EXPECT_EQ(events, (std::vector<Event>{{0, PSN_SETACTIVE}}));
}

// An exterior page fills the page area from the sheet's corner; the buttons lie below it, inside the sheet.
TEST_F(WizardSheet, ExteriorPageFillsThePageAreaAboveTheButtons) {
    RECT sheetClient, page;
    GetClientRect(sheet, &sheetClient);
    GetWindowRect(currentPage(), &page);
    POINT origin{0, 0};
    ClientToScreen(sheet, &origin);
    EXPECT_EQ(page.left, origin.x);
    EXPECT_EQ(page.top, origin.y);
    // The page is as wide as the sheet's client area.
    EXPECT_EQ(page.right - page.left, sheetClient.right) << "the sheet is as wide as its widest page";
    for (int id : {IDD_BACK, IDD_NEXT, IDCANCEL}) {
        RECT button;
        GetWindowRect(GetDlgItem(sheet, id), &button);
        // Each button lies strictly below the page and inside the sheet's client area at the
        // bottom and right.
        EXPECT_GT(button.top, page.bottom) << id;
        EXPECT_LT(button.bottom, origin.y + sheetClient.bottom) << id;
        EXPECT_LT(button.right, origin.x + sheetClient.right) << id;
    }
}

TEST_F(WizardSheet, NextAndBackFollowThePagesAnswers) {
    setButtons(PSWIZB_BACK | PSWIZB_NEXT);
    struct Step {
        int button;
        int page;          // the current page answering
        LRESULT answer;    // to WIZNEXT or WIZBACK
        int expected;      // current page afterwards
    };
    // Each step sets the current page's answer to the notification its button sends: 0 moves one
    // page, -1 stays, a template id jumps to the page made from it.
    const Step steps[] = {
        {PSBTN_NEXT, 0, 0, 1},     // on to the next page
        {PSBTN_NEXT, 1, -1, 1},    // the page keeps the sheet where it is
        {PSBTN_BACK, 1, 0, 0},     // back one page
        {PSBTN_NEXT, 0, 142, 2},   // straight to the page of that template
        {PSBTN_NEXT, 2, 0, 2},     // no page after the last
        {PSBTN_BACK, 2, 140, 0},   // back to a named page
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << "button " << step.button << " on page " << step.page);
        ASSERT_EQ(currentIndex(), step.page);
        UINT code = step.button == PSBTN_NEXT ? PSN_WIZNEXT : PSN_WIZBACK;
        // Replaced on every step, so only this page's answer to this code is set and every other
        // notification answers 0.
        answers = {{{step.page, code}, step.answer}};
        events.clear();
        press(step.button);
        EXPECT_EQ(currentIndex(), step.expected);
        ASSERT_FALSE(events.empty());
        // The press's notification comes first, from the old page; when the page changed, the new
        // page's PSN_SETACTIVE comes last.
        EXPECT_EQ(events.front(), (Event{step.page, code}));
        if (step.expected != step.page) {
            EXPECT_EQ(events.back(), (Event{step.expected, PSN_SETACTIVE}));
        }
        EXPECT_TRUE(IsWindowVisible(currentPage()));
    }
    // Only the current page is shown.
    int visible = 0;
    // Children with WS_EX_CONTROLPARENT are counted as pages, so the buttons are left out of the
    // count.
    for (HWND child = GetWindow(sheet, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        visible += IsWindowVisible(child) && GetWindowLongPtrW(child, GWL_EXSTYLE) & WS_EX_CONTROLPARENT;
    EXPECT_EQ(visible, 1);
}

TEST_F(WizardSheet, SetCurSelSkipsAPageThatRefusesActivation) {
    // Page 1 answers -1 to PSN_SETACTIVE and refuses activation; the sheet moves on to page 2 and
    // still reports success.
    answers = {{{1, PSN_SETACTIVE}, -1}};
    EXPECT_TRUE(SendMessageW(sheet, PSM_SETCURSEL, 1, 0));
    EXPECT_EQ(currentIndex(), 2);
    // Index 7 is past the three pages: the call fails and the current page stays.
    EXPECT_FALSE(SendMessageW(sheet, PSM_SETCURSEL, 7, 0));
    EXPECT_EQ(currentIndex(), 2);
}

TEST_F(WizardSheet, ButtonStatesDecideWhatAPressDoes) {
    // With no button flags set, neither Next nor Finish does anything.
    setButtons(0);  // busy: nothing can be pressed
    press(PSBTN_NEXT);
    press(PSBTN_FINISH);
    EXPECT_EQ(currentIndex(), 0);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(sheet, IDD_NEXT)));

    // PSWIZB_DISABLEDFINISH shows Finish in place of Next, disabled, so pressing it leaves the
    // sheet open.
    setButtons(PSWIZB_BACK | PSWIZB_DISABLEDFINISH);
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(sheet, IDD_NEXT)));
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(sheet, IDD_FINISH)));
    press(PSBTN_FINISH);
    EXPECT_NE(currentPage(), nullptr);

    // A page may refuse to finish; then it finishes, and the sheet reports no page.
    setButtons(PSWIZB_BACK | PSWIZB_FINISH);
    // An enabled Finish becomes the default button.
    EXPECT_EQ(LOWORD(SendMessageW(sheet, DM_GETDEFID, 0, 0)), IDD_FINISH);
    // A TRUE answer to PSN_WIZFINISH keeps the sheet open; the next press, with no answer set,
    // ends it.
    answers = {{{0, PSN_WIZFINISH}, TRUE}};
    press(PSBTN_FINISH);
    EXPECT_NE(currentPage(), nullptr);
    answers.clear();
    press(PSBTN_FINISH);
    EXPECT_EQ(currentPage(), nullptr);
    EXPECT_FALSE(IsWindowVisible(sheet));
}

TEST_F(WizardSheet, CancelAsksThePageAndResetsEveryMadePage) {
    press(PSBTN_NEXT);
    // TRUE to PSN_QUERYCANCEL keeps the sheet open on page 1.
    answers = {{{1, PSN_QUERYCANCEL}, TRUE}};
    press(PSBTN_CANCEL);
    EXPECT_EQ(currentIndex(), 1);
    answers.clear();
    events.clear();
    // WM_CLOSE asks page 1 again; with answer 0 the sheet ends and sends PSN_RESET to pages 0 and
    // 1, the ones made so far, while page 2 was never shown and gets none.
    PostMessageW(sheet, WM_CLOSE, 0, 0);
    pump();
    EXPECT_EQ(currentPage(), nullptr);
    EXPECT_EQ(events, (std::vector<Event>{{1, PSN_QUERYCANCEL}, {0, PSN_RESET}, {1, PSN_RESET}}));
}

TEST_F(WizardSheet, KeysOnAPageReachTheSheetsButtons) {
    HWND edit = GetDlgItem(currentPage(), 1008);
    ASSERT_NE(edit, nullptr);
    SetFocus(edit);
    // Posted to the control and pumped, Return goes through PSM_ISDIALOGMESSAGE and presses the
    // sheet's default button, which moves to page 1 here.
    PostMessageW(edit, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(edit, WM_KEYUP, VK_RETURN, 0);
    pump();
    EXPECT_EQ(currentIndex(), 1);
    // Messages for other windows are left to the caller.
    HWND other = CreateWindowExW(0, L"Static", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    MSG m{other, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    // The message is for a window outside the sheet, so the sheet returns FALSE and leaves it to
    // the caller's loop.
    EXPECT_FALSE(SendMessageW(sheet, PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(&m)));
    DestroyWindow(other);
}

// An interior page sits inside the margins, below the header band that shows the header picture.
TEST(PropertySheetPages, InteriorPageSitsBelowTheHeaderPicture) {
    HMODULE module = LoadLibraryExW(L"" ULVO_BINARY_DIR "/ja/Kivrel.dll.mui", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    PROPSHEETPAGEW description{};
    description.dwSize = sizeof description;
    description.hInstance = module;
    // Without PSP_HIDEHEADER this is an interior page.
    description.pszTemplate = MAKEINTRESOURCEW(163);
    description.pfnDlgProc = pageProc;
    HPROPSHEETPAGE pages[] = {CreatePropertySheetPageW(&description)};
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    // PSH_HEADER with pszbmHeader makes the sheet show that bitmap from the module in its header
    // band.
    header.dwFlags = PSH_WIZARD97 | PSH_HEADER | PSH_MODELESS;
    header.hInstance = module;
    header.nPages = 1;
    header.phpage = pages;
    header.pszbmHeader = MAKEINTRESOURCEW(132);
    HWND sheet = reinterpret_cast<HWND>(PropertySheetW(&header));
    ASSERT_NE(sheet, nullptr);
    HWND page = HWND(SendMessageW(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    RECT sheetClient, pageRect, pictureRect;
    GetClientRect(sheet, &sheetClient);
    GetWindowRect(page, &pageRect);
    POINT origin{0, 0};
    ClientToScreen(sheet, &origin);
    // The picture is the sheet's visible picture control.
    HWND picture = nullptr;
    for (HWND child = GetWindow(sheet, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        // Any visible child holding a bitmap counts as the picture; the last such child wins.
        if (IsWindowVisible(child) && SendMessageW(child, STM_GETIMAGE, IMAGE_BITMAP, 0))
            picture = child;
    }
    ASSERT_NE(picture, nullptr);
    GetWindowRect(picture, &pictureRect);
    EXPECT_EQ(pictureRect.right - pictureRect.left, 163);
    EXPECT_EQ(pictureRect.bottom - pictureRect.top, 40);
    EXPECT_LT(pictureRect.right, origin.x + sheetClient.right) << "the picture keeps a margin";
    EXPECT_GT(pageRect.top, pictureRect.bottom) << "the page is below the header band";
    EXPECT_GT(pageRect.left, origin.x);
    // The space left of the page equals the space right of it.
    EXPECT_EQ(pageRect.left - origin.x, origin.x + sheetClient.right - pageRect.right) << "equal side margins";
    DestroyWindow(sheet);
    FreeLibrary(module);
}

TEST(PropertySheetPages, BadDescriptionsAndSheetFormsAreRefused) {
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof page;
    page.pszTemplate = MAKEINTRESOURCEW(140);
    // A page description without a dialog procedure is refused.
    EXPECT_EQ(CreatePropertySheetPageW(&page), nullptr);  // no procedure
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    PROPSHEETHEADERW header{};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_WIZARD | PSH_MODELESS;
    // A header with no pages is refused with -1.
    EXPECT_EQ(PropertySheetW(&header), -1);  // no pages
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
