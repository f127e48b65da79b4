// Key texts and key files: parsing key data fails only for empty data, gives kinds 0 to 3 only, puts a
// header's key first, and a key file holding the data gives the list of its first 4,096 bytes. Every form
// of a key text is at most 56 bytes, and the cut wide form is a prefix of the wide form.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "corvath/builtin_keys.h"
#include "corvath/key_manager.h"
#include "fuzz/fuzz.h"

using Corvath::KeyManager;

namespace {

const std::string& keyFilePath() {
    static const std::string path = [] {
        char name[] = "/tmp/keys-fuzz-XXXXXX";
        int fd = mkstemp(name);
        FUZZ_CHECK(fd >= 0);
        close(fd);
        std::atexit([] { unlink(keyFilePath().c_str()); });
        return std::string(name);
    }();
    return path;
}

std::optional<KeyManager::UserKeyList> parse(const std::string& data) {
    try {
        return KeyManager::parseKeyData(data);
    } catch (const Corvath::KeyEmptyException&) {
        return std::nullopt;
    }
}

void checkForms(const std::string& text, bool removeLineFeeds) {
    std::string digest, wide, cutWide, bytes;
    try {
        KeyManager::compressUserKey(text, &digest, &wide, &cutWide, &bytes, removeLineFeeds);
    } catch (const Corvath::KeyEmptyException&) {
        return;
    } catch (const Quarnel::InvalidUnicodeException&) {
        return;
    }
    FUZZ_CHECK(digest.size() == 56);
    FUZZ_CHECK(wide.size() <= 56 && bytes.size() <= 56);
    FUZZ_CHECK(wide.compare(0, cutWide.size(), cutWide) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool keysSet = [] {
        // Test values: the generic key and one blob key.
        Corvath::BuiltinKeys::set(std::string(56, '\x5A'), {std::string(56, '\x3C')});
        return true;
    }();
    (void)keysSet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<KeyManager::UserKeyList> list = parse(text);
    if (list) {
        FUZZ_CHECK(!list->empty());
        for (const auto& [kind, material] : *list)
            FUZZ_CHECK(kind >= 0 && kind <= 3);
        if (text.compare(0, 8, "ULVOKEY3") == 0) {
            // A key blob that happens to start so gives its key and that key's digest form instead.
            bool headerFirst = list->front() == std::make_pair(3, text.substr(8, 56));
            bool blob = list->size() == 2 && list->front().first == 3 && list->back().first == 3;
            FUZZ_CHECK(headerFirst || blob);
        }
    } else {
        FUZZ_CHECK(text.find_first_not_of("\r\n") == std::string::npos);
    }

    {
        std::ofstream file(keyFilePath(), std::ios::binary | std::ios::trunc);
        file.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::optional<KeyManager::UserKeyList> fromFile;
    try {
        fromFile = KeyManager::loadKeyFile(keyFilePath());
    } catch (const Corvath::KeyEmptyException&) {
    }
    FUZZ_CHECK(fromFile == parse(text.substr(0, 4096)));

    checkForms(text, false);
    checkForms(text, true);
    return 0;
}
