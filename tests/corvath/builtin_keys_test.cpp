// The built-in keys as settings: read from a protected file named by configuration, or set by the
// application; never logged.

#include "corvath/builtin_keys.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "corvath/test_support.h"
#include "quarnel/config.h"
#include "support/captured_log.h"
#include "support/peer_process.h"

using Corvath::BuiltinKeys;
using CorvathTest::hex;
using CorvathTest::randomBytes;

namespace {

// SetUp resets the loaded keys so each test starts from the file setting alone; TearDown clears
// the setting and reinstalls the test keys that other suites expect.
class BuiltinKeysFile : public ::testing::Test {
protected:
    void SetUp() override { BuiltinKeys::reset(); }
    void TearDown() override {
        configure("");
        CorvathTest::installTestBuiltinKeys();
    }

    static void configure(const std::string& path) {
        // An ASSERT in a static void helper leaves only the helper, so the calling test carries on
        // after a failure.
        ASSERT_TRUE(Quarnel::Config::lookup("keymanager.builtinkeysfile")->fromString(path));
    }

    // chmod follows the write so the mode is exactly the one given, whatever the umask is.
    std::string write(const std::string& name, const std::string& contents, mode_t mode) {
        std::string path = dir.file(name);
        TestPeers::writeFile(path, contents);
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string keyLines() const {
        // Includes a comment line, a blank line, doubled spaces, a trailing space and CRLF
        // endings, so a file is read only if the parser tolerates all of these.
        std::string text = "# made for a test\n\ngeneric " + hex(generic) + "\n";
        for (const std::string& key : blobs)
            text += "blob  " + hex(key) + " \r\n";
        return text;
    }

    TestPeers::TempDir dir{"corvath-builtin"};
    const std::string generic = randomBytes(56, 1);
    const std::vector<std::string> blobs = {randomBytes(56, 2), randomBytes(56, 3), randomBytes(56, 4)};
};

}  // namespace

TEST_F(BuiltinKeysFile, ReadsAProtectedFile) {
    configure(write("keys", keyLines(), 0600));
    EXPECT_EQ(BuiltinKeys::genericKey(), generic);
    EXPECT_EQ(BuiltinKeys::get()->blobKeys, blobs);
}

TEST_F(BuiltinKeysFile, RefusesFilesOthersCanReachOrThatAreMalformed) {
    std::string good = write("good", keyLines(), 0600);
    ::symlink(good.c_str(), dir.file("link").c_str());
    // Three blob keys plus eight more makes eleven, one more than set() accepts (see
    // SetChecksSizes).
    std::string tooMany = keyLines();
    for (int i = 0; i < 8; ++i)
        tooMany += "blob " + hex(randomBytes(56, 10 + i)) + "\n";
    struct Case {
        std::string path;
        const char* what;
    } cases[] = {
        {write("open", keyLines(), 0644), "readable by others"},
        {write("group", keyLines(), 0620), "writable by the group"},
        {dir.file("link"), "a symbolic link"},
        {dir.path(), "a folder"},
        {dir.file("missing"), "missing"},
        {write("short", "generic " + hex(generic.substr(0, 55)) + "\n", 0600), "a short key"},
        {write("name", "generix " + hex(generic) + "\n", 0600), "an unknown name"},
        {write("odd", "generic " + hex(generic) + "0\n", 0600), "odd hex"},
        {write("many", tooMany, 0600), "eleven blob keys"},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Only root can hand a file to another user, so this case runs only under euid 0.
    if (::geteuid() == 0) {
        std::string foreign = write("foreign", keyLines(), 0600);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        all.push_back({foreign, "owned by another user"});
    }
    // Each case starts from a reset and its own captured log. The key must be unavailable, the
    // blobs empty and a refusal naming the path logged, and no line may contain the first 16 hex
    // digits of the generic key.
    for (const Case& c : all) {
        TestSupport::CapturedLog log("corvath:keymanager");
        BuiltinKeys::reset();
        configure(c.path);
        EXPECT_THROW(BuiltinKeys::genericKey(), Corvath::MissingBuiltinKeyException) << c.what;
        EXPECT_TRUE(BuiltinKeys::get()->blobKeys.empty()) << c.what;
        EXPECT_TRUE(log.contains(Quarnel::ERROR, "Built-in keys file " + c.path + " refused")) << c.what;
        for (const std::string& line : log.lines())
            EXPECT_EQ(line.find(hex(generic).substr(0, 16)), std::string::npos) << line;
    }
}

// A changed setting reloads the file at the next lookup, and keys passed to set() win over the
// file even when the setting points at the first file again.
TEST_F(BuiltinKeysFile, AChangedSettingTakesEffectAndTheApplicationsValuesWin) {
    configure(write("keys", keyLines(), 0600));
    EXPECT_EQ(BuiltinKeys::genericKey(), generic);
    const std::string other = randomBytes(56, 20);
    configure(write("other", "generic " + hex(other) + "\n", 0600));
    EXPECT_EQ(BuiltinKeys::genericKey(), other);
    EXPECT_TRUE(BuiltinKeys::get()->blobKeys.empty());

    BuiltinKeys::set(generic, blobs);
    configure(dir.file("keys"));
    EXPECT_EQ(BuiltinKeys::genericKey(), generic);
    EXPECT_EQ(BuiltinKeys::get()->blobKeys, blobs);
}

TEST_F(BuiltinKeysFile, NothingConfigured) {
    configure("");
    EXPECT_THROW(BuiltinKeys::genericKey(), Corvath::MissingBuiltinKeyException);
    EXPECT_TRUE(BuiltinKeys::get()->blobKeys.empty());
}

// A 55-byte generic key, a 57-byte blob key and eleven blobs are each refused; the test keys are
// still in force afterwards, so a refused set() changes nothing.
TEST(BuiltinKeys, SetChecksSizes) {
    EXPECT_THROW(BuiltinKeys::set(randomBytes(55, 1), {}), std::invalid_argument);
    EXPECT_THROW(BuiltinKeys::set(randomBytes(56, 1), {randomBytes(57, 2)}), std::invalid_argument);
    EXPECT_THROW(BuiltinKeys::set(randomBytes(56, 1), std::vector<std::string>(11, randomBytes(56, 3))),
                 std::invalid_argument);
    EXPECT_EQ(BuiltinKeys::genericKey(), CorvathTest::testBuiltinKeys().generic);
}
