#pragma once
// The OEM module: a resource-only module "oem.dll" beside the program that carries the library's branded
// texts. Without it the library falls back to built-in texts where it needs one (the product key name).

#include <string>
#include <vector>

namespace Tarsel {

// Loads "oem.dll" beside the program once per process; nothing happens when it is missing.
void initOemModule();
// Loads the module from that path instead, unless one is loaded.
void initOemModule(const std::wstring& path);
void freeOemModule();

// The text of a string of the module's table, or empty when there is no module or no such string.
std::wstring loadResourceString(int id);

// Message inserts are "%1" to "%99"; only those given are replaced, any other stays as written, "%%" is one
// percent sign. The result is cut at kMaxMessageLength characters.
constexpr size_t kMaxMessageLength = 32 * 1024;
std::wstring formatMessageTemplate(const std::wstring& text, const std::vector<std::wstring>& inserts);
// The module's string as a message template, formatted; empty without one.
std::wstring formatResourceMessage(int id, const std::vector<std::wstring>& inserts);

}  // namespace Tarsel
