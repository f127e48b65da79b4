// Archive restores of archives made by the real tools (GNU tar, bsdtar, zip, 7-Zip) and of hostile ones
// made with python's tarfile and zipfile: listed by the expander, written by the model's run, compared
// with diff -r.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LocalRestoreFixture.h"
#include "kivrel/restore/models/ArchiveRestoreModel.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/small_disk.h"

using namespace Ulvo;
using LocalRestore::Agent;
using TestPeers::readFile;
using TestPeers::runCommand;
using TestPeers::runShell;

namespace {

// Builds a 32-byte key whose byte i holds the value i, the same sequence the decrypt tests give as
// key set 3; the private-entry test passes it after a set of 32 'w' bytes.
std::string aesKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += char(i);
    return key;
}

// Each test gets a fresh temporary directory holding the src tree from LocalRestore::makeTree and
// an empty out folder as the destination. The owner's partner goes to every model, and the single
// agent drives the runs unless a test makes its own.
class ArchiveRestore : public ::testing::Test {
protected:
    void SetUp() override {
        // The providers are loaded before any model runs, because private entries are decoded with
        // OpenSSL ciphers.
        Quarnel::loadOpenSSLProviders();
        LocalRestore::makeTree(m_dir.path());
        // The destination has to exist before a run; tests that remove out make it again with
        // mkdir.
        ASSERT_EQ(::mkdir(out().c_str(), 0755), 0);
    }

    std::string out() const { return m_dir.file("out"); }

    // The id defaults to 1; DecodeFailuresAreCountedPerRun passes its own ids so that each model
    // is a separate restore. The destination is always out().
    std::shared_ptr<ArchiveRestoreModel> model(const std::string& archive, int32_t id = 1) {
        auto made = std::make_shared<ArchiveRestoreModel>(m_owner.partner, id, Quarnel::toUtf16(archive),
                                                          L"archive", L"", L"machine", L"{}");
        made->setDestination(Quarnel::toUtf16(out()));
        return made;
    }

    // Expands and runs the archive into out(); the model afterwards.
    std::shared_ptr<ArchiveRestoreModel> restore(const std::string& archive) {
        auto made = model(archive);
        LocalRestore::expand(*made);
        // EXPECT rather than ASSERT, so the run is still tried and its failure shows in the
        // caller's checks.
        EXPECT_TRUE(made->readyToDownload.load());
        made->runLocalRestore(&m_agent);
        return made;
    }

    // Lists every name under out that contains ".part", which is where a partly written file would
    // show. An empty string means the run left none behind.
    std::string leftovers() {
        std::string output;
        runShell(out(), "find . -name '*.part*'", &output);
        return output;
    }

    // Members are destroyed in reverse order, so the temporary directory outlives the agent and
    // the owner.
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
        {"GNU tar", "tar -cf ../a.tar ."},   {"GNU tar, pax", "tar --format=pax -cf ../a.tar ."},
        {"bsdtar", "bsdtar -cf ../a.tar ."}, {"bsdtar zip", "bsdtar --format=zip -cf ../a.tar ."},
        {"zip", "zip -qr ../a.tar ."},       {"7-Zip", "7zz a -bd -bso0 ../a.tar . && test -s ../a.tar"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Each case starts from an empty out and no a.tar, so one tool's archive or output cannot
        // satisfy the next case.
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf a.tar out && mkdir out"), 0);
        std::string output;
        // Every tool writes to the name a.tar, even for zip and 7-Zip, so these cases pass only if
        // the restore reads the format from the archive's content and not from its suffix.
        ASSERT_EQ(runShell(m_dir.file("src"), c.command, &output), 0) << output;
        if (std::string(c.tool) == "7-Zip") {
            // If 7zz left its archive as a.tar.7z, it is moved back to a.tar. The || true keeps
            // the step from failing when there is no such file.
            ASSERT_EQ(runShell(m_dir.path(), "mv a.tar.7z a.tar || true"), 0);
        }
        auto made = restore(m_dir.file("a.tar"));
        EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
        EXPECT_EQ(leftovers(), "");
        // The src tree holds four regular files, and all four must be both listed and processed,
        // with none failed.
        EXPECT_EQ(made->getTotalFileCount(), 4);
        EXPECT_EQ(made->getProcessedCount(), 4);
        EXPECT_EQ(made->getFailedCount(), 0);
        EXPECT_EQ(made->getState(), COMPLETED);
    }
}

