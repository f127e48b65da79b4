/*
 * Checks parseHttpDate against python's email.utils, which prints a stream of random and fixed
 * dates in the three HTTP forms together with the seconds it reads from each. It also checks that
 * text that is no date gives not_a_date_time instead of throwing, that no byte past the given
 * length is read, and that dates can be parsed on several threads at once.
 */
#include "quarnel/http/date.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <atomic>
#include <sstream>
#include <thread>

#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Quarnel;
using Quarnel::HTTP::parseHttpDate;

namespace {

// Dates written in the three HTTP forms, each with the seconds since 1970 that python's email.utils reads
// from it ("-" where it finds no date). Two-digit years stay where both sides agree on the century.
const char* const oracle = R"PY(
import calendar, email.utils, random, time
random.seed(7)
def emit(text):
    try:
        when = email.utils.parsedate_to_datetime(text)
        print(text + '\t' + str(calendar.timegm(when.utctimetuple())))
    except (TypeError, ValueError):
        print(text + '\t-')
for i in range(300):
    t = random.randrange(0, 4102444800)
    g = time.gmtime(t)
    emit(email.utils.formatdate(t, usegmt=True))
    emit(time.asctime(g))
    if 1977 <= g.tm_year <= 2068:
        emit(time.strftime('%A, %d-%b-%y %H:%M:%S GMT', g))
for text in ['Tue, 29 Feb 2000 23:59:59 GMT', 'Thu, 29 Feb 2001 00:00:00 GMT', 'Tue, 31 Feb 1994 08:12:31 GMT',
             'Sun, 06 Nov 1994 25:00:00 GMT', 'Tue Nov  5 08:12:31 1994', 'Thu Jan  1 00:00:00 1970']:
    emit(text)
)PY";

}  // namespace

TEST(HttpDate, AgreesWithPythonEmailUtils)
{
    std::string output;
    // runCommand gives the exit status of the command; the captured output is printed if python
    // fails.
    ASSERT_EQ(TestPeers::runCommand({"python3", "-c", oracle}, &output), 0) << output;
    std::istringstream lines(output);
    std::string line;
    size_t checked = 0;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string text = line.substr(0, tab);
        const std::string expected = line.substr(tab + 1);
        // The parsed time is compared as seconds since 1970 in decimal, the same text that python
        // printed.
        const auto parsed = parseHttpDate(text.data(), text.size());
        if (expected == "-")
            EXPECT_TRUE(parsed.is_not_a_date_time()) << text;
        else
            EXPECT_EQ(std::to_string(secondsSinceEpoch(parsed)), expected) << text;
        ++checked;
    }
    // Each of the 300 rounds prints two or three lines and six fixed cases follow, so at least 606
    // lines come and more than 700 needs some lines in the two-digit-year form; fewer means the
    // output was cut short.
    EXPECT_GT(checked, 700u);
}

TEST(HttpDate, NotADateNeverThrows)
{
    // The last text has a day of 99, so a date that matches the form in shape but not in range
    // also gives not_a_date_time.
    for (const std::string text : {"", "Tue", "Tue, 15 Nov 1994", "garbage that is long enough", "Tue Nov 99 08:12:31 1994"})
        EXPECT_TRUE(parseHttpDate(text.data(), text.size()).is_not_a_date_time()) << text;
    // Exactly the given length is read.
    const std::string longer = "Tue, 15 Nov 1994 08:12:31 GMTXYZ";
    // Passing the size minus 3 cuts off "XYZ", so the date parses only because no byte past the
    // given length is read.
    EXPECT_EQ(parseHttpDate(longer.data(), longer.size() - 3), boost::posix_time::time_from_string("1994-11-15 08:12:31"));
}

// The forms are shared by every thread that reads dates.
TEST(HttpDate, ParsesOnManyThreadsAtOnce)
{
    const std::string texts[] = {"Tuesday, 15-Nov-94 08:12:31 GMT", "Tue Nov  5 08:12:31 1994",
                                 "Tue, 15 Nov 1994 08:12:31 GMT"};
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // Four threads each parse the three forms 200 times; failures are counted in an atomic, since
    // the threads share the counter.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                for (const std::string& text : texts) {
                    if (parseHttpDate(text.data(), text.size()).is_not_a_date_time())
                        ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}
