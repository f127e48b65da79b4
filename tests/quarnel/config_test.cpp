/*
 * Tests the configuration variable registry: which names are accepted, how a repeated lookup
 * returns the variable already registered, how text is parsed into bool, unsigned long long and
 * string values, and the order of the beforeChange, onChange and monitor signals.
 * Config::applyEnvironment is tested by re-running this binary in a child with a cleared
 * environment holding only chosen variables. The child runs one disabled test that registers
 * variables, applies the environment and prints each as a "VAR name=value" line, and runChild
 * parses those lines back into a map for comparison.
 */
#include "quarnel/config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/peer_process.h"

using namespace Quarnel;

// Valid names are runs of lowercase letters and digits joined by single dots; a later segment may
// start with a digit ("log.9") but the name may not. Uppercase, underscores, dashes, empty
// segments and the empty name fail. A typed lookup then throws invalid_argument whose text is the
// name itself, while the untyped lookup just returns null.
TEST(ConfigNames, ValidAndInvalid) {
    for (const char* name : {"a", "log.file", "a1.b2.c3", "log.9"})
        EXPECT_TRUE(Config::isValidConfigVarName(name)) << name;
    for (const char* name : {"", "Log.file", "1log", "log.", ".log", "log..file", "log_file", "log-file"}) {
        EXPECT_FALSE(Config::isValidConfigVarName(name)) << name;
        try {
            Config::lookup<bool>(name, false);
            ADD_FAILURE() << name;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), name);
        }
        EXPECT_FALSE(Config::lookup(name)) << name;
    }
}

// The second registration's default and description are ignored: the variable keeps the value
// "set" and the first description, and the untyped lookup by name returns the same pointer.
TEST(ConfigRegistry, SecondRegistrationReturnsTheFirst) {
    auto first = Config::lookup<std::string>("test.registry.dir", "first", "First description");
    first->val("set");
    auto second = Config::lookup<std::string>("test.registry.dir", "", "Other");
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->val(), "set");
    EXPECT_EQ(second->description(), "First description");
    EXPECT_EQ(Config::lookup("test.registry.dir"), first);
    EXPECT_FALSE(Config::lookup("no.such.var"));
    // The registry is keyed by name alone: another type under the same name is refused.
    EXPECT_THROW(Config::lookup<bool>("test.registry.dir", false), std::invalid_argument);
}

// The registry outlives a test, so a test that changes a variable's value first sets the value it starts
// from: a repeated run finds the variable as the last run left it.
TEST(ConfigVar, TextForms) {
    auto flag = Config::lookup<bool>("test.text.flag", true);
    auto number = Config::lookup<unsigned long long>("test.text.number", 5000000);
    flag->val(true);
    number->val(5000000);
    // A bool prints as "1", not "true".
    EXPECT_EQ(flag->toString(), "1");
    EXPECT_EQ(number->toString(), "5000000");
    struct Case {
        const char* text;
        bool accepted;
        bool value;
    } flags[] = {{"0", true, false}, {"1", true, true}, {"+1", true, true}, {"-0", true, false},
                 {"0001", true, true}, {"-1", false, false}, {"2", false, false}, {"true", false, false},
                 {"yes", false, false}, {" 1", false, false}, {"1 ", false, false}, {"", false, false},
                 {"+", false, false}};
    // Setting the opposite value first makes any change visible: an accepted text must leave
    // c.value, a refused one must leave !c.value. Only 0 and 1 are taken, with an optional sign
    // and leading zeros ("-0" is false, "0001" true); "-1", "2", words, surrounding spaces, "" and
    // a lone sign are refused.
    for (const Case& c : flags) {
        flag->val(!c.value);
        EXPECT_EQ(flag->fromString(c.text), c.accepted) << c.text;
        EXPECT_EQ(flag->val(), c.accepted ? c.value : !c.value) << c.text;
    }
    struct NumberCase {
        const char* text;
        bool accepted;
        unsigned long long value;
    } numbers[] = {{"131072", true, 131072}, {"+7", true, 7}, {"-1", true, 18446744073709551615ULL},
                   {"18446744073709551615", true, 18446744073709551615ULL}, {"18446744073709551616", false, 0},
                   {"65536x", false, 0}, {"", false, 0}, {"0x10", false, 0}, {"-", false, 0}};
    // A leading minus is accepted and wraps modulo 2^64, so "-1" becomes 18446744073709551615, the
    // largest value, which is itself accepted while one more overflows and is refused. Trailing
    // characters, a hex prefix, empty text and a lone sign are refused and leave 42.
    for (const NumberCase& c : numbers) {
        number->val(42);
        EXPECT_EQ(number->fromString(c.text), c.accepted) << c.text;
        EXPECT_EQ(number->val(), c.accepted ? c.value : 42) << c.text;
    }
    // The last case was refused, so the value is still the 42 set at the top of that iteration.
    EXPECT_EQ(number->toString(), "42");
}

