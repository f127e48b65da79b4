#pragma once
// The start-up steps of the program that the driver repeats before it builds the application objects:
// the log file and the configuration variables start-up registers, and the service addresses written
// into the settings, where every service client reads them.

#include <string>

namespace UlvoDemo {

// The running program's full path: the target of the persister's resume entry.
std::wstring programPath();
// The log goes to "<product>.log" in the product's data folder (beside the state database); the support
// logs into that folder too. Returns the log file's path, empty when there is no data folder.
std::string setUpLogging();
// Writes the registry's "bhost" and "thost" for those given (not empty); false when the settings cannot be
// written.
bool writeServiceHosts(const std::string& accountService, const std::string& storageService);

}  // namespace UlvoDemo
