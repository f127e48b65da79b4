/*
 * Names the part file of a restore by hashing the destination's leaf name. shortPartFileName
 * splits the destination into folder and leaf, passes the leaf's UTF-8 to shortPartFileLeaf, and
 * puts the short name back in the same folder.
 */
#include "kivrel/restore/lib/PartFileName.h"

#include <cstdio>

#include "quarnel/string.h"

namespace Ulvo {

namespace {

// The long-path prefix. It is skipped so that its backslashes are not taken as a separator and a
// POSIX path behind it is still seen as one.
const std::wstring kLongPrefix = L"\\\\?\\";

// FNV-1a: stable across builds and platforms, unlike std::hash, so kept parts are found after an update.
uint64_t nameHash(const std::string& name) {
    // Each byte is XORed in, then the hash is multiplied by the prime. The two constants are the
    // 64-bit FNV-1a offset basis and prime, so changing them changes every part name.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

}  // namespace

std::string shortPartFileLeaf(const std::string& fileName, int32_t part) {
    char leaf[48];
    // The hash is 16 zero-padded digits and the part at least four: part 5 gives
    // ".<hash>.0005.part", and part -1 cast to unsigned gives "ffffffff". The longest leaf is 31
    // characters, which fits in 48.
    std::snprintf(leaf, sizeof(leaf), ".%016llx.%04x.part",
                  static_cast<unsigned long long>(nameHash(fileName)), static_cast<unsigned>(part));
    return leaf;
}

std::wstring shortPartFileName(const std::wstring& destination, int32_t part) {
    const size_t start = destination.rfind(kLongPrefix, 0) == 0 ? kLongPrefix.size() : 0;
    // The path counts as POSIX when its first character after any prefix is "/". In "\\?\/x/a\b"
    // the split is at the last "/", so the leaf is "a\b".
    const bool posix = destination.compare(start, 1, L"/") == 0;
    const size_t separator = destination.find_last_of(posix ? L"/" : L"/\\");
    // With no separator, or only one inside the prefix, the leaf starts after the prefix:
    // "file.txt" hashes the whole name, and the prefix is kept in front of the result.
    const size_t leaf = separator == std::wstring::npos || separator < start ? start : separator + 1;
    return destination.substr(0, leaf) +
           Quarnel::toUtf16(shortPartFileLeaf(Quarnel::toUtf8(destination.substr(leaf)), part));
}

}  // namespace Ulvo