namespace {

// Writes a tar (or, for a name ending in .zip, a zip) with python, entry by entry: (name, data) pairs and
// symbolic links as (name, None, target).
int pythonArchive(const std::string& path, const std::string& entries) {
    // The entries text is pasted into the script as a Python literal. Tars use the PAX format, and
    // a None data field makes a symbolic-link header with no data. The zip branch writes each
    // entry's data with writestr and ignores any link target.
    const std::string script =
        "import io, sys, tarfile, zipfile\n"
        "entries = " +
        entries +
        "\n"
        "path = sys.argv[1]\n"
        "if path.endswith('.zip'):\n"
        "    with zipfile.ZipFile(path, 'w') as z:\n"
        "        for e in entries: z.writestr(e[0], e[1])\n"
        "else:\n"
        "    with tarfile.open(path, 'w', format=tarfile.PAX_FORMAT) as t:\n"
        "        for e in entries:\n"
        "            info = tarfile.TarInfo(e[0])\n"
        "            if e[1] is None:\n"
        "                info.type = tarfile.SYMTYPE; info.linkname = e[2]; t.addfile(info)\n"
        "            else:\n"
        "                info.size = len(e[1]); t.addfile(info, io.BytesIO(e[1]))\n";
    // Returns python3's exit status, so callers assert it is 0 before the archive is used.
    return runCommand({"python3", "-c", script, path});
}

}  // namespace

