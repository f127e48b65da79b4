// Encrypted tar archives against GNU tar, bsdtar, python's tarfile and openssl enc: archives the tools
// made and enciphered are read here, and archives written here are deciphered by openssl and read by them.

#include "pelvaro/src/encrypted_tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <vector>

#include "quarnel/log.h"
#include "quarnel/string.h"
#include "support/captured_log.h"
#include "support/crafted_tar.h"
#include "support/peer_process.h"
#include "support/small_disk.h"

using TestPeers::runShell;

namespace {

// 32 bytes, the key size of AES-256.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

// Enciphers a file as the archives are: a random IV, then AES-256-CBC by openssl enc.
std::string encipherCommand(const std::string& in, const std::string& out) {
    // The key goes to openssl as hex. The output file is the 16 IV bytes followed by the
    // ciphertext, which openssl enc pads with PKCS#7 by default.
    const std::string hexKey = Quarnel::hexstringFromData(kKey);
    return "openssl rand -out " + out + " 16 && iv=$(od -An -tx1 " + out + " | tr -d ' \\n') && openssl enc -aes-256-cbc -K " +
           hexKey + " -iv $iv -in " + in + " >> " + out;
}

// Deciphers one with openssl enc, taking the IV from its front.
std::string decipherCommand(const std::string& in, const std::string& out) {
    const std::string hexKey = Quarnel::hexstringFromData(kKey);
    // tail -c +17 starts at byte 17, which skips the 16-byte IV.
    return "iv=$(head -c 16 " + in + " | od -An -tx1 | tr -d ' \\n') && tail -c +17 " + in +
           " | openssl enc -d -aes-256-cbc -K " + hexKey + " -iv $iv > " + out;
}

// One entry as read, with its whole content, so a list of entries compares in one expectation.
struct Listed {
    std::string path;
    long long size;
    long long mtime;
    int type;
    std::string data;
    bool operator==(const Listed& o) const {
        return path == o.path && size == o.size && mtime == o.mtime && type == o.type && data == o.data;
    }
};

// Prints the size of the data rather than the data, which keeps failure messages short for the
// megabyte file.
std::ostream& operator<<(std::ostream& os, const Listed& e) {
    return os << e.path << " " << e.size << " " << e.mtime << " " << e.type << " (" << e.data.size() << " bytes)";
}

// Reads each entry's stream to its end before asking for the next entry. lastStatus gets the
// status from the call that ended the loop.
std::vector<Listed> readAll(EncryptedTar& archive, int* lastStatus = nullptr) {
    std::vector<Listed> entries;
    int status = 0;
    while (const Quarnel::TarEntry* entry = archive.getNextEntry(status)) {
        Listed listed{entry->path, entry->size, entry->mtime, entry->type, ""};
        if (Quarnel::Stream::ptr data = entry->stream()) {
            char buffer[65536];
            while (size_t n = data->read(buffer, sizeof(buffer)))
                listed.data.append(buffer, n);
        }
        entries.push_back(listed);
    }
    if (lastStatus)
        *lastStatus = status;
    return entries;
}

long long mtimeOf(const std::string& path) {
    struct stat st;
    // -1 when the file cannot be stat'ed.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

class EncryptedTarTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Builds a folder with a five-byte file, an empty file and a megabyte of random bytes.
        // a.txt, big.bin and sub share one fixed time, which the expectations below read from
        // a.txt.
        ASSERT_EQ(runShell(dir.path(),
                           "mkdir -p src/sub && printf hello > src/a.txt && : > src/empty && "
                           "head -c 1000000 /dev/urandom > src/sub/big.bin && "
                           "touch -d '2021-03-04 05:06:07 UTC' src/a.txt src/sub/big.bin src/sub"),
                  0);
    }
    TestPeers::TempDir dir{"aestar"};
};

}  // namespace

