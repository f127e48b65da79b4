// The archive extraction helper over archives made by GNU tar, bsdtar, zip and 7-Zip, and over crafted
// archives (python's tarfile and zipfile) whose entries try to write outside the destination.

#include "corvath/archive_extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quarnel/string.h"
#include "support/crafted_tar.h"
#include "support/peer_process.h"
#include "support/small_disk.h"

using TestPeers::runShell;

namespace {

// Converts a name from a callback into UTF-8 so it can key the Recorder's maps and sets; a null
// pointer gives the empty string and never reaches toUtf8.
std::string narrow(const wchar_t* text) { return text ? Quarnel::toUtf8(text) : std::string(); }

// Uses lstat, so a symbolic link counts as present even when its target is missing or lies
// outside; the check never follows the link.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// What the callbacks saw, and how they answer.
struct Recorder {
    // Every name the rename callback was offered, in the order it was offered; tests compare it
    // with completed to find the entries that were never written.
    std::vector<std::string> asked;
    // Bytes written per entry name, as the complete callback reported them; a second report for
    // the same name overwrites the first.
    std::map<std::string, uint64_t> completed;
    std::vector<std::string> failed;
    // Names for which rename returns 0; the tests expect those entries not to be written.
    std::set<std::string> skip;
    // The name at which rename clears keepGoing; when it is empty, rename never asks for a stop.
    std::string stopAt;
    // Kept as wstrings here so that the pointer rename hands back through target stays valid for
    // as long as the Recorder lives.
    std::map<std::string, std::wstring> renames;
    int cancelChecks = 0;

    // Records the name, asks for a stop by clearing *keepGoing (it never sets it), points *target
    // at a stored rename when there is one, and returns 0 to skip the entry or 1 to extract it.
    static int rename(void* user, const wchar_t* name, uint64_t, const wchar_t** target, bool* keepGoing) {
        auto* self = static_cast<Recorder*>(user);
        const std::string n = narrow(name);
        self->asked.push_back(n);
        if (!self->stopAt.empty() && n == self->stopAt)
            *keepGoing = false;
        auto renamed = self->renames.find(n);
        if (renamed != self->renames.end())
            *target = renamed->second.c_str();
        return self->skip.count(n) ? 0 : 1;
    }
    static void complete(void* user, const wchar_t* name, uint64_t written, const wchar_t*, bool*) {
        static_cast<Recorder*>(user)->completed[narrow(name)] = written;
    }
    // Leaves its bool* alone; FilesThatDoNotFitAreReportedAndRemoved shows that extraction then
    // goes on to the next entry.
    static void writeFailed(void* user, const wchar_t* name, uint64_t, const wchar_t*, int, bool*) {
        static_cast<Recorder*>(user)->failed.push_back(narrow(name));
    }
    // Counts its calls and always answers true; Listing expects two calls for a two-entry archive
    // even so.
    static bool cancel(void* user) {
        ++static_cast<Recorder*>(user)->cancelChecks;
        return true;
    }

