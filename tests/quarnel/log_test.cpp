/*
 * Tests the logger tree, its levels and sinks, the per-level name masks, the line format and how
 * failing sinks are reported. Loggers are global and live across tests, so each test uses its own
 * names, removes the sinks it added and restores any level it changed. CapturingSink and
 * FailingSink store or refuse what reaches them, and StderrCapture redirects standard error to a
 * file so failure reports can be checked. The LogFromEnvironment tests start this same program
 * again with a clean environment, run only LogInChild.DISABLED_Write there, and parse its output
 * lines back with a regular expression.
 */
#include "quarnel/log.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/error.h"
#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "quarnel/fiber.h"
#include "quarnel/log_format.h"
#include "support/peer_process.h"

using namespace Quarnel;

namespace {

struct Record {
    std::string logger;
    LogLevel level;
    std::string text;
    void* fiber;
};

// Stores each record it receives under a mutex, since records may arrive from other threads, and
// then calls onRecord if one is set.
class CapturingSink : public LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime, unsigned long long, unsigned int, void* fiber,
             LogLevel level, const std::string& text, const char*, int) override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            records.push_back({logger, level, text, fiber});
        }
        // onRecord runs after the lock is released because it may log again, and a nested record
        // reaching this sink would otherwise block on the mutex its own thread holds.
        if (onRecord)
            onRecord();
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<std::string> result;
        for (const Record& r : records)
            result.push_back(r.text);
        return result;
    }
    std::mutex mutex;
    std::vector<Record> records;
    std::function<void()> onRecord;
};

// Counts every call and, while failing is true, throws a native disk-full error named after
// WriteFile.
class FailingSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, unsigned long long, unsigned int, void*, LogLevel,
             const std::string&, const char*, int) override {
        ++calls;
        if (failing)
            QUARNEL_THROW_FROM_ERROR(ERROR_DISK_FULL, "WriteFile");
    }
    int calls = 0;
    bool failing = true;
};

// Sets a variable by name for one test and puts the old value back afterwards.
class ScopedSetting {
public:
    ScopedSetting(const std::string& name, const std::string& value) : m_var(Config::lookup(name)) {
        m_old = m_var->toString();
        m_var->fromString(value);
    }
    ~ScopedSetting() { m_var->fromString(m_old); }

private:
    ConfigVarBase::ptr m_var;
    std::string m_old;
};

// Captures what is written to standard error while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // Flushing first sends anything still buffered to the old standard error before the
        // descriptor is swapped.
        fflush(stderr);
        m_saved = dup(STDERR_FILENO);
        int fd = open(m_dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        // Restoring before reading stops the capture, so nothing logged later lands in the file.
        restore();
        return TestPeers::readFile(m_dir.file("stderr"));
    }

private:
    void restore() {
        // m_saved becomes -1 once restored, so text() followed by the destructor restores only
        // once.
        if (m_saved >= 0) {
            dup2(m_saved, STDERR_FILENO);
            close(m_saved);
            m_saved = -1;
        }
    }
    TestPeers::TempDir m_dir;
    int m_saved = -1;
};

}  // namespace

TEST(Logger, LookupBuildsTheHierarchy) {
    // The empty name and ":" both mean the root, whose name is ":"; the root does not inherit
    // sinks.
    EXPECT_EQ(Logger::lookup(""), Logger::root());
    EXPECT_EQ(Logger::lookup(":"), Logger::root());
    EXPECT_EQ(Logger::root()->name(), ":");
    EXPECT_FALSE(Logger::root()->inheritSinks());
    // Repeated colons collapse and leading or trailing colons are ignored, while a dot belongs to
    // the name. So the parent of "logtest.a:b" is "logtest.a", a direct child of the root.
    Logger::ptr ab = Logger::lookup("logtest.a::b");
    EXPECT_EQ(ab->name(), "logtest.a:b");
    ASSERT_TRUE(ab->parent());
    EXPECT_EQ(ab->parent()->name(), "logtest.a");
    EXPECT_EQ(ab->parent()->parent(), Logger::root());
    EXPECT_EQ(Logger::lookup(":logtest.a:b:"), ab);
    EXPECT_EQ(Logger::lookup("logtest.a:"), ab->parent());
    EXPECT_TRUE(ab->inheritSinks());
    EXPECT_EQ(ab->level(), INFO);
}

