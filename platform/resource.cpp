/*
 * Loads a PE file as plain bytes and serves the Win32 resource calls from that copy.
 * LoadLibraryExW with a data-file flag reads the whole file and parses the headers down to the
 * section table and the resource directory. It then hands out the ResourceModule pointer as the
 * HMODULE and records it in a set that FindResourceExW and LoadStringW check before trusting a
 * handle. Look-ups walk the directory's three levels: type, name, then language. A found resource
 * becomes a FoundResource owned by its module, and its address is the HRSRC. LoadResource returns
 * a pointer into the image. freeResourceModule drops the module, its handles and its bytes
 * together.
 */
#include "platform/resource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/module.h"
#include "platform/path.h"

namespace {

// A resource module as loaded: the file's bytes and where the resource directory lies in them.
struct ResourceModule {
    // The whole file, read once. Every offset below indexes into it, and every data pointer handed
    // out points into it.
    std::vector<uint8_t> image;
    struct Section {
        uint32_t virtualAddress;
        uint32_t virtualSize;
        uint32_t rawOffset;
        uint32_t rawSize;
    };
    // Section headers in file order. fileOffsetOf uses the first one that holds a range.
    std::vector<Section> sections;
    uint32_t directoryOffset = 0;  // file offset of the root directory
    // The size of the resource directory as declared by the header. It stays 0 for a module
    // without resources, which makes findData fail at once. Every directory read is bounded by it.
    uint32_t directorySize = 0;
};

// Larger than any resource module the program ships by far; refuses a file that could only be a mistake.
constexpr size_t kMaxModuleSize = 256u << 20;

// Every module handed out by LoadLibraryExW and not yet freed. A handle is cast back to a module
// only after it is found here.
struct Registry {
    std::mutex mutex;
    std::set<const ResourceModule*> modules;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

bool isLoaded(const void* module) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.modules.count(static_cast<const ResourceModule*>(module)) != 0;
}

// Little-endian reads that fail outside the image.
bool read16(const std::vector<uint8_t>& image, uint64_t offset, uint16_t& value) {
    // offset is 64-bit, so a 32-bit position plus a small constant cannot wrap.
    if (offset + 2 > image.size())
        return false;
    value = static_cast<uint16_t>(image[offset] | (image[offset + 1] << 8));
    return true;
}

bool read32(const std::vector<uint8_t>& image, uint64_t offset, uint32_t& value) {
    if (offset + 4 > image.size())
        return false;
    value = uint32_t(image[offset]) | (uint32_t(image[offset + 1]) << 8) | (uint32_t(image[offset + 2]) << 16) |
            (uint32_t(image[offset + 3]) << 24);
    return true;
}

// The file offset of `size` bytes at a relative virtual address, when they lie in one section's data.
bool fileOffsetOf(const ResourceModule& module, uint32_t rva, uint32_t size, uint32_t& offset) {
    // Only the section's raw data size bounds the range. Example: a section at 0x1000 whose raw
    // data sits at 0x400 and is 0x200 bytes long maps rva 0x1010, 16 bytes, to file offset 0x410.
    for (const ResourceModule::Section& s : module.sections) {
        if (rva < s.virtualAddress)
            continue;
        const uint64_t inSection = uint64_t(rva) - s.virtualAddress;
        if (inSection + size > s.rawSize)
            continue;
        const uint64_t at = uint64_t(s.rawOffset) + inSection;
        // A section whose data runs past the end of the file fails the look-up; later sections are
        // not tried.
        if (at + size > module.image.size())
            return false;
        offset = static_cast<uint32_t>(at);
        return true;
    }
    return false;
}

bool parseImage(ResourceModule& module) {
    const std::vector<uint8_t>& image = module.image;
    uint16_t magic = 0;
    uint32_t peOffset = 0, signature = 0;
    // The DOS signature at offset 0, the PE offset at 0x3C and the PE signature at that offset
    // must all lie in the image and match.
    if (!read16(image, 0, magic) || magic != 0x5A4D || !read32(image, 0x3C, peOffset) ||
        !read32(image, peOffset, signature) || signature != 0x00004550)
        return false;
    const uint64_t coff = uint64_t(peOffset) + 4;
    uint16_t sectionCount = 0, optionalSize = 0, optionalMagic = 0;
    // The COFF header follows the four-byte signature, with the section count at +2 and the
    // optional header size at +16.
    if (!read16(image, coff + 2, sectionCount) || !read16(image, coff + 16, optionalSize))
        return false;
    const uint64_t optional = coff + 20;
    if (!read16(image, optional, optionalMagic))
        return false;
    // PE32 and PE32+ differ in where the data directories start.
    uint64_t directories;
    if (optionalMagic == 0x10B)
        directories = optional + 96;
    else if (optionalMagic == 0x20B)
        directories = optional + 112;
    else
        return false;
    uint32_t directoryCount = 0, resourceRva = 0, resourceSize = 0;
    // The resource table is data directory 2, and each directory is eight bytes of address and
    // size. Both the directory count stored before the directories and the declared optional
    // header size must reach it.
    if (!read32(image, directories - 4, directoryCount) || directoryCount < 3 ||
        directories + 3 * 8 > optional + optionalSize || !read32(image, directories + 2 * 8, resourceRva) ||
        !read32(image, directories + 2 * 8 + 4, resourceSize))
        return false;
    // The section table starts right after the optional header's declared size, not after the
    // directories, and each section takes 40 bytes.
    const uint64_t sectionTable = optional + optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        const uint64_t at = sectionTable + uint64_t(i) * 40;
        ResourceModule::Section s{};
        if (!read32(image, at + 8, s.virtualSize) || !read32(image, at + 12, s.virtualAddress) ||
            !read32(image, at + 16, s.rawSize) || !read32(image, at + 20, s.rawOffset))
            return false;
        module.sections.push_back(s);
    }
    // A module without resources is sound; every look-up in it fails.
    if (resourceRva == 0 || resourceSize < 16)
        return true;
    // Only the root's 16-byte header must map to the file here. Deeper reads are checked against
    // directorySize and the image as they happen.
    if (!fileOffsetOf(module, resourceRva, 16, module.directoryOffset))
        return false;
    module.directorySize = resourceSize;
    return true;
}

