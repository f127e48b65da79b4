// One file of an online restore from the storage service into its destination: the download goes into a
// part file beside the destination (a kept part is resumed from its last whole 4096-byte sector), is
// deciphered or rebuilt on the way, is checked and then moved into place with its attributes and times.

#include "kivrel/restore/lib/SingleFileRestore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "corvath/crypto_stream.h"
#include "corvath/vbi/rebase.h"
#include "kivrel/restore/lib/FileSystemHelper.h"
#include "kivrel/restore/lib/KeySignature.h"
#include "kivrel/restore/lib/LowSpeedStream.h"
#include "kivrel/restore/lib/PartFileName.h"
#include "kivrel/restore/lib/PlacedMark.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "platform/efs.h"
#include "platform/path.h"
#include "quarnel/http/client.h"
#include "quarnel/http/date.h"
#include "quarnel/http/http_stream.h"
#include "quarnel/log.h"
#include "quarnel/openssl_exception.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/efs.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/hash.h"
#include "quarnel/streams/null.h"
#include "quarnel/streams/progress.h"
#include "quarnel/streams/transfer.h"
#include "quarnel/string.h"

namespace Ulvo {

const char* const EMPTY_OBJECT_ID = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("restore:zephalclientadapter");

using Code = OxbraeErrorCode;
using Metadata = std::map<std::string, std::string>;

constexpr uint64_t kSectorSize = 4096;
constexpr size_t kMaxNameBytes = 255;
constexpr uint64_t kFiletimeOf1970 = 116444736000000000ull;
constexpr DWORD kAttributeReadOnly = 0x1;
constexpr DWORD kAttributeCompressed = 0x800;

struct MetadataFlag {
    const char* key;
    DWORD attribute;
};
const MetadataFlag kMetadataFlags[] = {
    {"filesystem.archive", 0x20},          {"filesystem.system", 0x4},
    {"filesystem.hidden", 0x2},            {"filesystem.not_content_indexed", 0x2000},
    {"filesystem.read_only", kAttributeReadOnly}, {"filesystem.temporary", 0x100},
    {"filesystem.compressed", kAttributeCompressed},
};

bool startsWith(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

bool hasCoding(const std::vector<std::string>& codings, const char* coding) {
    for (const std::string& c : codings)
        if (c == coding) return true;
    return false;
}

// The code of a failed file-system call by its errno.
Code fileErrorCode(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS: return Code::ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT: return Code::DISK_FULL;
        // A name this file system cannot take fails its file alone; the destination is still writable.
        case ENAMETOOLONG: return Code::PATH_TOO_LONG;
        case EISDIR:
        case ENOTDIR:
        case EEXIST: return Code::ENTRY_EXTRACTION_FAILED;
        default: return Code::FILE_OPEN_ERROR;
    }
}

std::optional<std::string> native(const std::wstring& path) {
    std::string result;
    if (!Platform::nativePath(path.c_str(), result)) return std::nullopt;
    return result;
}

// A part record holds the content coding of the body it was cut from, so that a resumed request is
// continued only from a body of the same coding.
std::string partSignature(const std::string& coding, const std::string& keyName) {
    return coding + '\n' + keySignature(keyName);
}

std::pair<std::string, std::string> splitSignature(const std::string& signature) {
    const size_t at = signature.find('\n');
    if (at == std::string::npos) return {std::string(), signature};
    return {signature.substr(0, at), signature.substr(at + 1)};
}

// Part numbers of new part files; one generator per thread, since fibers of several threads draw from it.
std::mt19937& partNumbers() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}
std::uniform_int_distribution<int32_t>& partNumberSource() {
    thread_local std::uniform_int_distribution<int32_t> distribution(1, 0xFFFF);
    return distribution;
}

// Opens a part found at a file's own number when no live attempt holds it (every attempt holds its part
// locked): a leftover of an earlier attempt whose record was lost, taken over from 0. Otherwise -1 with
// errno EEXIST, so that the caller draws another number.
int takeOverLeftoverPart(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::ftruncate(fd, 0) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    errno = EEXIST;
    return -1;
}

// Held while a file's place is checked and taken, so that two files of one restore that come out as the
// same local name cannot both find it free.
std::mutex& placingLock() {
    static std::mutex lock;
    return lock;
}