TEST(Logger, VisitIsBreadthFirstWithChildrenByName) {
    Logger::lookup("logvisit:b:x");
    Logger::lookup("logvisit:a");
    Logger::lookup("logvisit:c");
    std::vector<std::string> order;
    Logger::visit([&](const Logger::ptr& logger) {
        if (logger->name().rfind("logvisit", 0) == 0)
            order.push_back(logger->name());
        if (logger == Logger::root())
            order.push_back("root");
    });
    // Breadth first puts all of a level before the next, so "logvisit:b:x", created first, is
    // visited last; siblings come in name order, not creation order.
    EXPECT_EQ(order, (std::vector<std::string>{"root", "logvisit", "logvisit:a", "logvisit:b", "logvisit:c",
                                               "logvisit:b:x"}));
}

TEST(Logger, LevelsAndSinkInheritance) {
    Logger::ptr parent = Logger::lookup("logsinks");
    Logger::ptr child = Logger::lookup("logsinks:child");
    auto parentSink = std::make_shared<CapturingSink>();
    auto childSink = std::make_shared<CapturingSink>();
    parent->addSink(parentSink);
    child->addSink(childSink);
    parent->level(ERROR);  // an ancestor's level plays no part

    QUARNEL_LOG_INFO(child) << "info " << 1;
    // VERBOSE is below the default INFO level, so this record is dropped.
    QUARNEL_LOG_VERBOSE(child) << "verbose";
    child->level(WARN);
    QUARNEL_LOG_INFO(child) << "dropped";
    QUARNEL_LOG_FATAL(child) << "fatal";
    // Even at NONE a FATAL record is delivered.
    child->level(NONE);
    QUARNEL_LOG_FATAL(child) << "fatal at none";
    QUARNEL_LOG_ERROR(child) << "";  // empty texts are never delivered
    child->level(INFO);
    // log() takes the level, text and source position directly, without the streaming macro.
    child->log(INFO, "direct", "file.cpp", 7);
    EXPECT_EQ(childSink->texts(), (std::vector<std::string>{"info 1", "fatal", "fatal at none", "direct"}));
    // The parent's sink receives every record too, labelled with the child's name rather than the
    // parent's.
    EXPECT_EQ(parentSink->texts(), childSink->texts());
    EXPECT_EQ(parentSink->records[0].logger, "logsinks:child");
    EXPECT_EQ(parentSink->records[1].level, FATAL);

    child->inheritSinks(false);
    QUARNEL_LOG_INFO(child) << "own sinks only";
    // With inheritance off, the record reaches only the child's own sink: five there, still four
    // at the parent.
    EXPECT_EQ(childSink->records.size(), 5u);
    EXPECT_EQ(parentSink->records.size(), 4u);
    child->removeSink(childSink);
    // Removing a sink that is already gone does nothing.
    child->removeSink(childSink);
    QUARNEL_LOG_INFO(child) << "nowhere";
    EXPECT_EQ(childSink->records.size(), 5u);
    // Logger state persists into later tests, so the parent's sink, the child's inheritance and
    // the parent's level are all restored.
    parent->removeSink(parentSink);
    child->inheritSinks(true);
    parent->level(INFO);
}