TEST_F(ArchiveRestore, HostileEntriesNeverLandOutsideTheDestination) {
    TestPeers::TempDir outside{"archive-outside"};
    // A link that was in the destination before, pointing out of it.
    ASSERT_EQ(::symlink(outside.path().c_str(), (out() + "/planted").c_str()), 0);
    const std::string escapes =
        "[('../up.txt', b'x'), ('/abs.txt', b'x'), ('sub/../../up2.txt', b'x'), "
        "('C:\\\\win.txt', b'x'), ('..\\\\back.txt', b'x'), ('planted/in.txt', b'x'), "
        "('planted/new/in2.txt', b'x'), "
        "('ok/fine.txt', b'fine')]";
    // Both formats are written into the same out without clearing it, so the planted link is still
    // there for the zip.
    for (const char* name : {"hostile.tar", "hostile.zip"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(pythonArchive(m_dir.file(name), escapes), 0);
        auto made = restore(m_dir.file(name));
        // The harmless entry must still be restored next to the refused ones.
        EXPECT_EQ(readFile(out() + "/ok/fine.txt"), "fine");
        std::string found;
        // Three probes share one output: anything inside the outside folder, an abs.txt at the
        // file-system root, and any name in the test directory other than src, out and the hostile
        // archives, which would catch up.txt, up2.txt or back.txt. Any output at all fails the
        // test.
        runShell(m_dir.path(),
                 "find " + outside.path() + " -mindepth 1; find / -maxdepth 1 -name abs.txt; ls " +
                     m_dir.path() + " | grep -v '^src$\\|^out$\\|^hostile'",
                 &found);
        EXPECT_EQ(found, "");
        EXPECT_EQ(leftovers(), "");
        // At least one refused entry has to be reported as a failure, not dropped silently.
        EXPECT_TRUE(made->hasFailures.load());
    }
}

TEST_F(ArchiveRestore, ArchiveThatCannotBeReadHaltsWithAFailureState) {
    // head keeps only the first 150000 bytes of each archive, giving a cut copy of both a zip and
    // a tar.
    ASSERT_EQ(runShell(m_dir.file("src"),
                       "zip -qr ../a.zip . && head -c 150000 ../a.zip > ../cut.zip && "
                       "tar -cf ../a.tar . && head -c 150000 ../a.tar > ../cut.tar"),
              0);
    for (const char* name : {"cut.zip", "cut.tar"}) {
        SCOPED_TRACE(name);
        // The listing is taken from the whole a.zip. It names the same src files as the tar, so it
        // serves as the queue for both cut copies.
        auto made = model(m_dir.file("a.zip"));
        LocalRestore::expand(*made);  // listed whole, then the archive is damaged before the run
        // A second model, with id 2, points at the cut archive. It gets the whole listing and
        // readyToDownload by hand, so its run reaches the damaged data and does not stop at
        // expansion.
        auto cut = std::make_shared<ArchiveRestoreModel>(
            m_owner.partner, 2, Quarnel::toUtf16(m_dir.file(name)), L"archive", L"", L"machine", L"{}");
        cut->setDestination(Quarnel::toUtf16(out()));
        cut->appendToQueue(*made->getFileLists().first, true);
        cut->readyToDownload = true;
        cut->runLocalRestore(&m_agent);
        EXPECT_EQ(cut->getState(), DEFINITION_UNREADABLE);
        EXPECT_EQ(leftovers(), "");
    }
    // The model is marked ready without expansion, so the run itself has to find that the archive
    // file does not exist.
    auto missing = model(m_dir.file("missing.zip"));
    missing->readyToDownload = true;
    missing->runLocalRestore(&m_agent);
    EXPECT_EQ(missing->getState(), DEFINITION_UNREADABLE);
}

TEST_F(ArchiveRestore, WithoutADestinationNothingIsWritten) {
    ASSERT_EQ(runShell(m_dir.file("src"), "tar -cf ../a.tar ."), 0);
    // Built without model(), so no destination is ever set.
    auto made = std::make_shared<ArchiveRestoreModel>(
        m_owner.partner, 3, Quarnel::toUtf16(m_dir.file("a.tar")), L"archive", L"", L"machine", L"{}");
    LocalRestore::expand(*made);
    made->runLocalRestore(&m_agent);
    EXPECT_EQ(made->getState(), DESTINATION_MISSING);
    // The run stops before any entry is processed.
    EXPECT_EQ(made->getProcessedCount(), 0);
}

TEST_F(ArchiveRestore, FileWhoseFolderCannotBeMadeFailsAndIsNotReported) {
    ASSERT_EQ(runShell(m_dir.file("src"), "tar -cf ../a.tar ."), 0);
    // A file stands where the folder "docs" belongs.
    TestPeers::writeFile(out() + "/docs", "in the way");
    auto made = model(m_dir.file("a.tar"));
    std::vector<std::wstring> restored;
    // The scoped connection is declared after restored, so it disconnects before the vector it
    // fills is destroyed.
    boost::signals2::scoped_connection watch = made->fileRestoredSignal.connect(
        [&](RestoreModel::ptr, RestoreFile file) { restored.push_back(file.path); });
    LocalRestore::expand(*made);
    made->runLocalRestore(&m_agent);
    // No file below docs may be reported as restored.
    for (const std::wstring& path : restored) EXPECT_EQ(path.find(L"docs/"), std::wstring::npos);
    EXPECT_EQ(restored.size(), 2u);  // a.txt and empty.bin
    EXPECT_TRUE(made->hasFailures.load());
    // The file that is in the way is left as it was, not replaced.
    EXPECT_EQ(readFile(out() + "/docs"), "in the way");
}

TEST_F(ArchiveRestore, ShortWriteFailsTheFileAndLeavesNoPartFile) {
    ASSERT_EQ(runShell(m_dir.file("src"), "tar -cf ../a.tar ."), 0);
    auto made = model(m_dir.file("a.tar"));
    LocalRestore::expand(*made);
    std::vector<RestoreFile> failed;
    boost::signals2::scoped_connection watch =
        made->fileFailedSignal.connect([&](RestoreModel::ptr, RestoreFile file) { failed.push_back(file); });
    {
        // For this scope out sits on the small disk, and the checks of out are made inside the
        // scope, while that is still so.
        TestPeers::SmallDisk disk(out());
        made->runLocalRestore(&m_agent);
        EXPECT_EQ(leftovers(), "");
        // The file that ran short must not be there at all, not even cut short.
        EXPECT_NE(::access((out() + "/docs/deep/random.bin").c_str(), F_OK), 0);
    }
    ASSERT_FALSE(failed.empty());
    // The failed path keeps tar's leading "./", and random.bin is the first file to fail.
    EXPECT_EQ(failed[0].path, L"./docs/deep/random.bin");
    EXPECT_EQ(failed[0].lastError, OxbraeErrorCode::ENTRY_EXTRACTION_FAILED);
}

TEST_F(ArchiveRestore, StoppedRunIsTakenUpWithoutRewritingRestoredFiles) {
    ASSERT_EQ(runShell(m_dir.file("src"), "tar -cf ../a.tar ."), 0);
    auto made = model(m_dir.file("a.tar"));
    LocalRestore::expand(*made);
    // The first agent is held by pointer so the restored-file callback can stop it partway
    // through.
    auto first = std::make_unique<Agent>();
    int restored = 0;
    boost::signals2::scoped_connection watch =
        made->fileRestoredSignal.connect([&](RestoreModel::ptr, RestoreFile) {
            // Stops after the second restored file. The connection stays open during the second
            // run, but the count only climbs past 2 from there, so stop is never called on the
            // second agent.
            if (++restored == 2) first->stop();
        });
    made->runLocalRestore(first.get());
    EXPECT_EQ(made->getProcessedCount(), 2);
    std::string before;
    // Each line is an inode followed by a path. A file written again would get a new inode, and
    // its line would no longer match.
    runShell(out(), "find . -type f -printf '%i %p\\n' | sort", &before);
    Agent second;
    made->runLocalRestore(&second);
    std::string after;
    runShell(out(), "find . -type f -printf '%i %p\\n' | sort", &after);
    EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()), "");
    // The files of the first run keep their inodes: they were not written again.
    for (size_t start = 0, end; (end = before.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_NE(after.find(before.substr(start, end - start)), std::string::npos);
    EXPECT_EQ(made->getState(), COMPLETED);
}

TEST_F(ArchiveRestore, PrivateEntriesAreDecodedWithTheUsersKey) {
    TestPeers::TempDir patches{"patches"};
    std::string output;
    // The patch maker writes encrypted-aes.patch and its decoded form encrypted-aes.expected into
    // the patches folder.
    ASSERT_EQ(runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py", ULVO_SOURCE_DIR,
                          patches.path(), std::string(112, 'a')},
                         &output),
              0)
        << output;
    // The encrypted patch is stored under the __private_encryption__docs folder, next to a plain
    // file. The checks below expect it restored as docs/a.txt, without that prefix.
    ASSERT_EQ(runShell(m_dir.path(),
                       "mkdir -p p/__private_encryption__docs && cp " + patches.file("encrypted-aes.patch") +
                           " p/__private_encryption__docs/a.txt && echo plain > p/plain.txt && "
                           "cd p && tar -cf ../p.tar __private_encryption__docs/a.txt plain.txt"),
              0);
    struct Case {
        const char* name;
        bool withKey;
        int32_t state;
    };
    for (const Case& c :
         {Case{"with the key", true, COMPLETED}, Case{"without a key", false, WRONG_PRIVATE_KEY}}) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty out.
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf out && mkdir out"), 0);
        auto made = model(m_dir.file("p.tar"));
        // Sets are tried newest first: a wrong older set does not stand in the way.
        if (c.withKey) {
            made->setUserKeys({{3, std::string(32, 'w')}});
            made->setUserKeys({{3, aesKey()}});
        }
        LocalRestore::expand(*made);
        made->runLocalRestore(&m_agent);
        EXPECT_EQ(made->getState(), c.state);
        // The plain file is restored whether or not the key is given.
        EXPECT_EQ(readFile(out() + "/plain.txt"), "plain\n");
        EXPECT_EQ(leftovers(), "");
        if (c.withKey)
            EXPECT_EQ(readFile(out() + "/docs/a.txt"), readFile(patches.file("encrypted-aes.expected")));
        else
            EXPECT_NE(::access((out() + "/docs/a.txt").c_str(), F_OK), 0);
    }
}

