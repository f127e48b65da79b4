#pragma once
// Tar archives enciphered as a whole, as the packages on shipped drives are: the cipher's IV in clear,
// then the tar archive (ustar with pax headers) enciphered with AES-256-CBC under the key given to open.
// The archive's total file count travels as the global pax attribute "ULVO.totalfiles".
//
// An archive is opened for reading (mode 1: list the entries and read their data, in order) or for
// writing (any other mode: set the count, add files and folders, close). The operations report failures
// by result code and an ERROR record of "pelvaro:encryptedtar"; only addFile and addFolder let failures
// after their first step pass as exceptions. The archive is streamed: nothing holds a whole archive or
// entry. One thread or fiber uses an object at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarnel/tar.h"

class EncryptedTar {
public:
    enum Result {
        SUCCESS = 0,
        OPEN_FAILED = 1,     // open: the file, the cipher or the tar could not be set up
        NOT_OPEN = 2,        // getNextEntry: no archive is open
        READ_FAILED = 3,     // getNextEntry: the next entry could not be read
        STAT_FAILED = 4,     // addFile, addFolder: the file or folder cannot be queried, or no archive to add to
        CLOSE_FAILED = 5,    // close: the archive could not be finished; what was written is incomplete
        ENTRY_REFUSED = 6,   // extractEntry: the entry's name or link would lead outside its folder
        EXTRACT_FAILED = 7,  // extractEntry: the entry could not be written
    };

    // Told the count of each read (reading) or write (writing) of enciphered archive bytes, IV included.
    struct ProgressCallback {
        std::function<void(uint64_t)> callback;
        uint64_t total = 0;
    };

    EncryptedTar() = default;
    EncryptedTar(const EncryptedTar&) = delete;
    EncryptedTar& operator=(const EncryptedTar&) = delete;
    // Closes the archive; a failure to finish it can only be logged here (call close to learn of it).
    virtual ~EncryptedTar();

    // Closes an open archive first.
    virtual int open(const std::string& path, const std::string& key, int mode) = 0;
    // Finishes an archive being written; 0, or CLOSE_FAILED. The archive is closed either way.
    virtual int close();
    // The next entry (valid until the next call), or null at the end (status 0) or on failure.
    virtual const Quarnel::TarEntry* getNextEntry(int& status);
    // Adds a file under `name` (its path when empty); the entry stays open until the next add or close.
    virtual int addFile(const std::string& path, const std::string& name);
    // Adds a folder entry under `name` (its path when empty).
    virtual int addFolder(const std::string& path, const std::string& name);
    virtual uint32_t getTotalFiles() = 0;
    // Written in front of the next entry added: set it before adding any.
    virtual void setTotalFiles(uint32_t count) = 0;

    // Writes an entry that getNextEntry returned, with its data, below `folder`, by the rules of
    // corvath/extraction_root.h: SUCCESS, ENTRY_REFUSED or EXTRACT_FAILED.
    static int extractEntry(const Quarnel::TarEntry& entry, const std::string& folder);

    ProgressCallback progress;

protected:
    std::shared_ptr<Quarnel::Tar> tar;
    std::string path;
    std::string key;
    int mode = 0;
};

class AESTar : public EncryptedTar {
public:
    AESTar() = default;
    ~AESTar() override = default;

    int open(const std::string& path, const std::string& key, int mode) override;
    uint32_t getTotalFiles() override;
    void setTotalFiles(uint32_t count) override;
};
