#pragma once
// The program's command line as a map of option names to values. Flags ("/resume", "/elevate", "/d",
// "/postinstall") count only as whole arguments; the value options ("--origExePath=", "--language=",
// "--kvd=") only at the start of an argument, and the first test an argument passes decides what it is.
// A name given twice keeps its first value. Arguments that are none of these are ignored.

#include <string>
#include <unordered_map>
#include <vector>

namespace Ulvo {

typedef std::unordered_map<std::wstring, std::wstring> OptionMap;

// Reads GetCommandLineW, split by the Windows rules.
void parseCommandLine(OptionMap& options);
// The same for arguments already split (the program's path first).
void parseArguments(OptionMap& options, const std::vector<std::wstring>& arguments);
// The value, or empty when the option was not given.
std::wstring lookupOption(const OptionMap& options, const std::wstring& name);

}  // namespace Ulvo