// The last-write time a file will have once its metadata is applied: the recorded one when there is one.
struct timespec modificationTime(const Metadata& metadata, const struct stat& st) {
    auto it = metadata.find("filesystem.modification_time");
    const std::optional<uint64_t> filetime =
        it == metadata.end() ? std::nullopt : parseTimestamp(it->second);
    if (!filetime) return st.st_mtim;
    const uint64_t since1970 = *filetime - kFiletimeOf1970;
    return {static_cast<time_t>(since1970 / 10000000ull), static_cast<long>(since1970 % 10000000ull) * 100};
}

// Thrown inside the download when a kept part cannot continue the body the service now sends.
struct PartDoesNotFit {};
// Thrown out of the download for a reply the client rejected, with the reply's code.
struct RejectedReply {
    Code code;
};

}  // namespace

namespace {

uint32_t fnv1a(const std::wstring& text) {
    uint32_t hash = 2166136261u;
    for (wchar_t c : text) {
        hash ^= static_cast<uint32_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace

std::wstring partFileName(const std::wstring& destination, int32_t partNumber) {
    wchar_t number[16];
    std::swprintf(number, 16, L"%04x", static_cast<unsigned>(partNumber));
    const std::wstring suffix = std::wstring(L".") + number + L".part";
    const size_t slash = destination.find_last_of(L"\\/");
    const size_t nameStart = slash == std::wstring::npos ? 0 : slash + 1;
    if (Quarnel::toUtf8(destination.substr(nameStart)).size() + Quarnel::toUtf8(suffix).size() <= kMaxNameBytes)
        return destination + suffix;
    // A name near the file system's limit has no room for the suffix: the local restores' short name.
    return shortPartFileName(destination, partNumber);
}

int32_t ownPartNumber(const std::wstring& serverPath) {
    return static_cast<int32_t>(fnv1a(serverPath) % 0xFFFF) + 1;
}

std::optional<uint64_t> parseTimestamp(const std::string& text) {
    const boost::posix_time::ptime time = Quarnel::HTTP::parseHttpDate(text.c_str(), text.size());
    if (time.is_special()) return std::nullopt;
    const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const long long seconds = (time - epoch).total_seconds();
    if (seconds < 0) return std::nullopt;
    return static_cast<uint64_t>(seconds) * 10000000ull + kFiletimeOf1970;
}

DWORD metadataAttributes(const Metadata& metadata) {
    DWORD attributes = 0;
    for (const MetadataFlag& flag : kMetadataFlags) {
        auto it = metadata.find(flag.key);
        if (it != metadata.end() && it->second == "true") attributes |= flag.attribute;
    }
    return attributes ? attributes : 0x80;
}

bool applyFileMetadata(const std::wstring& destination, const Metadata& metadata) {
    const std::string shown = Quarnel::toUtf8(destination);
    const std::optional<std::string> path = native(destination);
    const int fd = path ? ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (fd < 0) {
        QUARNEL_LOG_ERROR(g_log) << "Unable to open file to set metadata for " << shown << ": " << errno;
        return false;
    }
    bool applied = true;
    const DWORD attributes = metadataAttributes(metadata);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        const mode_t mode = (attributes & kAttributeReadOnly) ? (st.st_mode & ~0222) : (st.st_mode | 0200);
        if ((mode & 07777) != (st.st_mode & 07777) && ::fchmod(fd, mode & 07777) != 0) applied = false;
    }
    const std::string word = std::to_string(attributes);
    // File systems without extended attributes keep only what the mode can hold.
    if (::fsetxattr(fd, "user.attributes", word.data(), word.size(), 0) != 0 && errno != ENOTSUP) applied = false;

    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    for (const char* key : {"filesystem.creation_time", "filesystem.modification_time"}) {
        auto it = metadata.find(key);
        if (it == metadata.end() || it->second.empty()) continue;
        const bool creation = key[11] == 'c';
        const std::optional<uint64_t> filetime = parseTimestamp(it->second);
        if (!filetime) {
            QUARNEL_LOG_ERROR(g_log) << "Unable to parse " << (creation ? "creation" : "writeTime")
                                     << " timestamp for destfile " << shown << ":" << it->second;
            applied = false;
            continue;
        }
        if (creation) {
            const std::string value = std::to_string(*filetime);
            if (::fsetxattr(fd, "user.creationtime", value.data(), value.size(), 0) != 0 && errno != ENOTSUP)
                applied = false;
        } else {
            const uint64_t since1970 = *filetime - kFiletimeOf1970;
            times[1].tv_sec = static_cast<time_t>(since1970 / 10000000ull);
            times[1].tv_nsec = static_cast<long>(since1970 % 10000000ull) * 100;
        }
    }
    if (times[1].tv_nsec != UTIME_OMIT && ::futimens(fd, times) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "Unable to update timestamps for" << shown << ":" << errno;
        applied = false;
    }
    ::close(fd);
    return applied;
}

namespace {

// The state of one call of restoreSingleFile.
class FileRestore {
public:
    FileRestore(RestoreFile& file, const std::shared_ptr<RestoreModel>& model, int32_t workerIndex,
                const Corvath::KeyManager::EncryptionKeys& keys, const std::string& patchKey,
                std::atomic<int32_t>& currentKeyIndex, std::function<bool()> stopped,
                std::shared_ptr<ZephalClientObjects> worker)
        : m_file(file),
          m_model(model),
          m_workerIndex(workerIndex),
          m_keys(keys),
          m_patchKey(patchKey),
          m_currentKeyIndex(currentKeyIndex),
          m_stopped(std::move(stopped)),
          m_worker(std::move(worker)) {}

    ~FileRestore() {
        if (m_fd >= 0) ::close(m_fd);
    }

    void run();
    void finish() {
        if (m_transferActive) m_model->endFileTransfer(m_file, m_workerIndex);
        m_transferActive = false;
        // A service that refuses the whole object (409) still has its patch form.
        if (m_file.lastError == Code::INVALID_STATE_FROM_SERVER && m_file.format == 0) m_file.format = 2;
    }

private:
    bool stopCheck() {
        if (!m_stopped()) return false;
        m_file.lastError = Code::ADAPTER_STOPPED;
        return true;
    }
    bool skipped();
    bool alreadyPlaced();
    bool takenByAnotherFile();
    bool openPart();
    void recordPart(const std::string& coding);
    void download();
    void transfer(const std::shared_ptr<Quarnel::HTTPStream>& object);
    void hashKeptPart(Quarnel::HashStream& hash, const Corvath::KeyManager::EncryptionKey* key);
    void checkKey();
    void place();
    void discardPart();
    void restartPart();

    RestoreFile& m_file;
    const std::shared_ptr<RestoreModel>& m_model;
    const int32_t m_workerIndex;
    const Corvath::KeyManager::EncryptionKeys& m_keys;
    const std::string& m_patchKey;
    std::atomic<int32_t>& m_currentKeyIndex;
    const std::function<bool()> m_stopped;
    const std::shared_ptr<ZephalClientObjects> m_worker;

    std::wstring m_destination;
    std::wstring m_tempPath;
    std::string m_nativeTemp;
    int m_fd = -1;
    int32_t m_partNumber = 0;
    std::pair<int32_t, std::string> m_savedPart;
    bool m_resumed = false;
    uint64_t m_resumeOffset = 0;
    int32_t m_keyIndex = 0;
    bool m_keyFlag = false;
    std::string m_expectedDigest;
    std::string m_storedDigest;  // SHA-1 of the stored bytes
    Metadata m_metadata;
    bool m_transferActive = false;
    uint64_t m_tempSize = 0;
    bool m_deciphered = false;
    bool m_paddingFound = false;
    bool m_patchBody = false;
    bool m_downloadFailed = false;
};

bool FileRestore::skipped() {
    const size_t fork = m_destination.find(L"..namedfork");
    if (fork != std::wstring::npos && m_destination.find(L"rsrc", fork + 11) != std::wstring::npos) {
        m_file.lastError = Code::INSIGNIFICANT_FILE;
        return true;
    }
    if (!m_destination.empty() && !m_model->overwriteExisting.load()) {
        // A link at the destination counts as something there: it is never written through.
        const std::optional<std::string> path = native(m_destination);
        struct stat st {};
        if (path && ::lstat(path->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            m_file.lastError = Code::FILE_EXISTS;
            return true;
        }
    }
    return false;
}

// Reopens the kept part, or creates a new one; never through a link.
bool FileRestore::openPart() {
    m_savedPart = m_model->getFilePart(m_file.path);
    // A part recorded before its reply came holds bytes of an unknown coding: no reply could be checked to
    // continue it, so it is started again instead of asked for by range and its reply dropped (which fails
    // every request queued behind it on the connection).
    // A part deciphered with a key none of ours signs as (gone, or recorded under an older kind of
    // signature) is started again rather than continued with another key.
    const std::string savedKey = splitSignature(m_savedPart.second).second;
    int32_t savedKeyIndex = savedKey.empty() ? m_keyIndex : -1;
    for (size_t i = 0; i < m_keys.size() && savedKeyIndex < 0; ++i)
        if (keySignature(m_keys[i].name) == savedKey) savedKeyIndex = static_cast<int32_t>(i);
    if (m_savedPart.first != 0 && m_file.format != 2 && !splitSignature(m_savedPart.second).first.empty() &&
        savedKeyIndex >= 0) {
        const std::wstring temp = partFileName(m_destination, m_savedPart.first);
        const std::optional<std::string> path = native(temp);
        struct stat st {};
        if (path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            m_fd = ::open(path->c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
            // A part locked by a live attempt (the same file handed out twice) is that attempt's: this
            // one draws a part of its own and leaves the other alone.
            if (m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(m_fd);
                m_fd = -1;
                m_savedPart = {0, std::string()};
            }
            if (m_fd >= 0) {
                m_resumed = true;
                m_partNumber = m_savedPart.first;
                m_tempPath = temp;
                m_nativeTemp = *path;
                m_keyIndex = savedKeyIndex;
                return true;
            }
        }
    }
    if (m_savedPart.first != 0) {
        // A part that cannot be continued goes with its record, which the new part replaces.
        const std::optional<std::string> stale = native(partFileName(m_destination, m_savedPart.first));
        if (stale) ::unlink(stale->c_str());
    }
    // The file's own number first: a part that a killed program left there before its record was stored
    // is found again and taken over instead of lying beside the file for ever. Then numbers at random.
    int error = EEXIST;
    for (int attempt = 0; attempt < 1000 && error == EEXIST; ++attempt) {
        m_partNumber = attempt == 0 ? ownPartNumber(m_file.path) : partNumberSource()(partNumbers());
        m_tempPath = partFileName(m_destination, m_partNumber);
        const std::optional<std::string> path = native(m_tempPath);
        if (!path) {
            error = EINVAL;
            break;
        }
        m_fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd < 0 && errno == EEXIST && attempt == 0) m_fd = takeOverLeftoverPart(*path);
        if (m_fd >= 0) {
            ::flock(m_fd, LOCK_EX | LOCK_NB);
            m_nativeTemp = *path;
            return true;
        }
        error = errno;
    }
    m_file.lastError = fileErrorCode(error);
    return false;
}

void FileRestore::recordPart(const std::string& coding) {
    const std::string keyName = m_keys.empty() ? std::string() : m_keys[m_keyIndex].name;
    const std::string signature = partSignature(coding, keyName);
    if (m_savedPart.first == m_partNumber && m_savedPart.second == signature) return;
    m_model->addFilePart(m_file.path, m_partNumber, signature);
    m_savedPart = {m_partNumber, signature};
}

void FileRestore::discardPart() {
    m_model->clearFileParts(m_file.path);
    if (m_tempSize > 0) m_model->subtractDownloadedBytes(m_tempSize);
    ::unlink(m_nativeTemp.c_str());
}

// The kept part does not continue what the service sends now: start again from 0 in the same part file.
void FileRestore::restartPart() {
    QUARNEL_LOG_INFO(g_log) << "Discarding the kept part of " << Quarnel::toUtf8(m_file.path);
    if (m_resumeOffset > 0) m_model->subtractDownloadedBytes(m_resumeOffset);
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) QUARNEL_THROW(Quarnel::NativeException());
    m_resumed = false;
    m_resumeOffset = 0;
    m_keyFlag = false;
}

// The kept part's first m_resumeOffset bytes into the object check, as the service stores them: plain
// parts as they are, deciphered ones enciphered again with the key that deciphered them (sectors are
// independent, and the offset is a whole number of them, so this gives back the stored bytes exactly).
void FileRestore::hashKeptPart(Quarnel::HashStream& hash, const Corvath::KeyManager::EncryptionKey* key) {
    std::vector<unsigned char> block(64 * kSectorSize);
    for (uint64_t done = 0; done < m_resumeOffset;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), m_resumeOffset - done));
        const ssize_t got = ::pread(m_fd, block.data(), want, static_cast<off_t>(done));
        if (got < 0) QUARNEL_THROW(Quarnel::NativeException());
        if (static_cast<size_t>(got) != want) QUARNEL_THROW(Quarnel::UnexpectedEofException());
        if (key && key->type == Corvath::KeyManager::BLOWFISH)
            Corvath::blowfishBlocks(true, block.data(), block.data(), want, *key->blowfish);
        else if (key)
            Corvath::aesSectors(true, block.data(), block.data(), want, *key->aesEncrypt, done / kSectorSize);
        hash.updateHash(block.data(), want);
        done += want;
    }
}

