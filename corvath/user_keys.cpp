// Key texts and key files: every key candidate that may have been derived from a text, and the user key
// list of a key file.

#include <algorithm>

#include "corvath/key_manager.h"
#include "corvath/sha512.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/file.h"
#include "quarnel/string.h"

namespace Corvath {

namespace {

// Both folded forms and the digest prefix are this many bytes. A text no longer than this is
// returned as it is by byteForm, or cut to its first 28 UTF-16 units by wideForm.
constexpr size_t kFormSize = 56;
constexpr size_t kKeyFileSize = 4096;
const char kKeyFileHeader[] = "ULVOKEY3";
// The length of kKeyFileHeader without its terminating NUL; parseKeyData compares exactly this
// many leading bytes.
constexpr size_t kKeyFileHeaderSize = 8;

// The UTF-16 code units of UTF-8 text; throws InvalidUnicodeException for text that is not UTF-8.
std::vector<uint16_t> utf16Units(const std::string& text) {
    std::vector<uint16_t> units;
    for (wchar_t c : Quarnel::toUtf16(text)) {
        uint32_t code = static_cast<uint32_t>(c);
        // Code points above the BMP become a surrogate pair. For U+1F600, subtracting 0x10000
        // gives 0xF600, so the pair is 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(code));
        }
    }
    return units;
}

// Long texts fold into 56 bytes: unit i adds into sum i modulo 56, in the unit's own width. The wide
// form keeps the first 28 sums only.
std::string wideForm(const std::vector<uint16_t>& units) {
    const size_t count = units.size();
    std::vector<uint16_t> sums;
    // Texts of 29 to 56 units are cut, not folded: 10 units give 20 bytes, and 40 units give 56.
    if (count <= kFormSize) {
        sums.assign(units.begin(), units.begin() + std::min(count, kFormSize / 2));
    } else {
        sums.assign(kFormSize, 0);
        // With 60 units, units 56 to 59 add into sums 0 to 3, and the additions wrap at 16 bits.
        for (size_t j = 0; j < count; ++j)
            sums[j % kFormSize] = static_cast<uint16_t>(sums[j % kFormSize] + units[j]);
        sums.resize(kFormSize / 2);
    }
    std::string bytes;
    for (uint16_t sum : sums) {
        bytes += static_cast<char>(sum & 0xFF);
        bytes += static_cast<char>(sum >> 8);
    }
    return bytes;
}

std::string byteForm(const std::string& text) {
    if (text.size() <= kFormSize)
        return text;
    // Bytes add modulo 256: with 60 bytes, bytes 56 to 59 add into positions 0 to 3.
    std::string sums(kFormSize, '\0');
    for (size_t j = 0; j < text.size(); ++j)
        sums[j % kFormSize] = static_cast<char>(static_cast<unsigned char>(sums[j % kFormSize]) +
                                                static_cast<unsigned char>(text[j]));
    return sums;
}

// Everything before the first 0x1A byte, or the whole text when there is none.
std::string beforeFirstSub(const std::string& text) { return text.substr(0, text.find('\x1A')); }

bool hasSub(const std::string& text) { return text.find('\x1A') != std::string::npos; }

// Calls compressUserKey with only the digest asked for, so it throws KeyEmptyException when the
// text is empty after the optional line-feed removal.
std::string digestForm(const std::string& text, bool removeLineFeeds) {
    std::string digest;
    KeyManager::compressUserKey(text, &digest, nullptr, nullptr, nullptr, removeLineFeeds);
    return digest;
}

bool isUtf8(const std::string& data) {
    try {
        Quarnel::toUtf16(data);
        return true;
    } catch (const Quarnel::InvalidUnicodeException&) {
        return false;
    }
}

}  // namespace

void KeyManager::compressUserKey(const std::string& text, std::string* digest, std::string* wide,
                                 std::string* cutWide, std::string* bytes, bool removeLineFeeds) {
    // Line-feed removal works on a copy, so the caller's text is left as it was; a null output
    // pointer skips its form.
    std::string copy = text;
    if (removeLineFeeds)
        copy.erase(std::remove(copy.begin(), copy.end(), '\n'), copy.end());
    if (copy.empty())
        QUARNEL_THROW(KeyEmptyException());
    // The first 56 characters of SHA-512 applied twice.
    if (digest)
        *digest = sha512(sha512(copy)).substr(0, kFormSize);
    if (wide || cutWide) {
        std::string form = wideForm(utf16Units(copy));
        if (wide)
            *wide = form;
        if (cutWide)
            *cutWide = beforeFirstSub(form);
    }
    if (bytes)
        *bytes = byteForm(copy);
}

KeyManager::UserKeyList KeyManager::parseKeyData(const std::string& data) {
    // A key blob that decrypts answers alone: its key and that key's digest, with no candidates
    // taken from the raw data.
    KeyBlob blob = decryptKeyBlob(data.data(), data.size());
    if (blob.decrypted()) {
        std::string key = blob.key();
        return {{3, key}, {3, digestForm(key, false)}};
    }
    UserKeyList keys;
    // Data that starts with the eight header bytes gives the up to 56 bytes after them as a
    // candidate, and the text candidates below are still added when the data is UTF-8.
    if (data.size() >= kKeyFileHeaderSize && data.compare(0, kKeyFileHeaderSize, kKeyFileHeader) == 0)
        keys.emplace_back(3, data.substr(kKeyFileHeaderSize, kFormSize));
    if (isUtf8(data)) {
        keys.emplace_back(1, data);
        if (hasSub(data))
            keys.emplace_back(0, beforeFirstSub(data));
        // Digests are made both with and without line-feed removal; data left empty by the removal
        // throws KeyEmptyException here.
        keys.emplace_back(3, digestForm(data, true));
        keys.emplace_back(3, digestForm(data, false));
        // The folded forms drop CR as well as LF, so data made only of CR and LF that got this far
        // reaches compressUserKey empty and throws KeyEmptyException.
        std::string stripped = data;
        stripped.erase(std::remove_if(stripped.begin(), stripped.end(), [](char c) { return c == '\r' || c == '\n'; }),
                       stripped.end());
        std::string wide, bytes;
        compressUserKey(stripped, nullptr, &wide, nullptr, &bytes, true);
        keys.emplace_back(1, wide);
        if (hasSub(wide))
            keys.emplace_back(0, beforeFirstSub(wide));
        keys.emplace_back(2, bytes);
    } else if (keys.empty()) {
        std::string head = data.substr(0, kFormSize);
        keys.emplace_back(1, head);
        if (hasSub(head))
            keys.emplace_back(0, beforeFirstSub(head));
        keys.emplace_back(3, digestForm(data, false));
    }
    return keys;
}

std::string KeyManager::readKeyFile(const std::string& path) {
    auto file = std::make_shared<Quarnel::FileStream>(path, Quarnel::FileStream::READ,
                                                      Quarnel::FileStream::OPEN_EXISTING);
    Quarnel::BufferedStream stream(file);
    Quarnel::Buffer content;
    // A read may return fewer bytes than asked, so reading repeats until 4096 bytes are held or a
    // read returns nothing; a shorter file gives all it has.
    while (content.readAvailable() < kKeyFileSize) {
        if (stream.read(content, kKeyFileSize - content.readAvailable()) == 0)
            break;
    }
    stream.close();
    return content.toString();
}

// Reads at most 4096 bytes of the file and turns them into candidates through parseKeyData.
KeyManager::UserKeyList KeyManager::loadKeyFile(const std::string& path) { return parseKeyData(readKeyFile(path)); }

}  // namespace Corvath
