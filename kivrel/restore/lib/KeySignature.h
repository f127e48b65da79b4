#pragma once
// The signature recorded with a kept part of the key that deciphered it. A key's name is a plain digest of
// its material, and the material of a passphrase key is a plain digest of the passphrase: stored as it is,
// the state database would let whoever reads it test guessed passphrases at the speed of a hash. The
// signature is keyed instead, with a secret of the user's own from the protected store.

#include <string>

namespace Ulvo {

// HMAC-SHA-512 of the key's name under the user's secret; empty for an empty name (no key).
std::string keySignature(const std::string& keyName);

}  // namespace Ulvo
