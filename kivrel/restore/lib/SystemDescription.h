#pragma once
// What the program tells about the system it runs on: the facts that go with every transfer-log call
// (platform, processor, kernel version) and the one-line description the support log prints.

#include <cstdint>
#include <map>
#include <string>

namespace Ulvo {

// Fills eight values (platform, architecture, kernel major, minor and patch level, two zeros, a zero
// edition) and sets the count to 8; with a count below 8 only sets the count and returns false.
bool getOsFacts(uint32_t* values, uint32_t& count);
// "platform", "arch", "os1" ... "os6"; "os<n>" beyond.
std::string osFactName(uint32_t index);
// Platform 0-2 read "win", "mac", "linux"; architecture 0-3 "x86", "x64", "IA64", "PowerPC"; else decimal.
std::string osFactText(uint32_t index, uint32_t value);
// Sets every fact in the map, replacing entries of the same names.
void addOsFacts(std::map<std::string, std::string>& facts);

// The distribution's name, the processor's bitness and the kernel release, e.g.
// "Debian GNU/Linux 12 (bookworm), 64-bit (kernel 6.1.0-18-amd64)"; empty when the kernel cannot say.
std::string describeSystem();
// The same from given parts: the os-release text (may be empty), the machine and the kernel release.
std::string describeSystem(const std::string& osRelease, const std::string& machine, const std::string& release);

}  // namespace Ulvo
