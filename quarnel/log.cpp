/*
 * Implements the logging declared in log.h. A LogModule is made once during static initialisation
 * and never destroyed. It reads the mask, sink and time variables and reapplies them when they
 * change: it sets each logger's level and switches the root logger's stdout, debugger and file
 * sinks. Logger::lookup and Logger::visit build and walk the name tree under one recursive lock,
 * while Logger::log takes each logger's sink list by atomic load and delivers without that lock. A
 * fiber-local flag marks a fiber that is writing a record, and the thread's last-error value is
 * saved and restored around each record.
 */
#include "quarnel/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/regex.hpp>

#include <deque>
#include <iomanip>
#include <iostream>
#include <mutex>

#include "platform/debug_output.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/fiber.h"
#include "quarnel/log_file.h"
#include "quarnel/string.h"
#include "quarnel/timer.h"

namespace Quarnel {
namespace {

// The fiber-local flag that is set while the fiber writes a record.
uint64_t reentrySlot() {
    // The slot is allocated on the first call only; LogModule's constructor calls this so that the
    // slot exists before any record is written.
    static const uint64_t slot = Fiber::flsAlloc();
    return slot;
}

// Nonzero from the moment Logger::log sets the flag until its outermost call on this fiber clears
// it.
bool writingRecord() { return Fiber::flsGet(reentrySlot()) != 0; }

// Guards the shape of the tree and the sink lists; records are delivered without it. Never destroyed, so
// that loggers still work while statics are destroyed.
std::recursive_mutex& treeLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

unsigned long long startTime() {
    // The first call fixes the origin of the elapsed field, in TimerManager's units; LogModule
    // forces that call during static initialisation.
    static const unsigned long long start = TimerManager::now();
    return start;
}

template <class Char>
void writeFields(std::basic_ostream<Char>& os, boost::posix_time::ptime time, unsigned long long elapsed,
                 unsigned int thread, void* fiber, LogLevel level) {
    // The fiber pointer prints as 16 upper-case hex digits, so 0x1A2B gives 0000000000001A2B; base
    // and fill are put back afterwards so that later fields print in decimal with blanks.
    os << time << ' ' << elapsed << ' ' << logLevelName(level) << ' ' << thread << ' ' << std::hex
       << std::uppercase << std::setw(16) << std::setfill(Char('0')) << reinterpret_cast<uintptr_t>(fiber)
       << std::dec << std::setfill(Char(' ')) << ' ';
}

// A short account of why a sink failed: the failing call and its error where known.
std::string describeFailure(const std::exception_ptr& failure) {
    std::ostringstream os;
    try {
        // Rethrowing is the only way to inspect an exception_ptr. boost::exception is caught
        // first, so that an attached API name and last-error value are used.
        std::rethrow_exception(failure);
    } catch (const boost::exception& e) {
        if (const char* const* api = boost::get_error_info<boost::errinfo_api_function>(e))
            os << *api << ": ";
        // When a last-error value is attached, its text replaces what(); only one of the two is
        // written.
        if (const DWORD* error = boost::get_error_info<errinfo_lasterror>(e))
            formatWin32Error(os, *error);
        else if (const std::exception* std = dynamic_cast<const std::exception*>(&e))
            os << std->what();
    } catch (const std::exception& e) {
        os << e.what();
    } catch (...) {
        os << "unknown error";
    }
    return os.str();
}

class LogModule {
public:
    LogModule()
        : m_masks{Config::lookup<std::string>("log.errormask", ".*", "Regex of loggers to enable error for."),
                  Config::lookup<std::string>("log.warnmask", ".*", "Regex of loggers to enable warning for."),
                  Config::lookup<std::string>("log.infomask", ".*", "Regex of loggers to enable info for."),
                  Config::lookup<std::string>("log.verbosemask", "", "Regex of loggers to enable verbose for."),
                  Config::lookup<std::string>("log.debugmask", "", "Regex of loggers to enable debugging for."),
                  Config::lookup<std::string>("log.tracemask", "", "Regex of loggers to enable trace for.")},
          m_stdout(Config::lookup<bool>("log.stdout", false, "Log to stdout")),
          m_file(Config::lookup<std::string>("log.file", "", "Log to file")),
          m_debug(Config::lookup<bool>("log.debug", false, "Log to Debug Window")),
          m_localTime(Config::lookup<bool>("log.localtime", false, "Use local time instead of UTC")) {
        // Forces the fiber-local slot and the time origin into existence during static
        // initialisation.
        reentrySlot();
        startTime();
        // Any mask change recomputes every logger from all six masks, since a level depends on the
        // most verbose mask that matches.
        for (const ConfigVar<std::string>::ptr& mask : m_masks)
            mask->monitor.connect([this] { applyMasks(); });
        m_stdout->monitor.connect([this] { switchSink(m_stdoutSink, m_stdout->val()); });
        m_debug->monitor.connect([this] { switchSink(m_debugSink, m_debug->val()); });
        m_file->monitor.connect([this] { switchFile(m_file->val()); });
    }