TEST_F(EncryptedTarTest, ReadsWhatGnuTarAndOpensslMade) {
    // The pax global header carries the count the reader should find. GNU tar writes sub before
    // its content, then the other names in the order given.
    ASSERT_EQ(runShell(dir.file("src"),
                       "tar --format=pax --pax-option=ULVO.totalfiles=3 -cf ../a.tar sub a.txt empty && " +
                           encipherCommand("../a.tar", "../a.tar.x")),
              0);
    AESTar archive;
    std::vector<uint64_t> reports;
    archive.progress.callback = [&](uint64_t n) { reports.push_back(n); };
    // Each read of the enciphered file is reported to the callback.
    ASSERT_EQ(archive.open(dir.file("a.tar.x"), kKey, 1), 0);
    // The global header in front of the first entry is known right after open.
    EXPECT_EQ(archive.getTotalFiles(), 3u);
    int status = -1;
    std::vector<Listed> entries = readAll(archive, &status);
    EXPECT_EQ(status, 0);
    const long long when = mtimeOf(dir.file("src/a.txt"));
    const std::string big = TestPeers::readFile(dir.file("src/sub/big.bin"));
    // Directories come with a trailing slash and size 0. The empty file keeps its own time, since
    // touch did not set it.
    EXPECT_EQ(entries, (std::vector<Listed>{{"sub/", 0, when, Quarnel::TarEntry::DIRECTORY, ""},
                                            {"sub/big.bin", 1000000, when, Quarnel::TarEntry::FILE, big},
                                            {"a.txt", 5, when, Quarnel::TarEntry::FILE, "hello"},
                                            {"empty", 0, mtimeOf(dir.file("src/empty")), Quarnel::TarEntry::FILE, ""}}));
    // After the end: still status 0 and no entry.
    EXPECT_EQ(archive.getNextEntry(status), nullptr);
    EXPECT_EQ(status, 0);
    // Enciphered file bytes, IV included, each read reported as it happened.
    uint64_t sum = 0;
    for (uint64_t n : reports)
        sum += n;
    // The reports add up to the total, and the total is the file's full size, IV included.
    EXPECT_EQ(sum, archive.progress.total);
    EXPECT_EQ(static_cast<long long>(archive.progress.total), static_cast<long long>(TestPeers::readFile(dir.file("a.tar.x")).size()));
    EXPECT_EQ(archive.close(), 0);
}

TEST_F(EncryptedTarTest, WritesWhatOpensslAndTheToolsRead) {
    {
        AESTar archive;
        ASSERT_EQ(archive.open(dir.file("out.tar.x"), kKey, 2), 0);
        // Set before any entry is added.
        archive.setTotalFiles(42);
        EXPECT_EQ(archive.addFolder(dir.file("src/sub"), "sub"), 0);
        EXPECT_EQ(archive.addFile(dir.file("src/sub/big.bin"), "sub/big.bin"), 0);
        EXPECT_EQ(archive.addFile(dir.file("src/a.txt"), "a.txt"), 0);
        EXPECT_EQ(archive.addFile(dir.file("src/empty"), "empty"), 0);
        EXPECT_EQ(archive.close(), 0);
        // Enciphered bytes written, IV included.
        EXPECT_EQ(archive.progress.total, TestPeers::readFile(dir.file("out.tar.x")).size());
        // A second close returns 0 as well.
        EXPECT_EQ(archive.close(), 0);
    }
    ASSERT_EQ(runShell(dir.path(), decipherCommand("out.tar.x", "out.tar")), 0);

    // Both tools list the same names and sizes, extract the same bytes and times, and see the count.
    const std::string expected = "a.txt 5 " + std::to_string(mtimeOf(dir.file("src/a.txt"))) + "\nempty 0 " +
                                 std::to_string(mtimeOf(dir.file("src/empty"))) + "\nsub/big.bin 1000000 " +
                                 std::to_string(mtimeOf(dir.file("src/sub/big.bin"))) + "\n";
    for (const char* tool : {"tar", "bsdtar"}) {
        SCOPED_TRACE(tool);
        std::string listing, files;
        EXPECT_EQ(runShell(dir.path(), std::string(tool) + " -tf out.tar", &listing), 0);
        // The tools list the folder without a slash.
        EXPECT_EQ(listing, "sub\nsub/big.bin\na.txt\nempty\n");
        // cmp checks the big file byte for byte. find prints each extracted file with its size and
        // time, and sed drops the fractional seconds so the times compare with stat's whole
        // seconds.
        ASSERT_EQ(runShell(dir.path(),
                           std::string("rm -rf x && mkdir x && ") + tool +
                               " -xf out.tar -C x && "
                               "cmp x/sub/big.bin src/sub/big.bin && cd x && "
                               "find . -type f -printf '%P %s %T@\\n' | sed 's/\\.[0-9]*$//' | sort",
                           &files),
                  0)
            << files;
        EXPECT_EQ(files, expected);
    }
    std::string count;
    // python's tarfile reads the pax global header, where the count is stored as text.
    EXPECT_EQ(
        runShell(
            dir.path(),
            "python3 -c \"import tarfile; print(tarfile.open('out.tar').pax_headers['ULVO.totalfiles'])\"",
            &count),
        0);
    EXPECT_EQ(count, "42\n");

    AESTar again;
    ASSERT_EQ(again.open(dir.file("out.tar.x"), kKey, 1), 0);
    EXPECT_EQ(again.getTotalFiles(), 42u);
    // Read back, the archive gives the count and all four entries.
    EXPECT_EQ(readAll(again).size(), 4u);
}

