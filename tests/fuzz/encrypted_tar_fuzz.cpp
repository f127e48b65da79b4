// Encrypted tar archives: the input is the plain tar, enciphered here under a fixed key so that the
// fuzzer works on the archive's structure. Reading and extracting report failures by result codes and
// never throw, and nothing extracted leads outside the destination folder: no file lands beside it, no
// symbolic link points out of it, no hard link joins a file outside it.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "corvath/nimbal/wire_format.h"
#include "fuzz/fuzz.h"
#include "pelvaro/src/encrypted_tar.h"
#include "quarnel/streams/cipher.h"

namespace fs = std::filesystem;

namespace {

const std::string kKey(32, '\x42');

// The destination sits three folders deep in a folder of its own, so that an escape shows as a neighbour.
struct Work {
    fs::path root;
    fs::path dest;
    fs::path archive;
    Work() {
        char name[] = "/tmp/encrypted-tar-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(name) != nullptr);
        root = name;
        dest = root / "a" / "b" / "dest";
        archive = root / "archive";
    }
};

const Work& work() {
    static const Work* w = [] {
        Work* made = new Work;
        std::atexit([] { fs::remove_all(work().root); });
        return made;
    }();
    return *w;
}

void writeArchive(const std::string& tar) {
    auto sink = std::make_shared<Quarnel::MemoryStream>();
    {
        Quarnel::CryptoStream cipher(std::make_shared<Fuzz::WriteView>(sink), Corvath::Nimbal::aesStreamCipher(),
                                     kKey);
        Fuzz::writeAll(cipher, tar);
        cipher.close();
    }
    std::ofstream file(work().archive, std::ios::binary | std::ios::trunc);
    const std::string bytes = sink->buffer().toString();
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool inside(const fs::path& path, const fs::path& folder) {
    auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

void checkNothingLeadsOutside() {
    const Work& w = work();
    for (const fs::path& folder : {w.root, w.root / "a", w.root / "a" / "b"})
        for (const auto& entry : fs::directory_iterator(folder))
            FUZZ_CHECK(entry.path() == w.dest || entry.path() == w.root / "a" || entry.path() == w.root / "a" / "b" ||
                       entry.path() == w.archive);
    if (!fs::exists(fs::symlink_status(w.dest)))
        return;
    FUZZ_CHECK(!fs::is_symlink(w.dest));
    std::map<ino_t, nlink_t> linksSeen, linksTotal;
    for (const auto& entry : fs::recursive_directory_iterator(w.dest)) {
        if (entry.is_symlink()) {
            fs::path target = fs::read_symlink(entry.path());
            FUZZ_CHECK(!target.is_absolute());
            FUZZ_CHECK(inside((entry.path().parent_path() / target).lexically_normal(), w.dest));
        } else if (entry.is_regular_file()) {
            struct stat st;
            FUZZ_CHECK(lstat(entry.path().c_str(), &st) == 0);
            ++linksSeen[st.st_ino];
            linksTotal[st.st_ino] = st.st_nlink;
        }
    }
    FUZZ_CHECK(linksSeen == linksTotal);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    writeArchive(std::string(reinterpret_cast<const char*>(data), size));
    fs::remove_all(work().dest);
    fs::create_directories(work().dest);
    {
        AESTar tar;
        if (tar.open(work().archive, kKey, 1) != EncryptedTar::SUCCESS)
            return 0;
        tar.getTotalFiles();
        int status = EncryptedTar::SUCCESS;
        for (int turn = 0; turn < 100000; ++turn) {
            const Quarnel::TarEntry* entry = tar.getNextEntry(status);
            if (!entry)
                break;
            int result = EncryptedTar::extractEntry(*entry, work().dest);
            FUZZ_CHECK(result == EncryptedTar::SUCCESS || result == EncryptedTar::ENTRY_REFUSED ||
                       result == EncryptedTar::EXTRACT_FAILED);
        }
        FUZZ_CHECK(status == EncryptedTar::SUCCESS || status == EncryptedTar::READ_FAILED);
        FUZZ_CHECK(tar.close() == EncryptedTar::SUCCESS);
    }
    checkNothingLeadsOutside();
    return 0;
}