    bool localTime() const { return m_localTime->val(); }

private:
    void applyMasks() {
        // Invalid expressions fall back to admitting every logger (error, warning, info) or none.
        static const char* const fallbacks[6] = {".*", ".*", ".*", "", "", ""};
        std::vector<boost::regex> expressions;
        for (size_t i = 0; i < m_masks.size(); ++i) {
            try {
                expressions.emplace_back(m_masks[i]->val(), boost::regex::perl);
            } catch (const boost::regex_error&) {
                expressions.emplace_back(fallbacks[i], boost::regex::perl);
            }
        }
        Logger::visit([&](const Logger::ptr& logger) {
            LogLevel level = FATAL;
            // Scans from the trace mask (index 5) down to the error mask (index 0), and the first
            // match gives ERROR + i. For example, a logger matched by the info mask (2) and the
            // debug mask (4) gets ERROR + 4 = DEBUG. A logger that no mask matches stays at FATAL.
            for (size_t i = expressions.size(); i-- > 0;) {
                if (boost::regex_match(logger->name(), expressions[i])) {
                    level = static_cast<LogLevel>(ERROR + i);
                    break;
                }
            }
            // The level is written only when it differs.
            if (logger->level() != level)
                logger->level(level);
        });
    }

    template <class Sink>
    void switchSink(std::shared_ptr<Sink>& holder, bool on) {
        // Turning on a sink that is present, or off one that is absent, does nothing, so repeated
        // notifications never add a second sink.
        if (on && !holder) {
            holder = std::make_shared<Sink>();
            Logger::root()->addSink(holder);
        } else if (!on && holder) {
            Logger::root()->removeSink(holder);
            holder.reset();
        }
    }

    // The old file is let go before the new one opens; when that open fails, the exception passes out to
    // whoever set the variable and no file sink remains.
    void switchFile(const std::string& path) {
        // Setting the same path again keeps the open file instead of reopening it.
        if (m_fileSink && m_fileSink->file() == path)
            return;
        if (m_fileSink) {
            Logger::root()->removeSink(m_fileSink);
            m_fileSink.reset();
        }
        // An empty path leaves no file sink.
        if (path.empty())
            return;
        m_fileSink = std::make_shared<FileLogSink>(path);
        Logger::root()->addSink(m_fileSink);
    }