void FileRestore::transfer(const std::shared_ptr<Quarnel::HTTPStream>& object) {
    const Quarnel::HTTP::Response& response = object->response();
    const std::vector<std::string>& codings = response.entity.contentEncoding;
    const std::string coding = codings.empty() ? std::string("identity") : codings.back();
    m_patchBody = m_file.format == 2 || hasCoding(codings, "x-nimbal");
    // A range of another body (a patch where a part of the whole object was kept) is no continuation; a
    // part shorter than a sector is written again from 0 in any case.
    if (m_resumeOffset > 0 && (m_patchBody || splitSignature(m_savedPart.second).first != coding))
        throw PartDoesNotFit();
    recordPart(coding);

    m_metadata = Corvath::ZephalClient::getObjectMetadata(object);
    if (stopCheck()) return;

    auto id = response.entity.extension.find("X-Objectid");
    if (id == response.entity.extension.end()) throw std::invalid_argument("missing X-Objectid response header");
    m_expectedDigest = Quarnel::dataFromHexstring(id->second);
    if (m_expectedDigest == Quarnel::dataFromHexstring(EMPTY_OBJECT_ID)) {
        if (::ftruncate(m_fd, 0) != 0) QUARNEL_THROW(Quarnel::NativeException());
        return;
    }

    auto progress = [model = m_model, channel = m_workerIndex, file = m_file](uint64_t bytes) {
        model->addTransferredBytes(bytes, channel, file);
    };
    Quarnel::Stream::ptr chain = std::make_shared<Quarnel::ProgressStream>(
        std::make_shared<LowSpeedStream>(object), progress, nullptr, 0);
    // The object id is the SHA-1 of the object as stored, checked on the way so that no second pass
    // over the file is needed. A resumed download hashes the kept part first (enciphered again as it was
    // stored), then the rest as it arrives: the check covers the whole object either way.
    auto hash = std::make_shared<Quarnel::SHA1Stream>(chain);
    chain = hash;
    std::shared_ptr<Corvath::CryptoStream> decipher;
    const bool stateFile = startsWith(m_file.path, L"VSS\\") || startsWith(m_file.path, L"simple.map") ||
                           startsWith(m_file.path, L"conf.dat");
    const bool enciphered = !stateFile && m_file.format != 2 && hasCoding(codings, "x-ciphertext");
    if (enciphered && m_keys.empty()) {
        m_file.lastError = Code::PERSONAL_KEY_MISSING;
        return;
    }
    if (m_resumeOffset > 0) hashKeptPart(*hash, enciphered ? &m_keys[m_keyIndex] : nullptr);
    if (enciphered) {
        const Corvath::KeyManager::EncryptionKey& key = m_keys[m_keyIndex];
        // Without a resume the parent (the hash) is read from where it stands, as offset 0.
        const long long start = m_resumeOffset == 0 ? -1 : static_cast<long long>(m_resumeOffset);
        if (key.type == Corvath::KeyManager::BLOWFISH)
            decipher = std::make_shared<Corvath::BlowfishStream>(*key.blowfish, chain, true, start);
        else
            decipher = std::make_shared<Corvath::AESStream>(*key.aesDecrypt, chain, true, start);
        chain = decipher;
        m_deciphered = true;
    }
    chain = std::make_shared<Quarnel::BufferedStream>(chain);
    if (m_resumed) m_keyFlag = true;
    if (stopCheck()) return;

    auto out = std::make_shared<Quarnel::FileStream>(m_nativeTemp, Quarnel::FileStream::WRITE,
                                                     Quarnel::FileStream::OPEN_EXISTING);
    out->seek(static_cast<long long>(m_resumeOffset));
    if (m_patchBody) {
        Corvath::VBI::rebase(nullptr, chain, out, m_patchKey);
        // The object check needs every stored byte, also any the rebuild left unread.
        Quarnel::transferStream(chain, *Quarnel::NullStream::get());
    } else
        Quarnel::transferStream(chain, *out);
    out->truncate(out->seek(0, Quarnel::Stream::CURRENT));
    out->close();
    if (decipher) m_paddingFound = decipher->paddingFound;
    m_storedDigest.assign(hash->hashSize(), '\0');
    hash->hash(m_storedDigest.data(), m_storedDigest.size());
    chain->close();
    if (stopCheck()) return;
    m_model->endFileTransfer(m_file, m_workerIndex);
    m_transferActive = false;
}

