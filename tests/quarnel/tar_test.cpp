/*
 * Tests the tar reader and writer against outside tools (GNU tar, bsdtar and python's tarfile) and
 * against header blocks built field by field. Archives made by the real tools are built once per
 * suite and compared with a python listing, one row per entry. Our reader produces the same rows
 * from a seekable and a streamed source, with entry data either read or skipped. Archives written
 * by Tar are read back by python and by our reader, then listed and extracted by both tar tools.
 * Hand-made headers cover malformed pax records, base-256 numbers, zero blocks, truncation,
 * oversized sizes and entry types the reader refuses.
 */
#include "quarnel/tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "quarnel/streams/memory.h"
#include "quarnel/string.h"
#include "quarnel/tar_header.h"
#include "support/peer_process.h"
#include "tests/quarnel/streams/stream_helpers.h"

using namespace Quarnel;
using namespace CodecTest;
using TestPeers::runShell;

namespace {

// An archive as read by an independent reader, python's tarfile: one line per entry with its kind
// (F file, D directory, S symbolic link, H hard link), path, link target, size, whole-second mtime and the
// SHA-1 of its data.
const char* const kOracle = R"(
import tarfile, hashlib, sys, math
kinds = {tarfile.REGTYPE: 'F', tarfile.AREGTYPE: 'F', tarfile.CONTTYPE: 'F', tarfile.DIRTYPE: 'D',
         tarfile.SYMTYPE: 'S', tarfile.LNKTYPE: 'H'}
with tarfile.open(sys.argv[1]) as t:
    for m in t:
        data = t.extractfile(m).read() if m.isreg() else b''
        print('%s|%s|%s|%d|%d|%s' % (kinds.get(m.type, '?'), m.name, m.linkname, len(data),
                                      math.floor(m.mtime), hashlib.sha1(data).hexdigest()))
)";

// Runs the python listing in a fresh temp dir with stderr merged into the output. A nonzero exit
// adds a failure showing python's messages, but the output is still returned, so the caller's
// comparison fails too and shows them.
std::string oracle(const std::string& archive) {
    TestPeers::TempDir dir("tar-oracle");
    TestPeers::writeFile(dir.file("a.tar"), archive);
    TestPeers::writeFile(dir.file("oracle.py"), kOracle);
    std::string out;
    EXPECT_EQ(runShell(dir.path(), "python3 oracle.py a.tar 2>&1", &out), 0) << out;
    return out;
}

// The two ways the reader gets its bytes. SEEKABLE wraps the archive in a ReadOnlyStream. STREAMED
// wraps it in a ShortReadStream given 1000.
enum class Access { SEEKABLE, STREAMED };

Stream::ptr source(const std::string& archive, Access access) {
    if (access == Access::SEEKABLE) return std::make_shared<ReadOnlyStream>(memoryWith(archive));
    return std::make_shared<ShortReadStream>(memoryWith(archive), 1000);
}

// Builds one row in the oracle's form. `kinds` is indexed by `entry.type`, so the row is only
// right while TarEntry's FILE, DIRECTORY, SYMLINK and HARDLINK map in that order to F, D, S and H.
std::string line(const TarEntry& entry, const std::string& data) {
    static const char kinds[] = {'F', 'D', 'S', 'H'};
    // Trailing slashes are dropped but a lone "/" is kept, so "top/" prints as "top", as the
    // oracle's directory names do.
    std::string path = entry.path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // mtime prints as a whole number, matching the oracle's math.floor. Example: 1600000000.75
    // appears as 1600000000 on both sides.
    return std::string(1, kinds[entry.type]) + "|" + path + "|" + entry.linkPath + "|" + std::to_string(data.size()) +
           "|" + std::to_string(entry.mtime) + "|" + sha1(data) + "\n";
}

// Our reading of an archive in the oracle's form. With `readData` false the entries' data is skipped.
std::string listing(const std::string& archive, Access access, bool readData = true) {
    // A fresh reader each time, so the same archive can be listed several times over different
    // sources.
    Tar tar(source(archive, access));
    std::string out;
    // Runs until getNextEntry returns null, which is how the reader signals the end. Read errors
    // escape to the caller as exceptions.
    while (const TarEntry* entry = tar.getNextEntry()) {
        std::string data;
        // Only entries carrying data get a stream, so a stream on anything but a file fails the
        // test.
        if (Stream::ptr stream = entry->stream()) {
            EXPECT_EQ(entry->type, TarEntry::FILE);
            if (readData) data = readAll(*stream, 4097);
        }
        // When skipping, the entry is left unread and getNextEntry has to pass over its data
        // itself. The '?' string keeps the row's size column right, and withoutHashes hashes the
        // same string.
        if (!readData && entry->type == TarEntry::FILE) data = std::string(static_cast<size_t>(entry->size), '?');
        out += line(*entry, data);
    }
    return out;
}

