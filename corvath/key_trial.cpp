// The key trial: which key of the list deciphers a file that did not decipher with the key it was
// restored with.

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

#include "corvath/key_manager.h"
#include "platform/error.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/temp_file.h"
#include "quarnel/log.h"
#include "quarnel/openssl_exception.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/file.h"

namespace Corvath {

namespace {

// The logger's name is shared with the key manager's own logging.
Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:keymanager");

// This is sixteen sectors and a multiple of both block sizes, so every chunk starts on a sector
// boundary and offset / kSectorSize is its exact first sector.
constexpr size_t kChunkSize = 65536;

using EncryptionKey = KeyManager::EncryptionKey;

// Any key type other than Blowfish is taken as AES.
size_t blockSize(const EncryptionKey& key) { return key.type == KeyManager::BLOWFISH ? 8 : 16; }

// Whether the key can decipher (or encipher) a file of that size.
bool fits(const EncryptionKey& key, uint64_t size, bool encrypt = false) {
    // Ciphertext is whole blocks. A 4,104-byte file fits Blowfish (4104 % 8 == 0) but not AES
    // (4104 % 16 == 8).
    if (size % blockSize(key))
        return false;
    if (key.type == KeyManager::BLOWFISH)
        return key.blowfish != nullptr;
    return (encrypt ? key.aesEncrypt : key.aesDecrypt) != nullptr;
}

// Enciphers or deciphers whole blocks in place; data starts at the given sector.
void runCipher(const EncryptionKey& key, bool encrypt, std::string& data, uint64_t sector) {
    if (key.type == KeyManager::BLOWFISH) {
        blowfishBlocks(encrypt, data.data(), data.data(), data.size(), *key.blowfish);
    } else {
        const std::shared_ptr<const AESSchedule>& schedule = encrypt ? key.aesEncrypt : key.aesDecrypt;
        QUARNEL_ASSERT(schedule != nullptr);
        aesSectors(encrypt, data.data(), data.data(), data.size(), *schedule, sector);
    }
}

// One read may return fewer bytes than asked, hence the loop. At the end of the stream the result
// is shorter than length, which callers check.
std::string readAt(Quarnel::Stream& stream, uint64_t offset, size_t length) {
    stream.seek(static_cast<long long>(offset), Quarnel::Stream::BEGIN);
    Quarnel::Buffer bytes;
    while (bytes.readAvailable() < length) {
        if (stream.read(bytes, length - bytes.readAvailable()) == 0)
            break;
    }
    return bytes.toString();
}

[[noreturn]] void throwFromErrno(const char* api) {
    // Moves errno into the platform's last error so the thrown exception carries it along with the
    // API name.
    DWORD error = Platform::setLastErrorFromErrno(errno);
    QUARNEL_THROW_FROM_ERROR(error, api);
    __builtin_unreachable();
}

std::string nativePath(const std::string& path) {
    std::wstring wide;
    std::string native;
    if (!Platform::widePath(path, wide) || !Platform::nativePath(wide.c_str(), native))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "CreateFileW");
    return native;
}

// A new, empty file of the user's own in the folder of the given file.
std::string createSibling(const std::string& native) {
    size_t slash = native.rfind('/');
    // No slash means the current folder and a leading one means the root: "/a" gives "/", "/x/y"
    // gives "/x".
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    std::wstring wideFolder;
    if (!Platform::widePath(folder, wideFolder))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "GetTempFileNameW");
    wchar_t name[MAX_PATH];
    // With a zero unique number the call creates the file, which reserves the name in the
    // original's folder so the later rename stays within that folder.
    if (!GetTempFileNameW(wideFolder.c_str(), L"keytrial", 0, name))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "GetTempFileNameW");
    std::string sibling;
    if (!Platform::narrowPath(name, sibling))
        QUARNEL_THROW_FROM_ERROR(GetLastError(), "GetTempFileNameW");
    return sibling;
}

// One candidate key, a trial run of the whole file.
struct Trial {
    Quarnel::Stream& source;
    uint64_t lastStart;            // offset of the last sector
    const EncryptionKey* current;  // the key to undo first, or null
    const KeyManager::PlaintextCheck& check;
};