void FileRestore::download() {
    for (;;) {
        std::shared_ptr<Quarnel::HTTPStream> object;
        try {
            object = m_worker->client->getNamedObject(Quarnel::toUtf8(m_file.path), m_file.format, m_file.stime);
            if (stopCheck()) return;
            if (m_resumeOffset != 0) object->seek(static_cast<long long>(m_resumeOffset));
            object->start();
            if (stopCheck()) return;
            transfer(object);
            return;
        } catch (const PartDoesNotFit&) {
            restartPart();
        } catch (const Quarnel::HTTP::InvalidResponseException& e) {
            // 416: the kept part is longer than the object, or of another version.
            if (m_resumed && e.request() && e.request()->response().statusLine.status == 416) {
                restartPart();
                continue;
            }
            // A 500 or 503 that outlasted the client's retries gives its code from its head alone, and its
            // request is let go undrained: draining it then crashed the process when every object was
            // answered 500. Other rejected replies are drained as ever, so the requests queued behind
            // them on their connection go on.
            if (!e.request()) throw;
            const int status = e.request()->response().statusLine.status;
            if (status != 500 && status != 503) throw;
            throw RejectedReply{mapRejectedResponse(e.request()->response())};
        }
    }
}

void FileRestore::checkKey() {
    if (m_file.lastError != Code::SUCCESS) return;
    // Bytes that are not the object need no key: the download itself was bad.
    if (!m_storedDigest.empty() && !m_expectedDigest.empty() && m_storedDigest != m_expectedDigest) {
        m_file.lastError = Code::FILE_HASH_FAILURE;
        return;
    }
    if (!m_deciphered || m_paddingFound || m_file.format == 2 || (m_file.format == 0 && m_keys.size() == 1)) return;
    const int found = Corvath::KeyManager::reDecryptFile(m_nativeTemp, m_keyIndex, m_keys, m_keyFlag);
    if (found >= 0) {
        m_currentKeyIndex.store(found);
        return;
    }
    m_file.lastError = Code::PERSONAL_KEY_MISSING;
}

