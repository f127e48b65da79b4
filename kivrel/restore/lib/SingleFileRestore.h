#pragma once
// Helpers of the single-file restore (ZephalClientAdapter::restoreSingleFile) that the local restores and
// the tests use as well: the temporary part file's name, the object id of an empty object, the HTTP dates
// of the stored metadata and the placing of a file's recorded attributes and times.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/types.h"

namespace Ulvo {

// What the storage service sends as "X-Objectid" for an object without content: the SHA-1 of nothing.
extern const char* const EMPTY_OBJECT_ID;

// "<destination>.<part number as at least four lower-case hex digits>.part", beside the destination.
std::wstring partFileName(const std::wstring& destination, int32_t partNumber);
// The part number a file of the server path tries first (1 to 0xFFFF).
int32_t ownPartNumber(const std::wstring& serverPath);

// An HTTP date as a FILETIME count (100 ns since 1601 UTC); none when the text is no date.
std::optional<uint64_t> parseTimestamp(const std::string& text);

// The file attributes the "filesystem.*" flags of the metadata set (a flag counts when its value is exactly
// "true"); FILE_ATTRIBUTE_NORMAL when none does.
DWORD metadataAttributes(const std::map<std::string, std::string>& metadata);

// Gives the placed file its recorded attributes (read-only as the owner's write permission, the whole word
// in the extended attribute "user.attributes") and last-write time; the creation time, which Linux cannot
// set, goes to "user.creationtime". Never follows a link at the path. True when everything was applied;
// each failure is logged and the rest still applied.
bool applyFileMetadata(const std::wstring& destination, const std::map<std::string, std::string>& metadata);

}  // namespace Ulvo
