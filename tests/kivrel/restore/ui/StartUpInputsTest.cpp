// The pieces of the program's start that outside input reaches: the option map of the command line, the
// hand-over record a second start sends, the launch file, and the log file the program falls back to.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "kivrel/restore/ui/CommandLine.h"
#include "kivrel/restore/ui/HandOver.h"
#include "kivrel/restore/ui/LaunchFile.h"
#include "kivrel/restore/ui/StartUpLogging.h"
#include "platform/program_start.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

namespace {

using Ulvo::OptionMap;

struct OptionCase {
    const char* name;
    std::vector<std::wstring> arguments;  // after the program's path
    OptionMap expected;
};

const OptionCase kOptionCases[] = {
    {"flags", {L"/resume", L"/elevate", L"/postinstall"},
     {{L"resume", L"true"}, {L"elevate", L"true"}, {L"postinstall", L"true"}}},
    {"debugOnlyAsItsOwnArgument", {L"/d"}, {{L"debug", L"true"}}},
    {"values", {L"--kvd=/home/u/launch.kvd", L"--language=ja", L"--origExePath=/opt/u/UlvoOxbrae"},
     {{L"kvd", L"/home/u/launch.kvd"}, {L"language", L"ja"}, {L"origExePath", L"/opt/u/UlvoOxbrae"}}},
    {"firstValueKept", {L"--language=ja", L"--language=de"}, {{L"language", L"ja"}}},
    {"emptyValue", {L"--kvd="}, {{L"kvd", L""}}},
    // "/d" inside a path or a value is not the debug option, nor is a flag inside another argument.
    {"slashDInsideValues", {L"--kvd=/data/launch.kvd", L"--language=/de", L"/home/dave/x"},
     {{L"kvd", L"/data/launch.kvd"}, {L"language", L"/de"}}},
    {"flagsInsideArguments", {L"/resumed", L"x/resume", L"/elevate2", L"/dd", L"/D"}, {}},
    // Value options count only at the start of an argument.
    {"prefixesInsideArguments", {L"x--kvd=/a", L"a--language=ja", L"-origExePath=/x"}, {}},
    // The first test an argument passes decides: a launch path that spells another option stays a path.
    {"valueSpellingAnotherOption", {L"--kvd=/resume"}, {{L"kvd", L"/resume"}}},
    {"caseMatters", {L"/Resume", L"--KVD=/a"}, {}},
};

class OptionMapTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionMapTest, ArgumentsGiveTheOptions) {
    std::vector<std::wstring> arguments{L"/usr/lib/ulvooxbrae/UlvoOxbrae"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    OptionMap options;
    Ulvo::parseArguments(options, arguments);
    EXPECT_EQ(options, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionMapTest, ::testing::ValuesIn(kOptionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The process's arguments reach the option map through GetCommandLineW unchanged, however they are spelt.
TEST(OptionMap, CommandLineOfTheProcessGivesItsArguments) {
    const char* argv[] = {"/opt/my programs/UlvoOxbrae", "--kvd=/tmp/a b\\\"c\\\\.kvd", "--language=ja\\", "/resume"};
    Platform::setCommandLine(4, const_cast<char**>(argv));
    OptionMap options;
    Ulvo::parseCommandLine(options);
    EXPECT_EQ(options, (OptionMap{{L"kvd", L"/tmp/a b\\\"c\\\\.kvd"}, {L"language", L"ja\\"}, {L"resume", L"true"}}));
    Platform::setCommandLine(0, nullptr);
}

COPYDATASTRUCT copyData(ULONG_PTR kind, std::vector<unsigned char>& bytes) {
    return COPYDATASTRUCT{kind, DWORD(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

TEST(HandOverRecord, PathOfAMadeRecordIsReadBack) {
    for (const std::wstring& path : {std::wstring(L"/home/u/ダウンロード/launch.kvd"), std::wstring(), std::wstring(260, L'a')}) {
        std::optional<std::vector<unsigned char>> record = Ulvo::makeHandOverRecord(path);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->size(), 16 + Quarnel::toUtf8(path).size());
        EXPECT_EQ(Ulvo::readHandOverRecord(copyData(1, *record)), path);
    }
    // A path longer than the field is refused, not cut.
    EXPECT_FALSE(Ulvo::makeHandOverRecord(std::wstring(261, L'a')));
    EXPECT_FALSE(Ulvo::makeHandOverRecord(std::wstring(87, L'ダ')));  // 261 bytes
}

TEST(HandOverRecord, RecordsFailingAnyCheckAreIgnored) {
    std::vector<unsigned char> good = *Ulvo::makeHandOverRecord(L"/a.kvd");
    EXPECT_FALSE(Ulvo::readHandOverRecord(copyData(2, good)));
    std::vector<unsigned char> shorter(good.begin(), good.begin() + 15);
    EXPECT_FALSE(Ulvo::readHandOverRecord(copyData(1, shorter)));
    std::vector<unsigned char> otherProgram = good;
    otherProgram[3] ^= 1;
    EXPECT_FALSE(Ulvo::readHandOverRecord(copyData(1, otherProgram)));
    std::vector<unsigned char> notText = good;
    notText.push_back(0xff);
    EXPECT_FALSE(Ulvo::readHandOverRecord(copyData(1, notText)));
    std::vector<unsigned char> zero = good;
    zero.insert(zero.begin() + 17, 0);
    EXPECT_FALSE(Ulvo::readHandOverRecord(copyData(1, zero)));
    std::vector<unsigned char> tooLong = *Ulvo::makeHandOverRecord(std::wstring(260, L'a'));
    tooLong.push_back('a');
    EXPECT_FALSE(Ulvo::readHandOverRecord(copyData(1, tooLong)));
    EXPECT_EQ(Ulvo::readHandOverRecord(COPYDATASTRUCT{1, 16, good.data()}), L"");
}

class LaunchFileTest : public ::testing::Test {
protected:
    std::wstring write(const std::string& text) {
        TestPeers::writeFile(dir_.file("launch.kvd"), text);
        return Quarnel::toUtf16(dir_.file("launch.kvd"));
    }
    int32_t read(const std::wstring& path) { return Ulvo::readLaunchFile(path, launch_); }

    TestPeers::TempDir dir_{"launch-file-test"};
    std::optional<Ulvo::SsoInfo> launch_;
};

// "auth" is Base64 of the sign-in address.
const char* const kAuth = "aHR0cHM6Ly9leGFtcGxlLmNvbS9zc28/dD0x";  // https://example.com/sso?t=1

TEST_F(LaunchFileTest, RecordOfAGoodFile) {
    EXPECT_EQ(read(write(std::string("{\"rid\": \"1001\",\n \"auth\": \"") + kAuth + "\",\n \"home\": \"true\"}\n")),
              Ulvo::SSO_NONE);
    ASSERT_TRUE(launch_);
    EXPECT_EQ(launch_->rid, 1001);
    EXPECT_EQ(launch_->auth, L"https://example.com/sso?t=1");
    EXPECT_TRUE(launch_->home);

    EXPECT_EQ(read(write(std::string("{\"rid\": \"-7\", \"auth\": \"") + kAuth + "\", \"home\": \"True\"}")), 0);
    ASSERT_TRUE(launch_);
    EXPECT_EQ(launch_->rid, -7);
    EXPECT_FALSE(launch_->home);
}

TEST_F(LaunchFileTest, SizeLimitIsThirtyThousandBytes) {
    const std::string head = std::string("{\"rid\": \"1\", \"auth\": \"") + kAuth + "\", \"pad\": \"";
    const std::string tail = "\"}";
    EXPECT_EQ(read(write(head + std::string(29999 - head.size() - tail.size(), 'x') + tail)), Ulvo::SSO_NONE);
    EXPECT_TRUE(launch_);
    EXPECT_EQ(read(write(head + std::string(30000 - head.size() - tail.size(), 'x') + tail)),
              Ulvo::SSO_FILE_TOO_LARGE);
    EXPECT_FALSE(launch_);
}

TEST_F(LaunchFileTest, UnusableFilesAreStatusFourWithoutARecord) {
    const std::string auth = std::string("\"auth\": \"") + kAuth + "\"";
    const std::vector<std::string> unusable = {
        "",                                          // empty
        "not json",                                  // no JSON at all
        "{\"rid\": \"1\", " + auth,                  // cut short
        "[1, 2]",                                    // not an object
        "{" + auth + "}",                            // no "rid"
        "{\"rid\": \"\", " + auth + "}",             // empty "rid"
        "{\"rid\": \"1\"}",                          // no "auth"
        "{\"rid\": \"12x\", " + auth + "}",          // not a number
        "{\"rid\": \"2147483648\", " + auth + "}",   // beyond 32 bits
        "{\"rid\": \"1\", \"auth\": \"/w==\"}",      // "auth" is no text
    };
    for (const std::string& text : unusable) {
        EXPECT_EQ(read(write(text)), Ulvo::SSO_FILE_UNREADABLE) << text;
        EXPECT_FALSE(launch_) << text;
    }
    EXPECT_EQ(read(Quarnel::toUtf16(dir_.file("missing.kvd"))), Ulvo::SSO_FILE_UNREADABLE);
    EXPECT_EQ(read(L""), Ulvo::SSO_NONE);
    EXPECT_FALSE(launch_);
}

// The fallback log lives in a folder of the user's own, and a link planted in its place is not followed.
TEST(FallbackLog, PrivateFolderAndNoLinks) {
    TestPeers::TempDir dir("fallback-log-test");
    const std::string folder = dir.file("UlvoOxbrae-" + std::to_string(::geteuid()));
    const std::string log = Ulvo::privateFallbackLog(dir.path() + "/");
    EXPECT_EQ(log, folder + "/UlvoOxbrae.log");
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ASSERT_EQ(::unlink(log.c_str()), 0);
    const std::string target = dir.file("target");
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    EXPECT_EQ(Ulvo::privateFallbackLog(dir.path()), "");
    EXPECT_NE(::access(target.c_str(), F_OK), 0);

    // A folder others can enter is not used.
    ASSERT_EQ(::unlink(log.c_str()), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(Ulvo::privateFallbackLog(dir.path()), "");
}

}  // namespace