// The oracle's listing with the data hashes of files replaced as `listing` does when it skips data.
std::string withoutHashes(const std::string& text) {
    std::string out;
    size_t pos = 0;
    // Each row is assumed to end with '\n', as the oracle prints it.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string row = text.substr(pos, end - pos);
        size_t bar = row.rfind('|');
        // Counts three bars back from the end, so bars inside a path or link target do no harm.
        // Example: in "F|a|x|5|160|h", `bar` precedes the hash, the next rfind finds the bar
        // before the mtime, and the one before that precedes the size "5".
        size_t sizeStart = row.rfind('|', row.rfind('|', bar - 1) - 1) + 1;
        // stoul stops at the next '|', so only the size digits are read.
        size_t size = std::stoul(row.substr(sizeStart));
        // Directories and links have size 0, so they get the hash of an empty string, which is
        // what the oracle already prints for them.
        out += row.substr(0, bar + 1) + sha1(std::string(size, '?')) + "\n";
        pos = end + 1;
    }
    return out;
}

// Builds the tree the tools archive. It holds a small file, a 100000-byte random file, an empty
// file and one of exactly 512 bytes. "dir/p{60}/n{59}" is a 124-byte path that ustar can hold only
// by splitting it into prefix and name. The deep path exceeds what ustar can hold. "longlink"
// points to a 117-byte target, over the 100-byte link field. A short symlink and a hard link to
// a.txt complete the tree. `touch -h` gives every entry, links included, the fractional time
// 1600000000.75.
const char* const kTree = R"(
set -e
mkdir -p src/dir/sub && cd src
printf 'hello\n' > a.txt
head -c 100000 /dev/urandom > dir/big.bin
: > dir/empty
head -c 512 /dev/urandom > dir/block.bin
P=$(printf 'p%.0s' $(seq 60)); N=$(printf 'n%.0s' $(seq 59))
mkdir -p dir/$P && echo prefixed > dir/$P/$N
X=$(printf 'x%.0s' $(seq 120)); Y=$(printf 'y%.0s' $(seq 120)); Z=$(printf 'z%.0s' $(seq 80))
mkdir -p deep/$X/$Y && echo deep > deep/$X/$Y/$Z
ln -s target-$(printf 't%.0s' $(seq 110)) longlink
ln -s a.txt short
ln a.txt hard
find . -exec touch -h -d @1600000000.75 {} +
)";

// Builds the archives once for all tests of the suite, since every tool run takes a shell and a
// disk round trip.
class TarFromRealTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TestPeers::TempDir("tar-tools");
        // set -e in the script makes any failed step fail this assertion.
        ASSERT_EQ(runShell(dir->path(), kTree), 0);
        // The ustar list leaves out `deep` and `longlink`, which the ustar format cannot hold.
        const std::string ustarSafe = "a.txt dir short hard", all = "a.txt dir deep longlink short hard";
        // A python one-liner taking the output path, a tarfile format constant's name and the
        // members to add.
        const std::string py =
            "python3 -c \"import tarfile,sys; t=tarfile.open(sys.argv[1],'w',format=getattr(tarfile,sys.argv[2])); "
            "[t.add(n) for n in sys.argv[3:]]; t.close()\" ";
        // The order matters: the tests below use entry 0 as the GNU tar ustar archive and entry 1
        // as the GNU tar pax archive.
        const std::vector<std::pair<std::string, std::string>> commands = {
            {"gnu tar ustar", "tar --format=ustar -cf out -C src " + ustarSafe},
            {"gnu tar pax", "tar --format=pax -cf out -C src " + all},
            {"gnu tar gnu", "tar --format=gnu -cf out -C src " + all},
            {"bsdtar pax", "bsdtar --format=pax -cf out -C src " + all},
            {"bsdtar default", "bsdtar -cf out -C src " + all},
            {"python pax", "cd src && " + py + "../out PAX_FORMAT " + all},
            {"python gnu", "cd src && " + py + "../out GNU_FORMAT " + all},
        };
        for (const auto& [name, command] : commands) {
            std::string output;
            // Removing `out` first keeps a failed command from leaving the previous tool's archive
            // behind.
            ASSERT_EQ(runShell(dir->path(), "rm -f out && " + command + " 2>&1", &output), 0)
                << name << output;
            archives->emplace_back(name, TestPeers::readFile(dir->file("out")));
        }
    }
    // Frees the temp dir and empties the vector; the vector object itself stays allocated.
    static void TearDownTestSuite() {
        delete dir;
        archives->clear();
    }
    // Created in SetUpTestSuite and holds the source tree and each tool's output file.
    static TestPeers::TempDir* dir;
    // Pairs of tool name and archive bytes, in the order of `commands`.
    static std::vector<std::pair<std::string, std::string>>* archives;
};

TestPeers::TempDir* TarFromRealTools::dir = nullptr;
// Allocated during static initialization, so it exists before SetUpTestSuite fills it.
std::vector<std::pair<std::string, std::string>>* TarFromRealTools::archives =
    new std::vector<std::pair<std::string, std::string>>();

}  // namespace

TEST_F(TarFromRealTools, EntriesMatchAnIndependentReader) {
    for (const auto& [name, archive] : *archives) {
        SCOPED_TRACE(name);
        const std::string expected = oracle(archive);
        // Every tool adds a.txt before `hard`, so `hard` must appear as a link back to a.txt. This
        // proves each archive really holds a hard link.
        ASSERT_NE(expected.find("|hard|a.txt|"), std::string::npos) << expected;  // a hard link, with its target
        for (Access access : {Access::SEEKABLE, Access::STREAMED}) {
            EXPECT_EQ(listing(archive, access), expected);
            // Checks that skipping unread data frames each entry the same way reading does.
            EXPECT_EQ(listing(archive, access, false), withoutHashes(expected));
        }
        // The ustar archive lacks `deep` and `longlink`, so only the other archives are checked
        // for them.
        if (name != "gnu tar ustar") {
            // Proves the long path and long link target reached the oracle whole, so the
            // comparisons above cover the long-name records.
            EXPECT_NE(expected.find("yyyyyyyyyy/zzzzzzzzzz"), std::string::npos);
            EXPECT_NE(expected.find("|longlink|target-tttttttttt"), std::string::npos);
        }
    }
}