TEST_F(ArchiveRestore, DecodeFailuresAreCountedPerRun) {
    // Four entries no key opens, then a plain one: a count kept across restores would stop the second
    // restore at its first failure, before the plain entry.
    ASSERT_EQ(pythonArchive(m_dir.file("bad.tar"),
                            "[('__private_encryption__b1', b'junk'), ('__private_encryption__b2', b'junk'), "
                            "('__private_encryption__b3', b'junk'), ('__private_encryption__b4', b'junk'), "
                            "('z.txt', b'last')]"),
              0);
    // Two models with different ids restore the same archive in turn. The second must still reach
    // z.txt, which only happens if its failure count starts from zero.
    for (int id : {10, 11}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf out && mkdir out"), 0);
        // out was emptied just before, so z.txt can only come from this model's run.
        auto made = model(m_dir.file("bad.tar"), id);
        LocalRestore::expand(*made);
        made->runLocalRestore(&m_agent);
        EXPECT_EQ(readFile(out() + "/z.txt"), "last");
        EXPECT_EQ(made->getState(), WRONG_PRIVATE_KEY);
    }
}

TEST_F(ArchiveRestore, ArchiveOfFoldersOnlyExpandsToNothing) {
    ASSERT_EQ(runShell(m_dir.path(), "mkdir -p f/a/b f/c && cd f && tar -cf ../folders.tar ."), 0);
    auto made = model(m_dir.file("folders.tar"));
    LocalRestore::expand(*made);
    // An archive with no regular files is still ready for a run, with an empty queue and zero
    // totals.
    EXPECT_TRUE(made->readyToDownload.load());
    EXPECT_EQ(made->getTotalFileCount(), 0);
    EXPECT_EQ(made->getTotalSize(), 0u);
    EXPECT_TRUE(made->getFileLists().first->empty());
}

