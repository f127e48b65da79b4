// Reading and writing restore definitions.

#include "kivrel/restore/controllers/RestoreDefinition.h"

#include <charconv>

#include "quarnel/exception.h"
#include "quarnel/http/date.h"
#include "quarnel/string.h"

namespace JSON = Quarnel::JSON;

namespace Ulvo {

namespace {

// Items hold items: a definition nested deeper than any real selection is refused, so that neither this
// code nor the walks over its items recurse without bound on a fiber's stack.
constexpr size_t kMostNesting = 64;

// Depth starts at 1 for a top-level item, so with kMostNesting at 64 an item at depth 65 throws
// and 64 levels are accepted. readItem and writeItem both call this before they look at any key of
// the item.
void checkNesting(size_t depth) {
    if (depth > kMostNesting)
        throw DefinitionUnreadable("restore definition: items nested deeper than " + std::to_string(kMostNesting) +
                                   " levels");
}

// Takes only the exact alternative held in the JSON variant and converts nothing, so a "size" sent
// as a string or a "recurse" sent as a number throws DefinitionUnreadable naming the key.
template <class T>
const T& typed(const JSON::Value& value, const std::string& key) {
    const T* typedValue = std::get_if<T>(&value);
    if (!typedValue) throw DefinitionUnreadable("restore definition: wrong type of \"" + key + "\"");
    return *typedValue;
}

// The whole text must be consumed. "42" gives 42, but "", "42x", " 42" and a value outside int64_t
// (from_chars reports an error) all throw. from_chars accepts a leading minus, so "-7" gives -7.
int64_t decimal(const std::string& text) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        throw DefinitionUnreadable("restore definition: backupset_id is no decimal integer");
    return value;
}

// A text the HTTP-date parser cannot read comes back as a special ptime, and that becomes
// DefinitionUnreadable instead of a number of seconds.
int64_t httpDateSeconds(const std::string& text) {
    boost::posix_time::ptime time = Quarnel::HTTP::parseHttpDate(text.data(), text.size());
    if (time.is_special()) throw DefinitionUnreadable("restore definition: stime is no HTTP date");
    return ::secondsSinceEpoch(time);
}

const JSON::Object& asObject(const JSON::Value& value) {
    const JSON::Object* object = std::get_if<JSON::Object>(&value);
    if (!object) throw DefinitionUnreadable("restore definition: an item is no object");
    return *object;
}

// Parser errors, an unfinished text (the parser is not final) and invalid UTF-8 all become
// DefinitionUnreadable, so callers catch one type. A root that parses but is an array or a scalar
// is refused as well.
JSON::Value parse(const std::string& text) {
    JSON::Value root;
    try {
        JSON::Parser parser(root);
        parser.run(text);
        if (parser.error() || !parser.final()) throw DefinitionUnreadable("restore definition: no JSON text");
    } catch (const Quarnel::InvalidUnicodeException&) {
        throw DefinitionUnreadable("restore definition: invalid UTF-8");
    }
    if (!std::holds_alternative<JSON::Object>(root))
        throw DefinitionUnreadable("restore definition: no object");
    return root;
}

// Null when the root has no "files" key, which callers read as a definition with no items. A
// "files" value that is not an array throws.
const JSON::Array* filesOf(const JSON::Object& object) {
    auto it = object.find("files");
    return it == object.end() ? nullptr : &typed<JSON::Array>(it->second, "files");
}

// Declared ahead because writeItems and writeItem call each other for nested "files".
void writeItem(std::string& out, const JSON::Object& item, size_t depth);

// Every element must be an object. The depth is passed on unchanged because the items of this
// array sit at that depth.
void writeItems(std::string& out, const JSON::Array& items, size_t depth) {
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        writeItem(out, asObject(items[i]), depth);
    }
    out += ']';
}

void writeItem(std::string& out, const JSON::Object& item, size_t depth) {
    checkNesting(depth);
    out += '{';
    bool first = true;
    for (const auto& [key, value] : item) {
        if (!first) out += ',';
        first = false;
        out += JSON::quote(key);
        out += ':';
        // Each known key is checked for its type exactly as readItem checks it, so written text
        // reads back under the same rules. Keys come out in the object's own order, with no
        // whitespace.
        if (key == "as_of_time" || key == "size") {
            out += std::to_string(typed<int64_t>(value, key));
        } else if (key == "recurse" || key == "exclude" || key == "include_deleted") {
            out += typed<bool>(value, key) ? "true" : "false";
        } else if (key == "backupset_id") {
            // The id is parsed and printed again, so "007" is written as "7", still quoted as a
            // string.
            out += JSON::quote(std::to_string(decimal(typed<std::string>(value, key))));
        } else if (key == "files") {
            writeItems(out, typed<JSON::Array>(value, key), depth + 1);
        } else {
            // quote doubles the backslashes of a path, as JSON requires
            out += JSON::quote(typed<std::string>(value, key));
        }
    }
    out += '}';
}