    // The cancel check is not set here; it can only be passed to open.
    void attach(archive_extractor* state) {
        state->rename_callback = &Recorder::rename;
        state->complete_callback = &Recorder::complete;
        state->write_failed_callback = &Recorder::writeFailed;
    }
};

// An open handle that frees itself.
struct Handle {
    // The destructor frees it through its address, so each Handle owns at most one open extractor.
    archive_extractor* state = nullptr;
    std::string error;
    ~Handle() { archive_extractor_free(&state); }
    // With scanNow the whole archive is listed during open, so damage or a cancel shows up as a
    // failed open rather than during extraction.
    archive_extractor* open(const std::string& path, void* user = nullptr, bool scanNow = false,
                            archive_extractor_cancel_check cancel = nullptr) {
        return archive_extractor_open(&state, Quarnel::toUtf16(path), user, cancel, error, scanNow);
    }
};

// Every entry the listing gives: name -> "type size".
std::map<std::string, std::string> listing(archive_extractor* state) {
    // Calls the iterator until it returns anything but 0; a name that comes up twice keeps only
    // its last description.
    std::map<std::string, std::string> entries;
    const wchar_t* name;
    uint64_t size;
    int type;
    while (pv_file_for_iterator(state, &name, &size, &type) == 0)
        entries[narrow(name)] = std::to_string(type) + " " + std::to_string(size);
    return entries;
}

// Removes a leading "./" and one trailing "/", so tools that store "./sub/" or "sub/" both give
// "sub"; "./" gives "" and "." stays ".", which the caller filters out.
std::string normalName(std::string name) {
    if (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    if (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

class ArchiveExtractor : public ::testing::Test {
protected:
    void SetUp() override {
        src = dir.file("src");
        dest = dir.file("dest");
        // Builds a tree with a subfolder, an empty folder, a two-byte file, an empty file, 1 MiB
        // of random data, a non-ASCII name and a relative symlink, and creates dest empty beside
        // it.
        ASSERT_EQ(runShell(dir.path(),
                           "mkdir -p src/sub src/empty dest && printf hi > src/a.txt && : > src/zero && "
                           "head -c 1048576 /dev/urandom > src/sub/r.bin && printf x > 'src/sub/ünï.txt' && "
                           "ln -s sub/r.bin src/link"),
                  0);
    }

    TestPeers::TempDir dir{"extract"};
    std::string src, dest;
};

}  // namespace

TEST_F(ArchiveExtractor, ExtractsWhatRealToolsArchived) {
    const struct {
        const char* tool;
        const char* archive;
        const char* command;
    } cases[] = {
        {"GNU tar", "a.tar", "tar -cf ../a.tar ."},
        {"GNU tar pax", "a.tar", "tar --format=pax -cf ../a.tar ."},
        {"bsdtar", "a.tar", "bsdtar -cf ../a.tar ."},
        {"zip", "a.zip", "zip -qry ../a.zip ."},
        {"7-Zip", "a.7z", "7zz a -snl ../a.7z . >/dev/null"},
    };
    // What listing must show after normalName for every tool: name mapped to "type size", with the
    // link at size 0 and r.bin at 1048576.
    const std::map<std::string, std::string> expected = {
        {"a.txt", "1 2"},  {"zero", "1 0"}, {"empty", "6 0"},         {"sub", "6 0"},
        {"link", "2 0"},   {"sub/r.bin", "1 1048576"}, {"sub/ünï.txt", "1 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // Deletes the previous tool's archives and runs the tool from src, so the entries are
        // relative and each archive is fresh.
        ASSERT_EQ(runShell(src, std::string("rm -f ../a.* && ") + c.command), 0);
        // dest is recreated so that diff compares only what this tool's archive produced.
        ASSERT_EQ(runShell(dir.path(), "rm -rf dest && mkdir dest"), 0);

        // A listed handle stands at the start again, ready for extraction.
        Handle listed;
        // A scanned handle is extracted first and listed afterwards, which also shows that
        // extraction does not use up the listing.
        ASSERT_TRUE(listed.open(dir.file(c.archive), nullptr, true)) << listed.error;
        Recorder recorder;
        recorder.attach(listed.state);
        listed.state->destination = Quarnel::toUtf16(dest);
        EXPECT_EQ(archive_extractor_extract(listed.state, &recorder), 0);
        EXPECT_EQ(listed.state->result, 0);
        // Names are normalised and the archive's own root entry ("" or ".") is dropped, so all
        // five tools compare against one map.
        std::map<std::string, std::string> entries;
        for (const auto& [name, description] : listing(listed.state))
            if (normalName(name) != "" && normalName(name) != ".")
                entries[normalName(name)] = description;

        EXPECT_EQ(entries, expected);
        // r.bin is counted under whichever name the tool stored; operator[] yields 0 for the other
        // name, so the sum is 1048576 only when one form completed in full.
        EXPECT_EQ(recorder.completed["sub/r.bin"] + recorder.completed["./sub/r.bin"], 1048576u);
        std::string diff;
        // --no-dereference compares the symlink as a link, so extraction has to recreate it rather
        // than copy what it points to.
        EXPECT_EQ(TestPeers::runCommand({"diff", "-r", "--no-dereference", src, dest}, &diff), 0) << diff;
    }
}

TEST_F(ArchiveExtractor, EntriesNeverLeaveTheDestination) {
    // Links that were there before (or that an earlier archive made) are not followed either.
    ASSERT_EQ(runShell(dir.path(),
                       "mkdir outside && printf t > outside/target && ln -s .. dest/up && "
                       "ln -s ../outside dest/abs"),
              0);
    const std::string outside = dir.file("outside");
    // Each add call becomes one tar entry, in this order, and sys.argv[2] is the outside folder's
    // absolute path (passed at craftTar). The entries cover parent paths, an absolute path,
    // drive-letter and backslash forms, links that later entries would pass through, a hard link
    // out, a device, a fifo and a symlink that replaces a file.
    const char* tarEntries = R"PY(
add("good.txt", data=b"good")
add("../evil1")
add(sys.argv[2] + "/evil2")
add("dir", tarfile.DIRTYPE)
add("dir/../../evil3")
add("C:\\evil4")
add("..\\evil5")
add("dir\\..\\..\\evil6")
add("up", tarfile.SYMTYPE, "..")
add("up/evil7")
add("abs", tarfile.SYMTYPE, sys.argv[2])
add("abs/evil8")
add("dot", tarfile.SYMTYPE, ".")
add("climb", tarfile.SYMTYPE, "dot/../outside")
add("dot/evil9")
add("hard", tarfile.LNKTYPE, "../outside/target")
add("dev", tarfile.CHRTYPE)
add("fifo", tarfile.FIFOTYPE)
add("dir/inner", tarfile.SYMTYPE, "../good.txt")
add("good.txt", tarfile.SYMTYPE, "evil10")
add("good2.txt", data=b"good2")
)PY";
    // Writes five entries, each holding "z", into the archive at argv[1]; argv[2] is again the
    // outside folder.
    const char* zipScript = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], "w")
for name in ("../zevil1", sys.argv[2] + "/zevil2", "..\\zevil3", "C:/zevil4", "zgood.txt"):
    z.writestr(zipfile.ZipInfo(name), b"z")
z.close()
)PY";
    ASSERT_EQ(TestPeers::craftTar(dir.file("crafted.tar"), outside, tarEntries), 0);
    ASSERT_EQ(TestPeers::runCommand({"python3", "-c", zipScript, dir.file("crafted.zip"), outside}), 0);

