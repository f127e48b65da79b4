#include "quarnel/config.h"

#include <boost/regex.hpp>

#include <cwchar>

#include <map>
#include <mutex>
#include <memory>
#include <stdexcept>

#include "platform/environment.h"
#include "platform/error.h"
#include "quarnel/exception.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Quarnel {

template class ConfigVar<std::string>;
template class ConfigVar<bool>;
template class ConfigVar<unsigned long long>;

namespace Detail {
namespace {

// An optional sign and decimal digits, nothing else. The magnitude must be below 2^64.
bool parseSigned(const std::string& text, bool& negative, unsigned long long& magnitude) {
    size_t i = 0;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        return false;
    magnitude = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (~0ULL - digit) / 10)
            return false;
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

}  // namespace

bool parseConfigValue(const std::string& text, bool& value) {
    bool negative;
    unsigned long long magnitude;
    if (!parseSigned(text, negative, magnitude) || magnitude > 1 || (negative && magnitude != 0))
        return false;
    value = magnitude == 1;
    return true;
}

bool parseConfigValue(const std::string& text, unsigned long long& value) {
    bool negative;
    unsigned long long magnitude;
    if (!parseSigned(text, negative, magnitude))
        return false;
    value = negative ? 0ULL - magnitude : magnitude;
    return true;
}

std::string formatConfigValue(bool value) { return value ? "1" : "0"; }

std::string formatConfigValue(unsigned long long value) { return std::to_string(value); }

}  // namespace Detail

namespace {

// Part of the logger tree, so that masks can name it; nothing is logged through it.
const Logger::ptr g_log = Logger::lookup("quarnel:config");

// Created by the first registration, which happens during static initialisation, so it cannot be a plain
// static of this file.
std::map<std::string, ConfigVarBase::ptr>& registry() {
    static std::map<std::string, ConfigVarBase::ptr> variables;
    return variables;
}

// Registrations happen at start-up, but a late one on another thread must not corrupt the registry.
std::mutex& registryLock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

}  // namespace

bool Config::isValidConfigVarName(const std::string& name) {
    static const boost::regex pattern("[a-z][a-z0-9]*(\\.[a-z0-9]+)*", boost::regex::perl);
    return boost::regex_match(name, pattern);
}

ConfigVarBase::ptr Config::lookup(const std::string& name) { return find(name); }

ConfigVarBase::ptr Config::find(const std::string& name) {
    std::lock_guard<std::mutex> guard(registryLock());
    auto it = registry().find(name);
    return it == registry().end() ? ConfigVarBase::ptr() : it->second;
}

ConfigVarBase::ptr Config::insert(ConfigVarBase::ptr var) {
    std::lock_guard<std::mutex> guard(registryLock());
    return registry().emplace(var->name(), std::move(var)).first->second;
}

void Config::throwInvalidName(const std::string& name) { QUARNEL_THROW(std::invalid_argument(name)); }

void Config::applyEnvironment() {
    std::unique_ptr<wchar_t, BOOL (*)(LPWCH)> block(GetEnvironmentStringsW(), &FreeEnvironmentStringsW);
    if (!block)
        return;
    for (const wchar_t* entry = block.get(); *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const wchar_t* equals = std::wcschr(entry, L'=');
        // Entries that start with "=" are the per-drive directories of a Windows environment.
        if (equals == nullptr || equals == entry)
            continue;
        // Text that is not valid throws InvalidUnicodeException.
        std::string name = toUtf8(entry, static_cast<size_t>(equals - entry));
        std::string value = toUtf8(equals + 1);
        for (char& c : name) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            else if (c == '_')
                c = '.';
        }
        if (!isValidConfigVarName(name))
            continue;
        if (ConfigVarBase::ptr var = find(name))
            var->fromString(value);
    }
}

}  // namespace Quarnel
