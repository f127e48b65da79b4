// Command-line splitting, special folders and shell items, and what the shell starts to open things.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/handle.h"
#include "platform/local_memory.h"
#include "platform/process_handle.h"
#include "platform/shell32/shell32.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/scoped_environment.h"

namespace {

using TestSupport::ScopedEnvironment;
using TestPeers::TempDir;

// Splits the line through CommandLineToArgvW and copies the count strings into a vector. The array
// belongs to the caller, so it is released with LocalFree. The check on args[count] holds the
// array to a null entry after the last argument.
std::vector<std::wstring> split(const wchar_t* line) {
    int count = -1;
    LPWSTR* args = CommandLineToArgvW(line, &count);
    EXPECT_NE(args, nullptr);
    std::vector<std::wstring> result(args, args + count);
    EXPECT_EQ(args[count], nullptr);
    LocalFree(args);
    return result;
}

// The program name ends at whitespace, or at its closing quote when it starts with one, and its
// backslashes are never escapes. Later arguments follow the backslash rules. For example, the
// source line p a\\"b c" has two backslashes before a quote: they give one backslash, and the
// quote opens quoting, so the argument is a\b c.
TEST(CommandLineToArgv, FollowsTheWindowsQuotingRules) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    };
    // A line that starts with a space gives an empty program name, because the name ends at the
    // first whitespace. An unterminated quote runs to the end of the line.
    const Case cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog  \t a\t\tb  ", {L"prog", L"a", L"b"}},
        {L"\"C:\\Program Files\\Ulvo\\u.exe\" /elevate", {L"C:\\Program Files\\Ulvo\\u.exe", L"/elevate"}},
        {L"C:\\dir\\\"x y\" z", {L"C:\\dir\\\"x", L"y z"}},  // no escapes in the program name
        {L" leading", {L"", L"leading"}},
        {L"p \"a b\" c", {L"p", L"a b", L"c"}},
        {L"p a\"b c\"d", {L"p", L"ab cd"}},
        {L"p \\\\server\\share", {L"p", L"\\\\server\\share"}},  // backslashes without a quote
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},                // 2n: n and a quoting quote
        {L"p a\\\"b", {L"p", L"a\"b"}},                        // 2n+1: n and a literal quote
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},
        {L"p \"\"", {L"p", L""}},
        {L"p \"a\"\"b c\"", {L"p", L"a\"b", L"c"}},  // a doubled quote inside quotes also ends them
        {L"p \"\"\"a\"", {L"p", L"\"a"}},
        {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
        {L"p /launch \"C:\\Users\\ユーザー\\restore.kvd\"", {L"p", L"/launch", L"C:\\Users\\ユーザー\\restore.kvd"}},
    };
    // SCOPED_TRACE puts the raw line into every failure message so that a failing case can be told
    // apart from the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "line " << testing::PrintToString(std::wstring(c.line)));
        EXPECT_EQ(split(c.line), c.args);
    }
}

// An empty line still yields one argument, the running program's path, which is matched by the
// test binary's name. A null line returns null and sets ERROR_INVALID_PARAMETER.
TEST(CommandLineToArgv, EmptyLineGivesTheProgramAndNullIsRefused) {
    auto args = split(L"");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_NE(args[0].find(L"platform_tests"), std::wstring::npos);
    int count = 0;
    EXPECT_EQ(CommandLineToArgvW(nullptr, &count), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Points HOME and the XDG config and data variables at a temporary directory. It also writes a
// user-dirs.dirs that places the documents folder under $HOME and the music folder at an absolute
// path, so each folder lookup has a known answer.
class ShellFolders : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("HOME", home.path());
        env.set("XDG_CONFIG_HOME", home.file("config"));
        env.set("XDG_DATA_HOME", home.file("data"));
        // The config directory must exist before user-dirs.dirs can be written inside it. The data
        // directory is left absent, so a lookup without create can be seen to fail.
        mkdir(home.file("config").c_str(), 0700);
        TestPeers::writeFile(home.file("config/user-dirs.dirs"),
                               "# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/文書\"\n"
                               "XDG_MUSIC_DIR=\"/elsewhere/Music\"\n");
    }

    // Turns a failed lookup into the marker "<failed>" so that cases compare as plain strings.
    // create is passed through to ask for a missing folder to be made.
    static std::wstring pathOf(int folder, BOOL create = FALSE) {
        wchar_t path[MAX_PATH] = L"unchanged";
        return SHGetSpecialFolderPathW(nullptr, path, folder, create) ? path : L"<failed>";
    }
    // Widens byte by byte, so the result is only right for ASCII input. That is why the Japanese
    // documents name is appended as a wide literal rather than passed through here.
    std::wstring wide(const std::string& s) const { return std::wstring(s.begin(), s.end()); }

    TempDir home;
    // Members are destroyed in reverse order, so env puts the variables back before home removes
    // the directory.
    ScopedEnvironment env;
};

