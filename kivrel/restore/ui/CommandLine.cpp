/*
 * Turns the program's command line into name/value options by matching each argument against a
 * fixed table of flags and prefixed values.
 */
#include "kivrel/restore/ui/CommandLine.h"

#include "platform/local_memory.h"
#include "platform/program_start.h"
#include "platform/shell32/shell32.h"

namespace Ulvo {

namespace {

struct OptionTest {
    const wchar_t* text;
    const wchar_t* name;
    bool prefix;  // a value follows the text; otherwise the argument is exactly the text and means "true"
};

// In the order they are tried.
const OptionTest kOptions[] = {
    {L"--origExePath=", L"origExePath", true},
    {L"/resume", L"resume", false},
    {L"/elevate", L"elevate", false},
    {L"/d", L"debug", false},
    {L"/postinstall", L"postinstall", false},
    {L"--language=", L"language", true},
    {L"--kvd=", L"kvd", true},
};

}  // namespace

void parseArguments(OptionMap& options, const std::vector<std::wstring>& arguments) {
    for (const std::wstring& argument : arguments) {
        for (const OptionTest& test : kOptions) {
            const std::wstring text = test.text;
            // Prefix entries match the start of the argument, so --language=de stores language as
            // de. The others need the whole argument, so /debug does not match /d.
            if (test.prefix ? argument.compare(0, text.size(), text) != 0 : argument != text)
                continue;
            options.emplace(test.name, test.prefix ? argument.substr(text.size()) : L"true");
            // The first matching table entry wins, and the loop moves on to the next argument.
            break;
        }
    }
}

void parseCommandLine(OptionMap& options) {
    int count = 0;
    LPWSTR* vector = CommandLineToArgvW(GetCommandLineW(), &count);
    // When the command line cannot be split, options is left as it was.
    if (!vector) return;
    parseArguments(options, std::vector<std::wstring>(vector, vector + count));
    LocalFree(vector);
}

std::wstring lookupOption(const OptionMap& options, const std::wstring& name) {
    auto found = options.find(name);
    // An absent option and one given with an empty value, such as --kvd=, both yield an empty
    // string.
    return found == options.end() ? std::wstring() : found->second;
}

}  // namespace Ulvo