TEST(Logger, RecordsMadeWhileWritingOneAreDroppedUnlessFatal) {
    Logger::ptr logger = Logger::lookup("logreentry");
    Logger::ptr child = Logger::lookup("logreentry:child");
    auto sink = std::make_shared<CapturingSink>();
    logger->addSink(sink);
    bool nested = false;
    sink->onRecord = [&] {
        if (nested)
            return;
        nested = true;
        // The fiber writing a record admits nothing but FATAL, on any logger.
        EXPECT_FALSE(child->isEnabled(ERROR));
        EXPECT_TRUE(child->isEnabled(FATAL));
        QUARNEL_LOG_ERROR(child) << "nested error";
        child->log(ERROR, "nested direct error", __FILE__, __LINE__);
        // Another thread is not writing a record, so it logs as usual.
        std::thread([&] { QUARNEL_LOG_INFO(logger) << "other thread"; }).join();
        QUARNEL_LOG_FATAL(child) << "nested fatal";
    };
    QUARNEL_LOG_INFO(logger) << "outer";
    QUARNEL_LOG_INFO(logger) << "after";
    logger->removeSink(sink);
    // The nested error and the direct error are dropped. The other thread's record and the nested
    // fatal arrive while "outer" is being delivered, so both come before "after".
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"outer", "other thread", "nested fatal", "after"}));
}

TEST(Logger, KeepsTheLastErrorValue) {
    Logger::ptr logger = Logger::lookup("loglasterror");
    auto sink = std::make_shared<CapturingSink>();
    // The sink changes the last error while it writes; the logger must hand the caller back the
    // value it had before.
    sink->onRecord = [] { SetLastError(ERROR_ACCESS_DENIED); };
    logger->addSink(sink);
    SetLastError(ERROR_FILE_NOT_FOUND);
    QUARNEL_LOG_INFO(logger) << "record";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Looking up an error's text changes the last error, most of all for a code the system has no text for.
    for (DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(4242424)}) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        QUARNEL_LOG_INFO(logger) << "failed (" << Win32ErrorText{code} << ")";
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << code;
    }
    logger->removeSink(sink);
}

TEST(Logger, AFailingSinkReportsOnceAndStopsNothing) {
    Logger::ptr logger = Logger::lookup("logfailing");
    auto failing = std::make_shared<FailingSink>();
    auto after = std::make_shared<CapturingSink>();
    logger->addSink(failing);
    logger->addSink(after);
    StderrCapture capture;
    // The exception from the failing sink stays inside the logger, and the sink added after it
    // still receives every record.
    EXPECT_NO_THROW(QUARNEL_LOG_INFO(logger) << "one");
    EXPECT_NO_THROW(QUARNEL_LOG_INFO(logger) << "two");
    failing->failing = false;
    QUARNEL_LOG_INFO(logger) << "three";
    failing->failing = true;
    QUARNEL_LOG_INFO(logger) << "four";
    std::string reported = capture.text();
    logger->removeSink(failing);
    logger->removeSink(after);
    EXPECT_EQ(failing->calls, 4);
    EXPECT_EQ(after->texts(), (std::vector<std::string>{"one", "two", "three", "four"}));
    // Reported at the first failure, and again only after the sink had written in between.
    const std::string line =
        "Logging to a sink failed (WriteFile: 112, \"There is not enough space on the disk.\"); its records are "
        "lost until it writes again.\n";
    // Record one reports, two fails silently, three succeeds and re-arms the report, and four
    // reports again: two lines in all.
    EXPECT_EQ(reported, line + line);
}

TEST(LogSink, DebugSinkWritesWideLinesAndRefusesBrokenText) {
    Logger::ptr logger = Logger::lookup("logdebugsink");
    // Here the debug sink's output arrives on standard error, where the capture reads it.
    auto sink = std::make_shared<DebugLogSink>();
    logger->addSink(sink);
    StderrCapture capture;
    QUARNEL_LOG_INFO(logger) << "caf\xc3\xa9 \xf0\x9f\x98\x80";
    QUARNEL_LOG_INFO(logger) << "broken \xff";
    QUARNEL_LOG_INFO(logger) << "broken again \xff";
    QUARNEL_LOG_INFO(logger) << "fine";
    std::string text = capture.text();
    logger->removeSink(sink);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // Three lines: the valid record, one failure report for the two records holding a 0xFF byte,
    // and "fine", after which the sink writes again.
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_NE(lines[0].find(" INFO "), std::string::npos);
    EXPECT_NE(lines[0].find(" logdebugsink log_test.cpp:"), std::string::npos);
    // The last 11 bytes must match the multi-byte text exactly, so the text loses nothing on its
    // way through wide characters.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 11), " caf\xc3\xa9 \xf0\x9f\x98\x80");
    EXPECT_EQ(lines[1], "Logging to a sink failed (MultiByteToWideChar: 1113, \"No mapping for the Unicode character exists in the target "
                        "multi-byte code page.\"); its records are lost until it writes again.");
    EXPECT_EQ(lines[2].substr(lines[2].size() - 5), " fine");
}