TEST_F(TarFromRealTools, UstarPrefixFieldAndFractionalTimes) {
    const std::string& ustar = (*archives)[0].second;
    // The 124-byte path went into the prefix and name fields.
    size_t header = ustar.find("nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn");
    ASSERT_NE(header, std::string::npos);
    EXPECT_EQ(header % 512, 0u);
    // Offset 345 is the ustar prefix field, which holds "dir/" followed by the 60 p's; the reader
    // must join prefix and name with a slash.
    EXPECT_EQ(ustar.substr(header + 345, 4), "dir/");
    EXPECT_NE(listing(ustar, Access::SEEKABLE).find("dir/pppppp"), std::string::npos);

    // GNU tar's pax headers carry fractional times; they read as whole seconds, and nothing after them in
    // the same header is lost.
    Tar tar(source((*archives)[1].second, Access::STREAMED));
    const TarEntry* entry = tar.getNextEntry();
    ASSERT_TRUE(entry);
    // The .75 second is floored, not rounded.
    EXPECT_EQ(entry->mtime, 1600000000);
    // ustar has no ctime field, so a nonzero ctime can only come from a pax record after mtime in
    // the same header.
    EXPECT_NE(entry->ctime, 0);
}

namespace {

// One entry for writeItems. Links keep their target in `data`.
struct Item {
    std::string path;
    TarEntry::Type type;
    std::string data;  // the link target for links
    long long mtime;
};

std::string longName(char c, size_t n) { return std::string(n, c); }

// Sizes straddle block edges: 0, 1, 512, 513 and 300000 bytes. "top/" plus 96 a's is exactly the
// 100-byte name field, and 97 b's is one byte over. The 150/150 path fits no ustar split, since
// the 150 d's exceed the name field. The long symlink target is 124 bytes, over the link field,
// and the hard link points at top/one.
const std::vector<Item>& items() {
    static const std::vector<Item> list = {
        {"top", TarEntry::DIRECTORY, "", 1500000000},
        {"top/empty", TarEntry::FILE, "", 1500000001},
        {"top/one", TarEntry::FILE, "1", 1500000002},
        {"top/block", TarEntry::FILE, sampleData(512), 1500000003},
        {"top/block+1", TarEntry::FILE, sampleData(513, 2), 1500000004},
        {"top/big", TarEntry::FILE, sampleData(300000, 3), 1500000005},
        {"top/" + longName('a', 96), TarEntry::FILE, "exactly 100", 1500000006},
        {"top/" + longName('b', 97), TarEntry::FILE, "101 bytes of path", 1500000007},
        {"top/" + longName('c', 150) + "/" + longName('d', 150), TarEntry::FILE, "very long", 1500000008},
        {"top/link", TarEntry::SYMLINK, "one", 1500000009},
        {"top/longlink", TarEntry::SYMLINK, "top/" + longName('e', 120), 1500000010},
        {"top/hard", TarEntry::HARDLINK, "top/one", 1500000011},
    };
    return list;
}

void writeItems(Stream::ptr parent, const std::vector<Item>& list) {
    Tar tar(parent);
    // A global attribute the external tools must accept: at 271 GNU tar and bsdtar must extract
    // without a message.
    tar.setGlobalAttribute("comment", "made by a test");
    for (const Item& item : list) {
        TarEntry& entry = tar.addEntry(item.path);
        entry.type = item.type;
        entry.mtime = item.mtime;
        entry.uname = "user";
        entry.gname = "group";
        if (item.type == TarEntry::FILE) {
            entry.size = static_cast<long long>(item.data.size());
        } else {
            entry.size = 12345;  // ignored for anything but files
            entry.linkPath = item.data;
        }
        // startWrite gives a stream only to files with data. The assertion below checks that empty
        // files, directories and links get none.
        Stream::ptr stream = entry.startWrite();
        EXPECT_EQ(stream != nullptr, item.type == TarEntry::FILE && !item.data.empty());
        if (stream) writeAll(*stream, item.data, {1000, 7});
    }
    // close must leave the archive a whole number of blocks ending in two zero blocks, as the
    // checks after writeItems require.
    tar.close();
}

}  // namespace

