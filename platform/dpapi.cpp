/*
 * Seals and opens data under a per-user master key. loadMasterKey finds or creates the key file,
 * and readKeyFile checks it and derives an eight-byte id from it. gcm runs AES-256-GCM over the
 * header, the entropy and the data. CryptProtectData lays out magic, key id, random nonce, cipher
 * text and tag in one LocalAlloc buffer. CryptUnprotectData checks magic, length and key id before
 * decrypting and verifying the tag.
 */
#include "platform/dpapi.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/local_memory.h"
#include "platform/registry_hive.h"

namespace {

// A sealed value: magic and version, the master key's identifier, the nonce, the cipher text, the tag.
constexpr char kMagic[5] = {'U', 'L', 'D', 'P', 1};
constexpr size_t kMagicSize = sizeof kMagic;
constexpr size_t kKeyIdSize = 8;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 5 + 8 + 12 = 25 header bytes; sealing 10 bytes gives 25 + 10 + 16 = 51.
constexpr size_t kHeaderSize = kMagicSize + kKeyIdSize + kNonceSize;
constexpr size_t kKeySize = 32;

// The destructor wipes the key bytes so they do not stay behind on the stack after a call.
struct MasterKey {
    unsigned char bytes[kKeySize];
    unsigned char id[kKeyIdSize];
    ~MasterKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

DWORD readKeyFile(int fd, MasterKey& key) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return Platform::win32ErrorFromErrno(errno);
    // A key that others could read or that another user planted is not used.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return ERROR_ACCESS_DENIED;
    // A file of the wrong length and a short read both count as a damaged key.
    if (st.st_size != off_t(kKeySize) || ::read(fd, key.bytes, kKeySize) != ssize_t(kKeySize))
        return DWORD(NTE_BAD_KEY_STATE);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // The id is the first eight bytes of the key's SHA-256, so a value sealed under another key is
    // recognised without trying to decrypt it.
    EVP_Digest(key.bytes, kKeySize, digest, &digestSize, EVP_sha256(), nullptr);
    std::memcpy(key.id, digest, kKeyIdSize);
    return ERROR_SUCCESS;
}

// Writes a new key beside the final name and links it into place, so that two processes making the key at
// once end up with the same one.
DWORD createKeyFile(const std::string& folder, const std::string& path) {
    std::string temp = folder + "/.protection.key.XXXXXX";
    // mkstemp creates the file exclusively with a unique name in place of the XXXXXX.
    int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return Platform::win32ErrorFromErrno(errno);
    unsigned char bytes[kKeySize];
    DWORD error = ERROR_SUCCESS;
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        error = ERROR_GEN_FAILURE;
    else if (::fchmod(fd, 0600) != 0 || ::write(fd, bytes, sizeof bytes) != ssize_t(sizeof bytes) ||
             ::fsync(fd) != 0)
        error = Platform::win32ErrorFromErrno(errno);
    OPENSSL_cleanse(bytes, sizeof bytes);
    ::close(fd);
    // EEXIST means another process linked its key first; that key is kept, and this one is dropped
    // when the temporary name is unlinked below.
    if (error == ERROR_SUCCESS && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
        error = Platform::win32ErrorFromErrno(errno);
    ::unlink(temp.c_str());
    return error;
}

DWORD loadMasterKey(MasterKey& key) {
    std::string folder = Platform::userSettingsFolder();
    DWORD error = Platform::makePrivateFolders(folder);
    if (error != ERROR_SUCCESS)
        return error;
    std::string path = folder + "/protection.key";
    // O_NOFOLLOW refuses a symbolic link planted at the key's path.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // Only a missing file leads to creation; the reopen then reads whichever key won the link
    // race.
    if (fd < 0 && errno == ENOENT) {
        if ((error = createKeyFile(folder, path)) != ERROR_SUCCESS)
            return error;
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0)
        return Platform::win32ErrorFromErrno(errno);
    error = readKeyFile(fd, key);
    ::close(fd);
    return error;
}

// Seals or opens in place; the associated data is the header and the entropy.
bool gcm(bool seal, const MasterKey& key, const unsigned char* header, const DATA_BLOB* entropy,
         const unsigned char* in, size_t size, unsigned char* out, unsigned char* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    const unsigned char* nonce = header + kMagicSize + kKeyIdSize;
    // The chain stops at the first failing step. The header and entropy go in as associated data
    // with no output. When opening, the expected tag is set before the final step, which checks
    // it. When sealing, the tag is read after it.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(kNonceSize), nullptr) == 1 &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.bytes, nonce, -1) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &length, header, int(kHeaderSize)) == 1 &&
              (!entropy || entropy->cbData == 0 ||
               EVP_CipherUpdate(ctx, nullptr, &length, entropy->pbData, int(entropy->cbData)) == 1) &&
              (size == 0 || EVP_CipherUpdate(ctx, out, &length, in, int(size)) == 1) &&
              (seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kTagSize), tag) == 1) &&
              EVP_CipherFinal_ex(ctx, out + size, &length) == 1 &&
              (!seal || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kTagSize), tag) == 1);
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* dataIn, LPCWSTR, const DATA_BLOB* entropy, void*, void*, DWORD,
                      DATA_BLOB* dataOut) {
    // A null pointer is accepted only for data or entropy of zero length.
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData) || (entropy && entropy->cbData && !entropy->pbData))
        return fail(ERROR_INVALID_PARAMETER);
    MasterKey key;
    DWORD error = loadMasterKey(key);
    if (error != ERROR_SUCCESS)
        return fail(error);
    size_t size = kHeaderSize + dataIn->cbData + kTagSize;
    auto* out = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
    if (!out)
        return FALSE;
    std::memcpy(out, kMagic, kMagicSize);
    std::memcpy(out + kMagicSize, key.id, kKeyIdSize);
    // A fresh random nonce goes into each seal; the tag is written straight after the cipher text.
    if (RAND_bytes(out + kMagicSize + kKeyIdSize, int(kNonceSize)) != 1 ||
        !gcm(true, key, out, entropy, dataIn->pbData, dataIn->cbData, out + kHeaderSize,
             out + kHeaderSize + dataIn->cbData)) {
        LocalFree(out);
        return fail(ERROR_GEN_FAILURE);
    }
    dataOut->pbData = out;
    dataOut->cbData = DWORD(size);
    return TRUE;
}

