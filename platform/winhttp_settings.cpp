/*
 * Works out the user's proxy settings from the proxy environment variables or, failing those, from
 * the GNOME proxy schema as listed by gsettings. Both parsers produce a ";"-separated list of
 * "scheme=host:port" entries and a ";"-separated bypass list, and they drop values that carry list
 * separators or white space. The sources sit behind a replaceable Sources pair. The desktop
 * listing is cached for a few seconds under one mutex, along with a generation count that keeps a
 * reading of replaced sources from being stored.
 */
#include "platform/winhttp_settings.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/child_output.h"

extern char** environ;

namespace WinHttpSettings {

namespace {

// Reading the desktop settings starts a process (about 0.1 s), so a reading serves the look-ups of the
// next few seconds; a change of settings takes effect after at most that long.
constexpr std::chrono::seconds kDesktopLifetime(5);

std::mutex g_mutex;
// When valid is false, no reading has been taken; a valid reading with no listing records that
// gsettings could not be run, and that failure is also kept for the full lifetime.
struct DesktopReading {
    bool valid = false;
    std::chrono::steady_clock::time_point readAt;
    std::optional<std::string> listing;
};
DesktopReading g_desktop;     // guarded by g_mutex
// replaceSources raises it, so a reading started before a replacement sees a different value when
// it returns and is not stored.
unsigned long g_generation = 0;  // of the sources; guarded by g_mutex

Sources& installed() {
    static Sources sources = systemSources();
    return sources;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Characters that would change the meaning of a list entry: separators of the list grammar, white space.
bool unsafe(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ';' || c == '!' || c == '=' || c == ',' || c <= ' ' || c == 0x7F;
    });
}

// User information before the last '@' is ignored, and a colon counts only after any closing
// bracket: "user:pw@proxy" and "[::1]" have no port, while "[::1]:3128" has one.
bool hasPort(const std::string& authority) {
    const size_t at = authority.rfind('@');
    const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
    const size_t bracket = hostPort.rfind(']');
    const size_t colon = hostPort.rfind(':');
    return colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
}

// "http=host:port" or "socks=host:port" from a proxy variable's value; nullopt for what cannot be used.
std::optional<std::string> proxyEntry(const std::string& forScheme, std::string value) {
    std::string scheme = "http";
    if (const size_t sep = value.find("://"); sep != std::string::npos) {
        scheme = lower(value.substr(0, sep));
        value = value.substr(sep + 3);
    }
    if (const size_t slash = value.find('/'); slash != std::string::npos) value.resize(slash);
    if (value.empty() || unsafe(value) || value.find('@') == value.size() - 1) return std::nullopt;
    std::string kind;
    std::string defaultPort;
    if (scheme == "http") {
        kind = forScheme;
        defaultPort = "80";
    } else if (scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
               scheme == "socks5h") {
        kind = "socks";
        defaultPort = "1080";
    } else {
        return std::nullopt;  // proxies spoken to over TLS, or unknown kinds, are not supported
    }
    if (!hasPort(value)) value += ":" + defaultPort;
    return kind + "=" + value;
}

// Two colons mark an unbracketed IPv6 address, which is bracketed before use so that its colons
// are not read as a port separator.
bool isIPv6Literal(const std::string& text) { return std::count(text.begin(), text.end(), ':') >= 2 && text[0] != '['; }

// A bypass pattern for an IPv4 network in prefix form, where the prefix ends on a byte boundary.
std::optional<std::string> networkPattern(const std::string& entry) {
    const size_t slash = entry.find('/');
    if (slash == std::string::npos) return std::nullopt;
    std::vector<std::string> bytes;
    std::stringstream parts(entry.substr(0, slash));
    for (std::string part; std::getline(parts, part, '.');) bytes.push_back(part);
    const std::string prefix = entry.substr(slash + 1);
    if (bytes.size() != 4 || (prefix != "8" && prefix != "16" && prefix != "24" && prefix != "32")) return std::nullopt;
    for (const std::string& b : bytes)
        if (b.empty() || b.size() > 3 || b.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const size_t kept = std::stoul(prefix) / 8;
    std::string pattern;
    for (size_t i = 0; i < kept; ++i) pattern += bytes[i] + ".";
    if (kept == 4)
        pattern.pop_back();
    else
        pattern += "*";
    return pattern;
}

void addBypass(std::vector<std::string>& out, const std::string& entry) {
    if (entry.empty()) return;
    if (entry.find('/') != std::string::npos) {
        if (std::optional<std::string> pattern = networkPattern(entry)) out.push_back(*pattern);
        return;  // other networks cannot be written as a host pattern
    }
    if (unsafe(entry)) return;
    out.push_back(isIPv6Literal(entry) ? "[" + entry + "]" : entry);
}

std::string join(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) out += (out.empty() ? "" : ";") + e;
    return out;
}

// The string values of a GVariant text: "'a'", "['a', 'b']", "@as []"; escapes are undone.
std::vector<std::string> gvariantStrings(const std::string& text) {
    std::vector<std::string> out;
    // Each single- or double-quoted run gives one value, and text outside quotes is skipped; a
    // backslash takes the next character literally, and an unterminated quote runs to the end.
    for (size_t i = 0; i < text.size(); ++i) {
        const char quote = text[i];
        if (quote != '\'' && quote != '"') continue;
        std::string value;
        for (++i; i < text.size() && text[i] != quote; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            value += text[i];
        }
        out.push_back(value);
    }
    return out;
}

std::optional<std::string> runGsettings() {
    int fds[2];
    // Both pipe ends are close-on-exec; the child keeps only the copy on its standard output,
    // while standard input and error go to /dev/null.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* argv[] = {"gsettings", "list-recursively", "org.gnome.system.proxy", nullptr};
    pid_t pid = -1;
    const int failed =
        posix_spawnp(&pid, "gsettings", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end at once, so the read end reaches end of file when the child's
    // output ends.
    close(fds[1]);
    if (failed) {
        close(fds[0]);
        return std::nullopt;
    }
    return Platform::childOutput(pid, fds[0], std::chrono::seconds(5), 1u << 20);
}

// A variable set to an empty value comes back as ""; fromEnvironment treats it as unset.
std::optional<std::string> systemEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::optional<UserSettings> fromEnvironment(const std::function<std::optional<std::string>(const std::string&)>& get) {
    // The lowercase name is tried first, then the uppercase form, and the first non-empty value
    // wins.
    auto variable = [&](const std::string& name) -> std::optional<std::string> {
        for (const std::string& n : {name, [&] {
                                         std::string upper = name;
                                         for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                         return upper;
                                     }()}) {
            std::optional<std::string> value = get(n);
            if (value && !value->empty()) return value;
        }
        return std::nullopt;
    };
    const std::optional<std::string> all = variable("all_proxy");
    std::vector<std::string> entries;
    for (const std::string scheme : {"http", "https"}) {
        std::optional<std::string> value = variable(scheme + "_proxy");
        if (!value) value = all;
        if (!value) continue;
        std::optional<std::string> entry = proxyEntry(scheme, *value);
        if (entry && std::find(entries.begin(), entries.end(), *entry) == entries.end()) entries.push_back(*entry);
    }
    // Without a usable proxy, no_proxy is not read, and the caller goes on to the desktop
    // settings.
    if (entries.empty()) return std::nullopt;

    UserSettings settings;
    settings.proxy = join(entries);
    std::vector<std::string> bypass;
    if (std::optional<std::string> noProxy = variable("no_proxy")) {
        std::stringstream list(*noProxy);
        for (std::string entry; std::getline(list, entry, ',');) {
            entry.erase(0, entry.find_first_not_of(" \t"));
            entry.erase(entry.find_last_not_of(" \t") + 1);
            if (entry == "*") {
                bypass.push_back("*");
                continue;
            }
            // "example.com" and ".example.com" both mean the domain and every name under it.
            if (!entry.empty() && entry[0] == '.') entry.erase(0, 1);
            if (entry.empty() || entry.find('*') != std::string::npos) continue;
            const size_t before = bypass.size();
            addBypass(bypass, entry);
            if (bypass.size() > before && entry.find('/') == std::string::npos && !isIPv6Literal(entry))
                bypass.push_back("*." + entry);
        }
    }
    settings.bypass = join(bypass);
    return settings;
}

// Each line is "schema key value", stored under "schema key" with the rest of the line, leading
// space included.
std::optional<UserSettings> fromGnome(const std::string& listing) {
    std::map<std::string, std::string> values;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string schema, key;
        words >> schema >> key;
        std::string value;
        std::getline(words, value);
        values[schema + " " + key] = value;
    }
    // text takes the first string of a value, or "" when there is none. number accepts up to five
    // digits after an optional "uint32 " and returns 0 otherwise, so " uint32 8080" gives 8080.
    auto text = [&](const std::string& schema, const std::string& key) {
        std::vector<std::string> strings = gvariantStrings(values["org.gnome.system.proxy" + schema + " " + key]);
        return strings.empty() ? std::string() : strings.front();
    };
    auto number = [&](const std::string& schema, const std::string& key) {
        std::string value = values["org.gnome.system.proxy" + schema + " " + key];
        value.erase(0, value.find_first_not_of(' '));
        if (value.compare(0, 7, "uint32 ") == 0) value.erase(0, 7);
        return value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 5
                   ? 0L
                   : std::stol(value);
    };

    UserSettings settings;
    const std::string mode = text("", "mode");
    // An empty PAC address turns on automatic detection, and a set one turns it off.
    if (mode == "auto") {
        settings.autoConfigUrl = text("", "autoconfig-url");
        settings.autoDetect = settings.autoConfigUrl.empty();
    } else if (mode == "manual") {
        std::vector<std::string> entries;
        // An https proxy left empty means the http one when the desktop says to use the same proxy.
        const bool sameProxy = values["org.gnome.system.proxy use-same-proxy"].find("true") != std::string::npos;
        const bool httpsUnset = text(".https", "host").empty();
        // A host that is empty or unsafe, or a port outside 1 to 65535, drops only that scheme; if
        // no scheme remains, manual mode gives no settings.
        for (const char* scheme : {"http", "https", "socks"}) {
            const std::string from = std::string(".") + (sameProxy && httpsUnset && scheme == std::string("https")
                                                             ? "http"
                                                             : scheme);
            const std::string host = text(from, "host");
            const long port = number(from, "port");
            if (host.empty() || port <= 0 || port > 65535 || unsafe(host)) continue;
            entries.push_back(std::string(scheme) + "=" + (isIPv6Literal(host) ? "[" + host + "]" : host) + ":" +
                              std::to_string(port));
        }
        if (entries.empty()) return std::nullopt;
        settings.proxy = join(entries);
    } else {
        return std::nullopt;
    }
    std::vector<std::string> bypass;
    // Applies in auto mode too, without the "*." widening used for no_proxy.
    for (const std::string& entry : gvariantStrings(values["org.gnome.system.proxy ignore-hosts"]))
        addBypass(bypass, entry);
    settings.bypass = join(bypass);
    return settings;
}

Sources systemSources() { return Sources{systemEnvironment, runGsettings}; }

// The cached reading is dropped and the generation raised, so the next look-up reads the new
// sources.
Sources replaceSources(Sources sources) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(installed(), sources);
    g_desktop = DesktopReading();
    ++g_generation;
    return sources;
}

UserSettings currentUserSettings() {
    Sources sources;
    DesktopReading desktop;
    unsigned long generation;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sources = installed();
        desktop = g_desktop;
        generation = g_generation;
    }
    if (std::optional<UserSettings> settings = fromEnvironment(sources.environment)) return *settings;
    const auto now = std::chrono::steady_clock::now();
    if (!desktop.valid || now - desktop.readAt >= kDesktopLifetime) {
        desktop = DesktopReading{true, now, sources.desktopSettings()};
        std::lock_guard<std::mutex> lock(g_mutex);
        if (generation == g_generation) g_desktop = desktop;  // not a reading of sources replaced meanwhile
    }
    if (desktop.listing)
        if (std::optional<UserSettings> settings = fromGnome(*desktop.listing)) return *settings;
    // Reached when the listing is missing, its mode is neither auto nor manual, or manual mode
    // names no usable proxy.
    return UserSettings{};
}

}  // namespace WinHttpSettings