TEST(TarWriter, GnuTarBsdtarAndPythonReadOurArchives) {
    for (bool seekable : {true, false}) {
        SCOPED_TRACE(seekable);
        auto sink = std::make_shared<MemoryStream>();
        // Runs once over a plain MemoryStream and once through a WriteOnlyStream, so the writer
        // must also work on an output it can only write forward.
        Stream::ptr parent = seekable ? Stream::ptr(sink) : Stream::ptr(std::make_shared<WriteOnlyStream>(sink));
        writeItems(parent, items());
        const std::string archive = contents(*sink);
        EXPECT_EQ(archive.size() % 512, 0u);
        EXPECT_EQ(archive.substr(archive.size() - 1024), std::string(1024, '\0'));

        std::string expected;
        // The expected rows come straight from `items`: files with their data, directories and
        // links with none.
        for (const Item& item : items()) {
            TarEntry entry;
            entry.path = item.path;
            entry.type = item.type;
            entry.mtime = item.mtime;
            if (item.type != TarEntry::FILE) entry.linkPath = item.data;
            expected += line(entry, item.type == TarEntry::FILE ? item.data : "");
        }
        EXPECT_EQ(oracle(archive), expected);
        EXPECT_EQ(listing(archive, Access::STREAMED), expected);

        TestPeers::TempDir dir("tar-ours");
        TestPeers::writeFile(dir.file("ours.tar"), archive);
        // Each tool must list the archive (its -v output discarded, its exit status checked) and
        // then extract it. Only the extraction's messages are captured, and they must be empty.
        for (const std::string& tool : {std::string("tar"), std::string("bsdtar")}) {
            std::string output;
            ASSERT_EQ(runShell(dir.path(),
                               "rm -rf x && mkdir x && " + tool + " -tvf ours.tar > /dev/null && " + tool +
                                   " -xf ours.tar -C x 2>&1",
                               &output),
                      0)
                << tool << output;
            EXPECT_EQ(output, "") << tool;
            for (const Item& item : items()) {
                SCOPED_TRACE(tool + " " + item.path);
                const std::string path = dir.file("x/" + item.path);
                struct stat st;
                ASSERT_EQ(lstat(path.c_str(), &st), 0);
                if (item.type == TarEntry::FILE || item.type == TarEntry::HARDLINK) {
                    // The hard link's content is top/one's, "1".
                    const std::string& data = item.type == TarEntry::FILE ? item.data : "1";
                    EXPECT_TRUE(TestPeers::readFile(path) == data);
                }
                if (item.type == TarEntry::SYMLINK) {
                    char target[512];
                    // readlink does not add a terminating NUL, so only the `n` bytes it returns
                    // are used; an error gives an empty string.
                    ssize_t n = readlink(path.c_str(), target, sizeof(target));
                    EXPECT_EQ(std::string(target, n > 0 ? n : 0), item.data);
                } else if (item.type != TarEntry::HARDLINK) {  // a hard link has its target's time
                    EXPECT_EQ(st.st_mtime, item.mtime);
                }
                if (item.type == TarEntry::HARDLINK) {
                    // Two names, top/one and top/hard, share the inode.
                    EXPECT_EQ(st.st_nlink, 2u);
                }
            }
        }
    }
}

TEST(TarWriter, HeadersFollowTheFormatRules) {
    auto sink = std::make_shared<MemoryStream>();
    Tar tar(sink);
    TarEntry& dirEntry = tar.addEntry("d/");
    dirEntry.type = TarEntry::DIRECTORY;
    // A directory is given a size to check that startWrite refuses data and resets the size to 0.
    dirEntry.size = 999;
    EXPECT_EQ(dirEntry.startWrite(), nullptr);
    EXPECT_EQ(dirEntry.size, 0);
    TarEntry& withCtime = tar.addEntry("d/f");
    withCtime.size = 0;
    // ustar has no ctime field, so the writer must put it in a pax 'x' header ahead of the file's
    // own header.
    withCtime.ctime = 1234;
    withCtime.startWrite();
    tar.close();
    const std::string archive = contents(*sink);
    // A directory header, then an 'x' header (for the ctime) with its records, the file's header, then two
    // zero blocks.
    ASSERT_EQ(archive.size(), 6u * 512);
    // Offset 156 is the typeflag; '5' marks a directory.
    EXPECT_EQ(archive[156], '5');
    EXPECT_EQ(archive[512 + 156], 'x');
    EXPECT_EQ(archive.substr(512, 15), "./PaxHeaders/d/");
    // The length counts itself: "14", a space, "ctime=1234" and '\n' make 2+1+10+1 = 14.
    EXPECT_EQ(archive.substr(1024, 14), "14 ctime=1234\n");
    // '0' is a regular file.
    EXPECT_EQ(archive[3 * 512 + 156], '0');
    EXPECT_EQ(archive.substr(4 * 512), std::string(1024, '\0'));

    Tar again(std::make_shared<ReadOnlyStream>(memoryWith(archive)));
    // Skips the directory. The 'x' header is never an entry of its own, so the second call returns
    // the file.
    again.getNextEntry();
    const TarEntry* file = again.getNextEntry();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->ctime, 1234);
    EXPECT_EQ(again.getNextEntry(), nullptr);
}

TEST(TarWriter, WrongDataSizesAndIncompleteHeadersAreRefused) {
    {
        Tar tar(std::make_shared<MemoryStream>());
        TarEntry& entry = tar.addEntry("short");
        entry.size = 10;
        // Only 5 of the 10 declared bytes are written.
        writeAll(*entry.startWrite(), "12345");
        EXPECT_THROW(tar.close(), UnexpectedTarSizeException);
    }
    {
        // An entry given a size but never its data.
        Tar tar(std::make_shared<MemoryStream>());
        tar.addEntry("nodata").size = 10;
        // The missing data is caught when the next entry is added, not only at close.
        EXPECT_THROW(tar.addEntry("next"), UnexpectedTarSizeException);
    }
    {
        Tar tar(std::make_shared<MemoryStream>());
        // No size was set, so startWrite has no complete header to write.
        EXPECT_THROW(tar.addEntry("nosize").startWrite(), IncompleteTarHeaderException);
    }
    {
        Tar tar(std::make_shared<MemoryStream>());
        TarEntry& noPath = tar.addEntry("");
        noPath.size = 0;
        // An empty path counts as incomplete even with a size set.
        EXPECT_THROW(noPath.startWrite(), IncompleteTarHeaderException);
    }
}

