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
// messages are read as their bytes arrive, a chunk's decoded data may be no larger than the run its areas
// address, and it is handed out in pieces of at most kDataPiece bytes as it is decoded.
//
// One fiber uses a reader at a time; every failure is an exception.

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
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
// Throws BadPatchFormat when an area of the chunk reaches beyond the end: the file size, or the largest
// offset a stream has when the patch records no size.
void checkAreas(const nimbal::CompressedChunk& chunk, uint64_t end);
// Where the areas of the table of contents' chunks may reach: its file size when it records one.
uint64_t areaLimit(const nimbal::FilePatchTrailer& trailer);

// The most decoded data a reader holds at once.
constexpr size_t kDataPiece = 1 << 20;
// The most a chunk's data may be when it is held whole (readChunk into a memory stream).
constexpr uint64_t kMostHeldData = 64 << 20;

// Takes a chunk's decoded data in order, a piece at a time: the bytes and their offset in the data.
using ChunkSink = std::function<void(const unsigned char* bytes, size_t length, uint64_t offset)>;

class WirePatchReader {
public:
    // Reads nothing yet. The key may be empty when no chunk needs one.
    WirePatchReader(Quarnel::Stream::ptr patch, const std::string& key);

    // Checks the header and returns the table of contents; called once, first.
    nimbal::FilePatchTrailer readHeader();

    // The next chunk: its message in `chunk`, its decoded data handed to `sink` as it is decoded, and the
    // count of decoded bytes, which may be 0. Nothing at the terminator, where chunk is left as it was.
    // `encryption` is the table of contents' encryption. A failure may come after pieces were handed out.
    std::optional<uint64_t> readChunk(nimbal::EncryptionType encryption, nimbal::CompressedChunk& chunk,
                                      const ChunkSink& sink);
    // The same with the decoded data held whole in `data` (a memory stream positioned at its end), which
    // is left as it was at the terminator. Data beyond kMostHeldData is BadPatchFormat.
    std::optional<uint64_t> readChunk(nimbal::EncryptionType encryption, nimbal::CompressedChunk& chunk,
                                      Quarnel::Stream::ptr& data);

    // One varint from the patch.
    uint64_t readVarUInt64();

private:
    Quarnel::Stream::ptr m_patch;
    std::string m_key;
    // Where every area must end: the table of contents' file size, when it records one.
    uint64_t m_areaLimit = ~0ull;
};

}  // namespace Nimbal
}  // namespace Corvath
