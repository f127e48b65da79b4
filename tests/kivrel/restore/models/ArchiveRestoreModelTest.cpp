// Archive restores of archives made by the real tools (GNU tar, bsdtar, zip, 7-Zip) and of hostile ones
// made with python's tarfile and zipfile: listed by the expander, written by the model's run, compared
// with diff -r.
#include "kivrel/restore/models/ArchiveRestoreModel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LocalRestoreFixture.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"

using namespace Ulvo;
using LocalRestore::Agent;
using TestPeers::readFile;
using TestPeers::runCommand;
using TestPeers::runShell;

namespace {

std::string aesKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += char(i);
    return key;
}

class ArchiveRestore : public ::testing::Test {
protected:
    void SetUp() override {
        Quarnel::loadOpenSSLProviders();
        LocalRestore::makeTree(m_dir.path());
        ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
    }

    std::string out() const { return m_dir.file("out"); }

    std::shared_ptr<ArchiveRestoreModel> model(const std::string& archive, int32_t id = 1) {
        auto made = std::make_shared<ArchiveRestoreModel>(m_owner.partner, id, Quarnel::toUtf16(archive), L"archive",
                                                          L"", L"machine", L"{}");
        made->setDestination(Quarnel::toUtf16(out()));
        return made;
    }

    // Expands and runs the archive into out(); the model afterwards.
    std::shared_ptr<ArchiveRestoreModel> restore(const std::string& archive) {
        auto made = model(archive);
        LocalRestore::expand(*made);
        EXPECT_TRUE(made->readyToDownload.load());
        made->runLocalRestore(&m_agent);
        return made;
    }

    std::string leftovers() {
        std::string output;
        runShell(out(), "find . -name '*.part*'", &output);
        return output;
    }

    TestPeers::TempDir m_dir{"archive-restore"};
    LocalRestore::Owner m_owner;
    Agent m_agent;
};

}  // namespace

TEST_F(ArchiveRestore, ArchivesOfTheRealToolsAreRestoredWhole) {
    struct Case {
        const char* tool;
        const char* command;
    };
    const Case cases[] = {
        {"GNU tar", "tar -cf ../a.tar ."},
        {"GNU tar, pax", "tar --format=pax -cf ../a.tar ."},
        {"bsdtar", "bsdtar -cf ../a.tar ."},
        {"bsdtar zip", "bsdtar --format=zip -cf ../a.tar ."},
        {"zip", "zip -qr ../a.tar ."},
        {"7-Zip", "7zz a -bd -bso0 ../a.tar . && test -s ../a.tar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf a.tar out && mkdir out"), 0);
        std::string output;
        ASSERT_EQ(runShell(m_dir.file("src"), c.command, &output), 0) << output;
        if (std::string(c.tool) == "7-Zip") {
            ASSERT_EQ(runShell(m_dir.path(), "mv a.tar.7z a.tar || true"), 0);
        }
        auto made = restore(m_dir.file("a.tar"));
        EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
        EXPECT_EQ(leftovers(), "");
        EXPECT_EQ(made->getTotalFileCount(), 4);
        EXPECT_EQ(made->getProcessedCount(), 4);
        EXPECT_EQ(made->getFailedCount(), 0);
        EXPECT_EQ(made->getState(), COMPLETED);
    }
}
