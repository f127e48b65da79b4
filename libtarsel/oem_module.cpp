/*
 * Loads a resource-only module once per process and reads strings from its string table for the
 * library's messages. One process-wide OemModule holds the handle behind a mutex, which
 * initOemModule, freeOemModule and loadResourceString all take. loadResourceString decodes a
 * string-table block by hand, trying the invariant language first and then US English.
 * formatResourceMessage passes the text through formatMessageTemplate's %n replacement.
 */
#include "libtarsel/oem_module.h"

#include <unistd.h>

#include <cwctype>
#include <mutex>

#include "platform/path.h"
#include "platform/resource.h"

namespace Tarsel {
namespace {

constexpr WORD kInvariantLanguage = 0x007F;
// English as US English: a module with neutral English only is found through it as well.
constexpr WORD kEnglish = 0x0409;

struct OemModule {
    std::mutex mutex;
    HMODULE module = nullptr;
};

OemModule& oem() {
    // Allocated and never deleted, so the object is not destroyed with the other statics and stays
    // usable until the process ends.
    static OemModule* instance = new OemModule;
    return *instance;
}

std::wstring programFolder() {
    char exe[4096];
    // readlink writes no terminator, so the returned size bounds the string; the folder is
    // everything before the last slash.
    ssize_t size = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (size <= 0) return std::wstring();
    std::string path(exe, size_t(size));
    std::wstring wide;
    Platform::widePath(path.substr(0, path.rfind('/')), wide);
    return wide;
}

// String `id` of one language's block: 16 entries of a UTF-16 length and that many UTF-16 units.
bool findString(HMODULE module, int id, WORD language, std::wstring& text) {
    // Strings are stored 16 to a block, in block id / 16 + 1. For example, id 1847 is entry 7 of
    // block 116.
    HRSRC found = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(WORD(id / 16 + 1)), language);
    if (!found) return false;
    const auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
    size_t size = SizeofResource(module, found);
    if (!data) return false;
    size_t at = 0;
    auto unit = [&](size_t offset) { return char16_t(data[offset] | (data[offset + 1] << 8)); };
    // Skips the entries before the wanted one, each 2 bytes of length plus 2 per unit. Bounds are
    // checked first, so a short block gives false.
    for (int entry = 0; entry < id % 16; ++entry) {
        if (at + 2 > size) return false;
        at += 2 + 2 * size_t(unit(at));
    }
    if (at + 2 > size) return false;
    size_t length = unit(at);
    at += 2;
    // A zero length marks an absent string, so the search moves on to the next language.
    if (length == 0 || at + 2 * length > size) return false;
    std::u16string utf16;
    for (size_t i = 0; i < length; ++i)
        utf16 += unit(at + 2 * i);
    while (!utf16.empty() && utf16.back() == 0)
        utf16.pop_back();
    text.clear();
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // A high surrogate followed by a low one becomes one code point; an unpaired surrogate is
        // kept as it is.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[++i] - 0xDC00);
        text += wchar_t(c);
    }
    return true;
}

}  // namespace

void initOemModule() {
    std::wstring folder = programFolder();
    if (!folder.empty()) initOemModule(folder + L"/oem.dll");
}

void initOemModule(const std::wstring& path) {
    OemModule& o = oem();
    std::lock_guard<std::mutex> lock(o.mutex);
    // Only the first successful load is kept; a failed load leaves the handle null, so a later
    // call can try again.
    if (!o.module) o.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

void freeOemModule() {
    OemModule& o = oem();
    std::lock_guard<std::mutex> lock(o.mutex);
    if (!o.module) return;
    Platform::freeResourceModule(o.module);
    o.module = nullptr;
}

std::wstring loadResourceString(int id) {
    OemModule& o = oem();
    std::lock_guard<std::mutex> lock(o.mutex);
    std::wstring text;
    if (!o.module || id < 0) return text;
    for (WORD language : {kInvariantLanguage, kEnglish}) {
        if (findString(o.module, id, language, text)) return text;
    }
    return std::wstring();
}

std::wstring formatMessageTemplate(const std::wstring& text, const std::vector<std::wstring>& inserts) {
    std::wstring result;
    for (size_t i = 0; i < text.size() && result.size() < kMaxMessageLength; ++i) {
        // A percent sign at the very end is copied literally.
        if (text[i] != L'%' || i + 1 >= text.size()) {
            result += text[i];
            continue;
        }
        if (text[i + 1] == L'%') {
            result += L'%';
            ++i;
            continue;
        }
        size_t digits = 0, number = 0;
        // Reads at most two digits. With one insert, "%10" reads 10, which is out of range, so the
        // percent sign and both digits stay literal.
        while (digits < 2 && i + 1 + digits < text.size() && std::iswdigit(text[i + 1 + digits]))
            number = number * 10 + size_t(text[i + 1 + digits++] - L'0');
        if (digits && number >= 1 && number <= inserts.size()) {
            result += inserts[number - 1];
            i += digits;
        } else {
            result += text[i];
        }
    }
    // The last insert may push the result past the cap before the loop checks it, so the result is
    // cut here.
    if (result.size() > kMaxMessageLength) result.resize(kMaxMessageLength);
    return result;
}

std::wstring formatResourceMessage(int id, const std::vector<std::wstring>& inserts) {
    std::wstring text = loadResourceString(id);
    return text.empty() ? text : formatMessageTemplate(text, inserts);
}

}  // namespace Tarsel