TEST_F(ArchiveRestore, LinksOfGnuTarAndBsdtar) {
    // A hard link is restored with its target's data; symbolic links are not restored (the listing queues
    // regular files only), whether they point inside or outside.
    ASSERT_EQ(runShell(m_dir.file("src"),
                       "ln a.txt docs/hard.txt && ln -s ../a.txt docs/inside && ln -s /etc/passwd outside && "
                       "ln -s ../../.. docs/up"),
              0);
    // The same tree is archived by GNU tar and by bsdtar, and each gets a fresh links.tar and out.
    for (const char* tool : {"tar", "bsdtar"}) {
        SCOPED_TRACE(tool);
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf links.tar out && mkdir out"), 0);
        ASSERT_EQ(runShell(m_dir.file("src"), std::string(tool) + " -cf ../links.tar ."), 0);
        auto made = restore(m_dir.file("links.tar"));
        EXPECT_EQ(made->getState(), COMPLETED);
        EXPECT_EQ(made->getFailedCount(), 0);
        // The hard link is restored as a regular file with the data of a.txt.
        EXPECT_EQ(readFile(out() + "/docs/hard.txt"), "alpha");
        EXPECT_EQ(readFile(out() + "/a.txt"), "alpha");
        std::string links;
        runShell(out(), "find . -type l", &links);
        EXPECT_EQ(links, "");
        // diff -r must report exactly the three symbolic links as missing from out, and nothing
        // else.
        EXPECT_EQ(LocalRestore::differences(m_dir.file("src"), out()),
                  "Only in " + m_dir.file("src") + "/docs: inside\nOnly in " + m_dir.file("src") +
                      "/docs: up\nOnly in " + m_dir.file("src") + ": outside\n");
        EXPECT_EQ(leftovers(), "");
    }
}