// Returns null on failure, with the last error taken from errno, or set to ERROR_BAD_EXE_FORMAT
// for a file that is not regular, is too large, shrinks while being read or does not parse.
std::unique_ptr<ResourceModule> loadFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Platform::setLastErrorFromErrno(errno);
        return nullptr;
    }
    std::unique_ptr<ResourceModule> module(new ResourceModule);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        Platform::setLastErrorFromErrno(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 0 || size_t(st.st_size) > kMaxModuleSize) {
        ::close(fd);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    module->image.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < module->image.size()) {
        const ssize_t n = ::read(fd, module->image.data() + done, module->image.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 bytes before the size fstat reported means the file shrank in between.
        if (n <= 0) {
            if (n < 0)
                Platform::setLastErrorFromErrno(errno);
            else
                SetLastError(ERROR_BAD_EXE_FORMAT);
            ::close(fd);
            return nullptr;
        }
        done += size_t(n);
    }
    ::close(fd);
    if (!parseImage(*module)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    return module;
}

// Offsets inside the resource section are relative to the root directory.
struct Entry {
    bool named;
    uint32_t nameOffset;  // named: the name's offset in the section
    uint16_t id;
    bool directory;
    uint32_t target;      // offset of the subdirectory or data entry in the section
};

// A directory is a 16-byte header holding the named and id entry counts at +12 and +14, followed
// by 8-byte entries. Example: 2 named and 3 id entries need 16 + 5 × 8 = 56 bytes, all within
// directorySize. entries is replaced, not appended to.
bool readEntries(const ResourceModule& module, uint32_t directory, std::vector<Entry>& entries) {
    const uint64_t base = uint64_t(module.directoryOffset) + directory;
    uint16_t named = 0, ids = 0;
    if (uint64_t(directory) + 16 > module.directorySize || !read16(module.image, base + 12, named) ||
        !read16(module.image, base + 14, ids))
        return false;
    const uint32_t count = uint32_t(named) + ids;
    if (uint64_t(directory) + 16 + uint64_t(count) * 8 > module.directorySize)
        return false;
    entries.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = 0, target = 0;
        if (!read32(module.image, base + 16 + uint64_t(i) * 8, name) ||
            !read32(module.image, base + 20 + uint64_t(i) * 8, target))
            return false;
        Entry e;
        // The first word's high bit marks a name offset; otherwise the low 16 bits are the id. The
        // second word's high bit marks a subdirectory; otherwise the target is a data entry.
        e.named = (name & 0x80000000u) != 0;
        e.nameOffset = name & 0x7FFFFFFFu;
        e.id = static_cast<uint16_t>(name & 0xFFFF);
        e.directory = (target & 0x80000000u) != 0;
        e.target = target & 0x7FFFFFFFu;
        entries.push_back(e);
    }
    return true;
}