TEST_F(ShellFolders, FoldersComeFromTheXdgSettingsAndMissingOnesNeedCreating) {
    // XDG_DATA_HOME names a directory that does not exist yet, so the lookup fails until create is
    // TRUE. The stat call then confirms the directory was made.
    EXPECT_EQ(pathOf(CSIDL_LOCAL_APPDATA), L"<failed>");  // not there yet
    EXPECT_EQ(pathOf(CSIDL_LOCAL_APPDATA, TRUE), wide(home.file("data")));
    struct stat info;
    EXPECT_EQ(stat(home.file("data").c_str(), &info), 0);
    EXPECT_EQ(pathOf(CSIDL_APPDATA), wide(home.file("config")));
    // The documents entry in user-dirs.dirs has its $HOME replaced by the fixture's home
    // directory.
    EXPECT_EQ(pathOf(CSIDL_PERSONAL, TRUE), wide(home.path()) + L"/文書");
    // user-dirs.dirs has no desktop entry, so the folder falls back to Desktop under $HOME.
    EXPECT_EQ(pathOf(CSIDL_DESKTOPDIRECTORY, TRUE), wide(home.file("Desktop")));  // the usual place
    EXPECT_EQ(pathOf(CSIDL_BITBUCKET, TRUE), wide(home.file("data/Trash")));
    // Windows' own folders have nothing to stand for here; the control panel has no path.
    for (int folder : {CSIDL_PROGRAM_FILES, CSIDL_SYSTEM, CSIDL_WINDOWS, 0x2F, CSIDL_CONTROLS})
        EXPECT_EQ(pathOf(folder, TRUE), L"<failed>") << folder;
    // The control panel still yields an item, but SHGetPathFromIDListW fails on it. The buffer
    // starts as "x", so the test can see that the call clears it.
    PIDLIST_ABSOLUTE item = nullptr;
    EXPECT_EQ(SHGetSpecialFolderLocation(nullptr, CSIDL_CONTROLS, &item), S_OK);
    wchar_t path[MAX_PATH] = L"x";
    EXPECT_FALSE(SHGetPathFromIDListW(item, path));
    EXPECT_EQ(path[0], 0);
    // The item is freed through the shell allocator from SHGetMalloc, and that allocator is then
    // released.
    IMalloc* allocator = nullptr;
    ASSERT_EQ(SHGetMalloc(&allocator), S_OK);
    allocator->Free(item);
    allocator->Release();
}

TEST_F(ShellFolders, ItemsKeepTheirPathUnlessItDoesNotFit) {
    struct Case {
        std::wstring path;
        std::wstring expected;  // empty: no item or no path
    };
    // The paths are "/" plus MAX_PATH-2 letters, which is MAX_PATH-1 characters, and the
    // terminator fills the buffer exactly. One more letter needs MAX_PATH+1 places and gives no
    // path. A relative path gives no item or no path.
    const Case cases[] = {
        {L"/srv/データ/a b.txt", L"/srv/データ/a b.txt"},
        {L"relative/name", L""},
        {L"/" + std::wstring(MAX_PATH - 2, L'a'), L"/" + std::wstring(MAX_PATH - 2, L'a')},
        {L"/" + std::wstring(MAX_PATH - 1, L'a'), L""},
    };
    for (const Case& c : cases) {
        PIDLIST_ABSOLUTE item = ILCreateFromPathW(c.path.c_str());
        wchar_t path[MAX_PATH];
        // The && keeps a null item from reaching SHGetPathFromIDListW.
        bool found = item && SHGetPathFromIDListW(item, path);
        // The size is streamed so that a failure among the long cases shows which length it was.
        EXPECT_EQ(found ? std::wstring(path) : L"", c.expected) << c.path.size();
        ILFree(item);
    }
}

