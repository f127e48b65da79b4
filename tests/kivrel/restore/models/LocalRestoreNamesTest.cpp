// Every kind of local restore (archive, decrypt files, device) with names that are patterns or Windows
// paths elsewhere but ordinary names on Linux, and with names of the full 255 bytes: sources made by GNU
// tar, the test's patch maker and openssl enc.
#include <gtest/gtest.h>
#include <unistd.h>

#include "LocalRestoreFixture.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"

using namespace Ulvo;
using TestPeers::readFile;
using TestPeers::runCommand;
using TestPeers::runShell;
using TestPeers::writeFile;

namespace {

// The kind is the test parameter, so each TEST_P below runs once per kind of local restore.
enum Kind { ARCHIVE, DECRYPT, DEVICE };

std::string longestName() {
    std::string name;
    // Each character is three bytes in UTF-8, so 85 of them make one name of exactly 255 bytes,
    // the usual Linux limit for a single path component.
    for (int i = 0; i < 85; ++i) name += "日";  // 255 bytes
    return name;
}

class LocalRestoreNames : public ::testing::TestWithParam<Kind> {
protected:
    // Runs once for all three kinds, so the patch files are made once and shared through the
    // static s_patches.
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        s_patches = new TestPeers::TempDir("patches");
        std::string output;
        // The patch maker writes into s_patches the encrypted-aes.patch that make() copies and the
        // encrypted-aes.expected that restored() compares against; if it fails, the tool's output
        // is printed.
        ASSERT_EQ(runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py",
                              ULVO_SOURCE_DIR, s_patches->path(), std::string(112, 'a')},
                             &output),
                  0)
            << output;
    }
    static void TearDownTestSuite() {
        delete s_patches;
        s_patches = nullptr;
    }

    void SetUp() override { ASSERT_EQ(runShell(m_dir.path(), "mkdir src out"), 0); }

    // What a restored file holds: the plain text of archives and packages, the decrypted patch otherwise.
    std::string restored() const {
        // Archive and device sources hold the text "new", written by make().
        return GetParam() == DECRYPT ? readFile(s_patches->file("encrypted-aes.expected")) : "new";
    }

    // Makes the source of the names in the restore's kind and the model restoring it into out/.
    std::shared_ptr<RestoreModel> make(const std::vector<std::string>& names) {
        std::vector<std::wstring> chosen;
        for (const std::string& name : names) {
            // For decrypt files, each name is a copy of the same encrypted patch, and its full
            // path is added to the chosen list the model is given.
            if (GetParam() == DECRYPT) {
                EXPECT_EQ(
                    runCommand({"cp", s_patches->file("encrypted-aes.patch"), m_dir.file("src/" + name)}), 0);
                chosen.push_back(Quarnel::toUtf16(m_dir.file("src/" + name)));
            } else {
                writeFile(m_dir.file("src/" + name), "new");
            }
        }
        std::shared_ptr<RestoreModel> made;
        std::string output;
        if (GetParam() == ARCHIVE) {
            // tar runs inside src/ over ".", so the entries are relative (./name) and restore
            // under out/ without the src prefix.
            EXPECT_EQ(runShell(m_dir.file("src"), "tar -cf ../a.tar .", &output), 0) << output;
            made = std::make_shared<ArchiveRestoreModel>(m_owner.partner, 1,
                                                         Quarnel::toUtf16(m_dir.file("a.tar")), L"archive",
                                                         L"", L"machine", L"{}");
        } else if (GetParam() == DECRYPT) {
            made = std::make_shared<DecryptFileRestoreModel>(m_owner.partner, 2, chosen, L"decrypt", L"",
                                                             L"machine", L"{}");
            // The 32-byte key of bytes 0 through 31 is handed to the decrypt model under key id 3.
            std::string key;
            for (int i = 0; i < 32; ++i) key += char(i);
            made->setUserKeys({{3, key}});
        } else {
            // The total-files header carries the number of names; for example, the overwrite test
            // on a device has six names, so it writes ULVO.totalfiles=6 before the tar is
            // enciphered into p.tar.x.
            EXPECT_EQ(
                runShell(m_dir.file("src"),
                         "tar --format=pax --pax-option=ULVO.totalfiles=" + std::to_string(names.size()) +
                             " -cf ../p.tar . && " + LocalRestore::encipher("../p.tar", "../p.tar.x"),
                         &output),
                0)
                << output;
            const std::vector<std::wstring> packages{Quarnel::toUtf16(m_dir.file("p.tar.x"))};
            made = std::make_shared<MediaRestoreModel>(
                m_owner.partner, 100001, packages, LocalRestore::kPackageKey, L"device", L"", L"machine",
                writeDeviceRestoreRequest(packages, LocalRestore::kPackageKey));
        }
        // out/ is created in SetUp, so the destination exists before any restore runs.
        made->setDestination(Quarnel::toUtf16(m_dir.file("out")));
        return made;
    }

    // The expansion must finish and set readyToDownload before restoring; a device model uses
    // restoreFromDevice, and any other model is cast to ArchiveRestoreModel and run through
    // runLocalRestore.
    void run(RestoreModel& made) {
        LocalRestore::expand(made);
        ASSERT_TRUE(made.readyToDownload.load());
        if (auto device = dynamic_cast<MediaRestoreModel*>(&made))
            device->restoreFromDevice(&m_agent);
        else
            static_cast<ArchiveRestoreModel&>(made).runLocalRestore(&m_agent);
    }

    // -type f leaves out symlinks and directories, and sort makes the order independent of how the
    // file system returns entries.
    std::string listing() {
        std::string output;
        runShell(m_dir.file("out"), "find . -type f | sort", &output);
        return output;
    }

    // Members are destroyed in reverse order, so the agent is stopped and joined first and the
    // temporary folder is removed last, after the restore has stopped touching it.
    static TestPeers::TempDir* s_patches;
    TestPeers::TempDir m_dir{"local-names"};
    LocalRestore::Owner m_owner;
    LocalRestore::Agent m_agent;
};