TEST(ConfigVar, SignalsFireInOrderOnlyOnChange) {
    auto var = Config::lookup<unsigned long long>("test.signals.value", 1);
    var->val(1);
    std::vector<std::string> fired;
    boost::signals2::scoped_connection a = var->beforeChange.connect([&](const unsigned long long& v) {
        fired.push_back("before " + std::to_string(v));
        return true;
    });
    boost::signals2::scoped_connection b =
        var->onChange.connect([&](const unsigned long long& v) { fired.push_back("change " + std::to_string(v)); });
    boost::signals2::scoped_connection c = var->monitor.connect([&] { fired.push_back("monitor"); });
    // Setting the value the variable already holds returns true and fires no signal.
    EXPECT_TRUE(var->val(1));
    EXPECT_TRUE(fired.empty());
    EXPECT_TRUE(var->fromString("2"));
    // A change runs beforeChange with the new value first, then onChange, then monitor.
    EXPECT_EQ(fired, (std::vector<std::string>{"before 2", "change 2", "monitor"}));
    fired.clear();
    // A text that fails to parse never reaches the signals.
    EXPECT_FALSE(var->fromString("x"));
    EXPECT_TRUE(fired.empty());
}

TEST(ConfigVar, VetoStopsAtTheFirstRefusal) {
    auto var = Config::lookup<std::string>("test.veto.value", "kept");
    int asked = 0;
    boost::signals2::scoped_connection refuse = var->beforeChange.connect([&](const std::string&) {
        ++asked;
        return false;
    });
    boost::signals2::scoped_connection after = var->beforeChange.connect([&](const std::string&) {
        ++asked;
        return true;
    });
    bool monitored = false;
    boost::signals2::scoped_connection m = var->monitor.connect([&] { monitored = true; });
    // Each of the two attempts stops at the refusing slot and never asks the second, so two
    // attempts give asked == 2, not 4; both setters return false, and the value and monitor stay
    // untouched.
    EXPECT_FALSE(var->fromString("other"));
    EXPECT_FALSE(var->val("other"));
    EXPECT_EQ(var->val(), "kept");
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(monitored);
}

TEST(ConfigVar, SlotExceptionPassesOutWithTheValueSet) {
    auto var = Config::lookup<std::string>("test.throwing.value", "");
    var->val("");
    boost::signals2::scoped_connection m = var->monitor.connect([] { throw std::runtime_error("slot"); });
    // The value is stored before monitor runs, so the slot's exception leaves fromString while the
    // new value stays.
    EXPECT_THROW(var->fromString("new"), std::runtime_error);
    EXPECT_EQ(var->val(), "new");
}

// The environment is applied in a child process that gets a real environment of its own; the child runs
// one of the disabled tests below and prints what the variables hold.
namespace {

// Runs the named disabled ConfigInChild test in a child started through env -i with only the given
// assignments, checks it exits with 0, and returns each "VAR name=value" line of its output as a
// name-to-value entry; output, when given, receives the whole text.
std::map<std::string, std::string> runChild(const std::string& test, const std::vector<std::string>& environment,
                                            std::string* output = nullptr) {
    // /proc/self/exe must name this binary, not env: resolve it here.
    char path[4096];
    // readlink adds no terminator, hence the explicit one; on failure length is -1 and the path is
    // left empty.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    path[length > 0 ? length : 0] = '\0';
    std::vector<std::string> argv = {"env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    // --gtest_also_run_disabled_tests is needed because the child's tests carry the DISABLED_
    // prefix, which keeps them out of ordinary runs.
    argv.insert(argv.end(), {path, "--gtest_also_run_disabled_tests", "--gtest_filter=ConfigInChild.DISABLED_" + test});
    std::string text;
    EXPECT_EQ(TestPeers::runCommand(argv, &text), 0) << text;
    if (output)
        *output = text;
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("VAR ", 0) != 0)
            continue;
        // Splitting at the first '=' keeps later ones in the value: in "VAR t13.file=/tmp/a=b" the
        // '=' is at 12, so the name is substr(4, 8), "t13.file", and the value is "/tmp/a=b".
        size_t equals = line.find('=');
        values[line.substr(4, equals - 4)] = line.substr(equals + 1);
    }
    return values;
}

// Writes one line per variable in the format runChild parses.
void print(const std::vector<ConfigVarBase::ptr>& vars) {
    for (const ConfigVarBase::ptr& var : vars)
        std::cout << "VAR " << var->name() << "=" << var->toString() << std::endl;
}

}  // namespace