namespace {

// A header block made field by field, for archives no tool would write.
std::string header(const std::string& name, char typeflag, long long size, bool base256Size = false,
                   const char* magic = "ustar", const std::string& link = "") {
    // Zeroed first, so every field left unset reads as empty or zero.
    unsigned char block[512] = {};
    // Name at offset 0, cut at the field's 100 bytes.
    std::memcpy(block, name.data(), std::min<size_t>(name.size(), 100));
    // Link name at offset 157, cut at 100 bytes.
    std::memcpy(block + 157, link.data(), std::min<size_t>(link.size(), 100));
    // Magic at offset 257, with its NUL when the NUL fits in six bytes. "ustar" becomes "ustar\0",
    // and an empty magic writes one NUL byte.
    std::memcpy(block + 257, magic, std::strlen(magic) + 1 > 6 ? 6 : std::strlen(magic) + 1);
    // Version "00" at offset 263.
    std::memcpy(block + 263, "00", 2);
    // Size field at offset 124, twelve bytes long.
    if (base256Size)
        TarHeader::writeBase256(block + 124, 12, size);
    else
        TarHeader::writeOctal(block + 124, 12, static_cast<uint64_t>(size));
    // mtime at offset 136, the same for every hand-made header.
    TarHeader::writeOctal(block + 136, 12, 1600000000);
    block[156] = static_cast<unsigned char>(typeflag);
    // Written last, because the checksum covers every other byte of the block.
    TarHeader::writeChecksum(block);
    return std::string(reinterpret_cast<char*>(block), 512);
}

// The outer % 512 keeps whole blocks unpadded. Example: 513 bytes gain 511 zeros, while 512 or 0
// bytes gain none.
std::string padded(const std::string& data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

std::string entry(const std::string& name, const std::string& data, char typeflag = '0') {
    return header(name, typeflag, static_cast<long long>(data.size())) + padded(data);
}

// Two zero blocks, the end-of-archive marker.
const std::string kEnd(1024, '\0');

// Collects paths without reading any data, so the reader must skip each entry's data on its own.
std::vector<std::string> paths(const std::string& archive, Access access = Access::STREAMED) {
    Tar tar(source(archive, access));
    std::vector<std::string> out;
    while (const TarEntry* e = tar.getNextEntry()) out.push_back(e->path);
    return out;
}

}  // namespace

TEST(TarReader, AnArchiveCutShortIsNeverComplete) {
    auto sink = std::make_shared<MemoryStream>();
    {
        Tar tar(sink);
        // The 150-character path needs a pax record, so truncation is also tried inside an 'x'
        // header and its records.
        for (const auto& [path, size] : {std::pair<std::string, size_t>{"first", 1000},
                                         std::pair<std::string, size_t>{std::string(150, 'p'), 10}}) {
            TarEntry& e = tar.addEntry(path);
            e.size = static_cast<long long>(size);
            writeAll(*e.startWrite(), std::string(size, 'x'));
        }
        tar.close();
    }
    const std::string archive = contents(*sink);
    // first: header 0, data 512-1512, padding to 1536; then an 'x' header, its records and the header of
    // the long path at 2560, its data at 3072.
    for (size_t cut : {size_t(1000), size_t(1512), size_t(1530), size_t(1600), size_t(2048), size_t(2560),
                       size_t(2700), size_t(3075)}) {
        for (Access access : {Access::SEEKABLE, Access::STREAMED}) {
            for (bool readData : {true, false}) {
                SCOPED_TRACE(std::to_string(cut) + (access == Access::SEEKABLE ? " seekable" : " streamed") +
                             (readData ? " reading" : " skipping"));
                // Every cut, source and read mode must raise the same end-of-file error, never a
                // shortened listing.
                EXPECT_THROW(listing(archive.substr(0, cut), access, readData), UnexpectedEofException);
            }
        }
    }
    // Cut exactly after a whole entry, the end blocks missing: nothing tells, as for every tar reader.
    EXPECT_EQ(paths(archive.substr(0, 1536)), std::vector<std::string>{"first"});
}

TEST(TarReader, MalformedPaxRecordsAreCorrupt) {
    // Each string breaks a record differently. The first claims 30 bytes but has 12, and the
    // second has no final newline. In the third, "5 a=b\n" is 6 bytes long, and "1 \n" is longer
    // than its own length. The 23-digit length overflows.
    for (const std::string& records : {std::string("30 path=abc\n"), std::string("12 path=abcd"),
                                       std::string("12 path=abc\n5 a=b\n"), std::string("1 \n"),
                                       std::string("99999999999999999999999 x=y\n")}) {
        SCOPED_TRACE(records);
        const std::string archive = header("x", 'x', records.size()) + padded(records) + entry("file", "data") + kEnd;
        // rfind with position 0 tests whether the string starts with "999".
        if (records.rfind("999", 0) == 0) {
            // A length that is no number ends the records quietly.
            EXPECT_EQ(paths(archive), std::vector<std::string>{"file"});
            continue;
        }
        // The four other records all must raise.
        EXPECT_THROW(paths(archive), CorruptTarException);
    }
    // Well-formed records: a fraction in a time does not end the records after it.
    const std::string records = TarHeader::paxRecord("mtime", "1234567890.5") + TarHeader::paxRecord("path", "long/name") +
                                TarHeader::paxRecord("uid", "1000");
    const std::string archive = header("x", 'x', records.size()) + padded(records) + entry("file", "data") + kEnd;
    Tar tar(source(archive, Access::STREAMED));
    const TarEntry* e = tar.getNextEntry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, "long/name");
    EXPECT_EQ(e->mtime, 1234567890);
    // Keys the reader has no field for are kept as attributes.
    EXPECT_EQ(e->getAttribute("uid"), "1000");
    // A "size" record that cannot be read would misframe everything after it.
    const std::string badSize = TarHeader::paxRecord("size", "12.5");
    EXPECT_THROW(paths(header("x", 'x', badSize.size()) + padded(badSize) + entry("file", "data") + kEnd),
                 CorruptTarException);
}

