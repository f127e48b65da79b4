#pragma once
// JSON values, the parser that fills them from text and the writer that prints them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "quarnel/ragel.h"

namespace Quarnel::JSON {

class Value;
using Null = std::nullptr_t;
using Array = std::vector<Value>;
// Keys ordered by their bytes as unsigned values.
using Object = std::map<std::string, Value>;
using ValueVariant = std::variant<Null, bool, int64_t, double, std::string, Array, Object>;

// A JSON value; read it with std::get / std::get_if / std::holds_alternative. Copying, destroying and
// writing walk the tree with an explicit stack, so a document nested thousands of levels deep does not
// exhaust a fiber's stack.
class Value : public ValueVariant {
public:
    using ValueVariant::ValueVariant;

    Value() = default;
    Value(const Value& other);
    Value(Value&& other) noexcept = default;
    ~Value();

    Value& operator=(const Value& other);
    // Safe when other lives inside this value's own tree.
    Value& operator=(Value&& other) noexcept;
    // Any alternative (a string, an Array, an int64_t ...); the new contents are built before the old
    // ones go, so that they may come from this value's own tree.
    template <class T, class = std::enable_if_t<!std::is_base_of_v<ValueVariant, std::decay_t<T>>>>
    Value& operator=(T&& value)
    {
        ValueVariant::operator=(ValueVariant(std::forward<T>(value)));
        return *this;
    }

    bool operator==(const Value& other) const;

    ValueVariant& variant() { return *this; }
    const ValueVariant& variant() const { return *this; }

private:
    void copyFrom(const Value& other);
};

inline bool isNull(const Value& value)
{
    return std::holds_alternative<Null>(value);
}

// Parses JSON text into a caller's root value through the runs of RagelParser. After a run, error()
// tells that the text is malformed and final() that it holds one complete value.
class Parser : public RagelParserWithStack {
public:
    explicit Parser(Value& root);

    void init() override;
    bool complete() const override { return false; }
    bool final() const override;
    bool error() const override { return cs == 0; }

protected:
    void exec() override;

private:
    // The root at the bottom, the value being filled at the top; pointers into the root's tree.
    std::vector<Value*> values;
    bool isDouble = false;
    bool hasEscape = false;
};

// Writes the value indented by four blanks a level, with no line feed at the end.
std::ostream& operator<<(std::ostream& os, const Value& value);
void printValue(std::ostream& os, const Value& value, int level = 0);

// The bytes of a string token, quotes included, decoded.
std::string unescape(std::string_view token);
// A byte string as a quoted JSON string.
std::string quote(std::string_view text);

}  // namespace Quarnel::JSON