// Case folding uses towupper, so it follows the current C locale.
wchar_t upper(wchar_t c) { return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c))); }

// Whether a named entry's UTF-16 name equals the wanted name, ignoring case.
bool nameMatches(const ResourceModule& module, uint32_t nameOffset, LPCWSTR wanted) {
    const uint64_t at = uint64_t(module.directoryOffset) + nameOffset;
    uint16_t length = 0;
    // A name is a 16-bit unit count followed by the units. The whole range is checked against
    // directorySize here, so the loop below ignores read16's result.
    if (uint64_t(nameOffset) + 2 > module.directorySize || !read16(module.image, at, length) ||
        uint64_t(nameOffset) + 2 + uint64_t(length) * 2 > module.directorySize)
        return false;
    size_t w = 0;
    for (uint32_t i = 0; i < length; ++i, ++w) {
        uint16_t unit = 0;
        read16(module.image, at + 2 + uint64_t(i) * 2, unit);
        uint32_t c = unit;
        // A high surrogate followed by a low one is joined into one code point and compared
        // against one wanted character. Any other unit is compared as it is.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length) {
            uint16_t low = 0;
            read16(module.image, at + 2 + uint64_t(i + 1) * 2, low);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // Example: a stored ICON matches a wanted L"icon". A wanted L"icons" fails at the final
        // check because wanted[4] is 's', not 0.
        if (wanted[w] == 0 || upper(static_cast<wchar_t>(c)) != upper(wanted[w]))
            return false;
    }
    return wanted[w] == 0;
}

// The entry of a directory that matches an identifier or a name; a leading '#' and digits is an id.
const Entry* findEntry(const ResourceModule& module, const std::vector<Entry>& entries, LPCWSTR key) {
    // An integer resource can only match id entries, never named ones.
    if (IS_INTRESOURCE(key)) {
        const WORD id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(key));
        for (const Entry& e : entries)
            if (!e.named && e.id == id)
                return &e;
        return nullptr;
    }
    // Example: L"#12" is looked up as id 12. L"#", L"#12x" or a number above 0xFFFF falls through
    // to a name match on the whole string.
    if (key[0] == L'#') {
        wchar_t* end = nullptr;
        const unsigned long id = std::wcstoul(key + 1, &end, 10);
        if (end != key + 1 && *end == 0 && id <= 0xFFFF)
            return findEntry(module, entries, MAKEINTRESOURCEW(static_cast<WORD>(id)));
    }
    for (const Entry& e : entries)
        if (e.named && nameMatches(module, e.nameOffset, key))
            return &e;
    return nullptr;
}

// Tries the exact language, then its primary language with the neutral sublanguage, then language
// 0, and finally the first data entry of any language. For 0x0409 the tries are 0x0409, 0x0009 and
// 0. Subdirectories are never chosen.
const Entry* findLanguage(const std::vector<Entry>& entries, WORD language) {
    const WORD candidates[] = {language, MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL), LANG_NEUTRAL};
    for (WORD wanted : candidates)
        for (const Entry& e : entries)
            if (!e.named && e.id == wanted && !e.directory)
                return &e;
    for (const Entry& e : entries)
        if (!e.directory)
            return &e;
    return nullptr;
}

// A found resource: its data's place in the image. HRSRC points at one of these, owned by its module.
struct FoundResource {
    // The file offset of the data. An empty resource has 0 here, together with size 0.
    uint32_t dataOffset;
    uint32_t size;
};

// Handles are owned here, not by the module struct, so freeResourceModule must erase them before
// deleting the image.
struct ResourceHandles {
    std::mutex mutex;
    // Found resources by module, kept until the module is freed, so that a handle stays valid.
    std::multimap<const ResourceModule*, std::unique_ptr<FoundResource>> found;
};

ResourceHandles& handles() {
    static ResourceHandles* instance = new ResourceHandles;
    return *instance;
}

