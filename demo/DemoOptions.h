#pragma once
// The demo driver's command line. The password may come from the environment instead, so that it is not
// visible in the process list.

#include <cstdint>
#include <optional>
#include <string>

namespace UlvoDemo {

// Where the password is read when --password is not given.
constexpr const char* kPasswordVariable = "ULVO_DEMO_PASSWORD";

struct DemoOptions {
    std::string user;
    std::string password;
    // The restore's destination folder on this machine.
    std::string destination;
    // The restore to run; none: the account's first ready restore.
    std::optional<int32_t> restoreId;
    // When given, written to the settings ("bhost", "thost") before anything reads them.
    std::string accountService;
    std::string storageService;
    // The folder holding <language>/Kivrel.dll.mui; empty: the program's own folder.
    std::string moduleFolder;
    std::string language = "ja";
    // Only write the service addresses into the settings (for the program, which reads them there).
    bool settingsOnly = false;
};

// The options, or none after printing the problem and the usage to standard error.
std::optional<DemoOptions> parseOptions(int argc, char** argv);

}  // namespace UlvoDemo
