// Restores from a shipped drive: packages made by GNU tar (pax, with the total-files header) and
// enciphered by openssl enc, counted by the expander, written by the model's run, compared with diff -r.
#include <gtest/gtest.h>
#include <unistd.h>

#include "LocalRestoreFixture.h"
#include "kivrel/restore/models/LocalRequests.h"
#include "kivrel/restore/models/MediaRestoreModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"

using namespace Ulvo;
using TestPeers::readFile;
using TestPeers::runCommand;
using TestPeers::runShell;

namespace {

// The same key text that encipher() uses, so a package made in SetUp opens with the default key of
// model().
const std::string& kKey = LocalRestore::kPackageKey;
using LocalRestore::encipher;

class DeviceRestore : public ::testing::Test {
protected:
    // one.tar holds the four files of makeTree (a.txt, empty.bin, and two under docs), so its
    // header is 4; two.tar holds the 30 files many/f1 to many/f30. Each is enciphered into a .x
    // package next to src/.
    void SetUp() override {
        Quarnel::loadOpenSSLProviders();
        LocalRestore::makeTree(m_dir.path());
        ASSERT_EQ(
            runShell(
                m_dir.file("src"),
                "mkdir -p many && for i in $(seq 1 30); do echo $i > many/f$i; done && "
                "tar --format=pax --pax-option=ULVO.totalfiles=4 -cf ../one.tar a.txt empty.bin docs && " +
                    encipher("../one.tar", "../one.tar.x") + " && " +
                    "tar --format=pax --pax-option=ULVO.totalfiles=30 -cf ../two.tar many && " +
                    encipher("../two.tar", "../two.tar.x") + " && mkdir ../out"),
            0);
    }

    // The key is passed to the constructor and also used to write the request, so a test can pair
    // any package with a wrong key.
    std::shared_ptr<MediaRestoreModel> model(const std::vector<std::string>& packages,
                                             const std::string& key = kKey) {
        std::vector<std::wstring> paths;
        for (const std::string& package : packages) paths.push_back(Quarnel::toUtf16(m_dir.file(package)));
        auto made = std::make_shared<MediaRestoreModel>(m_owner.partner, 100001, paths, key, L"device", L"",
                                                        L"machine", writeDeviceRestoreRequest(paths, key));
        made->setDestination(Quarnel::toUtf16(m_dir.file("out")));
        return made;
    }

    TestPeers::TempDir m_dir{"device-restore"};
    LocalRestore::Owner m_owner;
    LocalRestore::Agent m_agent;
};

}  // namespace

TEST_F(DeviceRestore, PackagesAreCountedAndRestoredWhole) {
    auto made = model({"one.tar.x", "two.tar.x"});
    LocalRestore::expand(*made);
    ASSERT_TRUE(made->readyToDownload.load());
    // The expander adds the total-files headers of both packages: 4 + 30 = 34.
    EXPECT_EQ(made->getTotalFileCount(), 34);
    std::string sizes;
    // The total size is the sum of the enciphered package sizes on disk, not the size of the tar
    // contents.
    runShell(m_dir.path(), "echo $(( $(stat -c %s one.tar.x) + $(stat -c %s two.tar.x) ))", &sizes);
    EXPECT_EQ(std::to_string(made->getTotalSize()) + "\n", sizes);
    made->restoreFromDevice(&m_agent);
    EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), m_dir.file("out")), "");
    std::string parts;
    // After a complete run, no file ending in .part remains under out/.
    runShell(m_dir.file("out"), "find . -name '*.part'", &parts);
    EXPECT_EQ(parts, "");
    EXPECT_EQ(made->getProcessedCount(), 34);
    EXPECT_EQ(made->getState(), COMPLETED);
}

TEST_F(DeviceRestore, RunStoppedMidwayIsResumed) {
    auto made = model({"one.tar.x", "two.tar.x"});
    LocalRestore::expand(*made);
    auto first = std::make_unique<LocalRestore::Agent>();
    boost::signals2::scoped_connection watch =
        made->fileRestoredSignal.connect([&](RestoreModel::ptr, RestoreFile) { first->stop(); });
    made->restoreFromDevice(first.get());
    // Disconnected before the second run, so the handler no longer calls stop on the first agent.
    watch.disconnect();
    const int32_t afterFirst = made->getProcessedCount();
    EXPECT_GT(afterFirst, 0);
    EXPECT_LT(afterFirst, 34);
    LocalRestore::Agent second;
    // The second run continues on the same model and must end with every file restored and the
    // count at exactly 34.
    made->restoreFromDevice(&second);
    EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), m_dir.file("out")), "");
    EXPECT_EQ(made->getProcessedCount(), 34);
    EXPECT_EQ(made->getState(), COMPLETED);
}

TEST_F(DeviceRestore, TheKeyIsNeverKeptInTheDefinition) {
    auto made = model({"one.tar.x"});
    // The stored definition must not contain the key text, and reading it back below gives the
    // package list with an empty key.
    EXPECT_EQ(made->getRestoreJson().find(Quarnel::toUtf16(kKey)), std::wstring::npos);
    std::vector<std::wstring> packages;
    std::string key;
    readDeviceRestoreRequest(made->getRestoreJson(), packages, key);
    EXPECT_EQ(packages.size(), 1u);
    EXPECT_EQ(key, "");
    // Rebuilt at start-up, the restore waits for the key to be entered again.
    auto resumed = std::make_shared<MediaRestoreModel>(m_owner.partner, 100001);
    resumed->setDestination(Quarnel::toUtf16(m_dir.file("out")));
    resumed->readyToDownload = true;
    resumed->restoreFromDevice(&m_agent);
    EXPECT_EQ(resumed->getState(), WRONG_PRIVATE_KEY);
}