TEST(TarReader, GlobalRecordsApplyToEveryFollowingEntry) {
    // All three headers carry an mtime of 1600000000 in their own field, so each time seen comes
    // from a pax record.
    const std::string global = TarHeader::paxRecord("mtime", "1111") + TarHeader::paxRecord("comment", "hello");
    const std::string own = TarHeader::paxRecord("mtime", "2222");
    const std::string archive = header("g", 'g', global.size()) + padded(global) + entry("a", "1") +
                                header("x", 'x', own.size()) + padded(own) + entry("b", "2") + entry("c", "3") + kEnd;
    Tar tar(source(archive, Access::SEEKABLE));
    std::vector<long long> times;
    while (const TarEntry* e = tar.getNextEntry()) times.push_back(e->mtime);
    // `a` takes the global 1111, `b` the 2222 of its own 'x' header, and `c` falls back to the
    // global value: an 'x' header lasts for one entry only.
    EXPECT_EQ(times, (std::vector<long long>{1111, 2222, 1111}));
    EXPECT_EQ(tar.getGlobalAttribute("comment"), "hello");
}

TEST(TarReader, BaseTwoFiftySixNumbersAndZeroBlocks) {
    std::string data = sampleData(1000);
    std::string big = header("big", '0', 1000, true);
    // The data pads to 1024 bytes and is followed by a single zero block. "never" sits after the
    // two end blocks and must not be read.
    const std::string archive = big + padded(data) + std::string(512, '\0') + entry("after", "x") + kEnd + entry("never", "y");
    // "F|big||1000" is the first 11 characters of python's row: kind, name, empty link and size.
    EXPECT_EQ(oracle(archive).substr(0, 11), "F|big||1000");  // python reads the base-256 size as well
    Tar tar(source(archive, Access::STREAMED));
    const TarEntry* e = tar.getNextEntry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 1000);
    EXPECT_TRUE(readAll(*e->stream()) == data);
    e = tar.getNextEntry();  // a single zero block between entries is skipped
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, "after");
    EXPECT_EQ(tar.getNextEntry(), nullptr);  // two zero blocks end the archive
}

TEST(TarReader, FoldersAndLinksCarryNoDataWhateverTheirSizeField) {
    struct Case {
        std::string name;
        char typeflag;
        std::string link;
        std::string paxSize;  // a "size" record in front of the header, when not empty
        TarEntry::Type type;
        bool bsdtarAgrees;
    };
    // Every header below declares a size of 1024, and `b`'s header plus its padded data is exactly
    // 1024 bytes. A reader that took the size would swallow `b` and land on the end blocks.
    const std::vector<Case> cases = {
        {"hard", '1', "a", "", TarEntry::HARDLINK, true},
        // bsdtar alone reads data after a hard link whose size a pax record gives.
        {"paxhard", '1', "a", "1024", TarEntry::HARDLINK, false},
        {"dir", '5', "", "", TarEntry::DIRECTORY, true},
        {"sym", '2', "a", "", TarEntry::SYMLINK, true},
        {"old/", '0', "", "", TarEntry::DIRECTORY, true},  // folders of old archives: file headers named with a "/"
        {"old2/", '\0', "", "", TarEntry::DIRECTORY, true},
    };
    TestPeers::TempDir dir("tar-nodata");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pax = c.paxSize.empty() ? "" : TarHeader::paxRecord("size", c.paxSize);
        // The size record is inserted only when the case has one.
        const std::string archive = entry("a", "abc") + (pax.empty() ? "" : header("x", 'x', pax.size()) + padded(pax)) +
                                    header(c.name, c.typeflag, 1024, false, "ustar", c.link) + entry("b", "de") + kEnd;
        TestPeers::writeFile(dir.file("a.tar"), archive);
        const std::string names = "a\n" + c.name + "\nb\n";
        std::string extracted, listed;
        // GNU tar's verbose extract must print a, the case's name and b, so GNU tar reads no data
        // after any case.
        ASSERT_EQ(runShell(dir.path(), "rm -rf x && mkdir x && tar -xvf a.tar -C x", &extracted), 0);
        EXPECT_EQ(extracted, names);
        ASSERT_EQ(runShell(dir.path(), "bsdtar -tf a.tar", &listed), 0);
        // bsdtar's listing is compared too, and must differ only where `bsdtarAgrees` is false.
        EXPECT_EQ(listed == names, c.bsdtarAgrees) << listed;
        for (Access access : {Access::SEEKABLE, Access::STREAMED}) {
            Tar tar(source(archive, access));
            tar.getNextEntry();
            const TarEntry* e = tar.getNextEntry();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->path, c.name);
            EXPECT_EQ(e->type, c.type);
            EXPECT_EQ(e->linkPath, c.link);
            // Size is reported as 0 and no stream is offered, whatever the header or a pax record
            // declared.
            EXPECT_EQ(e->size, 0);
            EXPECT_EQ(e->stream(), nullptr);
            e = tar.getNextEntry();
            ASSERT_TRUE(e);
            EXPECT_EQ(e->path, "b");
            EXPECT_EQ(readAll(*e->stream()), "de");
            EXPECT_EQ(tar.getNextEntry(), nullptr);
        }
    }
}

