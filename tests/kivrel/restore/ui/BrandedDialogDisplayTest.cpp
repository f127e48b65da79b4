// The branded dialogs shown with GTK on a virtual screen, as the program shows them: where their pictures
// are transparent the screen shows the dialog's own colour (the pictures are blended over what the dialog
// is painted with, not over a square of another grey), and the title bar carries the product icon.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "platform/gdi32/gdi32.h"
#include "platform/gtk/display.h"
#include "platform/user32/dialog.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"
#include "tests/platform/gtk/virtual_screen.h"

namespace {

TEST(BrandedDialogDisplay, PicturesSitOnTheDialogColour) {
    if (!TestScreens::haveProgram("Xvfb"))
        GTEST_SKIP() << "Xvfb is needed";
    TestScreens::VirtualScreen screen("1280x800x24");
    std::string output;
    EXPECT_EQ(TestScreens::runChild(screen, "DISABLED_ShowBrandedDialogs", "", &output), 0) << output;
}

std::function<void(HWND)> whenShown;
int waits = 0;

// Runs from the modal loop once the dialog is on the screen; a busy machine may take a while to map it.
void onTimer(HWND, UINT, UINT_PTR id, DWORD) {
    KillTimer(nullptr, id);
    HWND dialog = GetActiveWindow() ? GetActiveWindow() : FindWindowW(L"#32770", nullptr);
    RECT placed;
    SIZE wanted;
    if (dialog && !Platform::shownPlacement(dialog, placed, wanted) && ++waits < 40) {
        SetTimer(nullptr, 0, 250, onTimer);
        return;
    }
    if (whenShown)
        whenShown(dialog);
}

// The dialog's pixel at a point of its client area.
uint32_t pixelAt(const std::vector<uint32_t>& pixels, int width, LONG x, LONG y) {
    return pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF;
}

TEST(DisplayChild, DISABLED_ShowBrandedDialogs) {
    ASSERT_TRUE(Platform::startDisplay());
    ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(ULVO_BINARY_DIR));
    ASSERT_NE(ResourcesHelper::getModule(), nullptr);
    DWORD face = GetSysColor(COLOR_BTNFACE);
    const uint32_t dialogColour = (face & 0xFF) << 16 | (face & 0xFF00) | (face >> 16 & 0xFF);
    struct Case {
        int templateId;
        std::function<Ulvo::BrandedDialog*()> make;
        std::vector<int> pictures;  // each with a transparent top-left corner
    };
    const std::vector<Case> cases = {
        {139, [] { return new Ulvo::ErrorDialog(L"リストアを完了できませんでした。"); }, {1060}},
        {103, [] { return new Ulvo::AboutDialog(L"バージョン 1.0"); }, {1060}},
        {161, [] { return new Ulvo::VantryHandoffDialog(); }, {1060, 1093}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.templateId);
        bool checked = false;
        whenShown = [&](HWND dialog) {
            std::vector<uint32_t> pixels;
            int width = 0, height = 0;
            EXPECT_TRUE(Platform::captureWindow(dialog, pixels, width, height));
            if (pixels.empty()) {
                EndDialog(dialog, IDCANCEL);
                return;
            }
            EXPECT_EQ(pixelAt(pixels, width, 2, 2), dialogColour) << "the dialog's own colour";
            POINT origin{0, 0};
            ClientToScreen(dialog, &origin);
            for (int id : c.pictures) {
                RECT picture;
                GetWindowRect(GetDlgItem(dialog, id), &picture);
                EXPECT_EQ(pixelAt(pixels, width, picture.left - origin.x + 1, picture.top - origin.y + 1), dialogColour)
                    << "the transparent corner of picture " << id;
            }
            EXPECT_EQ(Platform::shownIcons(dialog).size(), 3u) << "the product icon in the title bar";
            checked = true;
            EndDialog(dialog, IDOK);
        };
        waits = 0;
        SetTimer(nullptr, 0, 500, onTimer);
        Ulvo::BrandedDialog::show(c.make(), c.templateId, nullptr, 0);
        EXPECT_TRUE(checked);
    }
    whenShown = nullptr;
    ResourcesHelper::destroyInstance();
}

}  // namespace
