// Named-object records: the two orderings of an object's versions and the attribute-name table.

#include "corvath/named_object.h"

#include <gtest/gtest.h>

#include <vector>

using Corvath::NamedObject;

namespace {

NamedObject::Version version(int64_t stime, int64_t mtime, const std::string& versionId) {
    NamedObject::Version v;
    v.stime = stime;
    v.mtime = mtime;
    v.versionId = versionId;
    return v;
}

std::vector<std::string> idsByStime(const NamedObject& object) {
    std::vector<std::string> ids;
    for (const auto& v : object.versions.get<NamedObject::ByStime>())
        ids.push_back(v.versionId);
    return ids;
}

TEST(NamedObjectVersions, DefaultsAreUnset) {
    NamedObject::Version v;
    EXPECT_EQ(v.type, 2);
    EXPECT_EQ(v.format, 0);
    EXPECT_EQ(v.size, ~0ull);
    EXPECT_EQ(v.patchSize, ~0ull);
    EXPECT_EQ(v.monotonicOrdinal, ~0ull);
    EXPECT_EQ(v.stime, 0);
    EXPECT_FALSE(v.deleted);
}

// Two versions stored in the same second must both stay: dropping one would let a choice by time pick
// the other without knowing.
TEST(NamedObjectVersions, SameStimeKeepsBothOrderedByVersionId) {
    NamedObject object;
    EXPECT_TRUE(object.insertVersion(version(100, 1, "12")));
    EXPECT_TRUE(object.insertVersion(version(100, 2, "9")));
    EXPECT_TRUE(object.insertVersion(version(50, 3, "30")));
    EXPECT_FALSE(object.insertVersion(version(100, 4, "12")));  // the same version again
    EXPECT_EQ(idsByStime(object), (std::vector<std::string>{"30", "9", "12"}));
    EXPECT_EQ(object.versions.get<NamedObject::ByStime>().find(version(100, 0, "12"))->mtime, 1);
}

TEST(NamedObjectVersions, MtimeOrderKeepsInsertionOrderOfEqualValues) {
    NamedObject object;
    object.insertVersion(version(1, 5, "a"));
    object.insertVersion(version(2, 3, "b"));
    object.insertVersion(version(3, 5, "c"));
    std::vector<std::string> ids;
    for (const auto& v : object.versions.get<NamedObject::ByMtime>())
        ids.push_back(v.versionId);
    EXPECT_EQ(ids, (std::vector<std::string>{"b", "a", "c"}));
}

TEST(NamedObjectVersions, VersionIdOrderIsStrict) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    const Case cases[] = {
        {"9", "10", true},   {"10", "9", false}, {"007", "7", true},  {"7", "007", false},
        {"7", "7", false},   {"10", "1a", true}, {"1a", "2", false},  {"2", "1a", true},
        {"", "0", false},    {"0", "", true},    {"abc", "abd", true}, {"18446744073709551616", "9", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NamedObject::versionIdLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(FileAttributeNames, TableIsExactAndCaseSensitive) {
    const auto& names = Corvath::fileAttributeNames();
    EXPECT_EQ(names.size(), 12u);
    EXPECT_EQ(names.at("hidden"), 0x2u);
    EXPECT_EQ(names.at("invalid_file"), 0x100000u);
    EXPECT_EQ(names.count("Hidden"), 0u);
    uint32_t all = 0;
    for (const auto& [name, bit] : names) {
        EXPECT_EQ(bit & (bit - 1), 0u) << name;
        EXPECT_EQ(all & bit, 0u) << name;
        all |= bit;
    }
}

}  // namespace