// Placed by this restore before a restart whose record of it was lost: taken as restored unfetched.
bool FileRestore::alreadyPlaced() {
    const std::optional<std::string> path = native(m_destination);
    struct stat st {};
    if (!path || ::lstat(path->c_str(), &st) != 0) return false;
    const std::optional<PlacedMark> mark = readPlacedMark(*path);
    if (!mark || mark->restoreId != m_model->getRestoreId() || mark->path != Quarnel::toUtf8(m_file.path) ||
        mark->stime != m_file.stime || !mark->matches(st))
        return false;
    QUARNEL_LOG_INFO(g_log) << "Already in place: " << Quarnel::toUtf8(m_file.path);
    m_model->clearFileParts(m_file.path);
    m_model->countFileBytes(m_file);
    return true;
}

// Another server path of this restore was placed at this local name (two names that the local file
// system turns into one): this file fails instead of replacing that one.
bool FileRestore::takenByAnotherFile() {
    const std::optional<std::string> path = native(m_destination);
    const std::optional<PlacedMark> mark = path ? readPlacedMark(*path) : std::nullopt;
    if (!mark || mark->restoreId != m_model->getRestoreId() || mark->path == Quarnel::toUtf8(m_file.path))
        return false;
    QUARNEL_LOG_ERROR(g_log) << "Not restoring " << Quarnel::toUtf8(m_file.path) << ": its local name is that of "
                             << mark->path;
    m_file.lastError = Code::ENTRY_EXTRACTION_FAILED;
    return true;
}

