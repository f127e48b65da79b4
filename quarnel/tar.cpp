/*
 * Reads and writes tar archives through one reused TarEntry (m_entry), which m_current points at
 * while an entry is open, and one shared data view (m_entryStream) that TarEntry::stream hands
 * out. Writing goes addEntry, then the caller fills the fields and calls startWrite, writes the
 * data through the returned view, and either calls addEntry again or calls Tar::close. commit
 * emits, in order, any pending global 'g' header, an 'x' header for values the ustar fields cannot
 * hold, and the ustar header itself. Reading has getNextEntry skip the previous entry's data,
 * gather extension headers, and then fill m_entry from the next real header.
 */
#include "quarnel/tar.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "quarnel/log.h"
#include "quarnel/streams/buffered.h"
#include "quarnel/streams/limited.h"
#include "quarnel/tar_header.h"

namespace Quarnel {

using namespace TarHeader;

namespace {

Logger::ptr g_log = Logger::lookup("quarnel:tar");

// Extended headers (long names, pax records) are held in memory: a larger one is no sane archive.
constexpr long long MAX_EXTENSION = 16 * 1024 * 1024;
// Source buffer for writeZeros, which writes it in chunks of at most one block.
const unsigned char ZEROS[BLOCK_SIZE] = {};

// Copies at most width bytes and adds no terminator. A value that fills the field exactly is still
// read back whole, because readString stops at the field width.
void putString(unsigned char *block, size_t offset, size_t width, const std::string &value) {
    std::memcpy(block + offset, value.data(), std::min(width, value.size()));
}

// When the size does not fit in the octal field, the field is filled with '0' digits so that it
// reads back as zero.
void setSizeField(unsigned char *block, long long size) {
    std::memset(block + SIZE, 0, SIZE_LEN);
    if (!writeOctal(block + SIZE, SIZE_LEN, static_cast<uint64_t>(size)))
        std::memset(block + SIZE, '0', SIZE_LEN);  // the real size goes in a "size" record
}

}  // namespace

// Keeps owner, so the reused entry stays tied to its Tar. A size of -1 marks it as not yet set,
// which commit rejects.
void TarEntry::clear() {
    path.clear();
    linkPath.clear();
    uname.clear();
    gname.clear();
    type = FILE;
    size = -1;
    atime = ctime = mtime = 0;
    attributes.clear();
    headerOffset = dataOffset = 0;
}

std::string TarEntry::getAttribute(const std::string &key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
}

// Only the owner's current view exists: an entry reached earlier shares it and sees whatever entry
// is current now.
Stream::ptr TarEntry::stream() const { return owner ? owner->m_entryStream : Stream::ptr(); }

// headerOffset is taken before commit writes anything, so it points at the first of the entry's
// headers, which may be a global or pax header. Types other than FILE get size 0 from commit and
// so get no view, as does an empty file.
Stream::ptr TarEntry::startWrite() {
    headerOffset = owner->position();
    commit();
    if (size < 1) {
        owner->m_entryStream.reset();
        return Stream::ptr();
    }
    owner->m_entryStream = std::make_shared<LimitedStream>(owner->m_archive, size, false);
    return owner->m_entryStream;
}

// The same block buffer serves all three headers. NAME is cleared before each reuse because
// putString does not blank the rest of the field. SIZE and TYPEFLAG are rewritten each time. The
// checksum is added by writeBlockData on a copy.
void TarEntry::commit() {
    if (type != FILE)
        size = 0;
    if (path.empty() || size == -1)
        QUARNEL_THROW(IncompleteTarHeaderException());
    Tar &tar = *owner;
    unsigned char block[BLOCK_SIZE] = {};
    std::memcpy(block + MAGIC, "ustar", 6);
    std::memcpy(block + VERSION, "00", 2);

    // Global attributes are written once, in front of the first entry committed after they are
    // set, and are then dropped.
    if (!tar.m_globalEntry.attributes.empty()) {
        std::string records;
        for (const auto &[key, value] : tar.m_globalEntry.attributes)
            records += paxRecord(key, value);
        putString(block, NAME, NAME_LEN, "/tmp/GlobalHead");
        setSizeField(block, static_cast<long long>(records.size()));
        block[TYPEFLAG] = 'g';
        tar.writeBlockData(block, records);
        tar.m_globalEntry.attributes.clear();
    }

    std::string records;
    // The ustar name field still gets the first NAME_LEN bytes of the path. The prefix field is
    // never used when writing.
    if (path.size() > NAME_LEN)
        records += paxRecord("path", path);
    if (linkPath.size() > LINKNAME_LEN)
        records += paxRecord("linkpath", linkPath);
    // mtime is never written as a record: a value the octal field cannot hold is written in
    // base-256 instead. atime and ctime exist only as records.
    if (static_cast<uint64_t>(size) > MAX_OCTAL_11)
        records += paxRecord("size", std::to_string(size));
    if (atime != 0)
        records += paxRecord("atime", std::to_string(atime));
    if (ctime != 0)
        records += paxRecord("ctime", std::to_string(ctime));
    if (!records.empty()) {
        std::memset(block + NAME, 0, NAME_LEN);
        putString(block, NAME, NAME_LEN, "./PaxHeaders/" + path);
        setSizeField(block, static_cast<long long>(records.size()));
        block[TYPEFLAG] = 'x';
        tar.writeBlockData(block, records);
    }

    std::memset(block + NAME, 0, NAME_LEN);
    putString(block, NAME, NAME_LEN, path);
    // Readers ignore the mode; other tools would make files nobody may read from a mode of zero.
    writeOctal(block + MODE, MODE_LEN, type == DIRECTORY ? 0755 : type == SYMLINK ? 0777 : 0644);
    setSizeField(block, size);
    // A negative time never reaches writeOctal, because cast to unsigned it would be a huge
    // number.
    if (mtime < 0 || !writeOctal(block + MTIME, MTIME_LEN, static_cast<uint64_t>(mtime)))
        writeBase256(block + MTIME, MTIME_LEN, mtime);
    // Indexed by the Type value: FILE 0 gives '0', DIRECTORY 1 gives '5', SYMLINK 2 gives '2',
    // HARDLINK 3 gives '1'. Any other value is written as 0.
    static const char typeflags[] = {'0', '5', '2', '1'};
    block[TYPEFLAG] = type >= FILE && type <= HARDLINK ? typeflags[type] : 0;
    putString(block, LINKNAME, LINKNAME_LEN, linkPath);
    putString(block, UNAME, UNAME_LEN, uname);
    putString(block, GNAME, GNAME_LEN, gname);
    tar.writeBlockData(block, std::string());

    // At least one header block has been written by now, so dataOffset is nonzero; close relies on
    // this to tell a committed entry from one that is not.
    dataOffset = tar.position();
    if (dataOffset % BLOCK_SIZE != 0)
        QUARNEL_THROW(IncompleteTarHeaderException());
}

// The count written is taken as the current position of the entry's view. With no view the count
// is 0, which matches only an entry of size 0.
void TarEntry::close() {
    if (dataOffset == 0)
        commit();
    Tar &tar = *owner;
    long long written = tar.m_entryStream ? tar.m_entryStream->seek(0, Stream::CURRENT) : 0;
    tar.m_entryStream.reset();
    // Also an entry committed with a size but never given its data: its header would promise bytes that
    // are not there.
    if (written != size)
        QUARNEL_THROW(UnexpectedTarSizeException() << errinfo_tar_path(path));
    tar.writeZeros(static_cast<size_t>(paddedSize(size) - size));
    QUARNEL_LOG_DEBUG(g_log) << "tar (" << owner << ") adding file done: " << path;
}

// The mode comes only from whether the stream can be written. position() asks the stream where it
// is, so a stream that cannot tell its position is first wrapped in an unbounded LimitedStream.
Tar::Tar(Stream::ptr archive) {
    m_entry.owner = this;
    m_mode = archive->supportsWrite() ? WRITE : READ;
    if (!archive->supportsTell())
        archive = std::make_shared<LimitedStream>(archive, std::numeric_limits<long long>::max(), true);
    m_archive = std::make_shared<BufferedStream>(archive, true);
    // Only an unsupported first entry is held back. Any other failure throws from the constructor.
    // An empty archive leaves m_current null, which the first getNextEntry then returns.
    if (m_mode == READ) {
        try {
            getNextEntry();
        } catch (const UnsupportedTarEntryException &) {
            m_firstEntryError = std::current_exception();
        }
        m_firstEntryPending = true;
    }
}

long long Tar::position() { return m_archive->seek(0, Stream::CURRENT); }

// Loops because a read may return fewer bytes than asked. A result of 0 is the end of the stream.
size_t Tar::readBlock(unsigned char *block) {
    size_t got = 0;
    while (got < BLOCK_SIZE) {
        size_t n = m_archive->read(block + got, BLOCK_SIZE - got);
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

// The limit is checked before allocating. The size is never negative here, because getNextEntry
// rejects a negative size field first. Whole padded blocks are read and the string is then cut
// back to size.
std::string Tar::readExtension(long long size) {
    if (size > MAX_EXTENSION)
        QUARNEL_THROW(CorruptTarException());
    std::string data(static_cast<size_t>(paddedSize(size)), '\0');
    for (size_t pos = 0; pos < data.size(); pos += BLOCK_SIZE)
        if (readBlock(reinterpret_cast<unsigned char *>(data.data() + pos)) != BLOCK_SIZE)
            QUARNEL_THROW(UnexpectedEofException());
    data.resize(static_cast<size_t>(size));
    return data;
}

// Later records overwrite earlier ones with the same key. A time that cannot be parsed ends the
// walk, so records after it in the same data are not applied.
void Tar::applyRecords(TarEntry &entry, const std::string &data) {
    PaxReader reader(data);
    std::string_view key, value;
    for (;;) {
        PaxReader::Result result = reader.next(key, value);
        if (result == PaxReader::END)
            return;
        if (result == PaxReader::CORRUPT)
            QUARNEL_THROW(CorruptTarException());
        if (key == "path") {
            entry.path = value;
        } else if (key == "linkpath") {
            entry.linkPath = value;
        } else if (key == "uname") {
            entry.uname = value;
        } else if (key == "gname") {
            entry.gname = value;
        } else if (key == "size") {
            // The size frames everything after it: one that cannot be read is a damaged archive.
            std::optional<uint64_t> size = parseUnsigned(value);
            if (!size || *size > uint64_t(std::numeric_limits<long long>::max()))
                QUARNEL_THROW(CorruptTarException());
            entry.size = static_cast<long long>(*size);
        } else if (key == "atime" || key == "ctime" || key == "mtime") {
            std::optional<int64_t> time = parseTime(value);
            if (!time)
                return;
            (key == "atime" ? entry.atime : key == "ctime" ? entry.ctime : entry.mtime) = *time;
        } else {
            entry.attributes[std::string(key)] = value;
        }
    }
}

// The header's flag says whether an extension block follows, and each extension block carries its
// own flag for the next one.
void Tar::skipSparseExtensions(const unsigned char *header) {
    bool more = header[OLD_SPARSE_EXTENDED] != 0;
    unsigned char block[BLOCK_SIZE];
    while (more) {
        if (readBlock(block) != BLOCK_SIZE)
            QUARNEL_THROW(UnexpectedEofException());
        more = block[SPARSE_EXTENSION_EXTENDED] != 0;
    }
}

// end is where the next header starts. A seekable archive checks its size first, because seeking
// past the end would not fail by itself.
void Tar::skipCurrent() {
    const long long end = m_current->dataOffset + static_cast<long long>(paddedSize(m_current->size));
    if (m_archive->supportsSeek()) {
        if (m_archive->supportsSize() && m_archive->size() < end)
            QUARNEL_THROW(UnexpectedEofException());
        m_archive->seek(end);
        return;
    }
    // The strict data view and the exact padding make a cut archive fail here too.
    Buffer scratch;
    // Draining goes on from wherever the caller left the view, and a view exists only for an entry
    // with data.
    if (m_entryStream) {
        while (m_entryStream->read(scratch, 65536))
            scratch.clear();
    }
    unsigned char padding[BLOCK_SIZE];
    size_t need = static_cast<size_t>(paddedSize(m_current->size) - m_current->size);
    for (size_t got = 0; got < need;) {
        size_t n = m_archive->read(padding, need - got);
        if (n == 0)
            QUARNEL_THROW(UnexpectedEofException());
        got += n;
    }
}

// Precedence, from lowest to highest: ustar fields, then GNU long names, then global records, then
// the entry's own pax records. Global values stay in m_globalEntry and apply to every later entry.
const TarEntry *Tar::getNextEntry() {
    if (m_mode != READ)
        return nullptr;
    if (m_firstEntryPending) {
        m_firstEntryPending = false;
        if (m_firstEntryError)
            std::rethrow_exception(std::exchange(m_firstEntryError, nullptr));
        return m_current;
    }
    if (m_current)
        skipCurrent();
    m_entry.clear();
    m_entry.headerOffset = position();
    m_current = nullptr;
    m_entryStream.reset();

    std::string longName, longLink, pax;
    bool extended = false;  // extension headers read that belong to the entry to come
    bool representable = true;
    bool previousZero = false;
    unsigned char block[BLOCK_SIZE];
    for (;;) {
        size_t got = readBlock(block);
        // A stream that ends cleanly between entries, without the two zero blocks, ends the
        // archive quietly. Ending right after an extension header is still an error, raised below.
        if (got == 0 && !extended)
            return nullptr;
        const bool whole = got == BLOCK_SIZE;
        if (whole && isZeroBlock(block)) {
            if (extended)
                QUARNEL_THROW(UnexpectedEofException());
            if (previousZero) {
                QUARNEL_LOG_DEBUG(g_log) << "end of tar archive";
                return nullptr;
            }
            previousZero = true;
            continue;
        }
        std::optional<int64_t> checksum = whole ? readNumber(block + CHECKSUM, CHECKSUM_LEN) : std::nullopt;
        const bool checksumValid = checksum && static_cast<uint64_t>(*checksum) == computeChecksum(block);
        const Magic magic = whole ? readMagic(block) : Magic::UNKNOWN;
        // What follows a single zero block and is no header is junk after the archive's end, as other
        // readers take it; a header there is read on.
        if (previousZero && (!checksumValid || magic == Magic::UNKNOWN)) {
            QUARNEL_LOG_DEBUG(g_log) << "end of tar archive";
            return nullptr;
        }
        previousZero = false;
        if (!whole)
            QUARNEL_THROW(UnexpectedEofException());
        if (!checksumValid)
            QUARNEL_THROW(CorruptTarException());
        // Magic::NONE passes, so headers whose magic field is all zeros are read.
        if (magic == Magic::UNKNOWN)
            QUARNEL_THROW(UnsupportedTarFormatException());
        std::optional<int64_t> size = readNumber(block + SIZE, SIZE_LEN);
        if (!size || *size < 0)
            QUARNEL_THROW(CorruptTarException());

        const char typeflag = static_cast<char>(block[TYPEFLAG]);
        // GNU long names are cut at the first zero byte. If several arrive before one entry, the
        // last one wins, as it does for 'x' headers.
        if (typeflag == 'L' || typeflag == 'K') {
            std::string name = readExtension(*size);
            (typeflag == 'L' ? longName : longLink) = name.substr(0, name.find('\0'));
            extended = true;
            continue;
        }
        if (typeflag == 'x') {
            pax = readExtension(*size);
            extended = true;
            continue;
        }
        // A global header does not set extended, so it may stand alone before the archive's end.
        if (typeflag == 'g') {
            applyRecords(m_globalEntry, readExtension(*size));
            continue;
        }

        // Old GNU sparse entries list their data areas in extension blocks after the header; the data
        // follows them.
        if (typeflag == 'S' && magic == Magic::GNU)
            skipSparseExtensions(block);

        switch (typeflag) {
            case '0':
            case '\0':
            // '7' is read as an ordinary file. Unknown types leave type at FILE and keep their
            // size, so skipCurrent still steps over their data.
            case '7': m_entry.type = TarEntry::FILE; break;
            case '5': m_entry.type = TarEntry::DIRECTORY; break;
            case '2': m_entry.type = TarEntry::SYMLINK; break;
            case '1': m_entry.type = TarEntry::HARDLINK; break;
            default: representable = false;
        }
        if (m_entry.type == TarEntry::SYMLINK || m_entry.type == TarEntry::HARDLINK)
            m_entry.linkPath = readString(block + LINKNAME, LINKNAME_LEN);
        m_entry.size = *size;
        m_entry.path = readString(block + NAME, NAME_LEN);
        // The prefix field is POSIX's; GNU headers keep other data there.
        if (magic == Magic::POSIX) {
            std::string prefix = readString(block + PREFIX, PREFIX_LEN);
            if (!prefix.empty())
                m_entry.path = prefix + "/" + m_entry.path;
        }
        if (std::optional<int64_t> mtime = readNumber(block + MTIME, MTIME_LEN))
            m_entry.mtime = *mtime;
        m_entry.uname = readString(block + UNAME, UNAME_LEN);
        m_entry.gname = readString(block + GNAME, GNAME_LEN);

        if (!longName.empty())
            m_entry.path = longName;
        if (!longLink.empty())
            m_entry.linkPath = longLink;
        const TarEntry &global = m_globalEntry;
        if (!global.path.empty())
            m_entry.path = global.path;
        if (!global.linkPath.empty())
            m_entry.linkPath = global.linkPath;
        if (!global.uname.empty())
            m_entry.uname = global.uname;
        if (!global.gname.empty())
            m_entry.gname = global.gname;
        if (global.size != -1)
            m_entry.size = global.size;
        if (global.atime)
            m_entry.atime = global.atime;
        if (global.ctime)
            m_entry.ctime = global.ctime;
        if (global.mtime)
            m_entry.mtime = global.mtime;
        applyRecords(m_entry, pax);
        for (const auto &attribute : m_entry.attributes)
            if (attribute.first.compare(0, 11, "GNU.sparse.") == 0)
                representable = false;
        // A sparse file's header names a placeholder; its own name is a record.
        if (std::string sparseName = m_entry.getAttribute("GNU.sparse.name"); !sparseName.empty())
            m_entry.path = sparseName;
        // Old archives mark folders by a trailing "/" on a file header.
        if (representable && m_entry.type == TarEntry::FILE && !m_entry.path.empty() && m_entry.path.back() == '/')
            m_entry.type = TarEntry::DIRECTORY;
        // Folders and links carry no data, whatever their size field says: the next header follows.
        if (representable && m_entry.type != TarEntry::FILE)
            m_entry.size = 0;
        break;
    }

    m_entry.dataOffset = position();
    if (m_entry.dataOffset % BLOCK_SIZE != 0)
        QUARNEL_THROW(UnexpectedEofException());
    // The data and its padding must end at a position that can be told at all.
    if (static_cast<uint64_t>(m_entry.size) + (BLOCK_SIZE - 1) >
        static_cast<uint64_t>(std::numeric_limits<long long>::max() - m_entry.dataOffset))
        QUARNEL_THROW(CorruptTarException() << errinfo_tar_path(m_entry.path));
    if (m_entry.size > 0) {
        auto view = std::make_shared<LimitedStream>(m_archive, m_entry.size, false);
        view->setStrictEnd(true);
        m_entryStream = view;
    }
    // m_current is set before the unsupported-entry throw, so the next getNextEntry skips that
    // entry's data.
    m_current = &m_entry;
    QUARNEL_LOG_DEBUG(g_log) << "get file entry: " << m_entry.path;
    if (!representable)
        QUARNEL_THROW(UnsupportedTarEntryException() << errinfo_tar_typeflag(static_cast<char>(block[TYPEFLAG]))
                                                     << errinfo_tar_path(m_entry.path));
    return m_current;
}

std::string Tar::getGlobalAttribute(const std::string &key) const { return m_globalEntry.getAttribute(key); }

// Global attributes are written by the next commit.
void Tar::setGlobalAttribute(const std::string &key, const std::string &value) {
    m_globalEntry.attributes[key] = value;
}

// The same m_entry is closed, cleared and refilled, so a reference from an earlier call now names
// the new entry.
TarEntry &Tar::addEntry(const std::string &path) {
    if (m_current) {
        m_current->close();
        m_current->clear();
    } else {
        m_current = &m_entry;
    }
    m_current->path = path;
    return *m_current;
}

// The checksum is computed on a copy, which leaves the caller's block, with its zero checksum
// field, ready for reuse. Writes are looped because a write may be short.
void Tar::writeBlockData(const unsigned char *header, const std::string &data) {
    unsigned char block[BLOCK_SIZE];
    std::memcpy(block, header, BLOCK_SIZE);
    writeChecksum(block);
    for (size_t pos = 0; pos < BLOCK_SIZE;)
        pos += m_archive->write(block + pos, BLOCK_SIZE - pos);
    for (size_t pos = 0; pos < data.size();)
        pos += m_archive->write(data.data() + pos, data.size() - pos);
    writeZeros(static_cast<size_t>(paddedSize(data.size()) - data.size()));
}

void Tar::writeZeros(size_t count) {
    while (count) {
        size_t n = m_archive->write(ZEROS, std::min(count, sizeof(ZEROS)));
        count -= n;
    }
}

// Does nothing when reading, and does nothing on a second call. The two zero blocks are the
// end-of-archive marker that getNextEntry looks for.
void Tar::close() {
    if (m_mode == READ || m_closed)
        return;
    if (m_current) {
        m_current->close();
        m_current->clear();
        m_current = nullptr;
    }
    writeZeros(2 * BLOCK_SIZE);
    m_archive->close();
    m_closed = true;
    QUARNEL_LOG_DEBUG(g_log) << "all files done, tar archive (" << this << ") closed";
}

}  // namespace Quarnel