    // Both archives go into the same dest, so the zip meets the up and abs links that were already
    // there and any links the tar left.
    for (const char* archive : {"crafted.tar", "crafted.zip"}) {
        SCOPED_TRACE(archive);
        Handle handle;
        ASSERT_TRUE(handle.open(dir.file(archive))) << handle.error;
        handle.state->destination = Quarnel::toUtf16(dest);
        Recorder recorder;
        recorder.attach(handle.state);
        // The crafted entries are refused; the others are still written.
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), -1);
        EXPECT_EQ(handle.state->result, ARCHIVE_EXTRACTOR_INVALID_ARGUMENT);
    }
    // find lists every path under the temporary folder whose name contains "evil", and ls lists
    // outside; output of just "target" means no such name exists anywhere and outside gained
    // nothing.
    std::string found;
    EXPECT_EQ(runShell(dir.path(), "find . -name '*evil*' | sort; ls outside", &found), 0);
    EXPECT_EQ(found, "target\n");
    EXPECT_EQ(TestPeers::readFile(dest + "/good2.txt"), "good2");
    EXPECT_EQ(TestPeers::readFile(dest + "/zgood.txt"), "z");
    // Links that stay inside are made as links, in place of a file of the same name.
    std::string links;
    // readlink prints the three link targets in order, and test -d shows that the dir entry stayed
    // a folder after dir/inner was made.
    EXPECT_EQ(runShell(dest, "readlink dot dir/inner good.txt; test -d dir && echo dir is a folder", &links),
              0);
    EXPECT_EQ(links, ".\n../good.txt\nevil10\ndir is a folder\n");
}

