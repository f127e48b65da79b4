/*
 * Implements the JSON value tree's copy, comparison, assignment and destruction without unbounded
 * recursion, its indented printing, and the escaping and unescaping of string tokens. Copy and
 * comparison walk explicit stacks of node pairs, destruction recurses only to a fixed depth and
 * then flattens what is left through a list, and the printer keeps a stack of open containers.
 * quote escapes text for the printer; unescape decodes a quoted token and joins UTF-16 surrogate
 * pairs into one UTF-8 sequence.
 */
#include "quarnel/json.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "quarnel/string.h"

namespace Quarnel::JSON {

namespace {

// Only a non-empty array or object counts; empty containers and scalars need no nested handling.
bool hasChildren(const Value& value)
{
    if (auto array = std::get_if<Array>(&value))
        return !array->empty();
    if (auto object = std::get_if<Object>(&value))
        return !object->empty();
    return false;
}

}  // namespace

Value::Value(const Value& other) : ValueVariant()
{
    // The base starts as null, and copyFrom then rebuilds the whole tree without recursion.
    copyFrom(other);
}

// How deep the destructors of the calling thread are nested right now.
thread_local int destructionDepth = 0;

Value::~Value()
{
    // Scalars and empty containers have nothing whose destruction could nest.
    if (!hasChildren(*this))
        return;
    // Shallow trees go the quick way, member by member; past a modest depth, nested containers are moved
    // out and emptied one at a time, so that destruction never recurses deeper than that.
    const int recursionLimit = 32;
    // Below the limit, clearing the container runs each child's destructor here, one level deeper.
    if (destructionDepth < recursionLimit) {
        ++destructionDepth;
        if (auto array = std::get_if<Array>(this))
            array->clear();
        else
            std::get_if<Object>(this)->clear();
        --destructionDepth;
        return;
    }
    // Each value popped from the list has its nested children moved onto the list before it is
    // destroyed, so it dies holding only childless members and the list, not the call stack,
    // carries the depth.
    std::vector<Value> pending;
    auto detach = [&pending](Value& value) {
        if (auto array = std::get_if<Array>(&value)) {
            for (Value& element : *array)
                if (hasChildren(element))
                    pending.push_back(std::move(element));
        } else if (auto object = std::get_if<Object>(&value)) {
            for (auto& member : *object)
                if (hasChildren(member.second))
                    pending.push_back(std::move(member.second));
        }
    };
    detach(*this);
    while (!pending.empty()) {
        // Moved out of the list first, since detach may grow the list and move its storage.
        Value value = std::move(pending.back());
        pending.pop_back();
        detach(value);
    }
}

Value& Value::operator=(const Value& other)
{
    if (this != &other) {
        Value copy(other);
        // The copy is made in full before *this changes, so a throwing copy leaves *this as it
        // was, and other may even lie inside *this.
        ValueVariant::operator=(std::move(copy.variant()));
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept
{
    if (this != &other) {
        // Take other out first: it may be a member of the tree that the assignment destroys.
        Value taken(std::move(other));
        ValueVariant::operator=(std::move(taken.variant()));
    }
    return *this;
}

void Value::copyFrom(const Value& other)
{
    // An explicit stack of source and target pairs stands in for recursion, so deep trees cannot
    // overflow the call stack.
    std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
    while (!work.empty()) {
        auto [source, target] = work.back();
        work.pop_back();
        if (auto array = std::get_if<Array>(source)) {
            // Sized before any pointer to its elements is pushed, so later growth cannot move
            // them.
            Array& copy = target->emplace<Array>(array->size());
            for (size_t i = 0; i < array->size(); ++i)
                work.emplace_back(&(*array)[i], &copy[i]);
        } else if (auto object = std::get_if<Object>(source)) {
            Object& copy = target->emplace<Object>();
            for (const auto& [key, value] : *object)
                work.emplace_back(&value, &copy.try_emplace(copy.end(), key)->second);
        } else {
            target->variant() = source->variant();
        }
    }
}

bool Value::operator==(const Value& other) const
{
    std::vector<std::pair<const Value*, const Value*>> work{{this, &other}};
    while (!work.empty()) {
        auto [a, b] = work.back();
        work.pop_back();
        // Differing alternatives mean unequal; after this test the std::get calls below find the
        // same alternative as a.
        if (a->index() != b->index())
            return false;
        if (auto array = std::get_if<Array>(a)) {
            const Array& otherArray = std::get<Array>(*b);
            if (array->size() != otherArray.size())
                return false;
            for (size_t i = 0; i < array->size(); ++i)
                work.emplace_back(&(*array)[i], &otherArray[i]);
        } else if (auto object = std::get_if<Object>(a)) {
            const Object& otherObject = std::get<Object>(*b);
            if (object->size() != otherObject.size())
                return false;
            // Members are compared pairwise in iteration order, so both objects must list the same
            // keys in the same order.
            for (auto i = object->begin(), j = otherObject.begin(); i != object->end(); ++i, ++j) {
                if (i->first != j->first)
                    return false;
                work.emplace_back(&i->second, &j->second);
            }
        } else if (auto text = std::get_if<std::string>(a)) {
            if (*text != std::get<std::string>(*b))
                return false;
        } else if (auto integer = std::get_if<int64_t>(a)) {
            if (*integer != std::get<int64_t>(*b))
                return false;
        } else if (auto number = std::get_if<double>(a)) {
            if (*number != std::get<double>(*b))
                return false;
        } else if (auto flag = std::get_if<bool>(a)) {
            if (*flag != std::get<bool>(*b))
                return false;
        }
    }
    return true;
}

namespace {

// The shortest text that reads back as the same double; an integral value keeps a point so that it
// reads back as a double, not an integer.
void printDouble(std::ostream& os, double number)
{
    // NaN has no JSON form and is written as null.
    if (std::isnan(number)) {
        os << "null";
        return;
    }
    if (std::isinf(number)) {
        // Out of range for a double, so it reads back as the same infinity.
        os << (number < 0 ? "-1e999" : "1e999");
        return;
    }
    char text[32];
    // Without a format, to_chars writes the shortest round-trip form, e.g. 0.1 as "0.1" and 3.0 as
    // "3", which then gets ".0"; 1e300 comes out as "1e+300" and keeps its exponent.
    auto result = std::to_chars(text, text + sizeof text, number);
    std::string_view written(text, result.ptr - text);
    os << written;
    if (written.find_first_of(".e") == std::string_view::npos)
        os << ".0";
}

void printScalar(std::ostream& os, const Value& value)
{
    // Alternatives by index: null, bool, int64_t, double, string, Array, Object; containers reach
    // here only when empty.
    switch (value.index()) {
    case 0:
        os << "null";
        break;
    case 1:
        os << (std::get<bool>(value) ? "true" : "false");
        break;
    case 2:
        os << std::get<int64_t>(value);
        break;
    case 3:
        printDouble(os, std::get<double>(value));
        break;
    case 4:
        os << quote(std::get<std::string>(value));
        break;
    case 5:
        os << "[ ]";
        break;
    case 6:
        os << "{ }";
        break;
    }
}

// One open container of the writer.
struct Frame {
    // Exactly one of array and object is set, and the matching iterator walks it.
    const Array* array;
    const Object* object;
    Array::const_iterator element;
    Object::const_iterator member;
    // Indentation level of the container's brackets; its members sit one level deeper.
    int level;
    bool first = true;

    bool atEnd() const { return array ? element == array->end() : member == object->end(); }
};

}  // namespace

void printValue(std::ostream& os, const Value& value, int level)
{
    // Blanks for the deepest indentation so far; each line writes a prefix of it.
    std::string blanks;
    auto indent = [&](int level) {
        // Four blanks per level; blanks grows to twice the width needed, e.g. level 2 needs 8 and
        // leaves 16, so deeper lines rarely reallocate.
        size_t width = 4 * size_t(level);
        if (blanks.size() < width)
            blanks.resize(2 * width, ' ');
        os.write(blanks.data(), width);
    };
    std::vector<Frame> frames;
    const Value* next = &value;
    int nextLevel = level;
    for (;;) {
        // next is the value due after its indent or key; a container opens a frame instead of
        // recursing.
        if (next) {
            if (!hasChildren(*next)) {
                printScalar(os, *next);
            } else if (auto array = std::get_if<Array>(next)) {
                os << "[\n";
                frames.push_back({array, nullptr, array->begin(), {}, nextLevel});
            } else {
                auto object = std::get_if<Object>(next);
                os << "{\n";
                frames.push_back({nullptr, object, {}, object->begin(), nextLevel});
            }
            next = nullptr;
        }
        if (frames.empty())
            break;
        Frame& frame = frames.back();
        if (frame.atEnd()) {
            os << '\n';
            indent(frame.level);
            os << (frame.array ? ']' : '}');
            frames.pop_back();
            continue;
        }
        if (!frame.first)
            os << ",\n";
        frame.first = false;
        indent(frame.level + 1);
        if (frame.array) {
            // The iterator moves on before next is written, so the frame is ready for the
            // following member.
            next = &*frame.element++;
        } else {
            os << quote(frame.member->first) << " : ";
            next = &frame.member->second;
            ++frame.member;
        }
        nextLevel = frame.level + 1;
    }
}

std::ostream& operator<<(std::ostream& os, const Value& value)
{
    printValue(os, value, 0);
    return os;
}

namespace {

void appendUtf8(std::string& out, uint32_t code)
{
    // Example: 0xE9 becomes 0xC3 0xA9; 0x800 and above take three bytes, 0x10000 and above four.
    if (code < 0x80) {
        out += char(code);
    } else if (code < 0x800) {
        out += char(0xC0 | code >> 6);
        out += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += char(0xE0 | code >> 12);
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    } else {
        out += char(0xF0 | code >> 18);
        out += char(0x80 | (code >> 12 & 0x3F));
        out += char(0x80 | (code >> 6 & 0x3F));
        out += char(0x80 | (code & 0x3F));
    }
}

}  // namespace

std::string unescape(std::string_view token)
{
    // The token includes its quotes, which are dropped; a token shorter than two characters gives
    // empty text.
    std::string_view body = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
    size_t backslash = body.find('\\');
    if (backslash == std::string_view::npos)
        return std::string(body);

    std::string out;
    out.reserve(body.size());
    out.append(body.substr(0, backslash));
    uint32_t highSurrogate = 0;  // the unit of the u escape just appended, when it opens a pair
    size_t i = backslash;
    while (i < body.size()) {
        if (body[i] != '\\') {
            // Copies the run up to the next backslash in one append; an unescaped run ends any
            // surrogate pair.
            size_t next = std::min(body.find('\\', i), body.size());
            out.append(body.substr(i, next - i));
            i = next;
            highSurrogate = 0;
            continue;
        }
        // A lone backslash at the end is dropped.
        if (i + 1 >= body.size())
            break;
        char escape = body[i + 1];
        i += 2;
        uint32_t unit = 0;
        switch (escape) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
            // Up to four hex digits, fewer at the end of the body; std::max turns a negative
            // hexValue result into 0.
            for (int k = 0; k < 4 && i < body.size(); ++k, ++i)
                unit = unit << 4 | std::max(hexValue(body[i]), 0);
            if (highSurrogate && unit >= 0xDC00 && unit <= 0xDFFF) {
                // A low surrogate right after a high one: the high one's three UTF-8 bytes are
                // taken back and the pair written as one code point, e.g. D800 DC00 gives 0x10000.
                out.resize(out.size() - 3);
                appendUtf8(out, 0x10000 + ((highSurrogate - 0xD800) << 10) + (unit - 0xDC00));
                highSurrogate = 0;
            } else {
                appendUtf8(out, unit);
                highSurrogate = unit >= 0xD800 && unit <= 0xDBFF ? unit : 0;
            }
            continue;
        // Any other escaped character stands for itself, as with a quote, a backslash or a slash.
        default: out += escape; break;
        }
        highSurrogate = 0;
    }
    return out;
}

std::string quote(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        // Bytes 0x20 and up other than quote and backslash, those of UTF-8 sequences included, are
        // copied in runs.
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text.substr(start, i - start));
        start = i + 1;
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    out.append(text.substr(start));
    out += '"';
    return out;
}

}  // namespace Quarnel::JSON
