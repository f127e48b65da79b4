/*
 * Reads a patch stream: a 32-byte header whose CRC32 guards a protobuf table of contents (the
 * trailer), then chunk records. Each record is a varint length, a CompressedChunk message and a
 * payload of chunk.size() bytes. readHeader must run first, since it leaves the stream at the
 * first record and sets the area limit that every chunk's areas are checked against. Each
 * readChunk call consumes one record and returns nullopt at a zero length. It decrypts and
 * decompresses the payload into a sink in pieces, bounding the decoded length by the chunk's
 * areas. The second readChunk collects those pieces in memory.
 */
#include "corvath/nimbal/wire_format.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "corvath/crypto_stream.h"
#include "corvath/key_manager.h"
#include "corvath/nimbal/io_util.h"
#include "quarnel/openssl_exception.h"
#include "quarnel/protobuf.h"
#include "quarnel/streams/cipher.h"
#include "quarnel/streams/hash.h"
#include "quarnel/streams/limited.h"
#include "quarnel/streams/lzma.h"
#include "quarnel/streams/memory.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/singleplex.h"
#include "quarnel/streams/transfer.h"
#include "quarnel/streams/zlib.h"

namespace Corvath {
namespace Nimbal {

namespace {

const char kProductCode[10] = {'N', 'I', 'M', 'B', 'A', 'L', '0', '0', '0', '1'};
const unsigned char kMagic[10] = {0x3C, 0x3E, 0x51, 0x16, 0x92, 0x59, 0xDC, 0xD9, 0x85, 0x44};
// protobuf parses no message larger than this.
constexpr uint64_t kMaxMessage = INT_MAX;
// The largest cipher block, and so the most padding a payload carries.
constexpr uint64_t kMaxBlock = 16;

// Throws E with the text as its description. It never returns, which lets callers end functions on
// it.
template <class E>
[[noreturn]] void fail(const char* text) {
    QUARNEL_THROW(E() << errinfo_generaldesc(text));
}

// Puts the decrypting stream for the payload's encryption over it. A block-cipher stream, whose padding
// tells a wrong key once it has been read to its end, is also handed back in `cipher`.
Quarnel::Stream::ptr decryptChunk(nimbal::EncryptionType type, const std::string& key, Quarnel::Stream::ptr payload,
                                  std::shared_ptr<Corvath::CryptoStream>& cipher) {
    switch (type) {
        case nimbal::ENCRYPT_NONE: return payload;
        case nimbal::ENCRYPT_ULVO_SHARED: {
            BlowfishSchedule schedule;
            // This type uses the generic key; the caller's key is not consulted.
            KeyManager::setupGenericKey(&schedule);
            cipher = std::make_shared<BlowfishStream>(schedule, payload, true, -1);
            return cipher;
        }
        case nimbal::ENCRYPT_BLOWFISH_CORVATH: {
            if (key.empty())
                fail<MissingKeyException>("Blowfish Chunk requires key");
            BlowfishSchedule schedule;
            if (!KeyManager::setupKey(false, &schedule, nullptr, key))
                fail<BadKeyException>("Failed to decrypt - invalid key?");
            cipher = std::make_shared<BlowfishStream>(schedule, payload, true, -1);
            return cipher;
        }
        case nimbal::ENCRYPT_AES_CORVATH: {
            if (key.empty())
                fail<MissingKeyException>("AES Chunk requires key");
            AESSchedule schedule;
            if (!KeyManager::setupKey(false, nullptr, &schedule, key))
                fail<BadKeyException>("Failed to decrypt - invalid key?");
            cipher = std::make_shared<AESStream>(schedule, payload, true, -1);
            return cipher;
        }
        case nimbal::ENCRYPT_AES_RIV:
            if (key.empty())
                fail<MissingKeyException>("AES (RIV) Chunk requires key");
            // This stream is not handed back in cipher. It checks its own padding and fails with
            // an OpenSSLException, which readChunk turns into DecryptFailed.
            return std::make_shared<Quarnel::CryptoStream>(payload, aesStreamCipher(), key, std::string(),
                                                           Quarnel::CryptoStream::READ,
                                                           Quarnel::CryptoStream::DECRYPT, true);
    }
    // Reached only for a value outside the named cases, since each case returns or throws.
    fail<BadPatchFormat>("unknown encryption in trailer");
}

Quarnel::Stream::ptr decompressChunk(nimbal::CompressionType type, Quarnel::Stream::ptr source) {
    auto view = std::make_shared<Quarnel::SingleplexStream>(std::move(source), Quarnel::SingleplexStream::READ, true);
    switch (type) {
        case nimbal::COMPRESS_NONE: return view;
        case nimbal::COMPRESS_LZMA: return std::make_shared<Quarnel::LZMAStream>(view);
        case nimbal::COMPRESS_GZIP: return std::make_shared<Quarnel::GzipStream>(view);
        case nimbal::COMPRESS_DEFLATE: return std::make_shared<Quarnel::DeflateStream>(view);
        default: break;
    }
    // Unknown compression is a CorruptedChunk, while unknown encryption is a BadPatchFormat.
    fail<CorruptedChunk>("no decoder for the chunk's compression");
}

}  // namespace

const EVP_CIPHER* aesStreamCipher() { return EVP_aes_256_cbc(); }

// An area without chunk_offset continues where the previous one ended. Areas (offset 0, size 100),
// (no offset, 50) and (offset 20, 10) reach 100, 150 and 30, so the extent is 150.
uint64_t dataExtent(const nimbal::CompressedChunk& chunk) {
    uint64_t extent = 0;
    uint64_t position = 0;
    for (const nimbal::ChangedArea& area : chunk.area()) {
        if (area.has_chunk_offset())
            position = area.chunk_offset();
        // Both terms are below 2^32; only a chain of continued runs grows, by at most 2^32 a run.
        position += area.disk_size();
        extent = std::max(extent, position);
    }
    return extent;
}

// Subtracting rather than adding keeps the test free of overflow: with end 1,000, offset 900 and
// size 200, 200 > 100 rejects the area.
void checkAreas(const nimbal::CompressedChunk& chunk, uint64_t end) {
    for (const nimbal::ChangedArea& area : chunk.area())
        if (area.disk_offset() > end || area.disk_size() > end - area.disk_offset())
            fail<BadPatchFormat>("area beyond the file size");
}

uint64_t areaLimit(const nimbal::FilePatchTrailer& trailer) {
    // Without a file size in the trailer, areas are bounded only by LLONG_MAX.
    return trailer.has_file_size() ? trailer.file_size() : static_cast<uint64_t>(LLONG_MAX);
}

WirePatchReader::WirePatchReader(Quarnel::Stream::ptr patch, const std::string& key)
    : m_patch(std::move(patch)), m_key(key) {}

nimbal::FilePatchTrailer WirePatchReader::readHeader() {
    // Layout: bytes 0–3 are the TOC's CRC32, big-endian; 4–13 the product code; 14–23 the magic;
    // 24–31 the TOC length, little-endian.
    unsigned char header[32];
    try {
        VBI::read_fully(*m_patch, header, sizeof(header));
    } catch (const Quarnel::UnexpectedEofException&) {
        fail<BadPatchFormat>("failed to read format header");
    }
    if (std::memcmp(header + 4, kProductCode, sizeof(kProductCode)) != 0)
        fail<BadPatchFormat>("unknown product code");
    if (std::memcmp(header + 14, kMagic, sizeof(kMagic)) != 0)
        fail<BadPatchFormat>("unknown magic number");
    uint64_t length = 0;
    // Walks from header[31] down, so header[24] ends as the lowest byte: 0x10 followed by seven
    // zeros gives 16.
    for (int i = 7; i >= 0; --i)
        length = length << 8 | header[24 + i];
    if (length > kMaxMessage)
        fail<BadPatchFormat>("bad toc format");

    // The CRC is taken over exactly the TOC bytes as they are read through this stream.
    Quarnel::CRC32Stream crc(m_patch);
    Quarnel::Buffer toc;
    try {
        VBI::read_fully(crc, toc, length);
    } catch (const Quarnel::UnexpectedEofException&) {
        fail<BadPatchFormat>("failed to read patch toc");
    }
    const uint32_t stored = uint32_t(header[0]) << 24 | uint32_t(header[1]) << 16 | uint32_t(header[2]) << 8 |
                            uint32_t(header[3]);
    if (crc.value() != stored)
        fail<BadPatchFormat>("CRC32 mismatch");

    nimbal::FilePatchTrailer trailer;
    try {
        Quarnel::parseFromBuffer(trailer, toc);
    } catch (const std::invalid_argument&) {
        fail<BadPatchFormat>("bad toc format");
    }
    // readChunk depends on this limit, so chunks are read only after readHeader.
    m_areaLimit = areaLimit(trailer);
    return trailer;
}

uint64_t WirePatchReader::readVarUInt64() {
    uint64_t value = 0;
    // Seven bits a byte, lowest group first, with the high bit set while more bytes follow: 0xAC
    // 0x02 gives 0x2C | 2 << 7 = 300. A tenth byte is shifted by 63, so only its low bit counts.
    for (int i = 0;; ++i) {
        unsigned char byte;
        if (m_patch->read(&byte, 1) == 0)
            fail<BadPatchFormat>("failed to read trunk size");
        value |= uint64_t(byte & 0x7F) << (7 * i);
        if (!(byte & 0x80))
            return value;
        if (i == 9)
            fail<BadPatchFormat>("Too many bytes when decoding varint");
    }
}

std::optional<uint64_t> WirePatchReader::readChunk(nimbal::EncryptionType encryption, nimbal::CompressedChunk& chunk,
                                                   const ChunkSink& sink) {
    const uint64_t length = readVarUInt64();
    // A zero length ends the list of chunks.
    if (length == 0)
        return std::nullopt;
    if (length > kMaxMessage)
        fail<BadPatchFormat>("bad compressed chunk format");
    Quarnel::Buffer message;
    // A short message escapes as UnexpectedEofException, not BadPatchFormat.
    VBI::read_fully(*m_patch, message, length);
    try {
        Quarnel::parseFromBuffer(chunk, message);
    } catch (const std::invalid_argument&) {
        fail<BadPatchFormat>("bad compressed chunk format");
    }
    // Before any payload byte is decoded: the areas bound how much of it may come.
    checkAreas(chunk, m_areaLimit);
    const uint64_t extent = dataExtent(chunk);

    // Confines decoding to the chunk.size() payload bytes that follow the message.
    auto payload = std::make_shared<Quarnel::LimitedStream>(m_patch, chunk.size(), false);
    // A patch cut inside a payload is damaged, not a short chunk.
    payload->setStrictEnd(true);
    std::shared_ptr<Corvath::CryptoStream> cipher;
    Quarnel::Stream::ptr source = decompressChunk(chunk.compression(), decryptChunk(encryption, m_key, payload, cipher));

    // A wrong key leaves the padding on: up to a block more than the areas need is then a key failure.
    const uint64_t slack = cipher ? kMaxBlock : 0;
    // The limit is extent plus slack plus one, with the extent clamped so the sum stays within
    // LLONG_MAX. Extent 1,000 with a block cipher gives 1,017.
    const uint64_t limit = std::min<uint64_t>(extent, LLONG_MAX - slack - 1) + slack + 1;
    uint64_t count = 0;
    try {
        // Reaching the limit tells a chunk that decodes to more than it may, without decoding the rest.
        Quarnel::LimitedStream bounded(source, static_cast<long long>(limit), false);
        // Pieces are at most kDataPiece bytes and never larger than the limit.
        std::vector<unsigned char> piece(static_cast<size_t>(std::min<uint64_t>(kDataPiece, limit)));
        for (bool more = true; more;) {
            size_t filled = 0;
            // Fills each piece completely unless the source ends, so the sink sees full pieces
            // except possibly the last.
            while (filled < piece.size()) {
                const size_t got = bounded.read(piece.data() + filled, piece.size() - filled);
                if (got == 0) {
                    more = false;
                    break;
                }
                filled += got;
            }
            if (filled)
                sink(piece.data(), filled, count);
            count += filled;
        }
    } catch (const Quarnel::ZlibException&) {
        fail<CorruptedChunk>("zlib decompress failure");
    } catch (const Quarnel::LZMAException&) {
        fail<CorruptedChunk>("lzma decompress failure");
    } catch (const Quarnel::OpenSSLException&) {
        // The framework's cipher stream checks the padding of AES (RIV) payloads itself; left as it is, a
        // wrong key would read to the application as a failure of the connection.
        fail<DecryptFailed>("Failed to decrypt - invalid key?");
    }
    // Reaching the limit means more bytes decoded than the extent plus any padding can explain.
    if (count == limit)
        fail<BadPatchFormat>("chunk data larger than its areas");
    // Checked only after the payload was read to its end, where the block-cipher stream sees the
    // padding.
    if (cipher && !cipher->paddingFound)
        fail<DecryptFailed>("Failed to decrypt - invalid key?");
    // A correct padding leaves no slack to excuse, so anything past the extent is too much.
    if (count > extent)
        fail<BadPatchFormat>("chunk data larger than its areas");
    // A decoder may stop before the end of its payload; the next chunk starts after all of it.
    Quarnel::transferStream(*payload, *Quarnel::NullStream::get());
    return count;
}

std::optional<uint64_t> WirePatchReader::readChunk(nimbal::EncryptionType encryption, nimbal::CompressedChunk& chunk,
                                                   Quarnel::Stream::ptr& data) {
    auto decoded = std::make_shared<Quarnel::MemoryStream>();
    std::optional<uint64_t> count =
        readChunk(encryption, chunk, [&](const unsigned char* bytes, size_t length, uint64_t offset) {
            // Rejects the chunk before more than kMostHeldData decoded bytes are held.
            if (offset + length > kMostHeldData)
                fail<BadPatchFormat>("chunk data too large to hold");
            for (size_t done = 0; done < length;)
                done += decoded->write(bytes + done, length - done);
        });
    // data is left as it was once the list of chunks has ended.
    if (count)
        data = decoded;
    return count;
}

}  // namespace Nimbal
}  // namespace Corvath
