/*
 * Orders version ids, decimal ones by numeric value, and holds the table from file-attribute names
 * to their bits.
 */
#include "corvath/named_object.h"

#include <algorithm>
#include <string_view>

namespace Corvath {

namespace {

bool isDecimal(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view withoutLeadingZeros(const std::string& text) {
    size_t first = text.find_first_not_of('0');
    // All-zero text such as "000" yields an empty view, so every spelling of zero compares as the
    // same number.
    return first == std::string::npos ? std::string_view() : std::string_view(text).substr(first);
}

}  // namespace

bool NamedObject::versionIdLess(const std::string& a, const std::string& b) {
    bool decimalA = isDecimal(a), decimalB = isDecimal(b);
    // Decimal ids come first, so that the order stays a strict order over mixed ids.
    if (decimalA != decimalB)
        return decimalA;
    if (decimalA) {
        std::string_view x = withoutLeadingZeros(a), y = withoutLeadingZeros(b);
        // Once leading zeros are gone, fewer digits means a smaller number: "9" comes before "10".
        if (x.size() != y.size())
            return x.size() < y.size();
        if (x != y)
            return x < y;
        // Equal numbers written differently are still different ids.
    }
    // Decimal ids reach here only as equal numbers: "01" and "1" are the same number, and "01" <
    // "1" byte for byte.
    return a < b;
}

const std::map<std::string, uint32_t>& fileAttributeNames() {
    // Built once, on the first call.
    static const std::map<std::string, uint32_t> names = {
        {"alias", 0x10000},      {"archive", 0x20},
        {"compressed", 0x800},   {"directory", 0x10},
        {"encrypted", 0x4000},   {"hidden", 0x2},
        {"invalid_file", 0x100000}, {"not_content_indexed", 0x2000},
        {"readonly", 0x1},       {"symlink", 0x8000},
        {"system", 0x4},         {"temporary", 0x100},
    };
    return names;
}

}  // namespace Corvath