// Writes the file's plaintext under the key into `target`; false when it differs from the digest the
// caller gave.
bool writePlaintext(const Trial& trial, const EncryptionKey& key, const std::string& lastPlain, size_t padding,
                    const std::string& target) {
    auto file = std::make_shared<Quarnel::FileStream>(target, Quarnel::FileStream::WRITE,
                                                      Quarnel::FileStream::TRUNCATE_EXISTING);
    Quarnel::BufferedStream out(file);
    EVP_MD_CTX* digest = nullptr;
    // Without a digest in the check, the plaintext is written unverified and the trial counts as
    // confirmed.
    if (!trial.check.sha1.empty()) {
        digest = EVP_MD_CTX_new();
        if (!digest || !EVP_DigestInit_ex(digest, EVP_sha1(), nullptr)) {
            EVP_MD_CTX_free(digest);
            QUARNEL_THROW(Quarnel::OpenSSLException());
        }
    }
    // Writes until the buffered stream has taken every byte, then feeds the same bytes to the
    // digest, so the digest covers exactly what reaches the file.
    auto emit = [&](const char* data, size_t length) {
        Quarnel::Buffer bytes(data, length);
        while (bytes.readAvailable())
            bytes.consume(out.write(bytes, bytes.readAvailable()));
        if (digest && !EVP_DigestUpdate(digest, data, length))
            QUARNEL_THROW(Quarnel::OpenSSLException());
    };
    try {
        // Covers everything before the last sector, which is already deciphered in lastPlain. For
        // lastStart 8,192 this is one 8,192-byte chunk starting at sector 0.
        for (uint64_t offset = 0; offset < trial.lastStart; offset += kChunkSize) {
            size_t length = static_cast<size_t>(std::min<uint64_t>(kChunkSize, trial.lastStart - offset));
            std::string chunk = readAt(trial.source, offset, length);
            if (chunk.size() != length)
                QUARNEL_THROW(Quarnel::StreamException());
            uint64_t sector = offset / kSectorSize;
            // Re-enciphering with the current key first turns the stored content back into the
            // ciphertext that the candidate key is tried on.
            if (trial.current)
                runCipher(*trial.current, true, chunk, sector);
            runCipher(key, false, chunk, sector);
            emit(chunk.data(), chunk.size());
        }
        // The padding is dropped here, so the written file holds size − padding bytes.
        emit(lastPlain.data(), lastPlain.size() - padding);
        out.flush();  // through to the disk before the file may replace the original
        out.close();
    } catch (...) {
        // Frees the digest on any failure before passing it on; the caller then removes the
        // partial file.
        EVP_MD_CTX_free(digest);
        throw;
    }
    if (!digest)
        return true;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bool ok = EVP_DigestFinal_ex(digest, value, &length);
    EVP_MD_CTX_free(digest);
    if (!ok)
        QUARNEL_THROW(Quarnel::OpenSSLException());
    return std::string(reinterpret_cast<const char*>(value), length) == trial.check.sha1;
}

// Puts the trial's file in place of the original, with the original's permissions.
void replaceOriginal(const std::string& sibling, const std::string& native) {
    struct stat info;
    // If the original cannot be stat'ed, the sibling keeps the mode it was created with; chmod's
    // result is not checked.
    if (::stat(native.c_str(), &info) == 0)
        ::chmod(sibling.c_str(), info.st_mode & 07777);
    // rename replaces the original in one step, and the sibling lives in the same folder.
    if (::rename(sibling.c_str(), native.c_str()) != 0)
        throwFromErrno("MoveFileExW");
}

}  // namespace

// Returns the index of the first key, in list order, whose plaintext passes every check and has
// replaced the file, or -1.
int KeyManager::reDecryptFile(const std::string& path, int current, EncryptionKeys keys, bool reEncrypt,
                              const PlaintextCheck& check) {
    auto file = std::make_shared<Quarnel::FileStream>(path, Quarnel::FileStream::READ,
                                                      Quarnel::FileStream::OPEN_EXISTING);
    Quarnel::BufferedStream source(file);
    const uint64_t size = static_cast<uint64_t>(source.size());
    // An empty file has no last sector to test.
    if (size == 0)
        return -1;
    // Start of the last sector, which is never empty. Size 10,000 gives 9,999 / 4,096 * 4,096 =
    // 8,192 and lastLength 1,808; size 8,192 gives 4,096 and a full last sector.
    const uint64_t lastStart = (size - 1) / kSectorSize * kSectorSize;
    const size_t lastLength = static_cast<size_t>(size - lastStart);
    std::string lastCipher = readAt(source, lastStart, lastLength);
    if (lastCipher.size() != lastLength)
        QUARNEL_THROW(Quarnel::UnexpectedEofException());

    const EncryptionKey* undo = reEncrypt ? &keys.at(static_cast<size_t>(current)) : nullptr;
    // Content that cannot have come from deciphering with the current key cannot be rebuilt: no key fits.
    bool rebuildable = !undo || fits(*undo, size, true);
    if (rebuildable && undo)
        runCipher(*undo, true, lastCipher, lastStart / kSectorSize);

    Trial trial{source, lastStart, undo, check};
    // The path is converted only when a trial can run, so an unrebuildable file returns -1 without
    // touching the path.
    std::string native = rebuildable ? nativePath(path) : std::string();
    for (size_t index = 0; rebuildable && index < keys.size(); ++index) {
        const EncryptionKey& key = keys[index];
        if (!fits(key, size))
            continue;
        std::string lastPlain = lastCipher;
        runCipher(key, false, lastPlain, lastStart / kSectorSize);
        size_t padding = pkcsPaddingLength(lastPlain.data(), lastPlain.size(), blockSize(key));
        // A zero padding length rejects the key before anything is written.
        if (padding == 0)
            continue;
        // All ones in check.size means no expected size; otherwise the plaintext length size −
        // padding must equal it.
        if (check.size != ~0ull && size - padding != check.size)
            continue;
        // Each candidate gets a fresh sibling. On a thrown error or an unconfirmed digest it is
        // unlinked, so no trial file stays behind.
        std::string sibling = createSibling(native);
        bool confirmed = false;
        try {
            confirmed = writePlaintext(trial, key, lastPlain, padding, sibling);
            if (confirmed)
                replaceOriginal(sibling, native);
        } catch (...) {
            ::unlink(sibling.c_str());
            throw;
        }
        if (!confirmed) {
            ::unlink(sibling.c_str());
            continue;
        }
        QUARNEL_LOG_INFO(g_log) << (key.type == BLOWFISH ? "Blowfish" : "AES") << "(" << index
                                << ") is able to decrypt " << path;
        return static_cast<int>(index);
    }
    QUARNEL_LOG_ERROR(g_log) << "Could not decrypt " << path;
    return -1;
}

}  // namespace Corvath
