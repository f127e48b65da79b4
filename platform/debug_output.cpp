#include "platform/debug_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/unicode.h"

namespace {

void writeAll(const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = ::write(STDERR_FILENO, text, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;  // nobody listens: as on Windows without a debugger, the text is lost
        text += written;
        length -= static_cast<size_t>(written);
    }
}

}  // namespace

void OutputDebugStringA(const char* text) {
    if (text == nullptr)
        return;
    const DWORD savedError = GetLastError();
    writeAll(text, std::strlen(text));
    SetLastError(savedError);
}

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr)
        return;
    const DWORD savedError = GetLastError();
    // Characters without a UTF-8 form become U+FFFD rather than losing the whole text.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size > 1) {
        std::string narrow(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
        writeAll(narrow.data(), static_cast<size_t>(size - 1));
    }
    SetLastError(savedError);
}
