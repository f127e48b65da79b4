#pragma once
// A restore definition as the account service sends it: a JSON object whose "files" array names files,
// folders and backup sets (each item may hold further items in its own "files"). Reading is strict: a
// known key of another JSON type, a backup-set id that is no decimal integer or an item that is no object
// makes the whole definition unreadable, so that no part of a restore is silently dropped. So do items
// nested more than 64 levels deep, for reading and for writing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarnel/json.h"

namespace Ulvo {

struct DefinitionItem {
    int64_t as_of_time = 0;
    int64_t size = 0;
    int64_t backupset_id = 0;
    int64_t stime = 0;
    bool recurse = true;
    bool exclude = true;  // an item is restored only when it says "exclude": false
    bool include_deleted = false;
    std::string type;
    std::string path;
    std::vector<DefinitionItem> files;  // nested items, walked before the item that holds them
};

struct DefinitionUnreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The definition's items split in their order into backup-set items (type "Backupset" with a
// "backupset_id") and the others, with the backup-set ids in the same order.
struct SplitDefinition {
    std::vector<Quarnel::JSON::Object> backupSetItems;
    std::vector<Quarnel::JSON::Object> otherItems;
    std::vector<int64_t> backupSetIds;
};

// One item with its nested items; DefinitionUnreadable when any of them breaks the rules above.
DefinitionItem readDefinitionItem(const Quarnel::JSON::Object& item);
// The items of a definition text; a text without "files" has none.
std::vector<DefinitionItem> readDefinition(const std::string& text);
SplitDefinition splitDefinition(const std::string& text);
// The definition text of the items without blanks, nested items included; empty text for no items.
std::string writeDefinition(const std::vector<Quarnel::JSON::Object>& items);
// The "as_of_time" of the first item that has one, else 0.
int64_t firstAsOfTime(const std::vector<Quarnel::JSON::Object>& items);

}  // namespace Ulvo