TEST_F(ArchiveRestore, HardLinksThatLeadNowhereOrOutsideFailTheirFileAndTheRestoreEnds) {
    TestPeers::TempDir outside{"archive-outside"};
    TestPeers::writeFile(outside.file("secret"), "secret");
    ASSERT_EQ(::symlink(outside.file("secret").c_str(), (out() + "/planted").c_str()), 0);
    // Uses the GNU tar format. Of the seven entries, four are hard links that cannot be made: one
    // to a parent folder, one to an absolute path outside, one to a missing name, and one through
    // the planted link. The link named same targets a file that was restored earlier, and two
    // regular files bracket them.
    const std::string script =
        "import io, sys, tarfile\n"
        "with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:\n"
        "    def add(name, data):\n"
        "        info = tarfile.TarInfo(name); info.size = len(data); t.addfile(info, io.BytesIO(data))\n"
        "    def link(name, target):\n"
        "        info = tarfile.TarInfo(name); info.type = tarfile.LNKTYPE; info.linkname = target\n"
        "        t.addfile(info)\n"
        "    add('first.txt', b'first')\n"
        "    link('up', '../x')\n"
        "    link('abs', '" +
        outside.file("secret") +
        "')\n"
        "    link('nowhere', 'missing.txt')\n"
        "    link('through', 'planted')\n"
        "    link('same', 'first.txt')\n"
        "    add('last.txt', b'last')\n";
    ASSERT_EQ(runCommand({"python3", "-c", script, m_dir.file("hostile.tar")}), 0);
    auto made = model(m_dir.file("hostile.tar"));
    // Stands for the persister, which takes the failed files off the processed count when the base tries
    // them once more.
    int failures = 0;
    // Counts the failures since the last requeue, so that count can be taken off the processed
    // count.
    boost::signals2::scoped_connection counted =
        made->fileFailedSignal.connect([&](RestoreModel::ptr, RestoreFile) { ++failures; });
    boost::signals2::scoped_connection requeued = made->failedFilesRequeued.connect([&](RestoreModel::ptr m) {
        // Takes this batch's failures off the processed count and keeps the downloaded bytes as
        // they are. The counter then restarts for the next batch.
        m->setProgress(m->getProcessedCount() - failures, m->getDownloadedBytes());
        failures = 0;
    });
    LocalRestore::expand(*made);
    // As the agent runs the restore again in its next passes: a link that cannot be made ends that run's
    // extraction, and the failed files are tried once more (requeued while a run goes on) before the end.
    for (int pass = 0; pass < 6 && !made->isEnded(); ++pass) made->runLocalRestore(&m_agent);
    EXPECT_EQ(readFile(out() + "/first.txt"), "first");
    // The link to an already restored file becomes a copy of its data.
    EXPECT_EQ(readFile(out() + "/same"), "first");
    EXPECT_EQ(readFile(out() + "/last.txt"), "last");
    // The outside file reached through planted is unchanged.
    EXPECT_EQ(readFile(outside.file("secret")), "secret");
    std::string found;
    // ls -A with newlines turned into spaces gives the trailing space expected below. The find
    // prints any symbolic link other than planted, and there must be none.
    runShell(out(), "ls -A | sort | tr '\\n' ' '; find . -type l ! -name planted", &found);
    EXPECT_EQ(found, "first.txt last.txt planted same ");
    EXPECT_EQ(leftovers(), "");
    // Every queued file was either restored or failed: the restore has ended instead of being run again
    // and again.
    EXPECT_TRUE(made->isEnded());
    // The four bad links fail, and the other three entries are restored.
    EXPECT_EQ(made->getFailedCount(), 4);
    EXPECT_EQ(made->getState(), COMPLETED_WITH_FAILURES);
}