// Replaces the launcher with a recorder, so every ShellExecute call stores its argv and working
// directory instead of starting anything. The recorder returns 0, and the tests treat that as a
// successful launch.
class ShellExecute : public ::testing::Test {
protected:
    void SetUp() override {
        Platform::setShellLauncher([this](const std::vector<std::string>& argv, const std::string& directory) {
            // The lock keeps appends from different threads calling the launcher from
            // interleaving.
            std::lock_guard lock(mutex);
            started.push_back(argv);
            folders.push_back(directory);
            return DWORD(0);
        });
        // The name holds shell syntax that would run a command if a shell parsed it. The file is
        // created because a missing file is reported as not found.
        TestPeers::writeFile(dir.file("$(touch pwned); x.txt"), "text");
        TestPeers::writeFile(dir.file("tool"), "#!/bin/sh\n");
        // The executable bit makes tool count as a program that is run directly, not opened
        // through xdg-open.
        chmod(dir.file("tool").c_str(), 0755);
    }
    // The empty launcher is set back after each test, so the ShellExecuteProcess tests below start
    // real processes.
    void TearDown() override { Platform::setShellLauncher({}); }

    std::wstring wide(const std::string& s) const { return std::wstring(s.begin(), s.end()); }

    TempDir dir;
    std::mutex mutex;
    std::vector<std::vector<std::string>> started;
    std::vector<std::string> folders;
};

TEST_F(ShellExecute, OpensThroughAnArgumentListNeverAShell) {
    using Args = std::vector<std::string>;
    struct Case {
        const wchar_t* verb;
        std::wstring file;
        const wchar_t* parameters;
        Args expected;
    };
    // A URL or a document goes to xdg-open as one untouched argument. An executable runs directly,
    // with its parameters split by the Windows rules, so ;rm and ~ stay literal words. runas puts
    // pkexec in front of the program.
    const Case cases[] = {
        {L"open", L"https://example.test/download?a=1&b=2", nullptr,
         {"xdg-open", "https://example.test/download?a=1&b=2"}},
        {nullptr, wide(dir.file("$(touch pwned); x.txt")), nullptr, {"xdg-open", dir.file("$(touch pwned); x.txt")}},
        {L"open", wide(dir.file("tool")), L"/elevate \"a b\" ;rm -rf ~",
         {dir.file("tool"), "/elevate", "a b", ";rm", "-rf", "~"}},
        {L"runas", wide(dir.file("tool")), L"/elevate", {"pkexec", dir.file("tool"), "/elevate"}},
    };
    for (const Case& c : cases) {
        // Clearing the record first makes index 0 this case's launch.
        started.clear();
        // A return value above 32 is ShellExecute's sign of success.
        EXPECT_GT(reinterpret_cast<ULONG_PTR>(ShellExecuteW(nullptr, c.verb, c.file.c_str(), c.parameters, nullptr,
                                                            SW_SHOW)),
                  32u);
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(started[0], c.expected);
    }
}

TEST_F(ShellExecute, FailuresAreReported) {
    struct Case {
        const wchar_t* verb;
        std::wstring file;
        DWORD error;
    };
    // A missing file, a verb the file cannot take, runas on anything but a program, and an empty
    // name each fail with their own code. None of them reaches the launcher, as the check after
    // the loop shows.
    const Case cases[] = {
        {L"open", wide(dir.file("missing.txt")), ERROR_FILE_NOT_FOUND},
        {L"print", wide(dir.file("tool")), 1155},
        {L"runas", L"https://example.test/", 1155},
        {L"runas", wide(dir.file("$(touch pwned); x.txt")), 1155},  // only a program can be elevated
        {L"open", L"", ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.lpVerb = c.verb;
        info.lpFile = c.file.c_str();
        EXPECT_FALSE(ShellExecuteExW(&info));
        EXPECT_EQ(GetLastError(), c.error);
        // On failure hInstApp also holds a value of 32 or below.
        EXPECT_LE(reinterpret_cast<ULONG_PTR>(info.hInstApp), 32u);
    }
    EXPECT_TRUE(started.empty());
    // The launcher's own failure, as when the user refuses the elevation.
    Platform::setShellLauncher([](const std::vector<std::string>&, const std::string&) { return DWORD(1223); });
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.lpVerb = L"runas";
    std::wstring tool = wide(dir.file("tool"));
    info.lpFile = tool.c_str();
    EXPECT_FALSE(ShellExecuteExW(&info));
    EXPECT_EQ(GetLastError(), 1223u);
}

TEST_F(ShellExecute, ShowingAFileOpensItsFolder) {
    std::wstring file = wide(dir.file("$(touch pwned); x.txt"));
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str());
    // A file opens the directory that holds it. A folder, passed next, opens itself, so both
    // launches name dir.path().
    EXPECT_EQ(SHOpenFolderAndSelectItems(item, 0, nullptr, 0), S_OK);
    ILFree(item);
    std::wstring folder = wide(dir.path());
    item = ILCreateFromPathW(folder.c_str());
    EXPECT_EQ(SHOpenFolderAndSelectItems(item, 0, nullptr, 0), S_OK);
    ILFree(item);
    EXPECT_EQ(started, (std::vector<std::vector<std::string>>{{"xdg-open", dir.path()}, {"xdg-open", dir.path()}}));
}

