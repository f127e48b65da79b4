#include "kivrel/restore/lib/SystemDescription.h"

#include <sys/utsname.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace Ulvo {

namespace {

enum Platform : uint32_t { WINDOWS = 0, MAC = 1, LINUX = 2 };
enum Architecture : uint32_t { X86 = 0, X64 = 1, IA64 = 2, POWERPC = 3 };

uint32_t architectureOf(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return X64;
    if (machine == "ia64") return IA64;
    if (machine.compare(0, 3, "ppc") == 0) return POWERPC;
    return X86;
}

bool is32BitX86(const std::string& machine) {
    return machine.size() == 4 && machine[0] == 'i' && machine.compare(2, 2, "86") == 0;
}

std::string readOsRelease() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(path);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }
    }
    return std::string();
}

// PRETTY_NAME of an os-release text, its quotes and escapes undone.
std::string prettyName(const std::string& osRelease) {
    std::istringstream lines(osRelease);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
        std::string value = line.substr(12), out;
        const bool quoted = !value.empty() && (value.front() == '"' || value.front() == '\'');
        for (size_t i = quoted ? 1 : 0; i < value.size(); ++i) {
            if (quoted && value[i] == value.front()) break;
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            out += value[i];
        }
        return out;
    }
    return std::string();
}

}  // namespace

bool getOsFacts(uint32_t* values, uint32_t& count) {
    if (count < 8) {
        count = 8;
        return false;
    }
    count = 8;
    for (uint32_t i = 0; i < 8; ++i) values[i] = 0;
    values[0] = LINUX;
    struct utsname name;
    if (uname(&name) != 0) return true;
    values[1] = architectureOf(name.machine);
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
    values[2] = major;
    values[3] = minor;
    values[4] = patch;
    return true;
}

std::string osFactName(uint32_t index) {
    if (index == 0) return "platform";
    if (index == 1) return "arch";
    return "os" + std::to_string(index - 1);
}

std::string osFactText(uint32_t index, uint32_t value) {
    static const char* const platforms[] = {"win", "mac", "linux"};
    static const char* const architectures[] = {"x86", "x64", "IA64", "PowerPC"};
    if (index == 0 && value < 3) return platforms[value];
    if (index == 1 && value < 4) return architectures[value];
    return std::to_string(value);
}

void addOsFacts(std::map<std::string, std::string>& facts) {
    uint32_t count = 0;
    getOsFacts(nullptr, count);
    std::vector<uint32_t> values(count);
    if (!getOsFacts(values.data(), count)) return;
    for (uint32_t i = 0; i < count; ++i) facts[osFactName(i)] = osFactText(i, values[i]);
}

std::string describeSystem(const std::string& osRelease, const std::string& machine, const std::string& release) {
    if (release.empty()) return std::string();
    std::string name = prettyName(osRelease);
    std::string text = name.empty() ? "Linux" : name;
    if (architectureOf(machine) == X64 || machine == "aarch64")
        text += ", 64-bit";
    else if (is32BitX86(machine))
        text += ", 32-bit";
    return text + " (kernel " + release + ")";
}

std::string describeSystem() {
    struct utsname name;
    if (uname(&name) != 0) return std::string();
    return describeSystem(readOsRelease(), name.machine, name.release);
}

}  // namespace Ulvo