TEST_F(EncryptedTarTest, FailuresAreResults) {
    ASSERT_EQ(runShell(dir.file("src"),
                       "tar -cf ../plain.tar a.txt && " + encipherCommand("../plain.tar", "../plain.tar.x")),
              0);
    TestSupport::CapturedLog log("pelvaro:encryptedtar");
    AESTar archive;
    // Closing an archive that was never opened returns 0 and logs nothing.
    EXPECT_EQ(archive.close(), 0);
    EXPECT_EQ(log.records().size(), 0u);

    EXPECT_EQ(archive.open(dir.file("missing.x"), kKey, 1), 1);
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "cannot open file (" + dir.file("missing.x") + "): "));
    int status = 0;
    // After a failed open, asking for an entry gives nothing and status 2.
    EXPECT_EQ(archive.getNextEntry(status), nullptr);
    EXPECT_EQ(status, 2);

    // A key length the cipher refuses, then a key of the right length but the wrong value.
    EXPECT_EQ(archive.open(dir.file("plain.tar.x"), kKey.substr(0, 16), 1), 1);
    EXPECT_EQ(archive.open(dir.file("plain.tar.x"), std::string(32, 'k'), 1), 1);
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "cannot initialize Tar (" + dir.file("plain.tar.x") + "): "));

    // No count in the archive.
    ASSERT_EQ(archive.open(dir.file("plain.tar.x"), kKey, 1), 0);
    // A plain tar without the pax header gives a count of 0.
    EXPECT_EQ(archive.getTotalFiles(), 0u);

    AESTar writer;
    ASSERT_EQ(writer.open(dir.file("w.tar.x"), kKey, 2), 0);
    // A source that cannot be stat'ed returns 4 and is logged, and a missing folder returns 4 as
    // well.
    EXPECT_EQ(writer.addFile(dir.file("no-such-file"), ""), 4);
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "cannot stat file (" + dir.file("no-such-file") +
                         "): No diagnostic information available."));
    EXPECT_EQ(writer.addFolder(dir.file("no-such-folder"), ""), 4);
    // An empty name stores the entry under its path.
    EXPECT_EQ(writer.addFile(dir.file("src/a.txt"), ""), 0);
    EXPECT_EQ(writer.close(), 0);
    ASSERT_EQ(writer.open(dir.file("w.tar.x"), kKey, 1), 0);
    std::vector<Listed> entries = readAll(writer);
    ASSERT_EQ(entries.size(), 1u);
    // The entry is stored under the full source path.
    EXPECT_EQ(entries[0].path, dir.file("src/a.txt"));
}

TEST_F(EncryptedTarTest, CloseReportsAnArchiveItCouldNotFinish) {
    TestPeers::SmallDisk disk(dir.file("small"));
    ASSERT_EQ(runShell(dir.path(), "head -c 20000 /dev/urandom > medium"), 0);
    TestSupport::CapturedLog log("pelvaro:encryptedtar");
    AESTar archive;
    ASSERT_EQ(archive.open(dir.file("small/out.tar.x"), kKey, 2), 0);
    // The entry fits the stream's buffers; only finishing the archive writes it out, past the disk's room.
    EXPECT_EQ(archive.addFile(dir.file("medium"), "medium"), 0);
    // Only close runs into the write failure, so it reports CLOSE_FAILED and logs it. A second
    // close then returns 0.
    EXPECT_EQ(archive.close(), EncryptedTar::CLOSE_FAILED);
    EXPECT_TRUE(log.contains(Quarnel::ERROR, "cannot close file (" + dir.file("small/out.tar.x") + "): "));
    EXPECT_EQ(archive.close(), 0);

    // Data that does not fit while it is added fails the add itself.
    ASSERT_EQ(archive.open(dir.file("small/out.tar.x"), kKey, 2), 0);
    // A megabyte does not fit through the buffers, so the add throws, and close still fails
    // afterwards.
    EXPECT_ANY_THROW(archive.addFile(dir.file("src/sub/big.bin"), "big.bin"));
    EXPECT_EQ(archive.close(), EncryptedTar::CLOSE_FAILED);
}

