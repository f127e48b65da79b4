#pragma once
// SHA-512 of a byte string, as its 64 raw bytes; the digest behind key names and key-text digests.

#include <string>

namespace Corvath {

std::string sha512(const std::string& bytes);

}  // namespace Corvath