// The data entry's bytes, when they lie inside the image.
bool resolveData(const ResourceModule& module, uint32_t dataEntry, FoundResource& result) {
    uint32_t rva = 0, size = 0;
    const uint64_t at = uint64_t(module.directoryOffset) + dataEntry;
    if (uint64_t(dataEntry) + 16 > module.directorySize || !read32(module.image, at, rva) ||
        !read32(module.image, at + 4, size))
        return false;
    // An empty resource needs no mapping, so it is accepted even if its RVA lies in no section.
    if (size == 0) {
        result = FoundResource{0, 0};
        return true;
    }
    uint32_t offset = 0;
    if (!fileOffsetOf(module, rva, size, offset))
        return false;
    result = FoundResource{offset, size};
    return true;
}

// The data of one resource, or false with the last error set.
bool findData(const ResourceModule& module, LPCWSTR type, LPCWSTR name, WORD language, FoundResource& result) {
    std::vector<Entry> entries;
    if (module.directorySize == 0 || !readEntries(module, 0, entries)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    const Entry* typeEntry = findEntry(module, entries, type);
    if (!typeEntry || !typeEntry->directory) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    std::vector<Entry> names;
    if (!readEntries(module, typeEntry->target, names)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    const Entry* nameEntry = findEntry(module, names, name);
    if (!nameEntry || !nameEntry->directory) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    std::vector<Entry> languages;
    if (!readEntries(module, nameEntry->target, languages)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    const Entry* languageEntry = findLanguage(languages, language);
    if (!languageEntry) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return false;
    }
    if (!resolveData(module, languageEntry->target, result)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    return true;
}

// Null, or a string (not an integer id) that is empty, is rejected before any look-up.
bool badName(LPCWSTR name) { return name == nullptr || (!IS_INTRESOURCE(name) && name[0] == 0); }

}  // namespace

// Only the data-file flags are served here, and the file handle must be null. From here on the
// module is owned through the registry set and is freed only by freeResourceModule.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    const DWORD dataFlags = LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE |
                            LOAD_LIBRARY_AS_IMAGE_RESOURCE;
    if (fileName == nullptr || file != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & dataFlags) == 0)
        return LoadLibraryW(fileName);
    std::string path;
    if (!Platform::nativePath(fileName, path))
        return nullptr;
    std::unique_ptr<ResourceModule> module = loadFile(path);
    if (!module)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // It is registered under the lock before the pointer is released, so the handle is already
    // known when it is returned.
    r.modules.insert(module.get());
    return module.release();
}

// Returns false, and touches nothing, for a handle not in the set. The handle leaves the set
// first, so later checks reject it. Its found resources go next and then the image, so no HRSRC of
// it outlives its bytes.
bool Platform::freeResourceModule(HMODULE handle) {
    const ResourceModule* module = static_cast<const ResourceModule*>(handle);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.modules.erase(module) == 0)
            return false;
    }
    {
        ResourceHandles& h = handles();
        std::lock_guard<std::mutex> lock(h.mutex);
        h.found.erase(module);
    }
    delete module;
    return true;
}

