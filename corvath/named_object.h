#pragma once
// The records in which the storage client hands its listings to callers: a stored object (named object)
// with the versions the service keeps of it, and the table that turns a listing's attribute flags into a
// file-attribute mask.

#include <boost/multi_index/identity.hpp>
#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>
#include <cstdint>
#include <map>
#include <string>

namespace Corvath {

class NamedObject {
public:
    // One stored version. All-ones sizes and ordinals mean the listing did not give them.
    struct Version {
        std::string versionId;
        uint64_t size = ~0ull;
        uint64_t patchSize = ~0ull;
        uint64_t monotonicOrdinal = ~0ull;
        uint32_t fileAttributes = 0;
        int64_t stime = 0;  // seconds since 1970-01-01 00:00 UTC
        int64_t ctime = 0;
        int64_t mtime = 0;
        bool deleted = false;
        bool invalidFile = false;
        // The listing's metadata pairs, plus "corvath.objectid" and "corvath.objectCredential".
        std::map<std::string, std::string> metadata;
        int type = 2;    // 0 baseline, 1 patch, 2 none or unknown
        int format = 0;  // 1 bindiff, 2 vbi, 0 none or unknown
    };

    // Decimal version ids order numerically and before all others; the others order byte for byte.
    static bool versionIdLess(const std::string& a, const std::string& b);

    // Orders by stime, then by version identity: two versions stored in the same second are both kept,
    // so that a choice by time always sees each of them.
    struct StimeOrder {
        bool operator()(const Version& a, const Version& b) const {
            if (a.stime != b.stime)
                return a.stime < b.stime;
            return versionIdLess(a.versionId, b.versionId);
        }
    };

    struct ByStime {};
    struct ByMtime {};
    // Two orderings at once: by (stime, version id), unique, the order in which versions are read; and by
    // mtime, equal values kept in the order they were inserted.
    using Versions = boost::multi_index_container<
        Version,
        boost::multi_index::indexed_by<
            boost::multi_index::ordered_unique<boost::multi_index::tag<ByStime>,
                                               boost::multi_index::identity<Version>, StimeOrder>,
            boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByMtime>,
                                                   boost::multi_index::member<Version, int64_t, &Version::mtime>>>>;

    // Copies the version in; false when a version with the same stime and version id is already held
    // (the one held first stays).
    bool insertVersion(const Version& version) { return versions.insert(version).second; }

    std::string id;
    std::string fullpath;
    bool isDirectory = false;
    bool isDeleted = false;
    Versions versions;
    uint64_t generationId = ~0ull;  // all ones until the listing gives one
};

// Attribute name (compared byte for byte) to its bit in a version's fileAttributes.
const std::map<std::string, uint32_t>& fileAttributeNames();

}  // namespace Corvath