TEST_F(DeviceRestore, UnreadablePackageHaltsAsUnreadable) {
    // The first 3000 bytes of a valid package stand for a package whose end is cut off.
    ASSERT_EQ(runShell(m_dir.path(), "head -c 3000 two.tar.x > cut.tar.x"), 0);
    struct Case {
        const char* package;
        std::string key;
    };
    // The three cases are a missing package, the wrong key on a valid package, and a truncated
    // package; each must end the restore as DEFINITION_UNREADABLE and fail checkArchiveKey.
    for (const Case& c :
         {Case{"missing.tar.x", kKey}, Case{"one.tar.x", std::string(32, 'w')}, Case{"cut.tar.x", kKey}}) {
        SCOPED_TRACE(c.package);
        auto made = model({c.package}, c.key);
        made->readyToDownload = true;
        made->restoreFromDevice(&m_agent);
        EXPECT_EQ(made->getState(), DEFINITION_UNREADABLE);
        EXPECT_FALSE(checkArchiveKey(Quarnel::toUtf16(m_dir.file(c.package)), c.key));
    }
    // The right key on an intact package passes, so the failures above come from the package or
    // the key and not from checkArchiveKey itself.
    EXPECT_TRUE(checkArchiveKey(Quarnel::toUtf16(m_dir.file("one.tar.x")), kKey));
}

TEST_F(DeviceRestore, HostileEntriesStayBelowTheDestination) {
    ASSERT_EQ(
        runCommand(
            {"python3", "-c",
             "import io, sys, tarfile\n"
             "with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:\n"
             "    for name in ['../up.txt', '/abs.txt', 'C:/Users/a.txt', 'x/../../y.txt']:\n"
             "        info = tarfile.TarInfo(name); info.size = 2; t.addfile(info, io.BytesIO(b'hi'))\n",
             m_dir.file("bad.tar")}),
        0);
    ASSERT_EQ(runShell(m_dir.path(), encipher("bad.tar", "bad.tar.x")), 0);
    auto made = model({"bad.tar.x"});
    made->readyToDownload = true;
    made->restoreFromDevice(&m_agent);
    std::string listing;
    // Lists the files under out/ and every name in the temporary folder except src, out, and the
    // packages, so a file written outside out/ would show up in the output.
    runShell(m_dir.path(), "find out -type f; ls | grep -v '^src$\\|^out$\\|tar'", &listing);
    // The drive letter's colon goes: "C:/Users/a.txt" lands as C/Users/a.txt.
    EXPECT_EQ(listing, "out/C/Users/a.txt\n");
    // Entries that are refused mark the restore with failures, even though the run goes on.
    EXPECT_TRUE(made->hasFailures.load());
}

TEST_F(DeviceRestore, HardLinksAreRestoredBelowTheDestinationOnly) {
    // GNU tar stores the second name of a file as a link to the first; python's tarfile adds links that
    // lead outside or nowhere.
    ASSERT_EQ(runShell(m_dir.file("src"),
                       "ln a.txt docs/hard.txt && tar --format=pax --pax-option=ULVO.totalfiles=35 -cf "
                       "../links.tar . && " +
                           encipher("../links.tar", "../links.tar.x")),
              0);
    // The three link entries lead above the destination, to an absolute path, and to a name that
    // is never in the archive; the header declares three files.
    ASSERT_EQ(
        runCommand({"python3", "-c",
                    "import io, sys, tarfile\n"
                    "with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT,\n"
                    "                  pax_headers={'ULVO.totalfiles': '3'}) as t:\n"
                    "    for name, target in [('up', '../x'), ('abs', '/etc/passwd'), ('nowhere', 'gone')]:\n"
                    "        info = tarfile.TarInfo(name); info.type = tarfile.LNKTYPE\n"
                    "        info.linkname = target; t.addfile(info)\n",
                    m_dir.file("bad.tar")}),
        0);
    ASSERT_EQ(runShell(m_dir.path(), encipher("bad.tar", "bad.tar.x")), 0);
    auto made = model({"links.tar.x", "bad.tar.x"});
    LocalRestore::expand(*made);
    // 35 files from links.tar (the 34 of the tree plus docs/hard.txt) and the 3 link entries from
    // bad.tar.
    ASSERT_EQ(made->getTotalFileCount(), 38);
    std::vector<std::wstring> failed;
    boost::signals2::scoped_connection watch = made->fileFailedSignal.connect(
        [&](RestoreModel::ptr, RestoreFile file) { failed.push_back(file.path); });
    made->restoreFromDevice(&m_agent);
    // The hard link is restored as a file with a.txt's content, and diff -r against src/, which
    // holds the same link, finds no difference.
    EXPECT_EQ(readFile(m_dir.file("out/docs/hard.txt")), "alpha");
    EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), m_dir.file("out")), "");
    // The refused links are reported in the order they appear in bad.tar.
    EXPECT_EQ(failed, (std::vector<std::wstring>{L"up", L"abs", L"nowhere"}));
    std::string listing;
    // Prints the top-level names of out/ followed by any symlinks under it; the expected output
    // has no links and none of the refused names.
    runShell(m_dir.path(), "ls out | tr '\\n' ' '; find out -type l", &listing);
    EXPECT_EQ(listing, "a.txt docs empty.bin many ");
}