TEST(ShellExecuteProcess, ARealProgramGetsItsArgumentsAndFolder) {
    TempDir dir;
    // The script writes its working directory and each argument in brackets to a temporary file,
    // then renames it. The rename makes out appear only once it is complete.
    TestPeers::writeFile(dir.file("record"), "#!/bin/sh\npwd > out.tmp\nfor a; do echo \"[$a]\" >> out.tmp; done\n"
                                               "mv out.tmp out\n");
    chmod(dir.file("record").c_str(), 0755);
    std::string recorder = dir.file("record");
    std::wstring program(recorder.begin(), recorder.end()), folder(dir.path().begin(), dir.path().end());
    // This test has no fixture, so the real launcher runs the script with folder as its working
    // directory.
    ASSERT_GT(reinterpret_cast<ULONG_PTR>(
                  ShellExecuteW(nullptr, L"open", program.c_str(), L"\"a b\" $HOME `id`", folder.c_str(), SW_SHOW)),
              32u);
    std::string out;
    // Polls every 10 ms for up to 1000 rounds, about 10 seconds, until out exists.
    for (int i = 0; i < 1000 && out.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        struct stat info;
        if (stat(dir.file("out").c_str(), &info) == 0)
            out = TestPeers::readFile(dir.file("out"));
    }
    // "a b" arrives as one argument, and $HOME and `id` arrive unexpanded.
    EXPECT_EQ(out, dir.path() + "\n[a b]\n[$HOME]\n[`id`]\n");
}

// The program's elevated restart keeps the handle of the process it started; its end and exit status are
// read through it.
TEST(ShellExecuteProcess, TheStartedProcessHasAHandleThatTellsItsEnd) {
    TempDir dir;
    auto widen = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
    struct Case {
        const char* ending;
        DWORD exitCode;
    };
    // The TERM case expects the shell convention of 128 plus the signal number, with TERM being
    // 15.
    const Case cases[] = {{"exit 7", 7}, {"exit 0", 0}, {"kill -TERM $$", 128 + 15}};
    for (const Case& c : cases) {
        // The program waits for the file named by its argument, so that the test sees it running first.
        TestPeers::writeFile(dir.file("wait"), std::string("#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.01; done\n") +
                                                   c.ending + "\n");
        chmod(dir.file("wait").c_str(), 0755);
        std::wstring program = widen(dir.file("wait")), go = widen(dir.file("go"));
        // go is removed before each case, because the previous case created it and the script
        // would otherwise end at once.
        unlink(dir.file("go").c_str());
        // The count is taken so the test can check that closing hProcess returns it to this value.
        size_t handles = Platform::openHandleCount();
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = L"open";
        info.lpFile = program.c_str();
        info.lpParameters = go.c_str();
        info.nShow = SW_SHOWNORMAL;
        ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
        ASSERT_NE(info.hProcess, nullptr);
        DWORD code = 0;
        ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        // go does not exist yet, so the process must still be running: STILL_ACTIVE, and a wait of
        // zero times out.
        EXPECT_EQ(code, STILL_ACTIVE);
        EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);

        TestPeers::writeFile(dir.file("go"), "");
        // Creating go lets the script go on to its ending. The 30 second bound keeps a stuck
        // process from hanging the test.
        ASSERT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0) << c.ending;
        ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
        EXPECT_EQ(code, c.exitCode) << c.ending;
        EXPECT_TRUE(CloseHandle(info.hProcess));
        // A second close of the same handle fails because it is already closed.
        EXPECT_FALSE(CloseHandle(info.hProcess));
        EXPECT_EQ(Platform::openHandleCount(), handles);
    }
    // Without the flag no handle is made.
    size_t handles = Platform::openHandleCount();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // No verb and no SEE_MASK_NOCLOSEPROCESS: the program runs, hProcess stays null, and the
    // handle count is unchanged.
    info.lpFile = L"/bin/true";
    ASSERT_TRUE(ShellExecuteExW(&info));
    EXPECT_EQ(info.hProcess, nullptr);
    EXPECT_EQ(Platform::openHandleCount(), handles);
}

}  // namespace