TEST(LogSink, LineFormat) {
    using namespace boost::posix_time;
    ptime time(boost::gregorian::date(2011, 3, 5), hours(14) + minutes(3) + seconds(22) + microseconds(123456));
    // Fields in order are the time to the microsecond, the elapsed value 1234, the level, thread
    // 4242, the fiber as 16 uppercase zero-padded hex digits, the logger, file:line, and finally
    // the text, which may hold colons and spaces because it comes last.
    EXPECT_EQ(LogSink::formatLine("quarnel:socket", time, 1234, 4242, reinterpret_cast<void*>(0xABCDEF12), DEBUG,
                                  "text with: colons", "socket.cpp", 117),
              "2011-Mar-05 14:03:22.123456 1234 DEBUG 4242 00000000ABCDEF12 quarnel:socket socket.cpp:117 text "
              "with: colons\n");
    // No fraction at all when the microseconds are zero.
    ptime whole(boost::gregorian::date(2011, 12, 25), hours(1));
    EXPECT_EQ(LogSink::formatLine(":", whole, 0, 1, nullptr, VERBOSE, "x", "f", 1),
              "2011-Dec-25 01:00:00 0 VERBOSE 1 0000000000000000 : f:1 x\n");
}

TEST(LogSink, SourceFilesRelativeToTheirLibrary) {
    // Inside static_assert the cut must be computable at compile time; the third path comes back
    // unchanged.
    static_assert(std::string_view(Detail::logSourceFile("/src/quarnel/streams/file.cpp")) == "streams/file.cpp");
    static_assert(std::string_view(Detail::logSourceFile("/w/corvath/nimbal/x.cpp")) == "nimbal/x.cpp");
    static_assert(std::string_view(Detail::logSourceFile("elsewhere/x.cpp")) == "elsewhere/x.cpp");
}

namespace {

// Sets the six masks for one test; the defaults come back afterwards.
struct Masks {
    Masks(const char* error, const char* warn, const char* info, const char* verbose, const char* debug,
          const char* trace) {
        set(error, warn, info, verbose, debug, trace);
    }
    // These are the defaults: the ERROR, WARN and INFO masks match every name, and the three more
    // verbose masks match none.
    ~Masks() { set(".*", ".*", ".*", "", "", ""); }
    static void set(const char* error, const char* warn, const char* info, const char* verbose, const char* debug,
                    const char* trace) {
        const char* names[] = {"log.errormask",   "log.warnmask",  "log.infomask",
                               "log.verbosemask", "log.debugmask", "log.tracemask"};
        const char* values[] = {error, warn, info, verbose, debug, trace};
        for (int i = 0; i < 6; ++i)
            Config::lookup(names[i])->fromString(values[i]);
    }
};

}  // namespace

