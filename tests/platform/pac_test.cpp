// PAC scripts: the standard helper functions, answers and failures, the time and memory limits, and that a
// script reaches nothing but those helpers.

#include "platform/pac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

WinHttpNetwork::Services fakeNetwork() {
    WinHttpNetwork::Services network;
    network.domains = [] { return std::vector<std::string>{"corp.test"}; };
    network.resolve = [](const std::string& name) {
        if (name == "intranet.test") return std::vector<std::string>{"10.1.2.3", "10.9.9.9"};
        if (name == "198.51.100.7") return std::vector<std::string>{name};
        return std::vector<std::string>{};
    };
    network.myIpAddress = [] { return std::string("192.0.2.44"); };
    network.fetch = [](const std::string&) { return std::nullopt; };
    return network;
}

// Every call gets a fresh fake network. The default ten-second limit is far beyond what the helper
// tests need; only the confinement test changes it.
std::optional<std::string> run(const std::string& script, const std::string& url = "http://www.example.com/a",
                               const std::string& host = "www.example.com",
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Pac::findProxyForUrl(script, url, host, fakeNetwork(), limit);
}

// One helper expression, and the text that String() gives for its result inside the script.
struct Case {
    std::string expression;
    std::string expected;
};

// Evaluates every expression in one script run and compares each result's text.
void expectAll(const std::vector<Case>& cases) {
    // With two cases A and B, the list is "String(A), String(B)", and the script returns their
    // texts joined by newlines.
    std::string list;
    for (const Case& c : cases) list += (list.empty() ? "" : ", ") + ("String(" + c.expression + ")");
    std::optional<std::string> answer =
        run("function FindProxyForURL(url, host) { return [" + list + "].join('\\n'); }");
    ASSERT_TRUE(answer);
    // Splits the answer on newlines in case order, so no expected text may hold a newline. For
    // "true\nfalse", the first find gives 4, so "true" is compared and start becomes 5. The second
    // find gives npos, so substr takes the rest, "false". A missing line compares as empty text,
    // because start then sits at the end.
    size_t start = 0;
    for (const Case& c : cases) {
        const size_t end = answer->find('\n', start);
        EXPECT_EQ(answer->substr(start, end - start), c.expected) << c.expression;
        start = end == std::string::npos ? answer->size() : end + 1;
    }
}

