#pragma once
// Reading the storage service's XML listings as they stream in: named-object pages and backup-set
// lists. Each named object reaches the callback when its element ends, so a page needs memory for one
// object only. A reference the document does not define, or a malformed document, ends the read with
// std::invalid_argument "Invalid XML!".

#include <cstdint>
#include <functional>
#include <string>

#include "corvath/named_object.h"
#include "quarnel/streams/stream.h"

namespace Corvath {

struct BackupSet {
    uint64_t id = ~0ull;  // all ones when the listing gives none
    std::string name;
};

// What a listing page says about the listing beyond its objects.
struct ListingPage {
    bool isTruncated = true;  // only the text "false" clears it
    std::string nextBeginName;
    std::string lastName;  // fullpath of the last named object that ended on the page
    uint64_t nextMonotonicOrdinal = ~0ull;
    uint64_t totalQuotaUsed = ~0ull;
    uint64_t totalFileCount = ~0ull;
};

using NamedObjectCallback = std::function<void(const NamedObject&)>;
using BackupSetCallback = std::function<void(const BackupSet&)>;

// Reads one page to the end of the stream; a document that merely ends early counts as far as it went.
ListingPage readListingPage(Quarnel::Stream& stream, const NamedObjectCallback& callback);
void readBackupSets(Quarnel::Stream& stream, const BackupSetCallback& callback);

// The cursor that continues a listing right after lastName: its immediate successor in byte order, so
// that no name of which lastName is a prefix is skipped.
std::string listingCursorAfter(const std::string& lastName);

// One reference ("&amp;", "&#233;", "&#xE9;") as UTF-8; std::invalid_argument for any other name and for
// a number that is no XML character.
std::string decodeEntity(const std::string& reference);
// The text with every reference replaced; an "&" that starts no reference is refused like an unknown one.
std::string decodeEntities(const std::string& text);

}  // namespace Corvath
