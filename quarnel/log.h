#pragma once
// Named loggers in a colon-separated hierarchy ("quarnel:iomanager"), each with a level and sinks. A log
// statement tests its logger's level first and formats only when the level is admitted:
//
//     static Logger::ptr g_log = Logger::lookup("quarnel:socket");
//     QUARNEL_LOG_DEBUG(g_log) << this << " connect(" << fd << ")";
//
// Six configuration variables ("log.errormask" ... "log.tracemask") set the loggers' levels by regular
// expressions over their names, and three ("log.stdout", "log.debug", "log.file") switch the sinks of the
// root logger, to which every record travels. While a record is being written on a fiber, further records
// of that fiber (say, of a stream a sink writes through) are dropped unless FATAL. Logging never changes
// the thread's last-error value and never throws out of a log statement.

#include <boost/date_time/posix_time/ptime.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"

namespace Quarnel {

enum LogLevel : int { NONE = 0, FATAL = 1, ERROR = 2, WARN = 3, INFO = 4, VERBOSE = 5, DEBUG = 6, TRACE = 7 };

// "NONE", "FATAL", ... "TRACE".
const char* logLevelName(LogLevel level);

// Where records go. Several threads may be inside one sink at once.
class LogSink {
public:
    typedef std::shared_ptr<LogSink> ptr;

    virtual ~LogSink() = default;

    // Writes one record; the logger's name is the name of the logger the record was made on.
    virtual void log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed,
                     unsigned int thread, void* fiber, LogLevel level, const std::string& text, const char* file,
                     int line) = 0;

    // The record as one line: time, elapsed microseconds, level, thread, fiber, logger, file:line, text,
    // separated by blanks and ended by a line feed.
    static std::string formatLine(const std::string& logger, boost::posix_time::ptime time,
                                  unsigned long long elapsed, unsigned int thread, void* fiber, LogLevel level,
                                  const std::string& text, const char* file, int line);

private:
    friend class Logger;
    // A sink that fails says so once on standard error, then stays quiet until it has written again.
    void reportFailure(const std::exception_ptr& failure);
    std::atomic<bool> m_failing{false};
};

// Standard output, flushed after each line.
class StdoutLogSink : public LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed, unsigned int thread,
             void* fiber, LogLevel level, const std::string& text, const char* file, int line) override;
};

// The debugger channel (OutputDebugStringW), as wide text; text that is not UTF-8 fails the record.
class DebugLogSink : public LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed, unsigned int thread,
             void* fiber, LogLevel level, const std::string& text, const char* file, int line) override;
};

class Logger : public std::enable_shared_from_this<Logger> {
public:
    typedef std::shared_ptr<Logger> ptr;

    // The root, ":" (created on first use and kept until exit).
    static ptr root();
    // The logger of that name, created at INFO with every missing ancestor. Empty pieces are skipped:
    // ":a", "a:" and "a::b" name the loggers "a" and "a:b"; "" and ":" name the root.
    static ptr lookup(const std::string& name);
    // Calls the function for every logger, breadth first from the root, children in order of their names.
    static void visit(const std::function<void(const ptr&)>& function);

    // FATAL always; otherwise when the level is admitted and the current fiber is not writing a record.
    bool isEnabled(LogLevel level) const;
    // Delivers a record to this logger's sinks, then to its ancestors' while they inherit. Empty texts and
    // levels the logger does not admit are dropped. A sink that fails does not stop the others.
    void log(LogLevel level, const std::string& text, const char* file, int line);

    void addSink(const LogSink::ptr& sink);
    // Removes the first entry that holds this sink object.
    void removeSink(const LogSink::ptr& sink);

    const std::string& name() const { return m_name; }
    ptr parent() const { return m_parent.lock(); }
    LogLevel level() const { return static_cast<LogLevel>(m_level.load(std::memory_order_relaxed)); }
    void level(LogLevel level) { m_level.store(level, std::memory_order_relaxed); }
    bool inheritSinks() const { return m_inheritSinks.load(std::memory_order_relaxed); }
    void inheritSinks(bool inherit) { m_inheritSinks.store(inherit, std::memory_order_relaxed); }

    Logger(std::string name, const ptr& parent);

private:
    struct ByName {
        bool operator()(const ptr& a, const ptr& b) const { return a->m_name < b->m_name; }
    };
    typedef std::vector<LogSink::ptr> SinkList;

    const std::string m_name;
    const std::weak_ptr<Logger> m_parent;
    std::set<ptr, ByName> m_children;  // guarded by the tree's lock
    std::atomic<int> m_level{INFO};
    // Replaced whole on every change, so that a record being delivered keeps the list it started with.
    std::shared_ptr<const SinkList> m_sinks;
    std::atomic<bool> m_inheritSinks;
};

// One log statement: collects the text and delivers it when the statement ends. Never throws. The last
// error the statement found is the one it leaves, whatever formatting its values did to it.
class LogMessage {
public:
    LogMessage(const Logger::ptr& logger, LogLevel level, const char* file, int line);
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;
    ~LogMessage();

    std::ostream& os() { return m_os; }

private:
    Logger::ptr m_logger;
    LogLevel m_level;
    const char* m_file;
    int m_line;
    const DWORD m_savedError;
    std::ostringstream m_os;
};

namespace Detail {

// The source file relative to its library's folder ("/src/quarnel/streams/file.cpp" gives
// "streams/file.cpp"); a path outside the known libraries stays whole.
consteval const char* logSourceFile(const char* path) {
    const char* const libraries[] = {"/quarnel/", "/corvath/", "/pelvaro/", "/kivrel/", "/libtarsel/", "/tarsel/"};
    for (const char* p = path; *p; ++p) {
        for (const char* library : libraries) {
            size_t i = 0;
            while (library[i] && p[i] == library[i])
                ++i;
            if (!library[i])
                return p + i;
        }
    }
    return path;
}

}  // namespace Detail

}  // namespace Quarnel

// A loop that runs at most once rather than an if-else, so that the statement is safe after an unbraced if.
#define QUARNEL_LOG_LEVEL(logger, level)                                                            \
    for (bool quarnelLogEnabled_ = (logger)->isEnabled(level); quarnelLogEnabled_; quarnelLogEnabled_ = false) \
    ::Quarnel::LogMessage((logger), (level), ::Quarnel::Detail::logSourceFile(__FILE__), __LINE__).os()

#define QUARNEL_LOG_FATAL(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::FATAL)
#define QUARNEL_LOG_ERROR(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::ERROR)
#define QUARNEL_LOG_WARN(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::WARN)
#define QUARNEL_LOG_INFO(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::INFO)
#define QUARNEL_LOG_VERBOSE(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::VERBOSE)
#define QUARNEL_LOG_DEBUG(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::DEBUG)
#define QUARNEL_LOG_TRACE(logger) QUARNEL_LOG_LEVEL(logger, ::Quarnel::TRACE)
