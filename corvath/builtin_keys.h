#pragma once
// The key values that are built into every copy of the program: the generic Blowfish key of data stored
// with the service's shared key, and the keys that key blobs are encrypted under. They are not part of
// the source: the application installs them at start-up (set), or the configuration variable
// "keymanager.builtinkeysfile" names a file that holds them. That file must be a regular file of the
// user's own that nobody else may read or write (mode 0600 or stricter); any other is refused. The values
// are never logged.
//
// File layout, one value per line as 112 hexadecimal digits (56 bytes) after its name; blank lines and
// lines starting with "#" are skipped:
//     generic <hex>
//     blob <hex>        (up to ten lines, in the order the blob keys are tried)
//
// Thread-safe: readers get a snapshot that stays valid while they hold it.

#include <memory>
#include <string>
#include <vector>

#include "quarnel/exception.h"

namespace Corvath {

// The generic key is needed and neither the application nor the configured file supplied it.
struct MissingBuiltinKeyException : virtual Quarnel::Exception {};

class BuiltinKeys {
public:
    static constexpr size_t kKeySize = 56;
    static constexpr size_t kMaxBlobKeys = 10;

    struct Values {
        Values() = default;
        Values(const Values&) = delete;
        Values& operator=(const Values&) = delete;
        // Wipes the key bytes.
        ~Values();

        std::string genericKey;             // empty when not supplied
        std::vector<std::string> blobKeys;  // in the order they are tried
    };

    // Installs the values, replacing any from the file; throws std::invalid_argument for a key that is not
    // 56 bytes or for more than ten blob keys.
    static void set(const std::string& genericKey, const std::vector<std::string>& blobKeys);
    // Forgets installed and loaded values; the next reader loads the configured file again.
    static void reset();

    // The values in force; loads the configured file on first use.
    static std::shared_ptr<const Values> get();
    // The 56 bytes of the generic key; throws MissingBuiltinKeyException when there is none.
    static std::string genericKey();
};

}  // namespace Corvath