TEST_F(ArchiveExtractor, NoLinkLeadsOutsideWhateverTheEntriesCombine) {
    ASSERT_EQ(runShell(dir.path(), "mkdir crafted"), 0);
    // Writes one crafted tar per entry of linkEscapes() into crafted/, named by its index, e.g.
    // crafted/0.tar.
    ASSERT_EQ(TestPeers::craftLinkEscapes(dir.file("crafted"), dir.file("outside")), 0);
    for (size_t i = 0; i < TestPeers::linkEscapes().size(); ++i) {
        const TestPeers::LinkEscape& c = TestPeers::linkEscapes()[i];
        const std::string crafted = "crafted/" + std::to_string(i) + ".tar";
        SCOPED_TRACE(c.name);
        // Sets the temporary folder up for this case before its archive is extracted.
        ASSERT_EQ(TestPeers::prepareLinkEscape(dir.path(), c), 0);
        Handle handle;
        ASSERT_TRUE(handle.open(dir.file(crafted))) << handle.error;
        handle.state->destination = Quarnel::toUtf16(dest);
        Recorder recorder;
        recorder.attach(handle.state);
        // The names expected to be refused, each followed by a newline; empty means every entry is
        // written, with return 0 and result 0.
        const std::string refused = c.refused;
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), refused.empty() ? 0 : -1);
        EXPECT_EQ(handle.state->result, refused.empty() ? 0 : ARCHIVE_EXTRACTOR_INVALID_ARGUMENT);
        // The refused entries are the ones not reported as written.
        std::string notWritten;
        // Builds the refused list in the format of c.refused: names offered but never completed,
        // in the order they were offered.
        for (const std::string& name : recorder.asked)
            if (!recorder.completed.count(name))
                notWritten += name + "\n";
        EXPECT_EQ(notWritten, refused);
        EXPECT_EQ(TestPeers::describeTree(dest), c.result);
        EXPECT_EQ(TestPeers::describeTree(dir.file("outside")), "target = t\n");
    }
}

TEST_F(ArchiveExtractor, DamagedArchivesFail) {
    // cut.tar stops at byte 300000, inside r.bin's 1 MiB of data. garbage.tar overwrites from byte
    // 1536, i.e. 1536 / 512 = block 3, the fourth block. a.tar.gz is gzip-compressed, and text is
    // not an archive.
    ASSERT_EQ(
        runShell(
            src,
            "tar -cf ../whole.tar a.txt sub && head -c 300000 ../whole.tar > ../cut.tar && "
            "cp ../whole.tar ../garbage.tar && "
            "printf 'not a header at all' | dd of=../garbage.tar bs=1 seek=1536 conv=notrunc 2>/dev/null && "
            "tar -czf ../a.tar.gz . && printf 'plain text' > ../text"),
        0);
    // sub/r.bin's header is the fourth block: the damage hits after the first entries.
    for (const char* archive : {"cut.tar", "garbage.tar"}) {
        SCOPED_TRACE(archive);
        Handle listed;
        // Scanning at open reaches the damage, so the open fails with the known prefix and a code
        // other than 0.
        EXPECT_FALSE(listed.open(dir.file(archive), nullptr, true));
        EXPECT_NE(listed.error, "failed to open archive, error = 0");
        // 32 is the length of "failed to open archive, error = ", so only the prefix is compared.
        EXPECT_EQ(listed.error.compare(0, 32, "failed to open archive, error = "), 0);

        Handle handle;
        // Without a scan the open succeeds, and the damage surfaces only when extraction reaches
        // it.
        ASSERT_TRUE(handle.open(dir.file(archive)));
        handle.state->destination = Quarnel::toUtf16(dest);
        Recorder recorder;
        recorder.attach(handle.state);
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), -1);
        EXPECT_NE(handle.state->result, 0);
        // Only whole files are handed on: a cut one is reported as failed and removed.
        EXPECT_EQ(recorder.completed.count("sub/r.bin"), 0u);
        EXPECT_FALSE(exists(dest + "/sub/r.bin"));
    }
    const struct {
        const char* archive;
        const char* error;
    } unopenable[] = {
        {"missing.tar", "failed to open archive, error = 1"},
        // No compression filter is enabled.
        {"a.tar.gz", "failed to open archive, error = 2"},
        {"text", "failed to open archive, error = 2"},
    };
    for (const auto& c : unopenable) {
        SCOPED_TRACE(c.archive);
        Handle handle;
        EXPECT_FALSE(handle.open(dir.file(c.archive)));
        EXPECT_EQ(handle.state, nullptr);
        EXPECT_EQ(handle.error, c.error);
    }
}

