// Command lines split by the Windows rules: the program name ends at the first blank, or at its closing
// quote when it starts with one, and takes no escapes. In the other arguments 2n backslashes before a
// quote are n backslashes and the quote opens or closes quoting, 2n+1 are n backslashes and a literal
// quote; other backslashes are themselves; inside quotes a doubled quote is a literal one that also ends
// the quoting.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/local_memory.h"
#include "platform/path.h"
#include "platform/shell32/shell32.h"

namespace {

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::vector<std::wstring> split(const wchar_t* s) {
    std::vector<std::wstring> args(1);
    if (*s == L'"') {
        for (++s; *s && *s != L'"'; ++s)
            args[0] += *s;
        if (*s)
            ++s;
    } else {
        for (; *s && !isBlank(*s); ++s)
            args[0] += *s;
    }
    while (true) {
        while (isBlank(*s))
            ++s;
        if (!*s)
            break;
        std::wstring arg;
        bool quoted = false;
        while (*s && (quoted || !isBlank(*s))) {
            size_t backslashes = 0;
            while (*s == L'\\') {
                ++backslashes;
                ++s;
            }
            if (*s != L'"') {
                arg.append(backslashes, L'\\');
                if (*s && (quoted || !isBlank(*s)))
                    arg += *s++;
                continue;
            }
            arg.append(backslashes / 2, L'\\');
            if (backslashes % 2) {
                arg += *s++;
            } else if (quoted && s[1] == L'"') {
                arg += L'"';
                quoted = false;
                s += 2;
            } else {
                quoted = !quoted;
                ++s;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::wstring ownPath() {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::wstring path;
    if (length > 0)
        Platform::widePath(std::string(buffer, size_t(length)), path);
    return path;
}

}  // namespace

LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* count) {
    if (!commandLine || !count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args = *commandLine ? split(commandLine) : std::vector<std::wstring>{ownPath()};
    // One block: the pointers, a null one, then the strings.
    size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
    for (const auto& arg : args)
        bytes += (arg.size() + 1) * sizeof(wchar_t);
    auto block = static_cast<LPWSTR*>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block)
        return nullptr;
    auto text = reinterpret_cast<wchar_t*>(block + args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) {
        block[i] = text;
        std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(wchar_t));
        text += args[i].size() + 1;
    }
    block[args.size()] = nullptr;
    *count = int(args.size());
    return block;
}
