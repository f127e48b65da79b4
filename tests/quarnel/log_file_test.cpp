/*
 * Tests the log.file setting, which sends records to a file and turns that sink off when set to an
 * empty path. Each test works in its own temporary folder, and TearDown clears the setting so that
 * no file sink outlives a test. Records are found again by reading the file back and keeping the
 * lines that carry this test's logger name.
 */
#include "quarnel/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "quarnel/config.h"
#include "quarnel/exception.h"
#include "support/peer_process.h"
#include "support/small_disk.h"

using namespace Quarnel;

namespace {

// Lines of a file that carry one of this test's texts.
std::vector<std::string> linesWith(const std::string& path, const std::string& marker) {
    std::vector<std::string> lines;
    std::istringstream in(TestPeers::readFile(path));
    for (std::string line; std::getline(in, line);)
        if (line.find(marker) != std::string::npos)
            lines.push_back(line);
    return lines;
}

class LogFile : public ::testing::Test {
protected:
    void TearDown() override { setFile(""); }
    // fromString reports whether the value was accepted; a file that cannot be opened throws
    // instead, as the second test shows.
    static bool setFile(const std::string& path) { return Config::lookup("log.file")->fromString(path); }
    TestPeers::TempDir dir;
    Logger::ptr logger = Logger::lookup("logfiletest");
};

}  // namespace

TEST_F(LogFile, AppendsAndSwitches) {
    const std::string first = dir.file("first.log");
    const std::string second = dir.file("second.log");
    TestPeers::writeFile(first, "kept\n");
    ASSERT_TRUE(setFile(first));
    QUARNEL_LOG_INFO(logger) << "record one";
    // The same path again changes nothing: one sink, one line per record.
    ASSERT_TRUE(setFile(first));
    QUARNEL_LOG_WARN(logger) << "record two";
    ASSERT_TRUE(setFile(second));
    QUARNEL_LOG_INFO(logger) << "record three";
    ASSERT_TRUE(setFile(""));
    QUARNEL_LOG_INFO(logger) << "record four";

    std::string text = TestPeers::readFile(first);
    EXPECT_EQ(text.substr(0, 5), "kept\n");  // appended to, never truncated
    std::vector<std::string> lines = linesWith(first, " logfiletest ");
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_NE(lines[0].find(" INFO "), std::string::npos);
    EXPECT_NE(lines[0].find(" logfiletest log_file_test.cpp:"), std::string::npos);
    // " record one" is 11 characters, so the text must sit at the very end of the line, after the
    // level, the logger name and the source position.
    EXPECT_EQ(lines[0].substr(lines[0].size() - 11), " record one");
    EXPECT_NE(lines[1].find(" WARN "), std::string::npos);
    EXPECT_EQ(linesWith(second, " logfiletest ").size(), 1u);
    // An empty path turns the file sink off, so the fourth record appears in neither file.
    EXPECT_EQ(linesWith(first, "record four").size() + linesWith(second, "record four").size(), 0u);
}

TEST_F(LogFile, AFileThatCannotBeOpenedThrowsAndLeavesNoSink) {
    const std::string good = dir.file("good.log");
    ASSERT_TRUE(setFile(good));
    try {
        // The folders in this path do not exist, so opening fails with a native exception carrying
        // the system error code.
        setFile(dir.file("missing/folder/x.log"));
        ADD_FAILURE() << "no exception";
    } catch (const NativeException& e) {
        EXPECT_EQ(*boost::get_error_info<errinfo_lasterror>(e), 3u);  // ERROR_PATH_NOT_FOUND
    }
    // The setting keeps the path it was given even though opening that path failed.
    EXPECT_EQ(Config::lookup("log.file")->toString(), dir.file("missing/folder/x.log"));
    QUARNEL_LOG_INFO(logger) << "after the failure";
    // The earlier sink is gone as well, so a failed switch leaves no file logging at all.
    EXPECT_TRUE(linesWith(good, "after the failure").empty());
}

namespace {

class CountingSink : public LogSink {
public:
    void log(const std::string&, boost::posix_time::ptime, unsigned long long, unsigned int, void*, LogLevel,
             const std::string&, const char*, int) override {
        ++count;
    }
    int count = 0;
};

}  // namespace

TEST_F(LogFile, AFullDiskIsReportedOnceAndLoggingGoesOn) {
    // 300 records of over 100 bytes each are expected to overflow this disk: the file must end
    // with more than 10 but fewer than 300 lines.
    TestPeers::SmallDisk disk(dir.file("small"));
    auto counting = std::make_shared<CountingSink>();
    logger->addSink(counting);
    ASSERT_TRUE(setFile(dir.file("small/full.log")));
    // Standard error is flushed, then redirected to a file so the failure report can be compared
    // exactly; the saved descriptor restores it afterwards.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int capture = open(dir.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(capture, STDERR_FILENO);
    close(capture);
    const std::string padding(100, 'x');
    for (int i = 0; i < 300; ++i)
        EXPECT_NO_THROW(QUARNEL_LOG_INFO(logger) << "record " << i << " " << padding);
    dup2(saved, STDERR_FILENO);
    close(saved);
    logger->removeSink(counting);
    // Every record still reached the logger's other sink, and the full file was reported once.
    EXPECT_EQ(counting->count, 300);
    std::ostringstream failure;
    formatWin32Error(failure, disk.fullError());
    EXPECT_EQ(TestPeers::readFile(dir.file("stderr")),
              "Logging to a sink failed (WriteFile: " + failure.str() + "); its records are lost until it writes again.\n");
    std::vector<std::string> written = linesWith(dir.file("small/full.log"), " logfiletest ");
    EXPECT_GT(written.size(), 10u);
    EXPECT_LT(written.size(), 300u);
}
