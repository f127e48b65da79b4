#pragma once
// Dialog templates as resource modules store them: the extended form (DLGTEMPLATEEX with its
// DLGITEMTEMPLATEEX items) and the plain one, in little-endian UTF-16. The parser checks every length
// against the bytes it was given, so a damaged template is refused rather than read past its end.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/user32/types.h"

constexpr DWORD DS_SETFONT = 0x40;
constexpr DWORD DS_MODALFRAME = 0x80;
constexpr DWORD DS_FIXEDSYS = 0x8;
constexpr DWORD DS_CONTROL = 0x400;
constexpr DWORD DS_CENTER = 0x800;
constexpr DWORD DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

namespace Platform {

// A name that is either text or a 16-bit ordinal (a resource id, or the atom of a predefined class).
struct NameOrOrdinal {
    std::wstring text;
    WORD ordinal = 0;
    bool isOrdinal = false;
};

struct DialogItemTemplate {
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    DWORD id = 0;
    NameOrOrdinal windowClass;  // ordinals 0x80-0x85 are the predefined classes
    NameOrOrdinal title;        // an ordinal names a picture for a picture control
    std::vector<BYTE> creationData;
};

struct DialogTemplate {
    bool extended = false;
    DWORD helpId = 0;
    DWORD exStyle = 0;
    DWORD style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    NameOrOrdinal menu;
    NameOrOrdinal windowClass;
    std::wstring title;
    WORD pointSize = 0;
    WORD weight = 0;
    BYTE italic = 0;
    BYTE charset = 0;
    std::wstring typeface;
    std::vector<DialogItemTemplate> items;
};

// Null when the bytes are not a whole template.
std::optional<DialogTemplate> parseDialogTemplate(const void* data, size_t size);

// The class name of a predefined class atom ("Button", "Edit", ...), empty for any other value.
const wchar_t* predefinedClassName(WORD atom);

}  // namespace Platform