    // Index i holds the mask for level ERROR + i; both applyMasks and its fallback table depend on
    // this order.
    std::vector<ConfigVar<std::string>::ptr> m_masks;
    ConfigVar<bool>::ptr m_stdout;
    ConfigVar<std::string>::ptr m_file;
    ConfigVar<bool>::ptr m_debug;
    ConfigVar<bool>::ptr m_localTime;
    // Each holder is null while its sink is switched off.
    std::shared_ptr<StdoutLogSink> m_stdoutSink;
    std::shared_ptr<DebugLogSink> m_debugSink;
    std::shared_ptr<FileLogSink> m_fileSink;
};

// Made during static initialisation, so that the variables exist before the environment is applied; never
// destroyed, since records may still come while statics are destroyed.
LogModule& logModule() {
    static LogModule* module = new LogModule;
    return *module;
}

// The comma expression runs logModule() during this file's static initialisation.
const bool g_logModuleReady = (logModule(), true);

}  // namespace

const char* logLevelName(LogLevel level) {
    static const char* const names[] = {"NONE", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "TRACE"};
    // Values are indexed directly, so WARN (3) gives "WARN"; a value outside NONE..TRACE gives
    // "UNKNOWN" and is never used as an index.
    return level >= NONE && level <= TRACE ? names[level] : "UNKNOWN";
}

std::string LogSink::formatLine(const std::string& logger, boost::posix_time::ptime time,
                                unsigned long long elapsed, unsigned int thread, void* fiber, LogLevel level,
                                const std::string& text, const char* file, int line) {
    std::ostringstream os;
    writeFields(os, time, elapsed, thread, fiber, level);
    // Gives, for example, "... quarnel:socket streams/file.cpp:42 text" followed by a line feed.
    os << logger << ' ' << file << ':' << line << ' ' << text << '\n';
    return os.str();
}

void LogSink::reportFailure(const std::exception_ptr& failure) {
    // exchange returns the old value, so only the first failure in a run is reported. Logger::log
    // clears the flag after the next successful write.
    if (m_failing.exchange(true))
        return;
    std::string message = "Logging to a sink failed (" + describeFailure(failure) +
                          "); its records are lost until it writes again.\n";
    OutputDebugStringA(message.c_str());
}

void StdoutLogSink::log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed,
                        unsigned int thread, void* fiber, LogLevel level, const std::string& text, const char* file,
                        int line) {
    // The whole line is built before it is inserted into cout, then flushed.
    std::cout << formatLine(logger, time, elapsed, thread, fiber, level, text, file, line) << std::flush;
}

void DebugLogSink::log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed,
                       unsigned int thread, void* fiber, LogLevel level, const std::string& text, const char* file,
                       int line) {
    std::wostringstream os;
    writeFields(os, time, elapsed, thread, fiber, level);
    // A failed UTF-16 conversion throws here, and Logger::log catches it for this sink alone.
    os << toUtf16(logger) << L' ' << toUtf16(file) << L':' << line << L' ' << toUtf16(text) << L'\n';
    OutputDebugStringW(os.str().c_str());
}

// Only a parentless logger starts without inheriting sinks. The sink list starts empty but
// non-null, so that log can dereference it.
Logger::Logger(std::string name, const ptr& parent)
    : m_name(std::move(name)),
      m_parent(parent),
      m_sinks(std::make_shared<const SinkList>()),
      m_inheritSinks(parent != nullptr) {}

Logger::ptr Logger::root() {
    static const ptr* root = new ptr(std::make_shared<Logger>(":", nullptr));
    return *root;
}

Logger::ptr Logger::lookup(const std::string& name) {
    // root() is taken before the lock; it creates the root on its first call.
    ptr current = root();
    std::lock_guard<std::recursive_mutex> guard(treeLock());
    std::string fullName;
    size_t start = 0;
    // The test uses <= so that the piece after the last colon is handled. For "a::b" the pieces
    // are "a", "" and "b"; the empty piece is skipped, giving "a" and then "a:b".
    while (start <= name.size()) {
        size_t end = name.find(':', start);
        if (end == std::string::npos)
            end = name.size();
        if (end > start) {
            if (!fullName.empty())
                fullName += ':';
            fullName.append(name, start, end - start);
            // The probe logger exists only to search the set, which compares names. It is
            // discarded if a logger of that name is already there.
            ptr child = std::make_shared<Logger>(fullName, current);
            auto found = current->m_children.find(child);
            if (found == current->m_children.end())
                found = current->m_children.insert(child).first;
            current = *found;
        }
        start = end + 1;
    }
    return current;
}

void Logger::visit(const std::function<void(const ptr&)>& function) {
    std::lock_guard<std::recursive_mutex> guard(treeLock());
    // The queue gives breadth-first order, and children are appended in the set's name order.
    std::deque<ptr> pending{root()};
    while (!pending.empty()) {
        ptr logger = pending.front();
        pending.pop_front();
        // The function runs with the tree's lock held; because the lock is recursive, it may call
        // lookup or addSink on the same thread.
        function(logger);
        pending.insert(pending.end(), logger->m_children.begin(), logger->m_children.end());
    }
}