TEST_F(ArchiveExtractor, CallbacksChooseAndStop) {
    // Gives the entries a.txt, zero, sub/ and then sub's files, which is the order the asked list
    // expects.
    ASSERT_EQ(runShell(src, "tar -cf ../a.tar a.txt zero sub"), 0);
    {
        // Skipped entries are not written; a stop ends the extraction after the entry that asked.
        Handle handle;
        ASSERT_TRUE(handle.open(dir.file("a.tar")));
        handle.state->destination = Quarnel::toUtf16(dest);
        Recorder recorder;
        recorder.attach(handle.state);
        recorder.skip = {"a.txt"};
        recorder.stopAt = "sub/";
        // A stop still returns 0, but it sets status to -1 and result to STOPPED; nothing from sub
        // is on disk.
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), 0);
        EXPECT_EQ(recorder.asked, (std::vector<std::string>{"a.txt", "zero", "sub/"}));
        EXPECT_EQ(handle.state->status, -1);
        EXPECT_EQ(handle.state->result, ARCHIVE_EXTRACTOR_STOPPED);
        EXPECT_FALSE(exists(dest + "/a.txt"));
        EXPECT_TRUE(exists(dest + "/zero"));
        EXPECT_FALSE(exists(dest + "/sub"));
    }
    {
        // Targets may be renamed, relative to the destination or absolute inside it.
        Handle handle;
        ASSERT_TRUE(handle.open(dir.file("a.tar")));
        handle.state->destination = Quarnel::toUtf16(dest);
        Recorder recorder;
        recorder.attach(handle.state);
        // A target given as an absolute path inside dest, a target relative to dest, and an
        // absolute target outside dest; only the last is refused, and later entries such as
        // sub/ünï.txt still complete.
        recorder.renames["a.txt"] = Quarnel::toUtf16(dest + "/renamed.part");
        recorder.renames["zero"] = L"zero.part";
        recorder.renames["sub/r.bin"] = Quarnel::toUtf16(dir.file("outside.part"));
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), -1);
        EXPECT_EQ(handle.state->result, ARCHIVE_EXTRACTOR_INVALID_ARGUMENT);
        EXPECT_EQ(TestPeers::readFile(dest + "/renamed.part"), "hi");
        EXPECT_TRUE(exists(dest + "/zero.part"));
        EXPECT_FALSE(exists(dir.file("outside.part")));
        EXPECT_EQ(recorder.completed["sub/ünï.txt"], 1u);
    }
    {
        // A target in a folder that does not exist.
        Handle handle;
        ASSERT_TRUE(handle.open(dir.file("a.tar")));
        handle.state->destination = Quarnel::toUtf16(dest);
        Recorder recorder;
        recorder.attach(handle.state);
        // A relative target whose folders do not exist: its folders are not created, and the call
        // fails with NOT_FOUND.
        recorder.renames["a.txt"] = L"no/such/folder";
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), -1);
        EXPECT_EQ(handle.state->result, ARCHIVE_EXTRACTOR_NOT_FOUND);
    }
}