HRSRC FindResourceExW(HMODULE handle, LPCWSTR type, LPCWSTR name, WORD language) {
    if (!isLoaded(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (badName(type) || badName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const ResourceModule* module = static_cast<const ResourceModule*>(handle);
    FoundResource found{};
    // findData runs without the handles lock and reads only the module's image.
    if (!findData(*module, type, name, language, found))
        return nullptr;
    ResourceHandles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    // One handle per resource: repeated look-ups do not grow the table.
    auto range = h.found.equal_range(module);
    // Two entries whose data have the same offset and size also share one handle.
    for (auto it = range.first; it != range.second; ++it)
        if (it->second->dataOffset == found.dataOffset && it->second->size == found.size)
            return reinterpret_cast<HRSRC>(it->second.get());
    auto it = h.found.emplace(module, std::make_unique<FoundResource>(found));
    return reinterpret_cast<HRSRC>(it->second.get());
}

// The argument order is name then type, unlike FindResourceExW. With LANG_NEUTRAL, findLanguage
// tries language 0 and then takes the first data entry.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    return FindResourceExW(module, type, name, LANG_NEUTRAL);
}

namespace {

// The found resource behind a handle of that module, or null with ERROR_INVALID_HANDLE.
const FoundResource* foundOf(HMODULE handle, HRSRC resource) {
    // Only that module's handles are searched, so an HRSRC from another or a freed module gives
    // ERROR_INVALID_HANDLE. The returned pointer stays valid after the lock is released, until the
    // module is freed.
    const ResourceModule* module = static_cast<const ResourceModule*>(handle);
    ResourceHandles& h = handles();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto range = h.found.equal_range(module);
    for (auto it = range.first; it != range.second; ++it)
        if (reinterpret_cast<HRSRC>(it->second.get()) == resource)
            return it->second.get();
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

// Points straight into the module's image without copying and stays valid until
// freeResourceModule.
HGLOBAL LoadResource(HMODULE handle, HRSRC resource) {
    const FoundResource* found = foundOf(handle, resource);
    if (!found)
        return nullptr;
    const ResourceModule* module = static_cast<const ResourceModule*>(handle);
    // An empty resource still has an address to hand out.
    return const_cast<uint8_t*>(module->image.data()) + found->dataOffset;
}

// The HGLOBAL already is the data's address.
LPVOID LockResource(HGLOBAL data) { return data; }

// Returns 0 both for an empty resource and for a bad handle; only a bad handle sets the last
// error.
DWORD SizeofResource(HMODULE handle, HRSRC resource) {
    const FoundResource* found = foundOf(handle, resource);
    return found ? found->size : 0;
}

// Returns the number of wide characters written, or 0 on any failure.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
    if (buffer == nullptr || bufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The buffer is emptied first, so every later failure leaves a terminated empty string.
    buffer[0] = 0;
    if (!isLoaded(instance)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // An id above 0xFFFF cannot name a block.
    if (id > 0xFFFF) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Strings come in blocks of 16, block n + 1 holding ids 16n to 16n + 15, each a length and UTF-16 text.
    const ResourceModule* module = static_cast<const ResourceModule*>(instance);
    FoundResource block{};
    // Example: id 35 lies in block (35 >> 4) + 1 = 3, at index 35 & 15 = 3. Any error from
    // findData is replaced with ERROR_RESOURCE_NAME_NOT_FOUND.
    if (!findData(*module, RT_STRING, MAKEINTRESOURCEW(static_cast<WORD>((id >> 4) + 1)), LANG_NEUTRAL, block)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const std::vector<uint8_t>& image = module->image;
    const uint64_t end = uint64_t(block.dataOffset) + block.size;
    uint64_t at = block.dataOffset;
    uint16_t length = 0;
    // Each step reads a length and skips that entry's text until the wanted index, leaving at on
    // that entry's text. For index 3, entries 0 to 2 are skipped at 2 + 2 × length bytes each. A
    // block that ends first, including an empty one, means no such string.
    for (UINT i = 0;; ++i) {
        if (at + 2 > end || !read16(image, at, length)) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return 0;
        }
        at += 2;
        if (i == (id & 15))
            break;
        at += uint64_t(length) * 2;
    }
    // The text itself must also fit inside the block.
    if (at + uint64_t(length) * 2 > end) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    // An empty slot means the id has no string.
    if (length == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // Room for bufferMax - 1 UTF-16 units; a pair that does not fit whole is left out whole.
    const uint64_t room = uint64_t(bufferMax) - 1;
    uint64_t units = 0;
    int written = 0;
    for (uint16_t i = 0; i < length;) {
        uint16_t unit = 0;
        // The loop ignores read16's result because the whole text was checked to lie in the block,
        // and the block to lie in the image.
        read16(image, at + uint64_t(i) * 2, unit);
        uint32_t c = unit;
        uint16_t width = 1;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < length) {
            uint16_t low = 0;
            read16(image, at + uint64_t(i + 1) * 2, low);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((uint32_t(unit) - 0xD800) << 10) + (low - 0xDC00);
                width = 2;
            }
        }
        // Example: with bufferMax 3, room is 2. After 'a', a surrogate pair needs 1 + 2 > 2 units,
        // so the copy stops and 1 is returned.
        if (units + width > room)
            break;
        // A lone surrogate is no character of the wide form.
        buffer[written++] = (c >= 0xD800 && c < 0xE000) ? L'\xFFFD' : static_cast<wchar_t>(c);
        units += width;
        i = static_cast<uint16_t>(i + width);
    }
    buffer[written] = 0;
    // The count is of wchar_t written, where a joined pair counts once, not of UTF-16 units.
    return written;
}
