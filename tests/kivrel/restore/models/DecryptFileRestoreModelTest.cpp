// Decrypting files the user holds: chosen files and folders, enciphered by the test's patch maker, are
// expanded into the queue and decrypted below the destination.
#include <gtest/gtest.h>
#include <unistd.h>

#include "LocalRestoreFixture.h"
#include "kivrel/restore/models/DecryptFileRestoreModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"

using namespace Ulvo;
using TestPeers::readFile;
using TestPeers::runCommand;
using TestPeers::runShell;

namespace {

// Fixture for decrypting chosen local files. The suite makes the encrypted patch once in a shared
// folder, and every test copies it into its own tree as in/a.txt, in/Docs/sub/b.txt and
// other/a.txt, with an empty out as the destination.
class DecryptFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        // Kept in a static pointer, so the patches are made once for the whole suite and deleted
        // after its last test.
        s_patches = new TestPeers::TempDir("patches");
        std::string output;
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

    void SetUp() override {
        const std::string patch = s_patches->file("encrypted-aes.patch");
        ASSERT_EQ(
            runShell(m_dir.path(), "mkdir -p out in/Docs/sub other && cp " + patch + " in/a.txt && cp " +
                                       patch + " in/Docs/sub/b.txt && cp " + patch + " other/a.txt"),
            0);
    }

    // Chosen paths are given relative to the test directory and made absolute. Each model gets id
    // 5, out as its destination, and the 32-byte key as set 3.
    std::shared_ptr<DecryptFileRestoreModel> model(const std::vector<std::string>& chosen) {
        std::vector<std::wstring> paths;
        for (const std::string& path : chosen) paths.push_back(Quarnel::toUtf16(m_dir.file(path)));
        auto made = std::make_shared<DecryptFileRestoreModel>(m_owner.partner, 5, paths, L"decrypt", L"",
                                                              L"machine", L"{}");
        made->setDestination(Quarnel::toUtf16(m_dir.file("out")));
        std::string key;
        for (int i = 0; i < 32; ++i) key += char(i);
        made->setUserKeys({{3, key}});
        return made;
    }

    // The decoded text that every decrypted copy of the patch must match.
    std::string expected() const { return readFile(s_patches->file("encrypted-aes.expected")); }

    static TestPeers::TempDir* s_patches;
    TestPeers::TempDir m_dir{"decrypt-files"};
    LocalRestore::Owner m_owner;
    LocalRestore::Agent m_agent;
};

TestPeers::TempDir* DecryptFiles::s_patches = nullptr;

}  // namespace

TEST_F(DecryptFiles, ChosenFilesAndFoldersAreDecryptedBelowTheDestination) {
    // Two chosen files of one name from different folders are both restored.
    auto made = model({"in/a.txt", "in/Docs", "other/a.txt"});
    LocalRestore::expand(*made);
    ASSERT_TRUE(made->readyToDownload.load());
    EXPECT_EQ(made->getTotalFileCount(), 3);
    made->runLocalRestore(&m_agent);
    EXPECT_EQ(readFile(m_dir.file("out/a.txt")), expected());
    // The second chosen a.txt is restored with " (1)" before its extension instead of overwriting
    // the first.
    EXPECT_EQ(readFile(m_dir.file("out/a (1).txt")), expected());
    EXPECT_EQ(readFile(m_dir.file("out/Docs/sub/b.txt")), expected());
    std::string listing;
    runShell(m_dir.file("out"), "find . -type f | sort", &listing);
    EXPECT_EQ(listing, "./Docs/sub/b.txt\n./a (1).txt\n./a.txt\n");
    EXPECT_EQ(made->getState(), COMPLETED);
}

// One chosen path that does not exist fails the whole expansion: nothing is queued, and the model
// is not ready.
TEST_F(DecryptFiles, MissingChosenPathQueuesNothing) {
    auto made = model({"in/a.txt", "in/gone.txt"});
    LocalRestore::expand(*made);
    EXPECT_EQ(made->getState(), DEFINITION_UNREADABLE);
    EXPECT_TRUE(made->getFileLists().first->empty());
    EXPECT_FALSE(made->readyToDownload.load());
}

// Seven copies in Docs plus b.txt in Docs/sub make eight files. The model is built directly so it
// gets no key.
TEST_F(DecryptFiles, WithoutAKeyFiveFailuresEndTheRun) {
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(runShell(m_dir.path(), "cp in/a.txt in/Docs/f" + std::to_string(i) + ".txt"), 0);
    auto made = std::make_shared<DecryptFileRestoreModel>(
        m_owner.partner, 6, std::vector<std::wstring>{Quarnel::toUtf16(m_dir.file("in/Docs"))}, L"decrypt",
        L"", L"machine", L"{}");
    made->setDestination(Quarnel::toUtf16(m_dir.file("out")));
    LocalRestore::expand(*made);
    int failed = 0;
    boost::signals2::scoped_connection watch =
        made->fileFailedSignal.connect([&](RestoreModel::ptr, RestoreFile) { ++failed; });
    made->runLocalRestore(&m_agent);
    // The run ends at the fifth failure, and none of the eight files is written.
    EXPECT_EQ(failed, 5);  // of eight files
    EXPECT_EQ(made->getState(), WRONG_PRIVATE_KEY);
    std::string listing;
    runShell(m_dir.file("out"), "find . -type f", &listing);
    EXPECT_EQ(listing, "");
}

TEST_F(DecryptFiles, ChosenFoldersOfOneNameAreBothRestored) {
    ASSERT_EQ(runShell(m_dir.path(),
                       "mkdir -p 2023/Photos 2024/Photos && cp in/a.txt 2023/Photos/img.jpg && "
                       "cp in/a.txt 2024/Photos/img.jpg"),
              0);
    auto made = model({"2023/Photos", "2024/Photos"});
    LocalRestore::expand(*made);
    EXPECT_EQ(made->getTotalFileCount(), 2);
    made->runLocalRestore(&m_agent);
    // The second folder of the same name becomes "Photos (1)", with its contents kept below it.
    EXPECT_EQ(readFile(m_dir.file("out/Photos/img.jpg")), expected());
    EXPECT_EQ(readFile(m_dir.file("out/Photos (1)/img.jpg")), expected());
    EXPECT_EQ(made->getProcessedCount(), 2);
    EXPECT_EQ(made->getState(), COMPLETED);
}

TEST_F(DecryptFiles, BackslashIsACharacterOfAName) {
    // Legal in a Linux name: neither a chosen file nor a file in a chosen folder is split at it.
    ASSERT_EQ(runShell(m_dir.path(), "cp in/a.txt 'in/x\\y.txt' && cp in/a.txt 'in/Docs/sub/c\\d.txt'"), 0);
    // On Linux the backslash is part of the name, so x\y.txt is one file, and c\d.txt is a file
    // directly in Docs/sub.
    auto made = model({"in/x\\y.txt", "in/Docs"});
    LocalRestore::expand(*made);
    ASSERT_TRUE(made->readyToDownload.load());
    EXPECT_EQ(made->getTotalFileCount(), 3);
    made->runLocalRestore(&m_agent);
    EXPECT_EQ(readFile(m_dir.file("out/x\\y.txt")), expected());
    EXPECT_EQ(readFile(m_dir.file("out/Docs/sub/c\\d.txt")), expected());
    EXPECT_EQ(readFile(m_dir.file("out/Docs/sub/b.txt")), expected());
    EXPECT_EQ(made->getProcessedCount(), 3);
    EXPECT_EQ(made->getState(), COMPLETED);
}
