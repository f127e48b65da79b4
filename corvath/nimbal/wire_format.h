#pragma once
// Reading a patch in the Nimbal wire format, strictly forward (the patch may be an HTTP response body):
//
//     offset 0   4 bytes   CRC-32 (zlib's) of the table of contents, most significant byte first
//            4  10 bytes   "NIMBAL0001"
//           14  10 bytes   the format magic 3C 3E 51 16 92 59 DC D9 85 44
//           24   8 bytes   L, the length of the table of contents, least significant byte first
//           32   L bytes   the table of contents, a nimbal::FilePatchTrailer
//     then chunks, each a varint length n (1 to 10 bytes, base 128, low group first), n bytes of a
//     nimbal::CompressedChunk and `size` bytes of payload, and a terminating zero byte.
//
// Every payload is encrypted as the table of contents says and compressed as its chunk says. Sizes that
// come from the patch never make the reader reserve memory on trust: the table of contents and chunk
// messages are read as their bytes arrive, and a chunk's decoded data may be no larger than the run its
// areas address.
//
// One fiber uses a reader at a time; every failure is an exception.

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvath/nimbal/nimbal.pb.h"
#include "quarnel/exception.h"
#include "quarnel/streams/stream.h"

namespace Corvath {
namespace Nimbal {

struct tag_generaldesc;
// What went wrong, in words; carried by every patch exception.
typedef boost::error_info<tag_generaldesc, std::string> errinfo_generaldesc;

struct PatchException : virtual Quarnel::Exception {
    std::string description() const {
        const std::string* text = boost::get_error_info<errinfo_generaldesc>(*this);
        return text ? *text : std::string();
    }
};
// The header, the table of contents, the chunk framing or a chunk's layout is wrong.
struct BadPatchFormat : virtual PatchException {};
// A chunk needs a key and none was given.
struct MissingKeyException : virtual PatchException {};
// The key cannot be set up for the chunk's cipher.
struct BadKeyException : virtual PatchException {};
// A decrypted payload did not end in valid padding: the key is wrong.
struct DecryptFailed : virtual PatchException {};
// A payload that does not decompress, or whose compression has no decoder.
struct CorruptedChunk : virtual PatchException {};

// The cipher of ENCRYPT_AES_RIV payloads and of encrypted tar archives (AES-256-CBC, the IV in front of
// the data): the key string's length is the key length.
const EVP_CIPHER* aesStreamCipher();

// How many bytes of its data a chunk's areas address: the end of the furthest run.
uint64_t dataExtent(const nimbal::CompressedChunk& chunk);
// Throws BadPatchFormat when an area of the chunk reaches beyond the file size.
void checkAreas(const nimbal::CompressedChunk& chunk, uint64_t fileSize);

class WirePatchReader {
public:
    // Reads nothing yet. The key may be empty when no chunk needs one.
    WirePatchReader(Quarnel::Stream::ptr patch, const std::string& key);

    // Checks the header and returns the table of contents; called once, first.
    nimbal::FilePatchTrailer readHeader();

    // The next chunk: its message in `chunk` and its decoded data in `data` (a memory stream positioned at
    // its end), and the count of decoded bytes, which may be 0. Nothing at the terminator, where chunk and
    // data are left as they were. `encryption` is the table of contents' encryption.
    std::optional<uint64_t> readChunk(nimbal::EncryptionType encryption, nimbal::CompressedChunk& chunk,
                                      Quarnel::Stream::ptr& data);

    // One varint from the patch.
    uint64_t readVarUInt64();

private:
    Quarnel::Stream::ptr m_patch;
    std::string m_key;
    // The table of contents' file size, which every area must stay within.
    uint64_t m_fileSize = ~0ull;
};

}  // namespace Nimbal
}  // namespace Corvath