// Runs only inside the child. The refusing slot vetoes every change to t18.file; the other
// variables start from defaults that the expectations below compare against.
TEST(ConfigInChild, DISABLED_Apply) {
    auto refusing = Config::lookup<std::string>("t18.file", "kept");
    refusing->beforeChange.connect([](const std::string&) { return false; });
    std::vector<ConfigVarBase::ptr> vars = {
        Config::lookup<bool>("t1.flag", false),  Config::lookup<bool>("t2.flag", false),
        Config::lookup<bool>("t3.flag", false),  Config::lookup<bool>("t4.flag", false),
        Config::lookup<bool>("t5.flag", false),  Config::lookup<bool>("t6.flag", true),
        Config::lookup<unsigned long long>("t7.chunksize", 65536),
        Config::lookup<unsigned long long>("t8.chunksize", 65536),
        Config::lookup<unsigned long long>("t9.chunksize", 65536),
        Config::lookup<unsigned long long>("t10.chunksize", 65536),
        Config::lookup<std::string>("t12.file", "default"), Config::lookup<std::string>("t13.file", "default"),
        Config::lookup<std::string>("t14.file", "default"), Config::lookup<std::string>("t15.file", "default"),
        Config::lookup<std::string>("t16.file", "default"), Config::lookup<std::string>("t17.file", "default"),
        refusing};
    Config::applyEnvironment();
    print(vars);
}

TEST(ConfigEnvironment, SetsRegisteredVariablesFromTheProcessEnvironment) {
    std::string output;
    std::map<std::string, std::string> values = runChild(
        "Apply",
        {"T1_FLAG=1", "T2_FLAG=true", "T3_FLAG= 1", "T4_FLAG=2", "t5_FlAg=1", "T6_FLAG=-0", "T7_CHUNKSIZE=65536x",
         "T8_CHUNKSIZE=", "T9_CHUNKSIZE=131072", "T10_CHUNKSIZE=-1", "T12_FILE=", "T13_FILE=/tmp/a=b",
         "T14_FILE(X86)=z", "T15.FILE=dotted", "T16_FILE=caf\xe9", "T17_FILE=caf\xc3\xa9", "T18_FILE=refused",
         "NOT_REGISTERED=1"},
        &output);
    // Names match the environment ignoring case (t5_FlAg sets t5.flag), with a dot also matching
    // where an underscore stands (T15.FILE); a name with other characters, T14, is ignored. Values
    // go through the same parsing as fromString, so "true", " 1", "2", "65536x" and an empty
    // number leave the default, while "-0" clears t6 and "-1" wraps. An empty string is accepted
    // for a string variable. T16 and T17 differ only in how the last character is encoded, and
    // only T17's value is taken. The vetoed t18 and the unregistered variable change nothing.
    std::map<std::string, std::string> expected = {
        {"t1.flag", "1"},          {"t2.flag", "0"},          {"t3.flag", "0"},
        {"t4.flag", "0"},          {"t5.flag", "1"},          {"t6.flag", "0"},
        {"t7.chunksize", "65536"}, {"t8.chunksize", "65536"}, {"t9.chunksize", "131072"},
        {"t10.chunksize", "18446744073709551615"},
        {"t12.file", ""},          {"t13.file", "/tmp/a=b"},  {"t14.file", "default"},
        {"t15.file", "dotted"},    {"t16.file", "default"},   {"t17.file", "caf\xc3\xa9"},
        {"t18.file", "kept"}};
    EXPECT_EQ(values, expected) << output;
}

// a.file's monitor throws on any change; the child reports whether applyEnvironment let the
// exception out, then prints both values.
TEST(ConfigInChild, DISABLED_SlotFailure) {
    auto first = Config::lookup<std::string>("a.file", "");
    auto second = Config::lookup<std::string>("b.file", "");
    first->monitor.connect([] { throw std::runtime_error("cannot open"); });
    try {
        Config::applyEnvironment();
        std::cout << "NO EXCEPTION" << std::endl;
    } catch (const std::runtime_error& e) {
        std::cout << "EXCEPTION " << e.what() << std::endl;
    }
    print({first, second});
}

TEST(ConfigEnvironment, SlotExceptionEndsTheWalk) {
    std::string output;
    std::map<std::string, std::string> values = runChild("SlotFailure", {"A_FILE=x", "B_FILE=y"}, &output);
    EXPECT_NE(output.find("EXCEPTION cannot open"), std::string::npos) << output;
    // The walk had already stored "x" in a.file when its slot threw and stopped there, so b.file
    // keeps its empty default even though B_FILE was set.
    EXPECT_EQ(values["a.file"], "x");
    EXPECT_EQ(values["b.file"], "");
}