BOOL CryptUnprotectData(const DATA_BLOB* dataIn, LPWSTR* description, const DATA_BLOB* entropy, void*, void*,
                        DWORD, DATA_BLOB* dataOut) {
    if (!dataIn || !dataOut || (dataIn->cbData && !dataIn->pbData) || (entropy && entropy->cbData && !entropy->pbData))
        return fail(ERROR_INVALID_PARAMETER);
    if (description)
        *description = nullptr;
    const unsigned char* in = dataIn->pbData;
    // At least 25 + 16 = 41 bytes. The magic is checked before the key is loaded, so input that is
    // clearly not a sealed value fails without creating a key file.
    if (dataIn->cbData < kHeaderSize + kTagSize || std::memcmp(in, kMagic, kMagicSize) != 0)
        return fail(ERROR_INVALID_DATA);
    MasterKey key;
    DWORD error = loadMasterKey(key);
    if (error != ERROR_SUCCESS)
        return fail(error);
    // A different key id means the value was sealed under another master key.
    if (std::memcmp(in + kMagicSize, key.id, kKeyIdSize) != 0)
        return fail(DWORD(NTE_BAD_KEY_STATE));
    // From a 51-byte sealed value: 51 - 25 - 16 = 10 plain bytes.
    size_t size = dataIn->cbData - kHeaderSize - kTagSize;
    auto* out = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, size));
    if (!out)
        return FALSE;
    unsigned char tag[kTagSize];
    // The tag is copied into a local buffer because gcm takes it through a non-const pointer.
    std::memcpy(tag, in + kHeaderSize + size, kTagSize);
    if (!gcm(false, key, in, entropy, in + kHeaderSize, size, out, tag)) {
        // Nothing of a value that fails its check is handed out.
        OPENSSL_cleanse(out, size);
        LocalFree(out);
        return fail(ERROR_INVALID_DATA);
    }
    dataOut->pbData = out;
    dataOut->cbData = DWORD(size);
    return TRUE;
}
