#pragma once
// Builds extended dialog templates in memory, byte for byte as a resource compiler lays them out, for
// tests that need a dialog without a resource module.

#include <cstring>
#include <string>
#include <vector>

#include "platform/user32/controls.h"
#include "platform/user32/dialog_template.h"

namespace TestSupport {

class DialogTemplateBuilder {
public:
    // A dialog in the 8-point shell font.
    DialogTemplateBuilder(DWORD style, short cx, short cy, const std::u16string& title = u"") {
        put<WORD>(1);
        put<WORD>(0xFFFF);
        put<DWORD>(0);  // help id
        put<DWORD>(0);  // extended style
        put<DWORD>(style | DS_SETFONT);
        countAt_ = bytes_.size();
        put<WORD>(0);
        put<short>(0);
        put<short>(0);
        put<short>(cx);
        put<short>(cy);
        put<WORD>(0);  // no menu
        put<WORD>(0);  // the dialog class
        text(title);
        put<WORD>(8);
        put<WORD>(400);
        put<BYTE>(0);
        put<BYTE>(1);
        text(u"MS Shell Dlg");
    }

    // A control of a predefined class (0x80 button, 0x81 edit, 0x82 static, 0x83 list box).
    DialogTemplateBuilder& control(WORD classAtom, DWORD id, DWORD style, short x, short y, short cx, short cy,
                                   const std::u16string& title) {
        begin(id, style, x, y, cx, cy);
        put<WORD>(0xFFFF);
        put<WORD>(classAtom);
        text(title);
        put<WORD>(0);
        return *this;
    }

    // A control of a class named by text.
    DialogTemplateBuilder& control(const std::u16string& className, DWORD id, DWORD style, short x, short y,
                                   short cx, short cy, const std::u16string& title) {
        begin(id, style, x, y, cx, cy);
        text(className);
        text(title);
        put<WORD>(0);
        return *this;
    }

    const std::vector<BYTE>& bytes() const { return bytes_; }

private:
    template <class T>
    void put(T value) {
        size_t at = bytes_.size();
        bytes_.resize(at + sizeof(T));
        std::memcpy(bytes_.data() + at, &value, sizeof(T));
    }

    void text(const std::u16string& s) {
        for (char16_t c : s)
            put<WORD>(WORD(c));
        put<WORD>(0);
    }

    void begin(DWORD id, DWORD style, short x, short y, short cx, short cy) {
        while (bytes_.size() % 4)
            bytes_.push_back(0);
        put<DWORD>(0);
        put<DWORD>(0);
        put<DWORD>(style | WS_CHILD | WS_VISIBLE);
        put<short>(x);
        put<short>(y);
        put<short>(cx);
        put<short>(cy);
        put<DWORD>(id);
        WORD count;
        std::memcpy(&count, bytes_.data() + countAt_, sizeof count);
        ++count;
        std::memcpy(bytes_.data() + countAt_, &count, sizeof count);
    }

    std::vector<BYTE> bytes_;
    size_t countAt_;
};

}  // namespace TestSupport
