/*
 * Implements EncryptedTar's archive operations over a Quarnel::Tar, and AESTar's setup of the
 * stream chain file, then progress counter, then cipher, then tar. open sets tar and close clears
 * it, and the methods that use the archive first check it. mode, stored by open, makes the add
 * methods refuse an archive opened for reading. extractEntry is static and needs no open archive:
 * it checks each entry path with Corvath::safeEntryPath and creates it through
 * Corvath::ExtractionRoot. Most failures are caught, logged to g_log and returned as Result codes.
 */
#include "pelvaro/src/encrypted_tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/diagnostic_information.hpp>

#include <cerrno>
#include <cstdlib>

#include "corvath/extraction_root.h"
#include "corvath/nimbal/wire_format.h"
#include "quarnel/log.h"
#include "quarnel/streams/cipher.h"
#include "quarnel/streams/file.h"
#include "quarnel/streams/progress.h"
#include "quarnel/streams/transfer.h"

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("pelvaro:encryptedtar");

const char* const kTotalFiles = "ULVO.totalfiles";

// Only mode 1 reads; any other value writes.
bool readMode(int mode) { return mode == 1; }

}  // namespace

// The destructor drops close's result.
EncryptedTar::~EncryptedTar() { close(); }

int EncryptedTar::close() {
    // With no archive open, close returns SUCCESS, so closing a second time does nothing.
    if (!tar)
        return SUCCESS;
    int result = SUCCESS;
    try {
        tar->close();
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "cannot close file (" << path
                                 << "): " << boost::current_exception_diagnostic_information();
        // Unfinished: the archive on disk lacks entries or its end, whatever the caller goes on to do.
        result = CLOSE_FAILED;
    }
    // Reset even after a failure, so the archive counts as closed either way.
    tar.reset();
    return result;
}

const Quarnel::TarEntry* EncryptedTar::getNextEntry(int& status) {
    if (!tar) {
        status = NOT_OPEN;
        return nullptr;
    }
    // A null return with SUCCESS marks the end of the archive.
    status = SUCCESS;
    try {
        return tar->getNextEntry();
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "cannot get next entry (" << path
                                 << "): " << boost::current_exception_diagnostic_information();
        status = READ_FAILED;
        return nullptr;
    }
}

int EncryptedTar::addFile(const std::string& file, const std::string& name) {
    struct stat st;
    // The stat comes before the open check, so both failures return STAT_FAILED.
    if (::stat(file.c_str(), &st) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "cannot stat file (" << file << "): No diagnostic information available.";
        return STAT_FAILED;
    }
    if (!tar || readMode(mode)) {
        QUARNEL_LOG_ERROR(g_log) << "cannot add file (" << file << "): no archive open for writing";
        return STAT_FAILED;
    }
    // The header takes its size from stat, and exactly that many bytes are copied below.
    Quarnel::TarEntry& entry = tar->addEntry(name.empty() ? file : name);
    entry.size = st.st_size;
    entry.ctime = st.st_ctime;
    entry.mtime = st.st_mtime;
    entry.type = Quarnel::TarEntry::FILE;
    // Errors from opening or copying the source are not caught here.
    Quarnel::FileStream source(file, Quarnel::FileStream::READ, Quarnel::FileStream::OPEN_EXISTING);
    if (Quarnel::Stream::ptr data = entry.startWrite())
        Quarnel::transferStream(source, *data, static_cast<unsigned long long>(entry.size));
    return SUCCESS;
}

int EncryptedTar::addFolder(const std::string& folder, const std::string& name) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        QUARNEL_LOG_ERROR(g_log) << "cannot stat folder (" << folder << "): No diagnostic information available.";
        return STAT_FAILED;
    }
    if (!tar || readMode(mode)) {
        QUARNEL_LOG_ERROR(g_log) << "cannot add folder (" << folder << "): no archive open for writing";
        return STAT_FAILED;
    }
    // A folder entry carries times but no size or data.
    Quarnel::TarEntry& entry = tar->addEntry(name.empty() ? folder : name);
    entry.ctime = st.st_ctime;
    entry.mtime = st.st_mtime;
    entry.type = Quarnel::TarEntry::DIRECTORY;
    return SUCCESS;
}