TEST(TarReader, JunkAfterASingleZeroBlockEndsTheArchive) {
    const std::string start = entry("a", "abc") + std::string(512, '\0');
    // Three kinds of junk after one zero block: a full non-zero block, a partial block, and a
    // valid-looking header with an unknown magic.
    for (const std::string& junk : {std::string(512, 'j'), std::string(100, 'j'), header("b", '0', 0, false, "zip!!")}) {
        for (Access access : {Access::SEEKABLE, Access::STREAMED}) {
            EXPECT_EQ(paths(start + junk, access), std::vector<std::string>{"a"});
            // Even a well-formed entry after the junk is not reached; the reader stops without an
            // error.
            EXPECT_EQ(paths(start + junk + entry("c", "x") + kEnd, access), std::vector<std::string>{"a"});
        }
    }
}

TEST(TarReader, SizesNearTheLargestOffsetAreCorrupt) {
    const long long max = std::numeric_limits<long long>::max();
    // All three are multiples of 512 or just under one, so the block rounding of data offset plus
    // size is what decides.
    for (long long size : {max, max - 511, max - 1023}) {
        const std::string record = TarHeader::paxRecord("size", std::to_string(size));
        // As a base-256 size field (data at 512) and as a pax record (data at 1536).
        for (const std::string& archive : {header("big", '0', size, true) + kEnd,
                                           header("x", 'x', record.size()) + padded(record) + header("big", '0', 0) + kEnd}) {
            // `archive[156]` is '0' only in the base-256 archive, where the data starts at 512.
            // 512 + (max-1023) is 2^63-512, which fits. With max-511 the sum is 2^63 and
            // overflows. In the pax archive the data starts at 1536, so even max-1023 reaches
            // 2^63+512.
            const bool fits = size == max - 1023 && archive[156] == '0';
            for (Access access : {Access::SEEKABLE, Access::STREAMED}) {
                SCOPED_TRACE(std::to_string(size) + " at " + std::to_string(archive.size()));
                if (fits)  // the end of its data can be told: a plain archive cut short
                    EXPECT_THROW(paths(archive, access), UnexpectedEofException);
                else
                    EXPECT_THROW(paths(archive, access), CorruptTarException);
            }
        }
    }
}

TEST(TarReader, EntriesItCannotRepresentRaiseAndCanBeSkipped) {
    TestPeers::TempDir dir("tar-types");
    // Builds a python pax archive with a fifo and a character device between two plain files. A
    // sparse file holds thirty 4-byte areas at 64 KiB steps, archived by GNU tar in gnu format and
    // in pax sparse versions 0.0, 0.1 and 1.0.
    const char* script = R"SH(python3 -c "
import tarfile, io
t = tarfile.open('types.tar', 'w', format=tarfile.PAX_FORMAT)
def add(name, kind, data=b''):
    i = tarfile.TarInfo(name); i.type = kind; i.size = len(data); t.addfile(i, io.BytesIO(data) if data else None)
add('fifo', tarfile.FIFOTYPE); add('a', tarfile.REGTYPE, b'abc'); add('dev', tarfile.CHRTYPE)
add('b', tarfile.REGTYPE, b'de'); t.close()"
python3 -c "
f = open('sparse', 'wb')
for i in range(30):
    f.seek(i * 65536); f.write(b'data')
f.truncate(30 * 65536 + 100)"
echo after > after
tar --format=gnu -S -cf sparse-gnu.tar sparse after
for v in 0.0 0.1 1.0; do tar --format=pax -S --sparse-version=$v -cf sparse-pax-$v.tar sparse after; done)SH";
    ASSERT_EQ(runShell(dir.path(), script), 0);

    Tar tar(source(TestPeers::readFile(dir.file("types.tar")), Access::STREAMED));
    std::vector<std::string> seen;
    // A refused entry raises from getNextEntry, and the next call goes on with the following
    // entry.
    for (;;) {
        try {
            const TarEntry* e = tar.getNextEntry();
            if (!e) break;
            seen.push_back(e->path + "=" + readAll(*e->stream()));
        } catch (const UnsupportedTarEntryException& error) {
            // The error carries the typeflag and path as boost error info.
            seen.push_back(std::string("unsupported ") + *boost::get_error_info<errinfo_tar_typeflag>(error) + " " +
                           *boost::get_error_info<errinfo_tar_path>(error));
        }
    }
    // '6' is the fifo typeflag and '3' the character device's.
    EXPECT_EQ(seen, (std::vector<std::string>{"unsupported 6 fifo", "a=abc", "unsupported 3 dev", "b=de"}));

    // Thirty data areas: the old GNU header lists four, two extension blocks after it the rest. Each sparse
    // entry is refused under the file's own name, and reading goes on with the next entry.
    for (const char* name : {"sparse-gnu.tar", "sparse-pax-0.0.tar", "sparse-pax-0.1.tar", "sparse-pax-1.0.tar"}) {
        for (Access access : {Access::SEEKABLE, Access::STREAMED}) {
            SCOPED_TRACE(std::string(name) + (access == Access::SEEKABLE ? " seekable" : " streamed"));
            Tar sparse(source(TestPeers::readFile(dir.file(name)), access));
            try {
                sparse.getNextEntry();
                ADD_FAILURE() << "a sparse entry was read";
            } catch (const UnsupportedTarEntryException& error) {
                EXPECT_EQ(*boost::get_error_info<errinfo_tar_path>(error), "sparse");
            }
            // The sparse entry's data was passed over, so the next header is found in place.
            const TarEntry* after = sparse.getNextEntry();
            ASSERT_TRUE(after);
            EXPECT_EQ(after->path, "after");
            EXPECT_EQ(readAll(*after->stream()), "after\n");
            EXPECT_EQ(sparse.getNextEntry(), nullptr);
        }
    }
}