TEST_F(ArchiveExtractor, FilesThatDoNotFitAreReportedAndRemoved) {
    ASSERT_EQ(runShell(src, "tar -cf ../a.tar sub/r.bin a.txt"), 0);
    // A small filesystem mounted at dir/small; the test expects the 1 MiB r.bin not to fit while
    // a.txt does.
    TestPeers::SmallDisk disk(dir.file("small"));
    for (bool withCallback : {true, false}) {
        SCOPED_TRACE(withCallback);
        Handle handle;
        ASSERT_TRUE(handle.open(dir.file("a.tar")));
        handle.state->destination = Quarnel::toUtf16(dir.file("small"));
        Recorder recorder;
        recorder.attach(handle.state);
        if (!withCallback)
            handle.state->write_failed_callback = nullptr;
        // Writes r.bin at the top of the small destination rather than in a sub folder.
        recorder.renames["sub/r.bin"] = L"r.bin";
        EXPECT_EQ(archive_extractor_extract(handle.state, &recorder), -1);
        EXPECT_FALSE(exists(dir.file("small/r.bin")));
        EXPECT_EQ(recorder.completed.count("sub/r.bin"), 0u);
        if (withCallback) {
            // The callback let it go on: the next entry is written.
            EXPECT_EQ(recorder.failed, std::vector<std::string>{"sub/r.bin"});
            EXPECT_EQ(handle.state->result, ARCHIVE_EXTRACTOR_OTHER);
            EXPECT_EQ(recorder.completed["a.txt"], 2u);
        } else {
            EXPECT_EQ(handle.state->result, ARCHIVE_EXTRACTOR_STOPPED);
            EXPECT_EQ(recorder.asked.size(), 1u);
        }
        // a.txt is removed so that the next round starts on an empty small disk; the partial r.bin
        // is already gone.
        ASSERT_EQ(runShell(dir.path(), "rm -f small/a.txt"), 0);
    }
}

TEST_F(ArchiveExtractor, Listing) {
    // big is a sparse file of 5 GiB (5 × 2^30 = 5368709120 bytes) archived with --sparse, so its
    // size needs more than 32 bits and has to be listed whole.
    ASSERT_EQ(runShell(src,
                       "tar -cf ../a.tar a.txt zero && truncate -s 5G ../big && cd .. && "
                       "tar --sparse -cf big.tar big && rm big"),
              0);
    Handle handle;
    ASSERT_TRUE(handle.open(dir.file("a.tar")));
    const wchar_t* name;
    uint64_t size;
    int type;
    // On a handle opened without a scan, the iterator returns -1 straight away.
    EXPECT_EQ(pv_file_for_iterator(handle.state, &name, &size, &type), -1);

    // The whole archive is listed even when the cancel check says stop; then the open fails.
    Recorder recorder;
    Handle cancelled;
    // The cancel check is asked once per entry and answers true both times, yet the scan finishes
    // before the open fails with code 6.
    EXPECT_FALSE(cancelled.open(dir.file("a.tar"), &recorder, true, &Recorder::cancel));
    EXPECT_EQ(cancelled.error, "failed to open archive, error = 6");
    EXPECT_EQ(recorder.cancelChecks, 2);

    Handle listed;
    ASSERT_TRUE(listed.open(dir.file("a.tar"), nullptr, true));
    EXPECT_EQ(listed.state->count, 2);
    EXPECT_EQ(listing(listed.state), (std::map<std::string, std::string>{{"a.txt", "1 2"}, {"zero", "1 0"}}));
    // After the last entry the iterator returns -2 and sets result to FAILURE; it does not start
    // over.
    EXPECT_EQ(pv_file_for_iterator(listed.state, &name, &size, &type), -2);
    EXPECT_EQ(listed.state->result, ARCHIVE_EXTRACTOR_FAILURE);

    Handle big;
    ASSERT_TRUE(big.open(dir.file("big.tar"), nullptr, true)) << big.error;
    EXPECT_EQ(listing(big.state), (std::map<std::string, std::string>{{"big", "1 5368709120"}}));
}

TEST(ArchiveExtractorResult, FromErrno) {
    // Pairs of errno and expected result, including 0, a negative value and ENOSPC; the mapping is
    // checked value by value.
    const std::pair<int, int> cases[] = {{0, 0}, {ENOENT, 1}, {EINVAL, 2}, {EILSEQ, 2}, {EPERM, 3},
                                         {EACCES, 3}, {-1, 4}, {ENOSPC, 1000}};
    for (const auto& [error, result] : cases)
        EXPECT_EQ(archive_extractor_result_from_errno(error), result) << error;
}
