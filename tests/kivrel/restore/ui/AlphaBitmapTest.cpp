// Alpha-blended bitmaps: the premultiplied image and its blend over a control's background, checked
// against values worked out by hand from the bitmap's pixels, with clipping to the control and to a
// rectangle, and the picture control's procedure put back when the object goes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kivrel/restore/ui/AlphaBitmap.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/user32/controls.h"
#include "platform/user32/message.h"
#include "platform/user32/window.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/resource_module.h"

namespace {

struct Pixel {
    uint8_t r, g, b, a;
};

// A 32-bit bottom-up BMP file of one row.
std::string bmpFile(const std::vector<Pixel>& row) {
    std::string body;
    for (const Pixel& p : row)
        body += {char(p.b), char(p.g), char(p.r), char(p.a)};
    auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::string info = le32(40) + le32(uint32_t(row.size())) + le32(1) + le16(1) + le16(32) + le32(0) +
                       le32(uint32_t(body.size())) + le32(2835) + le32(2835) + le32(0) + le32(0);
    return "BM" + le32(uint32_t(14 + info.size() + body.size())) + le32(0) + le32(14 + 40) + info + body;
}

// Blended over the dialog grey (240, 240, 240), worked out by hand: colour * alpha / 255 (fraction
// dropped), plus the background's 240 * (255 - alpha) / 255 (rounded).
const std::vector<Pixel> kRow = {{200, 100, 50, 128}, {10, 20, 30, 0}, {1, 2, 3, 255}, {255, 255, 255, 64}};
const uint32_t kBlended[] = {0xDCAA91, 0xF0F0F0, 0x010203, 0xF4F4F4};

class AlphaBitmapTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPeers::runCommand({"mkdir", "-p", dir_.file("ja")});
        TestPeers::writeFile(dir_.file("ja/row.bmp"), bmpFile(kRow));
        TestPeers::buildResourceModule(dir_.file("ja"), "LANGUAGE 0x11, 0x01\n900 BITMAP \"row.bmp\"\n");
        ResourcesHelper::createInstance(L"ja", Quarnel::toUtf16(dir_.path()));
        ASSERT_NE(ResourcesHelper::getModule(), nullptr);
        dialog_ = CreateWindowExW(0, L"#32770", L"", WS_POPUP, 0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    }

    void TearDown() override {
        DestroyWindow(dialog_);
        ResourcesHelper::destroyInstance();
    }

    HWND picture(int width, int height) {
        return CreateWindowExW(0, L"Static", L"", WS_CHILD | WS_VISIBLE | SS_BITMAP, 10, 10, width, height, dialog_,
                               nullptr, nullptr, nullptr);
    }

    static std::vector<uint32_t> painted(HWND hwnd) {
        SendMessageW(hwnd, WM_PAINT, 0, 0);
        std::vector<uint32_t> pixels;
        int width, height;
        EXPECT_TRUE(Platform::windowPixels(hwnd, pixels, width, height));
        for (uint32_t& p : pixels)
            p &= 0xFFFFFF;
        return pixels;
    }

    TestPeers::TempDir dir_;
    HWND dialog_ = nullptr;
};

TEST_F(AlphaBitmapTest, PremultipliedImageHoldsColourTimesAlpha) {
    Ulvo::WindowlessAlphaControl control(900);
    ASSERT_EQ(control.description().bmWidth, 4);
    HDC screen = GetDC(dialog_);
    auto image = control.makePremultipliedImage(screen);
    BITMAP section;
    GetObjectW(image.bitmap, sizeof section, &section);
    auto bits = static_cast<const uint32_t*>(section.bmBits);
    EXPECT_EQ(bits[0], 0x80643219u) << "(200, 100, 50) at alpha 128 is (100, 50, 25)";
    EXPECT_EQ(bits[1], 0x00000000u);
    EXPECT_EQ(bits[2], 0xFF010203u);
    image.release();
    ReleaseDC(dialog_, screen);
}

TEST_F(AlphaBitmapTest, PictureControlBlendsOverItsBackgroundClippedToItsSize) {
    for (int width : {4, 6, 2}) {
        HWND hwnd = picture(width, 3);
        {
            Ulvo::AlphaBitmap bitmap(900, hwnd);
            std::vector<uint32_t> pixels = painted(hwnd);
            for (int x = 0; x < width; ++x) {
                EXPECT_EQ(pixels[size_t(x)], x < 4 ? kBlended[x] : 0xF0F0F0u) << "width " << width << " x " << x;
                EXPECT_EQ(pixels[size_t(width + x)], 0xF0F0F0u) << "the bitmap has one row";
            }
            EXPECT_EQ(painted(hwnd), pixels) << "a repaint blends over the background, not over the last paint";
        }
        EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
        EXPECT_NE(GetWindowLongPtrW(hwnd, GWLP_WNDPROC), 0);
        DestroyWindow(hwnd);
    }
}

TEST_F(AlphaBitmapTest, WindowlessControlPaintsFromTheRectanglesCornerClippedToIt) {
    HWND hwnd = picture(40, 10);
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd, &paint);
    Ulvo::WindowlessAlphaControl control(900);
    RECT rect{30, 4, 33, 6};  // three pixels wide: the fourth bitmap pixel is cut off
    control.paint(dc, rect);
    EndPaint(hwnd, &paint);
    std::vector<uint32_t> pixels;
    int width, height;
    ASSERT_TRUE(Platform::windowPixels(hwnd, pixels, width, height));
    auto at = [&](int x, int y) { return pixels[size_t(y * width + x)] & 0xFFFFFF; };
    EXPECT_EQ(at(30, 4), kBlended[0]);
    EXPECT_EQ(at(32, 4), kBlended[2]);
    EXPECT_EQ(at(33, 4), 0xF0F0F0u);
    EXPECT_EQ(at(29, 4), 0xF0F0F0u);
    DestroyWindow(hwnd);
}

TEST_F(AlphaBitmapTest, MissingBitmapLeavesTheBackgroundUnchanged) {
    HWND hwnd = picture(4, 2);
    {
        Ulvo::AlphaBitmap bitmap(901, hwnd);
        for (uint32_t p : painted(hwnd))
            EXPECT_EQ(p, 0xF0F0F0u);
    }
    DestroyWindow(hwnd);
}

}  // namespace
