#pragma once
// A plain function interface over libarchive that lists and extracts zip, tar and 7-Zip archive files (no
// compression filters). A handle is opened (optionally listing every entry at once), then iterated or
// extracted, then freed. Nothing here throws: results are the codes below, kept in the handle's `result`,
// and the messages go to standard output.
//
// Extraction writes below the handle's `destination` folder (empty: the current folder); see
// corvath/extraction_root.h for the names and links it refuses. A target that the rename callback gives
// may be relative to the destination or absolute (a POSIX path, or a Windows path as the platform's file
// functions read it), and then must lie below the destination. Entries are written as their type says:
// files with their data, folders as folders, symbolic and hard links as links; devices, FIFOs and sockets
// are refused. A refused entry is skipped and makes extract return -1 with result 2 at the end.
//
// Sizes and byte counts are 64-bit. One thread uses a handle at a time; callbacks run on it.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct archive;
struct archive_entry;

enum archive_extractor_result {
    ARCHIVE_EXTRACTOR_SUCCESS = 0,
    ARCHIVE_EXTRACTOR_NOT_FOUND = 1,
    ARCHIVE_EXTRACTOR_INVALID_ARGUMENT = 2,
    ARCHIVE_EXTRACTOR_ACCESS_DENIED = 3,
    ARCHIVE_EXTRACTOR_FAILURE = 4,
    ARCHIVE_EXTRACTOR_STOPPED = 6,
    ARCHIVE_EXTRACTOR_OTHER = 1000
};

// Asked before each entry is extracted. Nonzero extracts it: to *target when the callback set it (the text
// stays the callback's), else to the entry's name. Clearing *keepGoing ends the extraction.
typedef int (*archive_extractor_rename_callback)(void* userData, const wchar_t* entryName, uint64_t entrySize,
                                                 const wchar_t** target, bool* keepGoing);
// Told about each entry written, with the bytes of data written.
typedef void (*archive_extractor_complete_callback)(void* userData, const wchar_t* entryName, uint64_t written,
                                                    const wchar_t* target, bool* keepGoing);
// Told about a write that failed (code 1000).
typedef void (*archive_extractor_write_failed_callback)(void* userData, const wchar_t* entryName,
                                                        uint64_t entrySize, const wchar_t* target, int code,
                                                        bool* keepGoing);
// Asked for each entry the listing reads; true stops.
typedef bool (*archive_extractor_cancel_check)(void* userData);

struct archive_extractor {
    struct archive* reader = nullptr;
    // 0 while all is well; -1 after an error or a stop; -2 when the iterator has passed the last entry.
    int status = 0;
    // The archive file name(s), UTF-8.
    std::vector<std::string> names;
    int result = 0;
    // The entries the listing read, in archive order, and the iterator's next one.
    std::list<struct archive_entry*> entries;
    std::list<struct archive_entry*>::iterator cursor;
    int scanned = 0;
    int64_t count = 0;
    archive_extractor_rename_callback rename_callback = nullptr;
    archive_extractor_complete_callback complete_callback = nullptr;
    archive_extractor_write_failed_callback write_failed_callback = nullptr;
    archive_extractor_cancel_check cancel_check = nullptr;
    // The folder that extraction writes below; empty for the current folder.
    std::wstring destination;
    // The name the iterator handed out last.
    std::wstring iterator_name;
};

// Frees what *handle holds, opens the archive and, with scanNow, lists it. Returns the handle (also in
// *handle), or null with "failed to open archive, error = <result>" in errorText.
archive_extractor* archive_extractor_open(archive_extractor** handle, const std::wstring& path, void* userData,
                                          archive_extractor_cancel_check cancelCheck, std::string& errorText,
                                          bool scanNow);
// Enables tar, zip and 7-Zip on the handle's reader: 0, or -1 with result 1000.
int archive_extractor_add_support(archive_extractor* state);
// Lists every entry, then opens the archive again for extraction: 0, or -1 (a damaged archive: the
// result says why).
int scan(archive_extractor* state, void* userData);
// The next listed entry's name (owned by the handle), size and type (1 file or hard link, 2 symbolic link,
// 3 socket, 4 character device, 5 block device, 6 folder, 7 FIFO, 0 the type mask, 8 other): 0, -1 when not
// listed, -2 past the last entry.
int pv_file_for_iterator(archive_extractor* state, const wchar_t** name, uint64_t* size, int* type);
// Writes every entry: 0, or -1 when an entry could not be created, the archive is damaged, or an entry was
// refused.
int archive_extractor_extract(archive_extractor* state, void* userData);
// Closes and frees what *handle holds and sets it to null; release does the same.
void archive_extractor_free(archive_extractor** handle);
void archive_extractor_release(archive_extractor** handle);
int archive_extractor_result_from_errno(int error);