bool Logger::isEnabled(LogLevel level) const {
    return level == FATAL || (this->level() >= level && !writingRecord());
}

void Logger::log(LogLevel level, const std::string& text, const char* file, int line) {
    // Repeats the test in isEnabled, since log can also be called directly.
    if (text.empty() || (level != FATAL && (this->level() < level || writingRecord())))
        return;
    const DWORD savedError = GetLastError();
    // Only the outermost call clears the flag, so a nested FATAL record leaves the outer record's
    // flag set.
    const bool outermost = !writingRecord();
    Fiber::flsSet(reentrySlot(), 1);
    // The flag is cleared on every exit, exceptions included; errors from clearing it are
    // swallowed, because a destructor must not throw.
    struct ClearFlag {
        bool clear;
        ~ClearFlag() {
            try {
                if (clear)
                    Fiber::flsSet(reentrySlot(), 0);
            } catch (...) {
            }
        }
    } clearFlag{outermost};

    const unsigned long long elapsed = TimerManager::now() - startTime();
    const boost::posix_time::ptime time = logModule().localTime()
                                              ? boost::posix_time::microsec_clock::local_time()
                                              : boost::posix_time::microsec_clock::universal_time();
    const unsigned int thread = GetCurrentThreadId();
    void* const fiber = Fiber::current().get();

    // Only the originating logger's level counts; its ancestors lend their sinks.
    for (ptr logger = shared_from_this(); logger; logger = logger->inheritSinks() ? logger->parent() : ptr()) {
        // A snapshot: addSink and removeSink publish a new list, so this loop never sees the list
        // change under it.
        std::shared_ptr<const SinkList> sinks = std::atomic_load(&logger->m_sinks);
        for (const LogSink::ptr& sink : *sinks) {
            // A sink that cannot write (a full disk, a file gone) must not take the statement, or the
            // other sinks, down with it.
            try {
                sink->log(m_name, time, elapsed, thread, fiber, level, text, file, line);
                // A successful write re-arms failure reporting for this sink.
                sink->m_failing.store(false, std::memory_order_relaxed);
            } catch (...) {
                sink->reportFailure(std::current_exception());
            }
        }
    }
    // Restores the last-error value that the clock, thread and sink calls may have changed.
    SetLastError(savedError);
}

void Logger::addSink(const LogSink::ptr& sink) {
    std::lock_guard<std::recursive_mutex> guard(treeLock());
    // The copy is modified and then published whole. The lock serialises writers, so two
    // concurrent adds cannot lose one another.
    auto sinks = std::make_shared<SinkList>(*std::atomic_load(&m_sinks));
    sinks->push_back(sink);
    std::atomic_store(&m_sinks, std::shared_ptr<const SinkList>(std::move(sinks)));
}

void Logger::removeSink(const LogSink::ptr& sink) {
    std::lock_guard<std::recursive_mutex> guard(treeLock());
    auto sinks = std::make_shared<SinkList>(*std::atomic_load(&m_sinks));
    // Only the first match is removed, so a sink added twice needs two removals.
    for (auto it = sinks->begin(); it != sinks->end(); ++it) {
        if (*it == sink) {
            sinks->erase(it);
            break;
        }
    }
    std::atomic_store(&m_sinks, std::shared_ptr<const SinkList>(std::move(sinks)));
}

LogMessage::LogMessage(const Logger::ptr& logger, LogLevel level, const char* file, int line)
    : m_logger(logger), m_level(level), m_file(file), m_line(line), m_savedError(GetLastError()) {}

LogMessage::~LogMessage() {
    // A destructor must not throw; what fails here (the clock, making the thread's main fiber) loses the
    // record and nothing else.
    try {
        // If nothing was streamed, the text is empty and log drops the record.
        m_logger->log(m_level, m_os.str(), m_file, m_line);
    } catch (...) {
    }
    // Formatting a value (an error code's text) may have changed it before the record was delivered.
    SetLastError(m_savedError);
}

}  // namespace Quarnel
