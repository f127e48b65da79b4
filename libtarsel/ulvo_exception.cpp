/*
 * Builds the exceptions' texts. formatText fills a format from argument texts that the header has
 * already converted. The system-error exception appends the Windows message for its code before
 * the base class stores the wide and UTF-8 forms.
 */
#include "libtarsel/ulvo_exception.h"

#include "libtarsel/string_utils.h"
#include "platform/format_message.h"
#include "platform/local_memory.h"

namespace Tarsel {

std::wstring formatText(const std::wstring& format, const std::vector<std::wstring>& arguments) {
    std::wstring result;
    size_t next = 0;
    // "Copy %s: %d%%" with {"a", "5"} gives "Copy a: 5%". A "%" before any other character, or at
    // the very end, is copied as it is.
    for (size_t i = 0; i < format.size(); ++i) {
        wchar_t c = format[i];
        if (c == L'%' && i + 1 < format.size()) {
            wchar_t kind = format[i + 1];
            if (kind == L'%') {
                result += L'%';
                ++i;
                continue;
            }
            if ((kind == L's' || kind == L'd') && next < arguments.size()) {
                result += arguments[next++];
                ++i;
                continue;
            }
        }
        result += c;
    }
    return result;
}

namespace {

std::wstring systemMessage(DWORD error) {
    char* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the call store a LocalAlloc'd pointer in text, hence
    // the cast of its address and the LocalFree. A zero length falls back to "Error <code>", and
    // the trailing line break is trimmed.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string narrow = length ? std::string(text, length) : "Error " + std::to_string(error);
    if (text) LocalFree(text);
    while (!narrow.empty() && (narrow.back() == '\n' || narrow.back() == '\r'))
        narrow.pop_back();
    return FromUtf8String(narrow);
}

}  // namespace
}  // namespace Tarsel

UlvoException::UlvoException(std::wstring message, Literal)
    : m_message(std::move(message)), m_narrow(Tarsel::ToUtf8String(m_message)) {}

UlvoSysErrorException::UlvoSysErrorException(DWORD error, const std::wstring& message)
    : UlvoException(message + L" Error: " + Tarsel::systemMessage(error), Literal()), m_error(error) {}
