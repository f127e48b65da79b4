#pragma once
// The current user's proxy settings on Linux, in the form WinHTTP gives them: a manual proxy list
// ("http=host:port;https=host:port;socks=host:port"), a bypass list (";"-separated host patterns where "*"
// is any run of characters), a PAC address and the automatic-detection switch.
//
// Sources, first that says anything wins: the environment (http_proxy, https_proxy, all_proxy and no_proxy,
// lower case before upper case), then GNOME's org.gnome.system.proxy read through gsettings. Both are
// behind a seam that tests replace. A value that would change the meaning of the list (";", "!", "=" or
// white space inside a host) is left out rather than passed on.

#include <functional>
#include <optional>
#include <string>

namespace WinHttpSettings {

struct UserSettings {
    bool autoDetect = false;
    std::string autoConfigUrl;
    std::string proxy;
    std::string bypass;

    bool operator==(const UserSettings&) const = default;
};

struct Sources {
    // An environment variable's value; nullopt when unset.
    std::function<std::optional<std::string>(const std::string& name)> environment;
    // What `gsettings list-recursively org.gnome.system.proxy` prints; nullopt when it cannot be read.
    std::function<std::optional<std::string>()> desktopSettings;
};

// The process environment and the gsettings program (ended after 5 seconds).
Sources systemSources();
Sources replaceSources(Sources sources);

// The settings from the sources in use.
UserSettings currentUserSettings();

// Each source on its own; nullopt when it sets no proxy at all.
std::optional<UserSettings> fromEnvironment(const std::function<std::optional<std::string>(const std::string&)>& get);
std::optional<UserSettings> fromGnome(const std::string& listing);

}  // namespace WinHttpSettings