TEST(LogMasks, MatchWholeNames) {
    Logger::ptr iomanager = Logger::lookup("quarnel:iomanager");
    Logger::ptr waitblock = Logger::lookup("quarnel:iomanager:waitblock");
    {
        // A logger's level is the most verbose one whose mask matches its whole name, so
        // "quarnel:iomanager" raises only that logger and not its child.
        Masks masks(".*", ".*", ".*", "", "", "quarnel:iomanager");
        EXPECT_EQ(iomanager->level(), TRACE);
        EXPECT_EQ(waitblock->level(), INFO);
        EXPECT_EQ(Logger::root()->level(), INFO);
    }
    {
        // With ".*" the same prefix matches the child too, so both loggers are at DEBUG.
        Masks masks(".*", ".*", ".*", "", "quarnel:iomanager.*", "");
        EXPECT_EQ(iomanager->level(), DEBUG);
        EXPECT_EQ(waitblock->level(), DEBUG);
    }
    {
        // An empty info mask matches nothing, so WARN is the highest level any mask grants, the
        // root included.
        Masks masks(".*", ".*", "", "", "", "");
        EXPECT_EQ(iomanager->level(), WARN);
        EXPECT_EQ(Logger::root()->level(), WARN);
    }
    {
        Masks masks("[", "", "", "", "", "");
        EXPECT_EQ(iomanager->level(), ERROR);
    }
    {
        // With no mask matching, FATAL is all that remains; the broken "(" pattern must neither
        // match nor throw.
        Masks masks("", "", "", "(", "", "");
        EXPECT_EQ(iomanager->level(), FATAL);
        // A logger made after the change starts at INFO all the same; each run makes a new one, since the
        // logger of an earlier run took part in this run's changes.
        static int run = 0;
        EXPECT_EQ(Logger::lookup("logmasks:late" + std::to_string(run++))->level(), INFO);
    }
    // The Masks destructors have restored the defaults, and the levels follow them.
    EXPECT_EQ(iomanager->level(), INFO);
    EXPECT_EQ(waitblock->level(), INFO);
}

// Records written by a child process that gets its settings from its real environment, read back from its
// standard output and error.
namespace {

struct Line {
    boost::posix_time::ptime time;
    unsigned long long elapsed;
    std::string level;
    unsigned long thread;
    std::string fiber;
    std::string logger;
    std::string file;
    int line;
    std::string text;
};

std::vector<Line> runChild(const std::vector<std::string>& environment, std::string* output) {
    char path[4096];
    // readlink does not end its result with a NUL, so one byte is kept free and the terminator is
    // placed by hand, at the very start when readlink fails.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[length > 0 ? length : 0] = '\0';
    // env -i clears the environment, so the child sees only the listed variables, not those this
    // process started with.
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    // The child runs this same binary with only the disabled writer test enabled.
    argv.insert(argv.end(), {path, "--gtest_also_run_disabled_tests", "--gtest_filter=LogInChild.DISABLED_Write"});
    EXPECT_EQ(TestPeers::runCommand(argv, output), 0) << *output;
    // A record line holds the time with optional microseconds, elapsed, level, thread, the
    // 16-digit fiber, logger, file:line and text; test framework output does not match and is
    // skipped.
    static const boost::regex pattern(
        "(\\d{4}-[A-Z][a-z]{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}(?:\\.\\d{6})?) (\\d+) ([A-Z]+) (\\d+) ([0-9A-F]{16}) (\\S+) "
        "(\\S+):(\\d+) (.*)");
    std::vector<Line> lines;
    std::istringstream in(*output);
    for (std::string text; std::getline(in, text);) {
        boost::smatch m;
        if (!boost::regex_match(text, m, pattern))
            continue;
        lines.push_back({boost::posix_time::time_from_string(m[1]), std::stoull(m[2]), m[3], std::stoul(m[4]), m[5],
                         m[6], m[7], std::stoi(m[8]), m[9]});
    }
    return lines;
}

}  // namespace

TEST(LogInChild, DISABLED_Write) {
    // Modules make their loggers before the environment is applied.
    Logger::ptr chosen = Logger::lookup("childtest:chosen");
    Logger::ptr other = Logger::lookup("childtest:other");
    // Settings read from the environment must also reach loggers that already exist.
    Config::applyEnvironment();
    QUARNEL_LOG_INFO(chosen) << "first";
    // Sleeping 2 ms makes the next record's elapsed value at least 2000 microseconds larger.
    usleep(2000);
    QUARNEL_LOG_DEBUG(chosen) << "debug chosen";
    QUARNEL_LOG_DEBUG(other) << "debug other";
    QUARNEL_LOG_INFO(other) << "info other";
    // The fiber runs on this thread, so its record shares the thread id but not the fiber id.
    auto fiber = std::make_shared<Fiber>([&] { QUARNEL_LOG_INFO(chosen) << "in a fiber"; });
    fiber->resume();
    std::thread([&] { QUARNEL_LOG_WARN(other) << "in a thread"; }).join();
}