TEST_F(ArchiveRestore, SparseEntryBeyondFourGibibytes) {
    // 5 GiB and a few bytes with data at both ends and a hole between; GNU tar records only the data.
    std::string output;
    // printf writes the 4 bytes "head", truncate extends the file to 5 GiB (5368709120 bytes) with
    // a hole, and "tail" adds 4 more, for 5368709124 bytes in all. If the file system refuses, the
    // test is skipped.
    if (runShell(m_dir.path(),
                 "mkdir big && printf head > big/sparse && truncate -s 5G big/sparse && "
                 "printf tail >> big/sparse",
                 &output) != 0)
        GTEST_SKIP() << "this file system cannot hold a sparse file of 5 GiB: " << output;
    ASSERT_EQ(runShell(m_dir.file("big"), "tar --sparse -cf ../sparse.tar sparse", &output), 0) << output;
    auto made = restore(m_dir.file("sparse.tar"));
    EXPECT_EQ(made->getState(), COMPLETED);
    // The listed size is the file's full logical size, 5368709124, not just the bytes stored in
    // the archive.
    EXPECT_EQ(made->getTotalSize(), 5368709124u);
    // The data at both ends is in place, the size is whole, and the hole stays a hole (a hole reads as
    // zeros): the restore takes no more room than the data.
    std::string compared;
    // cmp -n 4 checks the first four bytes. cmp -i 5368709120 skips that many bytes in both files
    // and compares the tail. Both print nothing when the files match, so the output is stat's size
    // line followed by du's count in KiB.
    EXPECT_EQ(runShell(m_dir.path(),
                       "cmp -n 4 big/sparse out/sparse && cmp -i 5368709120 big/sparse out/sparse && "
                       "stat -c %s out/sparse && du -k out/sparse | cut -f1",
                       &compared),
              0)
        << compared;
    // "5368709124\n" is ten digits and a newline, 11 characters, so the du figure starts at offset
    // 11.
    ASSERT_EQ(compared.substr(0, 11), "5368709124\n");
    // Under 1024 KiB stored shows that the 5 GiB hole was not written out as zeros.
    EXPECT_LT(std::stoll(compared.substr(11)), 1024);
    EXPECT_EQ(leftovers(), "");
}

TEST_F(ArchiveRestore, NameHeldTwiceIsRestoredFromItsLastEntryOnce) {
    // tar -rf appends a newer copy of a.txt; as tar -x does, the last entry of a name wins.
    ASSERT_EQ(
        runShell(
            m_dir.path(),
            "mkdir twice && cd twice && printf older > a.txt && printf b > b.txt && "
            "tar -cf ../twice.tar a.txt b.txt && printf newer-copy > a.txt && tar -rf ../twice.tar a.txt"),
        0);
    // The same archive is restored twice: into an empty out, and over a stale a.txt with
    // overwriteExisting set.
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite);
        ASSERT_EQ(runShell(m_dir.path(), "rm -rf out && mkdir out"), 0);
        if (overwrite) TestPeers::writeFile(out() + "/a.txt", "stale");
        auto made = model(m_dir.file("twice.tar"));
        made->overwriteExisting = overwrite;
        LocalRestore::expand(*made);
        // The archive holds three entries but only two names. The total of 11 bytes is
        // "newer-copy" (10) plus "b" (1), so the older 5-byte copy of a.txt is not counted.
        EXPECT_EQ(made->getTotalFileCount(), 2);
        EXPECT_EQ(made->getTotalSize(), 11u);
        made->runLocalRestore(&m_agent);
        EXPECT_EQ(readFile(out() + "/a.txt"), "newer-copy");
        EXPECT_EQ(readFile(out() + "/b.txt"), "b");
        // Each name is processed once, not once for every entry that holds it.
        EXPECT_EQ(made->getProcessedCount(), 2);
        EXPECT_EQ(made->getState(), COMPLETED);
        EXPECT_EQ(leftovers(), "");
    }
}