TEST(Pac, HostAndAddressHelpers) {
    expectAll({
        {"isPlainHostName('www')", "true"},
        {"isPlainHostName('www.example.com')", "false"},
        {"dnsDomainIs('www.Example.COM', '.example.com')", "true"},
        {"dnsDomainIs('www', '.example.com')", "false"},
        {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www', 'www.example.com')", "true"},
        {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
        {"localHostOrDomainIs('home', 'www.example.com')", "false"},
        {"isResolvable('intranet.test')", "true"},
        {"isResolvable('nowhere.test')", "false"},
        {"dnsResolve('intranet.test')", "10.1.2.3"},
        {"dnsResolve('nowhere.test')", "null"},
        {"myIpAddress()", "192.0.2.44"},
        {"isInNet('intranet.test', '10.1.0.0', '255.255.0.0')", "true"},
        {"isInNet('10.2.0.1', '10.1.0.0', '255.255.0.0')", "false"},
        {"isInNet('198.51.100.7', '198.51.100.0', '255.255.255.0')", "true"},
        {"isInNet('200.1.1.1', '200.0.0.0', '255.0.0.0')", "true"},  // above 2^31: no sign trouble
        {"isInNet('nowhere.test', '0.0.0.0', '0.0.0.0')", "false"},
        {"dnsDomainLevels('www')", "0"},
        {"dnsDomainLevels('www.example.com')", "2"},
        {"shExpMatch('http://x.com/a/b.html', '*/a/*')", "true"},
        {"shExpMatch('a.b', 'a?b')", "true"},
        {"shExpMatch('axb', 'a.b')", "false"},  // "." is a dot
        {"shExpMatch('x(1)+[y]', 'x(1)+[y]')", "true"},
        {"shExpMatch('abc', 'a*')", "true"},
        {"shExpMatch('ab', 'a')", "false"},
        {"typeof alert('debugging output goes nowhere')", "undefined"},
    });
}

// The calendar helpers against the clock, in GMT so that the machine's zone does not matter. Skipped in the
// rare run that crosses an hour while it works.
TEST(Pac, CalendarAndClockHelpers) {
    // The clock is read once in GMT, and every expected day, month and hour is built from it. Each
    // expression therefore names the current moment or one just beside it.
    const std::time_t before = std::time(nullptr);
    std::tm now{};
    gmtime_r(&before, &now);
    const char* days[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};
    const char* months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
    auto q = [](const char* s) { return std::string("'") + s + "'"; };
    // Neighbours wrap without going negative. On a Sunday (tm_wday 0), tomorrow is index 1, MON,
    // and yesterday is (0 + 6) % 7 = 6, SAT.
    const std::string today = q(days[now.tm_wday]), tomorrow = q(days[(now.tm_wday + 1) % 7]),
                      yesterday = q(days[(now.tm_wday + 6) % 7]);
    // The same holds for months: in January (tm_mon 0), last month is (0 + 11) % 12 = 11, DEC.
    const std::string month = q(months[now.tm_mon]), nextMonth = q(months[(now.tm_mon + 1) % 12]),
                      lastMonth = q(months[(now.tm_mon + 11) % 12]);
    // tm_year counts years from 1900; tm_mday is already 1-based.
    const std::string year = std::to_string(now.tm_year + 1900), day = std::to_string(now.tm_mday);
    const std::string hour = std::to_string(now.tm_hour), nextHour = std::to_string((now.tm_hour + 1) % 24);
    expectAll({
        {"weekdayRange(" + today + ", 'GMT')", "true"},
        {"weekdayRange(" + tomorrow + ", 'GMT')", "false"},
        {"weekdayRange(" + tomorrow + ", " + today + ", 'GMT')", "true"},  // wraps round the week
        {"weekdayRange(" + tomorrow + ", " + yesterday + ", 'GMT')", "false"},
        {"dateRange(" + year + ")", "true"},
        {"dateRange(" + std::to_string(now.tm_year + 1901) + ")", "false"},
        {"dateRange(" + month + ", 'GMT')", "true"},
        {"dateRange(" + day + ", 'GMT')", "true"},
        {"dateRange(1, 31, 'GMT')", "true"},
        {"dateRange(" + nextMonth + ", " + lastMonth + ", 'GMT')", "false"},  // the year round but this month
        {"dateRange(" + month + ", " + year + ", " + month + ", " + year + ", 'GMT')", "true"},
        {"dateRange(" + day + ", " + month + ", " + year + ", " + day + ", " + month + ", " + year + ", 'GMT')",
         "true"},
        {"timeRange(" + hour + ", 'GMT')", "true"},
        {"timeRange(" + hour + ", " + nextHour + ", 'GMT')", "true"},
        {"timeRange(" + nextHour + ", " + hour + ", 'GMT')", "false"},  // every hour but this one
        {"timeRange(" + hour + ", 0, 0, " + hour + ", 59, 59, 'GMT')", "true"},
        {"dateRange('NOSUCHMONTH')", "false"},
    });
    std::tm after{};
    // The clock is read again after the script. A change of day, month or year also changes the
    // hour, so comparing hours alone catches any boundary the run crossed.
    const std::time_t afterTime = std::time(nullptr);
    gmtime_r(&afterTime, &after);
    if (after.tm_hour != now.tm_hour) GTEST_SKIP() << "the hour changed during the test";
}

TEST(Pac, AnswersAndBrokenScripts) {
    // The host argument reaches the script unchanged, and its string answer comes back as it is.
    EXPECT_EQ(run("function FindProxyForURL(url, host) { return 'PROXY ' + host + ':3128; DIRECT'; }"),
              "PROXY www.example.com:3128; DIRECT");
    EXPECT_EQ(run("function FindProxyForURL(url, host) { return url; }", "https://h/"), "https://h/");
    struct Broken {
        const char* what;
        const char* script;
    } broken[] = {
        {"syntax error", "function FindProxyForURL(url, host) { return 'DIRECT'"},
        {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }"},
        {"no function", "var x = 1;"},
        {"not a function", "var FindProxyForURL = 'DIRECT';"},
        {"a number", "function FindProxyForURL(url, host) { return 7; }"},
        {"throws while loading", "undefinedFunction();"},
    };
    // Each of these yields no answer: a script that does not parse, throws while loading or when
    // called, has no callable FindProxyForURL, or returns something other than a string.
    for (const Broken& b : broken) EXPECT_FALSE(run(b.script)) << b.what;
}

TEST(Pac, ScriptsAreConfined) {
    // Nothing beyond the language and the helpers: no module loader, no printing, no file or network objects.
    EXPECT_EQ(run("function FindProxyForURL(url, host) { return [typeof require, typeof print, typeof "
                  "XMLHttpRequest, typeof process, typeof readFile].join(); }"),
              "undefined,undefined,undefined,undefined,undefined");

    // A script that never ends is stopped at its time limit.
    const auto start = std::chrono::steady_clock::now();
    // A 300 ms limit. The five-second bound below shows that this limit, and not some later
    // timeout, ended the run.
    EXPECT_FALSE(run("function FindProxyForURL(url, host) { for (;;) {} }", "http://h/", "h",
                     std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // One that takes all the memory it can fails at the memory limit, long before its time is up.
    const auto hungry = std::chrono::steady_clock::now();
    // new Array(1 << 20).join('x') is 2^20 - 1 x's, about a mebibyte. Each push adds a fresh copy
    // with a number appended, so memory grows by that much per step. With a 60-second limit but a
    // 30-second bound, only the memory limit can end the run in time.
    EXPECT_FALSE(run("function FindProxyForURL(url, host) { var a = [], s = new Array(1 << 20).join('x');"
                     " for (;;) a.push(s + a.length); }",
                     "http://h/", "h", std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - hungry, std::chrono::seconds(30));
}

}  // namespace
