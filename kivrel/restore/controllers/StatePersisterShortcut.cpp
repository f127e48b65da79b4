// The resume entry: an autostart desktop entry that starts the program with "/resume" at the next log-in
// while a restore is unfinished.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "quarnel/string.h"

namespace Ulvo {

static std::wstring title() {
    std::wstring text = ResourcesHelper::loadTitle();
    return text.empty() ? L"Ulvo Oxbrae" : text;
}

std::string StatePersister::resumeEntryPath() const {
    std::string folder = m_options.autostartFolder;
    if (folder.empty()) {
        const char* config = std::getenv("XDG_CONFIG_HOME");
        const char* home = std::getenv("HOME");
        if (config && *config == '/')
            folder = std::string(config) + "/autostart";
        else if (home && *home == '/')
            folder = std::string(home) + "/.config/autostart";
        else
            return std::string();
    }
    std::string name = Quarnel::toUtf8(title());
    // The title names a file in that folder and nothing else.
    for (char& c : name)
        if (c == '/') c = '_';
    return folder + "/" + name + ".desktop";
}

// A string value of a desktop entry: control characters and "\" escaped.
static std::string entryValue(const std::string& text) {
    std::string value;
    for (char c : text) {
        if (c == '\\') value += "\\\\";
        else if (c == '\n') value += "\\n";
        else if (c == '\t') value += "\\t";
        else if (c == '\r') value += "\\r";
        else value += c;
    }
    return value;
}

// The program as the first argument of Exec: always quoted, with the characters that are special inside
// quotes escaped, and "%" doubled so it is no field code.
static std::string execArgument(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return entryValue(quoted + "\"");
}

void StatePersister::setResumeShortcut(bool create) {
    std::string path = resumeEntryPath();
    if (path.empty()) return;
    if (!create) {
        ::unlink(path.c_str());
        return;
    }
    if (m_programPath.empty()) return;
    std::string folder = path.substr(0, path.rfind('/'));
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        if (::mkdir(folder.substr(0, at).c_str(), 0700) != 0 && errno != EEXIST) return;
        if (at == std::string::npos) break;
    }
    std::string name = entryValue(Quarnel::toUtf8(title()));
    // Written beside and renamed over, so a reader never sees half an entry.
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=" << name << "\n"
            << "Exec=" << execArgument(Quarnel::toUtf8(m_programPath)) << " /resume\n"
            << "Terminal=false\n";
        if (!out.flush()) {
            ::unlink(temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace Ulvo