TestPeers::TempDir* LocalRestoreNames::s_patches = nullptr;

// Supplies the readable suffix of each instantiated test name, for example
// EveryKind/LocalRestoreNames.NamesOfTheFullLengthAreRestored/Device.
std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
    return info.param == ARCHIVE ? "Archive" : info.param == DECRYPT ? "DecryptFiles" : "Device";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(EveryKind, LocalRestoreNames, ::testing::Values(ARCHIVE, DECRYPT, DEVICE), kindName);

TEST_P(LocalRestoreNames, WithoutOverwriteNoExistingFileIsReplaced) {
    // "a.txt" is what "[ab].txt" matches as a pattern; with overwrite off, each name already in out/ stays.
    std::vector<std::string> names = {"star*.txt", "what?.txt", "[ab].txt", "with space.txt", "a.txt"};
    if (GetParam() == DECRYPT) names.push_back("back\\slash.txt");  // archives name Windows paths
    names.push_back("link.txt");  // a link that leads nowhere stands all the same
    auto made = make(names);
    // Every name except the link is written first as "old" in out/, so any restored file would
    // replace that text and fail the check below.
    for (const std::string& name : names)
        if (name != "link.txt") writeFile(m_dir.file("out/" + name), "old");
    // A dangling symlink checks that an existing name is kept even when it leads to nothing.
    ASSERT_EQ(::symlink("nowhere", m_dir.file("out/link.txt").c_str()), 0);
    run(*made);
    for (const std::string& name : names)
        if (name != "link.txt") EXPECT_EQ(readFile(m_dir.file("out/" + name)), "old") << name;
    char target[16] = {};
    // readlink returns the length and does not write a terminator; "nowhere" is 7 bytes, and the
    // zeroed buffer with one spare byte lets EXPECT_STREQ read it as a C string.
    EXPECT_EQ(::readlink(m_dir.file("out/link.txt").c_str(), target, sizeof(target) - 1), 7);
    EXPECT_STREQ(target, "nowhere");
    // Names skipped because they already exist still count as processed: six for archive and
    // device, seven for decrypt with the backslash name.
    EXPECT_EQ(made->getProcessedCount(), static_cast<int32_t>(names.size()));
    EXPECT_EQ(made->getState(), COMPLETED);
}

TEST_P(LocalRestoreNames, NamesOfTheFullLengthAreRestored) {
    const std::string longest = longestName();
    auto made = make({longest, "short.txt"});
    run(*made);
    EXPECT_EQ(readFile(m_dir.file("out/" + longest)), restored());
    EXPECT_EQ(readFile(m_dir.file("out/short.txt")), restored());
    // In byte order, short.txt sorts before the long name, whose first byte is above any ASCII
    // letter.
    EXPECT_EQ(listing(), "./short.txt\n./" + longest + "\n");
    EXPECT_EQ(made->getState(), COMPLETED);
}
