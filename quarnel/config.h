#pragma once
// Configuration variables: named, typed values (std::string, bool, unsigned long long) with a default and a
// description, registered once in one process-wide registry, usually from a module's static initialiser
// that keeps the returned pointer. Every variable can be set from the environment: an environment variable
// whose name, lower-cased with "_" read as ".", is the variable's name (LOG_FILE sets "log.file").
//
// Variables are changed at start-up; reads may happen on any thread at any time and are cheap.

#include <boost/noncopyable.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace Quarnel {

class ConfigVarBase : boost::noncopyable {
public:
    typedef std::shared_ptr<ConfigVarBase> ptr;

    virtual ~ConfigVarBase() = default;

    std::string name() const { return m_name; }
    std::string description() const { return m_description; }

    // The value as text: a string unchanged, a bool as "1" or "0", a number in decimal.
    virtual std::string toString() const = 0;
    // Parses the text and sets the value through the typed setter. False when the text does not parse
    // (nothing happens then) or a beforeChange slot refuses; true otherwise, also for the current value.
    virtual bool fromString(const std::string& text) = 0;

    // Fires after every accepted change, after the typed onChange.
    boost::signals2::signal<void()> monitor;

protected:
    ConfigVarBase(std::string name, std::string description)
        : m_name(std::move(name)), m_description(std::move(description)) {}

private:
    const std::string m_name;
    const std::string m_description;
};

namespace Detail {

// Bools and numbers are read without a lock; a string is copied under one.
template <class T, bool Atomic = std::is_trivially_copyable<T>::value>
class ConfigValue {
public:
    explicit ConfigValue(const T& value) : m_value(value) {}
    T get() const { return m_value.load(std::memory_order_relaxed); }
    void set(const T& value) { m_value.store(value, std::memory_order_relaxed); }

private:
    std::atomic<T> m_value;
};

template <class T>
class ConfigValue<T, false> {
public:
    explicit ConfigValue(const T& value) : m_value(value) {}
    T get() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_value;
    }
    void set(const T& value) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_value = value;
    }

private:
    mutable std::mutex m_mutex;
    T m_value;
};

bool parseConfigValue(const std::string& text, bool& value);
bool parseConfigValue(const std::string& text, unsigned long long& value);
std::string formatConfigValue(bool value);
std::string formatConfigValue(unsigned long long value);
inline std::string formatConfigValue(const std::string& value) { return value; }

}  // namespace Detail

template <class T>
class ConfigVar : public ConfigVarBase {
public:
    typedef std::shared_ptr<ConfigVar> ptr;

    // Calls the slots in connection order and stops at the first that answers false.
    struct BreakOnFailureCombiner {
        typedef bool result_type;
        template <typename InputIterator>
        bool operator()(InputIterator first, InputIterator last) const {
            for (; first != last; ++first)
                if (!*first)
                    return false;
            return true;
        }
    };

    ConfigVar(std::string name, const T& defaultValue, std::string description)
        : ConfigVarBase(std::move(name), std::move(description)), m_value(defaultValue) {}

    // Asked with the proposed value before a change; any false answer refuses it.
    boost::signals2::signal<bool(const T&), BreakOnFailureCombiner> beforeChange;
    // Told the new value after a change.
    boost::signals2::signal<void(const T&)> onChange;

    T val() const { return m_value.get(); }

    // Sets the value: true when it is set or already had it; false when a beforeChange slot refuses.
    // An exception from an onChange or monitor slot passes out with the new value already in place.
    bool val(const T& value) {
        if (value == m_value.get())
            return true;
        if (!beforeChange(value))
            return false;
        m_value.set(value);
        onChange(value);
        monitor();
        return true;
    }

    std::string toString() const override { return Detail::formatConfigValue(m_value.get()); }

    bool fromString(const std::string& text) override {
        if constexpr (std::is_same<T, std::string>::value) {
            return val(text);
        } else {
            T parsed;
            if (!Detail::parseConfigValue(text, parsed))
                return false;
            return val(parsed);
        }
    }

private:
    Detail::ConfigValue<T> m_value;
};

class Config {
public:
    // One or more dot-separated components of lower-case ASCII letters and digits, the first starting
    // with a letter.
    static bool isValidConfigVarName(const std::string& name);

    // Registers a variable, or returns the one already registered under that name unchanged. Throws
    // std::invalid_argument with the name as its text for an invalid name, or for a name registered with
    // another type.
    template <class T>
    static typename ConfigVar<T>::ptr lookup(const std::string& name, const T& defaultValue,
                                             const std::string& description = std::string());

    // The variable registered under exactly that name, or null.
    static ConfigVarBase::ptr lookup(const std::string& name);

    // Sets every registered variable named by an environment variable from that variable's value. Values
    // that do not parse or are refused are ignored; an exception from a variable's slots ends the walk and
    // passes out.
    static void applyEnvironment();

private:
    static ConfigVarBase::ptr find(const std::string& name);
    // Registers the variable unless one of its name came first; returns the registered one.
    static ConfigVarBase::ptr insert(ConfigVarBase::ptr var);
    [[noreturn]] static void throwInvalidName(const std::string& name);
};

template <class T>
typename ConfigVar<T>::ptr Config::lookup(const std::string& name, const T& defaultValue,
                                          const std::string& description) {
    if (!isValidConfigVarName(name))
        throwInvalidName(name);
    ConfigVarBase::ptr registered = find(name);
    if (!registered)
        registered = insert(std::make_shared<ConfigVar<T>>(name, defaultValue, description));
    typename ConfigVar<T>::ptr typed = std::dynamic_pointer_cast<ConfigVar<T>>(registered);
    if (!typed)
        throwInvalidName(name);
    return typed;
}

extern template class ConfigVar<std::string>;
extern template class ConfigVar<bool>;
extern template class ConfigVar<unsigned long long>;

}  // namespace Quarnel
