/*
 * Parses dialog template bytes, in both the plain layout and the extended one, into a
 * DialogTemplate with its items. A Reader walks the bytes with bounds checks; its ok flag turns
 * false on the first short or malformed read and stays false, and later reads then yield zeroes.
 * The parser reads everything, checks the flag once and returns nothing on any failure. A table
 * maps the predefined class ordinals to class names.
 */
#include "platform/user32/dialog_template.h"

#include <cstring>

namespace Platform {
namespace {

class Reader {
public:
    Reader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }

    template <class T>
    T read() {
        T value{};
        // The offset never passes size_, since alignToDword clamps it, so the subtraction cannot
        // wrap.
        if (!ok_ || size_ - offset_ < sizeof(T)) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        return value;
    }

    // A zero-terminated UTF-16 string; pairs of surrogates become one character.
    std::wstring string() {
        std::wstring text;
        for (;;) {
            WORD unit = read<WORD>();
            if (!ok_ || unit == 0)
                return text;
            // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600. A lone low surrogate is kept as it is.
            if (unit >= 0xD800 && unit < 0xDC00) {
                WORD low = read<WORD>();
                if (!ok_ || low < 0xDC00 || low >= 0xE000) {
                    ok_ = false;
                    return text;
                }
                text.push_back(wchar_t(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            } else {
                text.push_back(wchar_t(unit));
            }
        }
    }

    NameOrOrdinal nameOrOrdinal() {
        NameOrOrdinal name;
        WORD first = read<WORD>();
        // 0xFFFF marks an ordinal, 0 an empty name, and anything else is the first unit of a
        // string, so the reader steps back to reread it.
        if (first == 0xFFFF) {
            name.isOrdinal = true;
            name.ordinal = read<WORD>();
        } else if (first != 0) {
            offset_ -= sizeof(WORD);
            name.text = string();
        }
        return name;
    }

    std::vector<BYTE> bytes(size_t count) {
        if (!ok_ || size_ - offset_ < count) {
            ok_ = false;
            return {};
        }
        std::vector<BYTE> out(data_ + offset_, data_ + offset_ + count);
        offset_ += count;
        return out;
    }

    // Alignment is counted from the start of the template data.
    void alignToDword() {
        size_t aligned = (offset_ + 3) & ~size_t(3);
        // The last item may end without padding.
        offset_ = aligned <= size_ ? aligned : size_;
    }

private:
    const BYTE* data_;
    size_t size_;
    size_t offset_ = 0;
    bool ok_ = true;
};

void readGeometry(Reader& in, short& x, short& y, short& cx, short& cy) {
    x = in.read<short>();
    y = in.read<short>();
    cx = in.read<short>();
    cy = in.read<short>();
}

}  // namespace

std::optional<DialogTemplate> parseDialogTemplate(const void* data, size_t size) {
    if (!data)
        return std::nullopt;
    Reader in(static_cast<const BYTE*>(data), size);
    DialogTemplate t;
    WORD version = in.read<WORD>();
    WORD signature = in.read<WORD>();
    // Otherwise the first two words are the low and high halves of the style.
    t.extended = version == 1 && signature == 0xFFFF;
    if (t.extended) {
        t.helpId = in.read<DWORD>();
        t.exStyle = in.read<DWORD>();
        t.style = in.read<DWORD>();
    } else {
        t.style = DWORD(version) | (DWORD(signature) << 16);
        t.exStyle = in.read<DWORD>();
    }
    WORD count = in.read<WORD>();
    readGeometry(in, t.x, t.y, t.cx, t.cy);
    t.menu = in.nameOrOrdinal();
    t.windowClass = in.nameOrOrdinal();
    t.title = in.string();
    if (t.style & DS_SETFONT) {
        t.pointSize = in.read<WORD>();
        if (t.extended) {
            t.weight = in.read<WORD>();
            t.italic = in.read<BYTE>();
            t.charset = in.read<BYTE>();
        }
        t.typeface = in.string();
    }
    // Items are read only while the reader is ok, each starting on a 4-byte boundary.
    for (WORD i = 0; i < count && in.ok(); ++i) {
        in.alignToDword();
        DialogItemTemplate item;
        if (t.extended) {
            item.helpId = in.read<DWORD>();
            item.exStyle = in.read<DWORD>();
            item.style = in.read<DWORD>();
        } else {
            item.style = in.read<DWORD>();
            item.exStyle = in.read<DWORD>();
        }
        readGeometry(in, item.x, item.y, item.cx, item.cy);
        // The extended layout stores a 4-byte id, the plain one a 2-byte id.
        item.id = t.extended ? in.read<DWORD>() : in.read<WORD>();
        item.windowClass = in.nameOrOrdinal();
        item.title = in.nameOrOrdinal();
        // A byte count, followed by that many bytes of creation data.
        WORD extra = in.read<WORD>();
        item.creationData = in.bytes(extra);
        t.items.push_back(std::move(item));
    }
    if (!in.ok())
        return std::nullopt;
    return t;
}

// An unknown ordinal gives an empty name.
const wchar_t* predefinedClassName(WORD atom) {
    switch (atom) {
    case 0x80:
        return L"Button";
    case 0x81:
        return L"Edit";
    case 0x82:
        return L"Static";
    case 0x83:
        return L"ListBox";
    case 0x84:
        return L"ScrollBar";
    case 0x85:
        return L"ComboBox";
    }
    return L"";
}

}  // namespace Platform