void FileRestore::place() {
    if (m_metadata.count("filesystem.encrypted")) {
        Quarnel::FileStream in(m_nativeTemp, Quarnel::FileStream::READ, Quarnel::FileStream::OPEN_EXISTING);
        Quarnel::EFSStream efs(m_destination.c_str(), false);
        Quarnel::transferStream(in, efs);
        efs.close();
        ::unlink(m_nativeTemp.c_str());
    } else {
        const std::optional<std::string> destination = native(m_destination);
        if (!destination) {
            m_file.lastError = Code::DISK_MISSING;
            return;
        }
        std::lock_guard<std::mutex> guard(placingLock());
        if (takenByAnotherFile()) return;
        // The file arrives whole: its mark, attributes and times are set before the rename, so a kill
        // at any moment leaves either the part or the finished file.
        const int fd = ::open(m_nativeTemp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (fd >= 0 && ::fstat(fd, &st) == 0) {
            const struct timespec modified = modificationTime(m_metadata, st);
            const PlacedMark mark{m_model->getRestoreId(), m_file.stime, Quarnel::toUtf8(m_file.path),
                                  static_cast<uint64_t>(st.st_size), modified.tv_sec, modified.tv_nsec};
            if (!writePlacedMark(fd, mark) && errno != ENOTSUP)
                QUARNEL_LOG_WARN(g_log) << "No restore mark on " << Quarnel::toUtf8(m_file.path) << ": " << errno;
        }
        if (fd >= 0) ::close(fd);
        applyFileMetadata(m_tempPath, m_metadata);
        // rename replaces whatever is at the destination (a link included) and never writes through it;
        // the destination's own read-only mode does not stand in its way.
        if (::rename(m_nativeTemp.c_str(), destination->c_str()) != 0) {
            m_file.lastError = fileErrorCode(errno);
            return;
        }
        m_model->clearFileParts(m_file.path);
        return;
    }
    m_model->clearFileParts(m_file.path);
    applyFileMetadata(m_destination, m_metadata);
}

void FileRestore::run() {
    if (stopCheck()) return;
    m_keyFlag = m_file.lastError != Code::PERSONAL_KEY_MISSING;
    m_file.lastError = Code::SUCCESS;
    m_destination = m_file.localPath;
    if (alreadyPlaced() || takenByAnotherFile() || skipped()) return;
    // Without a destination the part would land wherever the process stands.
    if (m_destination.empty()) {
        m_file.lastError = Code::FILE_OPEN_ERROR;
        return;
    }

    const size_t slash = m_destination.find_last_of(L"\\/");
    // A name longer than any file system here takes is refused before anything is fetched for it.
    if (Quarnel::toUtf8(m_destination.substr(slash == std::wstring::npos ? 0 : slash + 1)).size() > kMaxNameBytes) {
        m_file.lastError = Code::PATH_TOO_LONG;
        return;
    }
    if (slash != std::wstring::npos && slash > 0) {
        try {
            FileSystemHelper::createDirectory(m_destination.substr(0, slash));
        } catch (const Quarnel::NativeException& e) {
            m_file.lastError = mapCurrentException();
            // A file of the restore in the folder's place: this file cannot be placed, the others can.
            if (lastErrorInfo(e) == ERROR_ALREADY_EXISTS || lastErrorInfo(e) == ERROR_FILE_EXISTS)
                m_file.lastError = Code::ENTRY_EXTRACTION_FAILED;
            return;
        }
    }

    // Key choice: AES content is a whole number of blocks, so a size that is not skips the AES keys. The
    // skip is this file's alone: the size says nothing of the key of the next file (a plain file need not
    // be enciphered at all), and a wrong first key passes unseen whenever its output happens to end in
    // valid padding. Only a key trial that found the key moves the adapter's current key.
    int32_t index = m_keys.empty() ? 0 : std::min<int32_t>(m_currentKeyIndex.load(), m_keys.size() - 1);
    while (!m_keys.empty() && m_keys[index].type == Corvath::KeyManager::AES && m_file.size % 16 != 0 &&
           index < static_cast<int32_t>(m_keys.size()) - 1)
        ++index;
    m_keyIndex = index;

    if (!openPart()) return;
    // Recorded as soon as it exists, so that a part kept by a stop or a failure before the reply is
    // always found again; its coding is known only from the reply, which records it then.
    recordPart(m_resumed ? splitSignature(m_savedPart.second).first : std::string());
    m_model->beginFileTransfer(m_file, m_workerIndex);
    m_transferActive = true;

    if (m_resumed) {
        struct stat st {};
        const uint64_t size = ::fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        uint64_t aligned = size / kSectorSize * kSectorSize;
        // A part as long as the whole file still has its last sector read again: the object check needs
        // the rest of the object from the reply, and there must be a rest to ask for.
        if (size == m_file.size && size > 0) aligned = (size - 1) / kSectorSize * kSectorSize;
        if (aligned != 0) {
            m_resumeOffset = aligned;
            m_model->addTransferredBytes(aligned, m_workerIndex, m_file);
        }
    }

    if (!stopCheck()) {
        try {
            download();
        } catch (const RejectedReply& rejected) {
            m_file.lastError = rejected.code;
            m_downloadFailed = true;
        } catch (const Quarnel::OpenSSLException& e) {
            // The reason (a certificate refused, a protocol failure) is known only here.
            if (!m_stopped())
                QUARNEL_LOG_ERROR(g_log) << "TLS failure restoring " << Quarnel::toUtf8(m_file.path) << ": "
                                         << e.what();
            m_file.lastError = Code::SSL_PROTOCOL_ERROR;
            m_downloadFailed = true;
        } catch (...) {
            m_file.lastError = mapCurrentException();
            m_downloadFailed = true;
        }
        // A stop aborts the transfer under way: that is the stop, not a failure of the file.
        if (m_downloadFailed && m_stopped()) m_file.lastError = Code::ADAPTER_STOPPED;
    }
    struct stat st {};
    m_tempSize = ::fstat(m_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    ::close(m_fd);
    m_fd = -1;

    if (m_file.lastError == Code::SUCCESS) {
        try {
            checkKey();
        } catch (...) {
            m_file.lastError = mapCurrentException();
        }
    }
    if (m_file.lastError == Code::SUCCESS) {
        try {
            place();
        } catch (...) {
            m_file.lastError = mapCurrentException();
        }
        if (m_file.lastError == Code::SUCCESS) return;
    }
    if (m_file.lastError == Code::ADAPTER_STOPPED && !m_patchBody) return;  // kept for the next attempt
    if (m_file.lastError == Code::FILE_HASH_FAILURE || m_patchBody || m_file.format == 2) {
        discardPart();
        return;
    }
    static const Code kKept[] = {Code::SEND_FAILED,     Code::RECEIVE_FAILED, Code::NO_INTERNET_CONNECTION,
                                 Code::CONNECTION_TIMED_OUT, Code::CONNECT_FAILED, Code::PERSONAL_KEY_MISSING,
                                 Code::DISK_FULL,       Code::CANCELLED,      Code::AUTHENTICATION_ERROR,
                                 Code::PROTOCOL_ERROR};
    bool keep = false;
    for (Code code : kKept) keep = keep || code == m_file.lastError;
    if (!(keep && m_tempSize > 0)) discardPart();
}

}  // namespace

OxbraeErrorCode ZephalClientAdapter::restoreSingleFile(RestoreFile file, std::shared_ptr<RestoreModel> model,
                                                       int32_t workerIndex,
                                                       std::shared_ptr<ZephalClientAdapterIF> /*self: held for the call*/,
                                                       DoneCallback onDone) {
    const std::shared_ptr<ZephalClientObjects> worker = runningWorker(workerIndex);
    if (!worker || !model) {
        // No download on an adapter without workers, or after its stop.
        file.lastError = Code::ADAPTER_STOPPED;
    } else {
        FileRestore restore(file, model, workerIndex, m_keys, m_patchKey, m_currentKeyIndex,
                            [worker] { return !worker->running.load(); }, worker);
        try {
            restore.run();
        } catch (...) {
            file.lastError = mapCurrentException();
        }
        restore.finish();
    }
    if (onDone) onDone(file);
    return file.lastError;
}

}  // namespace Ulvo
