#include "platform/program_start.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/error.h"
#include "platform/path.h"
#include "platform/user32/message.h"
#include "platform/user32/remote.h"

namespace {

std::wstring& commandLine() {
    static std::wstring line;
    return line;
}

// Stands for the program's image; resource modules have handles of their own.
char programImage;

bool isBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

LPWSTR GetCommandLineW() { return commandLine().data(); }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (module && module != &programImage) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::wstring path;
    if (length <= 0 || !Platform::widePath(std::string(buffer, size_t(length)), path)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() >= size) {
        // Windows cuts the path and still ends it with a zero.
        std::wmemcpy(fileName, path.data(), size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, path.c_str(), path.size() + 1);
    return DWORD(path.size());
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    if (moduleName) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return &programImage;
}

BOOL IsDebuggerPresent() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atoi(line.c_str() + 10) != 0;
    return FALSE;
}

void DebugBreak() { ::raise(SIGTRAP); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

namespace Platform {

std::wstring quoteArgument(const std::wstring& argument) {
    bool plain = !argument.empty();
    for (wchar_t c : argument)
        if (isBlank(c) || c == L'"')
            plain = false;
    if (plain)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote escape; the quote itself takes one more.
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    return quoted + L'"';
}

void setCommandLine(int argc, char** argv) {
    std::wstring line;
    for (int i = 0; i < argc; ++i) {
        std::wstring argument;
        if (!widePath(argv[i], argument))
            continue;  // not text: no option of the program can be spelt so
        if (i == 0) {
            // The program's name takes no escapes: quotes only, when it holds a blank.
            std::wstring name;
            for (wchar_t c : argument)
                if (c != L'"') name += c;
            line = name.find_first_of(L" \t") == std::wstring::npos ? name : L"\"" + name + L"\"";
        } else {
            line += L' ';
            line += quoteArgument(argument);
        }
    }
    commandLine() = line;
}

void deliverSessionEndSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // A program started in the background of a script inherits an ignored SIGINT, which would never
    // arrive; a SIGHUP ignored on purpose (nohup) stays ignored.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    std::thread([signals] {
        int signal = 0;
        sigwait(&signals, &signal);
        // The program may still be starting: its window comes soon, or the process ends without one.
        HWND window = nullptr;
        while (!(window = User32::findLocalWindow(nullptr, nullptr)))
            Sleep(50);
        if (SendMessageW(window, WM_QUERYENDSESSION, 0, 0))
            SendMessageW(window, WM_ENDSESSION, TRUE, 0);
        sigwait(&signals, &signal);
        _exit(128 + signal);
    }).detach();
}

}  // namespace Platform