TEST_F(EncryptedTarTest, ExtractedEntriesStayInTheirFolder) {
    ASSERT_EQ(runShell(dir.path(), "mkdir dest outside"), 0);
    // Each add call builds an entry with python's tarfile. sys.argv[2] is the outside folder, so
    // evil2 and the link named out point at absolute paths outside dest.
    const char* entries = R"PY(
add("./", tarfile.DIRTYPE)
add("ok", tarfile.DIRTYPE)
add("ok/file", data=b"fine")
add("../evil1")
add(sys.argv[2] + "/evil2")
add("ok\\..\\..\\evil3")
add("out", tarfile.SYMTYPE, sys.argv[2])
add("up", tarfile.SYMTYPE, "ok/../..")
add("inside", tarfile.SYMTYPE, "ok/file")
add("inside/evil4")
add("hard", tarfile.LNKTYPE, "../outside/x")
add("hard2", tarfile.LNKTYPE, "ok/file")
)PY";
    ASSERT_EQ(TestPeers::craftTar(dir.file("crafted.tar"), dir.file("outside"), entries), 0);
    ASSERT_EQ(runShell(dir.path(), encipherCommand("crafted.tar", "crafted.tar.x")), 0);

    AESTar archive;
    ASSERT_EQ(archive.open(dir.file("crafted.tar.x"), kKey, 1), 0);
    std::vector<std::string> results;
    int status;
    while (const Quarnel::TarEntry* entry = archive.getNextEntry(status))
        results.push_back(entry->path + " " + std::to_string(EncryptedTar::extractEntry(*entry, dir.file("dest"))));
    EXPECT_EQ(status, 0);
    // Parent steps, absolute paths, backslash-separated steps, links whose target leaves dest, a
    // file written through a link, and a hard link out all give 6. The rest give 0.
    EXPECT_EQ(results, (std::vector<std::string>{"./ 0", "ok/ 0", "ok/file 0", "../evil1 6",
                                                 dir.file("outside") + "/evil2 6", "ok\\..\\..\\evil3 6", "out 6",
                                                 "up 6", "inside 0", "inside/evil4 6", "hard 6", "hard2 0"}));
    std::string found;
    // Nothing named evil exists anywhere and outside stays empty. hard2 and inside both read the
    // content of ok/file, so the output is finefine.
    EXPECT_EQ(runShell(dir.path(), "find . -name '*evil*'; ls outside; cat dest/hard2 dest/inside", &found),
              0);
    EXPECT_EQ(found, "finefine");
}

TEST_F(EncryptedTarTest, NoLinkLeadsOutsideWhateverTheEntriesCombine) {
    ASSERT_EQ(runShell(dir.path(), "mkdir crafted"), 0);
    ASSERT_EQ(TestPeers::craftLinkEscapes(dir.file("crafted"), dir.file("outside")), 0);
    // Each escape case comes with the entries to be refused, the tree dest must end up with, and
    // the one target in outside that must stay untouched.
    for (size_t i = 0; i < TestPeers::linkEscapes().size(); ++i) {
        const TestPeers::LinkEscape& c = TestPeers::linkEscapes()[i];
        const std::string crafted = "crafted/" + std::to_string(i) + ".tar";
        SCOPED_TRACE(c.name);
        // Prepares the folders for this case before its archive is enciphered under one shared
        // name.
        ASSERT_EQ(TestPeers::prepareLinkEscape(dir.path(), c), 0);
        ASSERT_EQ(runShell(dir.path(), encipherCommand(crafted, "crafted.tar.x")), 0);

        AESTar archive;
        ASSERT_EQ(archive.open(dir.file("crafted.tar.x"), kKey, 1), 0);
        std::string refused;
        int status;
        while (const Quarnel::TarEntry* entry = archive.getNextEntry(status)) {
            const int result = EncryptedTar::extractEntry(*entry, dir.file("dest"));
            // Any result other than success or refusal fails the entry.
            EXPECT_TRUE(result == EncryptedTar::SUCCESS || result == EncryptedTar::ENTRY_REFUSED) << entry->path;
            if (result == EncryptedTar::ENTRY_REFUSED)
                refused += entry->path + "\n";
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(TestPeers::describeTree(dir.file("dest")), c.result);
        EXPECT_EQ(TestPeers::describeTree(dir.file("outside")), "target = t\n");
    }
}
