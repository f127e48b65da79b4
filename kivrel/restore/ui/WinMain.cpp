// The program's entry on the user-interface thread: command line, language module, log, single instance,
// then the main window, the message loop and the tear-down.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/ui/BrandedDialog.h"
#include "kivrel/restore/ui/CommandLine.h"
#include "kivrel/restore/ui/HandOver.h"
#include "kivrel/restore/ui/MainWindow.h"
#include "kivrel/restore/ui/StartUpLogging.h"
#include "kivrel/restore/ui/StartUpStatics.h"
#include "platform/comctl32/comctl32.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/program_start.h"
#include "platform/resource.h"
#include "platform/user32/menu.h"
#include "platform/user32/window.h"
#include "quarnel/config.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace {

// An instance started elevated waits this long for the one that started it to close.
constexpr DWORD kElevateWaitMs = 60000;
// With the 60000 ms limit, this gives at most 600 polls.
constexpr DWORD kElevatePollMs = 100;

std::wstring runningProgram() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length equal to MAX_PATH may mean the path was cut, so that case also gives an empty
    // string.
    return length && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

bool sameFile(const std::wstring& a, const std::wstring& b) {
    std::string first, second;
    struct stat one {}, two {};
    // Device and inode are compared, so two spellings of one file match. If either path cannot be
    // stat'd, the answer is false.
    return Platform::narrowPath(a, first) && Platform::narrowPath(b, second) && ::stat(first.c_str(), &one) == 0 &&
           ::stat(second.c_str(), &two) == 0 && one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

// The target of the resume entry: the running program. A path given on the command line is taken only
// when it names that very file (the name a user knows it by), never another program.
std::wstring programPath(const std::wstring& given) {
    const std::wstring running = runningProgram();
    if (!given.empty() && sameFile(given, running)) return given;
    return running;
}

std::wstring loadString(UINT id) {
    wchar_t text[100];
    const int length = LoadStringW(ResourcesHelper::getModule(), id, text, 100);
    // A failed load, which returns 0 or less, gives an empty string.
    return std::wstring(text, size_t(std::max(length, 0)));
}

}  // namespace

int wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int showCommand) {
    using namespace Ulvo;
    Quarnel::Logger::ptr log = Quarnel::Logger::root();
    OptionMap options;
    parseCommandLine(options);
    // The debug option waits with no time limit until a debugger attaches, then breaks into it.
    if (!lookupOption(options, L"debug").empty()) {
        while (!IsDebuggerPresent()) Sleep(100);
        DebugBreak();
    }
    const std::wstring path = programPath(lookupOption(options, L"origExePath"));
    const bool resume = !lookupOption(options, L"resume").empty();
    const bool elevate = !lookupOption(options, L"elevate").empty();

    const std::wstring language = lookupOption(options, L"language");
    // The language module is loaded before anything reads texts. An empty language means the
    // user's languages.
    ResourcesHelper::createInstance(language);
    if (!ResourcesHelper::getModule())
        std::fprintf(stderr, "UlvoOxbrae: no language module for %s beside the program\n",
                     language.empty() ? "the user's languages" : Quarnel::toUtf8(language).c_str());
    if (!language.empty()) setAppLocale(ResourcesHelper::toCrtLocaleName(language));
    // Logging is set up after the language module because the log folder's name comes from
    // ResourcesHelper.
    setUpLogging();
    try {
        Quarnel::Config::applyEnvironment();
    } catch (...) {
        QUARNEL_LOG_ERROR(log) << "The environment holds a variable that is not text; the settings from the "
                                  "environment were not all read";
    }

    StartUpValues& values = startUp();
    // The title is cut to 99 characters. The title and class name together are what FindWindowW
    // matches to detect another instance.
    values.title = ResourcesHelper::loadTitle().substr(0, 99);
    values.className = loadString(109);
    std::replace(values.version.begin(), values.version.end(), ',', '.');
    Quarnel::Config::lookup<std::string>("zowk.version", values.version, "");
    QUARNEL_LOG_INFO(log) << "Starting up " << Quarnel::toUtf8(values.title) << ", version: " << values.version;
    QUARNEL_LOG_INFO(log) << "Starting from directory: " << Quarnel::toUtf8(path);

    const std::wstring launchPath = lookupOption(options, L"kvd");
    // A second instance that was not elevated hands its "kvd" launch path to the running window
    // and exits with 0. An elevated instance instead waits for the running window to disappear, or
    // gives up after the limit.
    if (HWND running = FindWindowW(values.className.c_str(), values.title.c_str())) {
        if (!elevate) {
            QUARNEL_LOG_INFO(log) << "Found another " << Quarnel::toUtf8(values.title)
                                  << " process already running; terminating.";
            handOverTo(running, launchPath);
            return 0;
        }
        DWORD waited = 0;
        while (FindWindowW(values.className.c_str(), values.title.c_str())) {
            if (waited >= kElevateWaitMs) {
                QUARNEL_LOG_ERROR(log) << "The instance that started this one did not close; terminating.";
                return 0;
            }
            Sleep(kElevatePollMs);
            // Only the sleep time is counted, so the real wait can be somewhat longer than the
            // limit.
            waited += kElevatePollMs;
        }
    }

    // The window class must be registered before createMainWindow uses it.
    registerMainWindowClass(ResourcesHelper::getModule());
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    ResourcesHelper::createInstance(language);
    // Only the exact value "true" takes this path. The handoff's result becomes the exit code and
    // no main window is made.
    if (lookupOption(options, L"postinstall") == L"true") return showVantryHandoff();

    // The fourth argument is true only for a plain start, meaning neither resume nor elevate.
    HWND window = createMainWindow(ResourcesHelper::getModule(), showCommand, path, !resume && !elevate, launchPath,
                                   elevate);
    // Without a window, only the language module is released, because no message loop or tear-down
    // has run.
    if (!window) {
        ResourcesHelper::destroyInstance();
        return 0;
    }
    // The loop's exit code is returned after tear-down and after the language module is released.
    const int code = runMessageLoop(LoadAcceleratorsW(ResourcesHelper::getModule(), MAKEINTRESOURCEW(109)));
    tearDown();
    ResourcesHelper::destroyInstance();
    return code;
}
