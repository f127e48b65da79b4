// Tar archives: the reader lists the same entries and data, and fails the same way, whether the archive
// can seek or arrives a few bytes a read, and whether the data is read or skipped; every failure is one of the framework's exceptions, and an
// unsupported entry leaves the reader able to go on. The entries it reads, written by the writer, read
// back equal.

#include <boost/core/demangle.hpp>

#include <string>
#include <typeinfo>
#include <vector>

#include "fuzz/fuzz.h"
#include "quarnel/tar.h"

using namespace Quarnel;

namespace {

struct Item {
    std::string path;
    std::string linkPath;
    TarEntry::Type type;
    std::string data;
    // An entry the reader refused; only its place in the listing counts.
    bool unsupported = false;
    bool operator==(const Item&) const = default;
};

struct Listing {
    std::vector<Item> items;
    // The type of the exception that ended the reading, or empty.
    std::string failure;
};

// With readData false the entries' data is left for the reader to skip.
Listing list(Stream::ptr archive, bool readData = true) {
    Listing listing;
    try {
        Tar tar(archive);
        // Bounded: every entry takes at least one header block of the input.
        for (int turn = 0; turn < 100000; ++turn) {
            const TarEntry* entry;
            try {
                entry = tar.getNextEntry();
            } catch (const UnsupportedTarEntryException&) {
                listing.items.push_back({"", "", TarEntry::FILE, "", true});
                continue;
            }
            if (!entry)
                break;
            Item item{entry->path, entry->linkPath, entry->type, ""};
            FUZZ_CHECK(entry->size >= 0);
            if (Stream::ptr stream = readData ? entry->stream() : nullptr) {
                item.data = Fuzz::readAll(*stream);
                FUZZ_CHECK(item.data.size() == static_cast<unsigned long long>(entry->size));
            }
            listing.items.push_back(item);
        }
    } catch (const Quarnel::Exception& e) {
        listing.failure = boost::core::demangle(typeid(e).name());
    }
    return listing;
}

std::string write(const std::vector<Item>& items) {
    auto sink = std::make_shared<MemoryStream>();
    Tar tar(std::make_shared<Fuzz::WriteView>(sink));
    for (const Item& item : items) {
        TarEntry& entry = tar.addEntry(item.path);
        entry.type = item.type;
        entry.linkPath = item.linkPath;
        entry.size = item.type == TarEntry::FILE ? static_cast<long long>(item.data.size()) : 0;
        if (Stream::ptr stream = entry.startWrite())
            Fuzz::writeAll(*stream, item.data);
    }
    tar.close();
    return sink->buffer().toString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    Listing whole = list(std::make_shared<Fuzz::ReadView>(Fuzz::memoryWith(bytes)));
    size_t piece = 1 + Fuzz::cutPoint(data, size) % 700;
    Listing pieces = list(std::make_shared<Fuzz::ReadView>(Fuzz::memoryWith(bytes), piece));
    FUZZ_CHECK(pieces.items == whole.items);
    FUZZ_CHECK_EQUAL(pieces.failure, whole.failure);
    // Skipping the data finds the same entries and the same end as reading it.
    Listing skipped = list(std::make_shared<Fuzz::ReadView>(Fuzz::memoryWith(bytes)), false);
    FUZZ_CHECK_EQUAL(skipped.failure, whole.failure);
    FUZZ_CHECK(skipped.items.size() == whole.items.size());
    for (size_t i = 0; i < skipped.items.size(); ++i) {
        skipped.items[i].data = whole.items[i].data;
        FUZZ_CHECK(skipped.items[i] == whole.items[i]);
    }

    std::vector<Item> kept;
    for (const Item& item : whole.items) {
        if (item.unsupported)
            continue;
        if (item.path.empty())
            return 0;  // nothing the writer can name
        kept.push_back(item);
    }
    Listing again = list(std::make_shared<Fuzz::ReadView>(Fuzz::memoryWith(write(kept))));
    FUZZ_CHECK(again.failure.empty());
    FUZZ_CHECK(again.items == kept);
    return 0;
}