TEST(TarReader, DamagedHeadersRaiseFromTheConstructor) {
    std::string badChecksum = entry("a", "1") + kEnd;
    // Byte 5 lies in the name field; changing it without rewriting the checksum makes the header
    // fail its check.
    badChecksum[5] = 'X';
    // The constructor already reads the first header, so the error comes before any getNextEntry.
    EXPECT_THROW(Tar(source(badChecksum, Access::STREAMED)), CorruptTarException);
    std::string notTar = header("a", '0', 1, false, "zip!!") + padded("1") + kEnd;
    // A first header with an unknown magic is refused as a format, unlike the same header after a
    // zero block, which ends the archive.
    EXPECT_THROW(Tar(source(notTar, Access::STREAMED)), UnsupportedTarFormatException);
    // A long-name header that claims more than any name needs.
    EXPECT_THROW(Tar(source(header("././@LongLink", 'L', 1LL << 40, true) + kEnd, Access::STREAMED)), CorruptTarException);
    // Old archives without a magic are read; GNU headers do not use the prefix field.
    EXPECT_EQ(paths(header("old", '0', 0, false, "") + kEnd), std::vector<std::string>{"old"});
}

TEST(TarHeaderFormat, NumbersAndRecords) {
    unsigned char field[12];
    // Leading spaces are skipped and the digits end at the space. Octal 0644 is 420.
    std::memcpy(field, "  0000644 \0\0", 12);
    EXPECT_EQ(TarHeader::readNumber(field, 12), 0644);
    std::memset(field, 0, 12);
    EXPECT_EQ(TarHeader::readNumber(field, 12), 0);
    // 8589934592 is 2^33, one past eleven octal digits. Negative values exist only in base-256.
    for (long long value : {0LL, 1LL, 8589934592LL, -1LL, -1600000000LL, (1LL << 62)}) {
        TarHeader::writeBase256(field, 12, value);
        EXPECT_EQ(TarHeader::readNumber(field, 12), value);
    }
    std::memset(field, 0xFF, 12);
    // The eleven 0xFF bytes and the low seven bits of byte 0 make 95 one bits, more than a 64-bit
    // value holds.
    field[0] = 0x80;  // positive, but 95 bits wide
    EXPECT_EQ(TarHeader::readNumber(field, 12), std::nullopt);
    EXPECT_TRUE(TarHeader::writeOctal(field, 12, 8589934591ULL));
    // 8589934591 is 2^33-1, eleven 7s, followed by a NUL.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field), 12), std::string("77777777777") + '\0');
    // 2^33 would need twelve digits and leave no room for the NUL, so the write is refused.
    EXPECT_FALSE(TarHeader::writeOctal(field, 12, 8589934592ULL));

    // A record whose length gains a digit: 98 bytes before the length makes 101.
    const std::string record = TarHeader::paxRecord("k", std::string(94, 'v'));
    EXPECT_EQ(record.size(), 101u);
    EXPECT_EQ(record.substr(0, 4), "101 ");
    // "9 path=a\n" is 1+1+6+1 = 9 bytes.
    EXPECT_EQ(TarHeader::paxRecord("path", "a"), "9 path=a\n");

    EXPECT_EQ(TarHeader::parseTime("1600000000.999"), 1600000000);
    // Times floor toward minus infinity, so -1.5 gives -2.
    EXPECT_EQ(TarHeader::parseTime("-1.5"), -2);
    EXPECT_EQ(TarHeader::parseTime("-3.000"), -3);
    EXPECT_EQ(TarHeader::parseTime("12a"), std::nullopt);
    EXPECT_EQ(TarHeader::parseTime(""), std::nullopt);
    // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value.
    EXPECT_EQ(TarHeader::parseUnsigned("18446744073709551616"), std::nullopt);
}