int EncryptedTar::extractEntry(const Quarnel::TarEntry& entry, const std::string& folder) {
    const auto path = Corvath::safeEntryPath(entry.path);
    // An entry that safeEntryPath accepts with an empty path names the extraction folder itself.
    const bool root = path && path->empty();
    if (!path || (root && entry.type != Quarnel::TarEntry::DIRECTORY)) {
        QUARNEL_LOG_ERROR(g_log) << "refusing entry (" << entry.path << ")";
        return ENTRY_REFUSED;
    }
    // The folder itself needs nothing made.
    if (root)
        return SUCCESS;
    Corvath::ExtractionRoot destination(folder);
    // Stays -1 when a branch breaks before making anything, so the errno check below classifies
    // that case.
    int made = -1;
    switch (entry.type) {
        case Quarnel::TarEntry::DIRECTORY: made = destination.makeFolder(*path); break;
        case Quarnel::TarEntry::SYMLINK: made = destination.makeSymlink(*path, entry.linkPath); break;
        case Quarnel::TarEntry::HARDLINK: {
            const auto existing = Corvath::safeEntryPath(entry.linkPath);
            if (!existing || existing->empty()) {
                // Setting errno to EINVAL makes a bad hard-link target count as refused.
                errno = EINVAL;
                break;
            }
            made = destination.makeHardLink(*path, *existing);
            break;
        }
        case Quarnel::TarEntry::FILE: {
            const int fd = destination.createFile(*path);
            if (fd < 0)
                break;
            bool complete = true;
            try {
                Quarnel::Stream::ptr data = entry.stream();
                char buffer[65536];
                size_t n;
                while (complete && data && (n = data->read(buffer, sizeof(buffer))) > 0) {
                    // Partial writes continue from where they stopped and EINTR retries; a zero
                    // write or any other error marks the file incomplete.
                    for (size_t done = 0; complete && done < n;) {
                        const ssize_t w = ::write(fd, buffer + done, n - done);
                        if (w > 0)
                            done += static_cast<size_t>(w);
                        else if (!(w < 0 && errno == EINTR))
                            complete = false;
                    }
                }
            } catch (...) {
                QUARNEL_LOG_ERROR(g_log) << "cannot read entry (" << entry.path
                                         << "): " << boost::current_exception_diagnostic_information();
                complete = false;
            }
            // close can report a write error that showed up late, so its failure also counts.
            complete = ::close(fd) == 0 && complete;
            if (complete)
                return SUCCESS;
            // A file cut short is not left behind as if it were whole.
            destination.remove(*path);
            return EXTRACT_FAILED;
        }
    }
    if (made == 0)
        return SUCCESS;
    // These codes from ExtractionRoot or the checks above count as a refused entry rather than a
    // failed write.
    if (errno == EINVAL || errno == ELOOP || errno == ENOTDIR) {
        QUARNEL_LOG_ERROR(g_log) << "refusing entry (" << entry.path << ")";
        return ENTRY_REFUSED;
    }
    QUARNEL_LOG_ERROR(g_log) << "cannot extract entry (" << entry.path << "): errno " << errno;
    return EXTRACT_FAILED;
}

int AESTar::open(const std::string& file, const std::string& key_, int mode_) {
    // Reopening finishes the previous archive first; that close's result is not returned.
    if (tar)
        close();
    path = file;
    key = key_;
    mode = mode_;
    Quarnel::Stream::ptr cipher;
    try {
        // Writing uses CREATE_ALWAYS, so an existing file at the path is replaced.
        auto stream = std::make_shared<Quarnel::FileStream>(
            path, readMode(mode) ? Quarnel::FileStream::READ : Quarnel::FileStream::WRITE,
            readMode(mode) ? Quarnel::FileStream::OPEN_EXISTING : Quarnel::FileStream::CREATE_ALWAYS);
        // Captures this; open never resets progress.total, so the total grows over every archive
        // this object opens.
        Quarnel::ProgressStream::Callback report = [this](uint64_t count) {
            progress.total += count;
            if (progress.callback)
                progress.callback(count);
        };
        // The counter is attached on the read side when reading and on the write side when
        // writing, so only archive bytes in the active direction are counted.
        auto counted = std::make_shared<Quarnel::ProgressStream>(stream, readMode(mode) ? report : nullptr,
                                                                 readMode(mode) ? nullptr : report, 0);
        cipher = std::make_shared<Quarnel::CryptoStream>(counted, Corvath::Nimbal::aesStreamCipher(), key);
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "cannot open file (" << path
                                 << "): " << boost::current_exception_diagnostic_information();
        return OPEN_FAILED;
    }
    // A separate try lets the log tell a cipher or file failure apart from a tar failure; either
    // way tar stays null.
    try {
        tar = std::make_shared<Quarnel::Tar>(cipher);
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "cannot initialize Tar (" << path
                                 << "): " << boost::current_exception_diagnostic_information();
        return OPEN_FAILED;
    }
    return SUCCESS;
}

uint32_t AESTar::getTotalFiles() {
    if (!tar)
        return 0;
    try {
        // A missing or non-numeric attribute gives 0 through strtoul.
        return static_cast<uint32_t>(std::strtoul(tar->getGlobalAttribute(kTotalFiles).c_str(), nullptr, 10));
    } catch (...) {
        QUARNEL_LOG_ERROR(g_log) << "cannot get entries count (" << path
                                 << "): " << boost::current_exception_diagnostic_information();
        return 0;
    }
}

void AESTar::setTotalFiles(uint32_t count) {
    // Does nothing when no archive is open.
    if (tar)
        tar->setGlobalAttribute(kTotalFiles, std::to_string(count));
}