// Missing keys keep the DefinitionItem defaults, so an item without "exclude" stays excluded.
// Nested items are read at depth + 1.
DefinitionItem readItem(const JSON::Object& object, size_t depth) {
    checkNesting(depth);
    DefinitionItem item;
    for (const auto& [key, value] : object) {
        if (key == "as_of_time")
            item.as_of_time = typed<int64_t>(value, key);
        else if (key == "size")
            item.size = typed<int64_t>(value, key);
        else if (key == "backupset_id")
            item.backupset_id = decimal(typed<std::string>(value, key));
        else if (key == "stime")
            item.stime = httpDateSeconds(typed<std::string>(value, key));
        else if (key == "recurse")
            item.recurse = typed<bool>(value, key);
        else if (key == "exclude")
            item.exclude = typed<bool>(value, key);
        else if (key == "include_deleted")
            item.include_deleted = typed<bool>(value, key);
        else if (key == "type")
            item.type = typed<std::string>(value, key);
        else if (key == "path")
            item.path = typed<std::string>(value, key);
        else if (key == "files") {
            for (const JSON::Value& nested : typed<JSON::Array>(value, key))
                item.files.push_back(readItem(asObject(nested), depth + 1));
        } else {
            // The result is thrown away. The call only enforces that a key outside the known set
            // is a string.
            typed<std::string>(value, key);  // unknown keys must still be texts
        }
    }
    return item;
}

}  // namespace

// Top-level items sit at depth 1.
DefinitionItem readDefinitionItem(const JSON::Object& object) { return readItem(object, 1); }

std::vector<DefinitionItem> readDefinition(const std::string& text) {
    JSON::Value root = parse(text);
    std::vector<DefinitionItem> items;
    if (const JSON::Array* files = filesOf(std::get<JSON::Object>(root)))
        for (const JSON::Value& item : *files) items.push_back(readDefinitionItem(asObject(item)));
    return items;
}

// Items keep their order. Each item is also kept as its raw JSON object, so it can later be
// written back out.
SplitDefinition splitDefinition(const std::string& text) {
    JSON::Value root = parse(text);
    SplitDefinition split;
    const JSON::Array* files = filesOf(std::get<JSON::Object>(root));
    if (!files) return split;
    for (const JSON::Value& value : *files) {
        const JSON::Object& item = asObject(value);
        // After this full check, the std::get calls below cannot fail: readItem has already
        // confirmed that "type" and "backupset_id" are strings and that the id is decimal.
        readDefinitionItem(item);  // refuses the whole definition before anything is listed
        auto type = item.find("type");
        auto id = item.find("backupset_id");
        bool isBackupSet =
            type != item.end() && std::get<std::string>(type->second) == "Backupset" && id != item.end();
        // An item of type "Backupset" without a "backupset_id" goes to otherItems.
        if (isBackupSet) {
            split.backupSetIds.push_back(decimal(std::get<std::string>(id->second)));
            split.backupSetItems.push_back(item);
        } else {
            split.otherItems.push_back(item);
        }
    }
    return split;
}

// The items are copied into an array so that writeItems can be reused. Two items come out as
// {"files":[{...},{...}]}.
std::string writeDefinition(const std::vector<JSON::Object>& items) {
    if (items.empty()) return std::string();
    std::string out = "{\"files\":";
    JSON::Array array(items.begin(), items.end());
    writeItems(out, array, 1);
    out += '}';
    return out;
}

// Only the first item that carries the key counts. A non-integer value there throws instead of
// being skipped.
int64_t firstAsOfTime(const std::vector<JSON::Object>& items) {
    for (const JSON::Object& item : items) {
        auto it = item.find("as_of_time");
        if (it != item.end()) return typed<int64_t>(it->second, "as_of_time");
    }
    return 0;
}

}  // namespace Ulvo