TEST(LogFromEnvironment, LinesParseBackWithMasksAndSinksFromTheEnvironment) {
    std::string output;
    std::vector<Line> lines = runChild({"LOG_STDOUT=1", "LOG_DEBUGMASK=childtest:chosen"}, &output);
    ASSERT_EQ(lines.size(), 5u) << output;
    std::vector<std::string> texts;
    for (const Line& l : lines)
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "debug chosen", "info other", "in a fiber", "in a thread"}));
    EXPECT_EQ(lines[1].level, "DEBUG");
    EXPECT_EQ(lines[1].logger, "childtest:chosen");
    EXPECT_EQ(lines[2].logger, "childtest:other");
    EXPECT_EQ(lines[4].level, "WARN");
    EXPECT_EQ(lines[0].file, "log_test.cpp");
    // The DEBUG record is written two source lines below the first one.
    EXPECT_EQ(lines[1].line, lines[0].line + 2);
    // Times are UTC by default and near now; elapsed microseconds grow.
    boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    EXPECT_LT((now - lines[0].time).total_seconds(), 60);
    EXPECT_GE(lines[1].elapsed, lines[0].elapsed + 2000);
    // One thread and its main fiber, then a fiber of its own, then another thread.
    EXPECT_EQ(lines[0].thread, lines[3].thread);
    EXPECT_EQ(lines[0].fiber, lines[1].fiber);
    EXPECT_NE(lines[3].fiber, lines[0].fiber);
    EXPECT_NE(lines[4].thread, lines[0].thread);
    // Even a thread's main fiber reports a non-zero id.
    EXPECT_NE(lines[0].fiber, "0000000000000000");
}

TEST(LogFromEnvironment, LocalTime) {
    std::string output;
    // In a POSIX TZ string the sign is reversed, so "-05:00" puts local time five hours ahead of
    // UTC; a minute either way is allowed.
    std::vector<Line> lines = runChild({"LOG_STDOUT=1", "LOG_LOCALTIME=1", "TZ=QQQ-05:00"}, &output);
    ASSERT_FALSE(lines.empty()) << output;
    boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    boost::posix_time::time_duration ahead = lines[0].time - now;
    EXPECT_GT(ahead.total_seconds(), 5 * 3600 - 60) << output;
    EXPECT_LT(ahead.total_seconds(), 5 * 3600 + 60) << output;
}

TEST(LogFromEnvironment, DebugSinkAndLevelsOff) {
    std::string output;
    // The debugger channel is standard error here; with stdout on too, each record shows twice, in the
    // order the sinks were added.
    std::vector<Line> lines = runChild({"LOG_DEBUG=1", "LOG_STDOUT=1", "LOG_INFOMASK=childtest:chosen"}, &output);
    std::vector<std::string> texts;
    for (const Line& l : lines)
        texts.push_back(l.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "first", "in a fiber", "in a fiber", "in a thread",
                                               "in a thread"}))
        << output;
}

TEST(LogStatement, SafeAfterAnUnbracedIf) {
    Logger::ptr logger = Logger::lookup("logstatement");
    auto sink = std::make_shared<CapturingSink>();
    logger->addSink(sink);
    // Without braces, the else must bind to this if as written; a macro that expanded to an
    // unfinished if would take the else as its own.
    for (bool condition : {true, false})
        if (condition)
            QUARNEL_LOG_INFO(logger) << "taken";
        else
            QUARNEL_LOG_INFO(logger) << "not taken";
    logger->removeSink(sink);
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"taken", "not taken"}));
}
