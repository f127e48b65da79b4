#pragma once
// Reading and writing tar archives over any stream: the POSIX ustar layout with pax extended headers
// ('x' and 'g'); when reading, GNU long-name and long-link headers ('L', 'K') and base-256 numbers as
// well.
//
// Reading walks the entry headers one by one and hands out a view of each entry's data that yields
// exactly the entry's size; an archive that ends inside a header or inside an entry's data is an
// UnexpectedEofException, never a quiet end. Entry types the reader cannot represent (devices, FIFOs,
// sparse files, vendor types) raise UnsupportedTarEntryException once the entry is current, so a caller
// may catch it and go on with the next entry. Folders and links carry no data, whatever their size field
// says; so do the folders of old archives, file headers named with a trailing "/". A single zero block
// followed by anything but a header ends the archive.
//
// Writing emits each entry's headers, takes exactly the declared number of data bytes, pads them, and
// ends the archive with two zero blocks.

#include <boost/exception/error_info.hpp>

#include <exception>
#include <map>
#include <string>

#include "quarnel/exception.h"
#include "quarnel/streams/stream.h"

namespace Quarnel {

// A header's checksum is wrong, its extended records are malformed, or its size runs past any position
// a stream can tell.
struct CorruptTarException : virtual Exception {};
// A header that is no tar header.
struct UnsupportedTarFormatException : virtual Exception {};
// An entry of a type the reader cannot represent; carries the type flag and the entry's path.
struct UnsupportedTarEntryException : virtual UnsupportedTarFormatException {};
// An entry committed without a path or a size.
struct IncompleteTarHeaderException : virtual Exception {};
// An entry whose data did not have its declared size.
struct UnexpectedTarSizeException : virtual Exception {};

struct tag_tar_typeflag;
struct tag_tar_path;
typedef boost::error_info<tag_tar_typeflag, char> errinfo_tar_typeflag;
typedef boost::error_info<tag_tar_path, std::string> errinfo_tar_path;

class Tar;

class TarEntry {
public:
    enum Type { FILE = 0, DIRECTORY = 1, SYMLINK = 2, HARDLINK = 3 };

    std::string path;
    // The target of a symbolic or hard link.
    std::string linkPath;
    Type type = FILE;
    std::string uname;
    std::string gname;
    // Bytes of data; -1 while not set.
    long long size = -1;
    // Seconds since 1970-01-01 UTC; 0 while not set.
    long long atime = 0;
    long long ctime = 0;
    long long mtime = 0;
    // Extended records whose keys have no field of their own.
    std::map<std::string, std::string> attributes;
    // Archive positions of the entry's first header and of its first data byte (0 while not written).
    long long headerOffset = 0;
    long long dataOffset = 0;
    Tar *owner = nullptr;

    void clear();
    std::string getAttribute(const std::string &key) const;
    // The current entry's data, reading exactly `size` bytes; null for an entry without data.
    Stream::ptr stream() const;

    // Writing: records the header position, writes the headers and returns a view that takes exactly
    // `size` bytes (null for an entry without data).
    Stream::ptr startWrite();
    void commit();
    // Checks that exactly `size` bytes were written and pads the data to a whole block.
    void close();
};

class Tar {
public:
    enum Mode { READ = 0, WRITE = 1 };

    // Over a stream that cannot be written, reads the first entry header at once (header failures throw
    // from here); otherwise writes.
    explicit Tar(Stream::ptr archive);

    // The next entry, or null at the end of the archive. Invalidates the previous entry's data view.
    const TarEntry *getNextEntry();

    std::string getGlobalAttribute(const std::string &key) const;
    // Written as one global header in front of the next entry committed.
    void setGlobalAttribute(const std::string &key, const std::string &value);

    // Finishes the open entry and starts the next; the caller fills it and calls startWrite.
    TarEntry &addEntry(const std::string &path);
    // Writing: finishes the open entry, writes the end of the archive and closes the stream.
    void close();

private:
    friend class TarEntry;

    long long position();
    // Reads up to one block; the count read (less than a block only at the end of the data).
    size_t readBlock(unsigned char *block);
    std::string readExtension(long long size);
    // Reads past the extension blocks that follow an old GNU sparse header.
    void skipSparseExtensions(const unsigned char *header);
    void skipCurrent();
    void applyRecords(TarEntry &entry, const std::string &data);
    void writeBlockData(const unsigned char *block, const std::string &data);
    void writeZeros(size_t count);

    Stream::ptr m_archive;
    Stream::ptr m_entryStream;
    TarEntry *m_current = nullptr;
    TarEntry m_entry;
    TarEntry m_globalEntry;
    Mode m_mode;
    bool m_firstEntryPending = false;
    // An unsupported first entry, raised by the first getNextEntry rather than by the constructor.
    std::exception_ptr m_firstEntryError;
    bool m_closed = false;
};

}  // namespace Quarnel
