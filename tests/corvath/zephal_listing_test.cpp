// Listings through the storage client against the fake storage service: the query as sent, thousands of
// names over many pages (prefixes of each other, references, non-ASCII, high bytes), with and without
// the service's next-name marker, deflated replies, backup sets, and pages that cannot continue.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <set>

#include "corvath/storage_peers.h"
#include "corvath/test_support.h"
#include "corvath/zephal_client.h"
#include "quarnel/iomanager.h"
#include "support/run_on_fiber.h"

using Corvath::NamedObject;
using Corvath::ZephalClient;
using StorageTest::StorageFake;
using TestSupport::runOnFiber;

namespace {

constexpr uint64_t kContainer = 42;

std::string objectJson(const std::string& name) {
    return "{\"fullpath_hex\": \"" + CorvathTest::hex(name) + "\"}";
}

std::string config(const std::vector<std::string>& names, const std::string& options) {
    std::string objects;
    for (const std::string& name : names)
        objects += (objects.empty() ? "" : ", ") + objectJson(name);
    return "{\"containers\": {\"42\": {\"objects\": [" + objects +
           "], \"backupSets\": [{\"id\": 5, \"name\": \"Daily & weekly\", \"objects\": [\"b\", \"a/x\"]},"
           " {\"id\": 6, \"name\": \"caf\\u00e9\"}]}}" +
           (options.empty() ? "" : ", " + options) + "}";
}

// Names that are prefixes of each other, that hold markup characters, non-ASCII text, and bytes 0x7F and
// 0xFF where a cursor built by raising the last byte would skip or wrap.
std::vector<std::string> trickyNames() {
    return {
        "a", "a/", "a/x", "a/x ", "a/x!", "a/x/", "a/x/y", "a/xa", "a/y", "a&b", "a<b>", "a\"q\"", "a'q'",
        "R&D/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xF0\x9F\x98\x80", "z\x7F", "z\x7F!", "z\x7F\x7F", "z\x80",
        "z\xFF", "z\xFF!", "z\xFF\xFF", "\xFF", "\xFF\xFF",
    };
}

std::vector<std::string> manyNames(size_t count) {
    std::vector<std::string> names = trickyNames();
    for (size_t i = 0; names.size() < count; ++i) {
        std::string name = "dir" + std::to_string(i % 37) + "/file" + std::to_string(i);
        names.push_back(name);
        if (i % 5 == 0)
            names.push_back(name + "/");  // its own prefix comes first
        if (i % 11 == 0)
            names.push_back(name + "&amp; \xC3\xA9");
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

class ZephalListing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { fake = new StorageFake("{}"); }
    static void TearDownTestSuite() { delete fake; }
    void SetUp() override { fake->clearRecords(); }

    std::vector<std::string> listAll(ZephalClient::ListOptions options = {}) {
        options.recurse = true;
        std::vector<std::string> names;
        runOnFiber(io, [&] {
            client.list(options, [&](const NamedObject& o) { names.push_back(o.fullpath); });
        });
        return names;
    }

    static StorageFake* fake;
    Quarnel::IOManager io{2};
    ZephalClient client{StorageTest::makeChain(io), fake->uri(), kContainer};
};

StorageFake* ZephalListing::fake;

TEST_F(ZephalListing, QueryAsSent) {
    fake->configure(config({"a"}, ""));
    ZephalClient::ListOptions defaults;
    ZephalClient::ListOptions full;
    full.prefix = "p/q r";
    full.beginName = "b&c";
    full.limit = 10;
    full.versionLimit = 2;
    full.lowerMonotonicLimit = 3;
    full.lowerGenerationId = 4;
    full.filterValidFiles = "x";
    full.modifiedSince = "s";
    full.modifiedBefore = "t";
    full.fullPaths = {"b/2", "a/1"};
    full.includeDirectories = false;
    full.includeMetadata = true;
    struct Case {
        ZephalClient::ListOptions options;
        std::string query;
    };
    const Case cases[] = {
        {defaults,
         "ExcludeDeletedFiles=0&ExcludeDeleteVersions=0&ExcludeHiddenPatches=0&IncludeDirectories=1&"
         "IncludeMetadata=0&IncludeObjectId=0&IncludeVersions=0&Recurse=0&ReverseVersionOrder=0"},
        {full,
         "BeginName=b%26c&ExcludeDeletedFiles=0&ExcludeDeleteVersions=0&ExcludeHiddenPatches=0&FilterValidFiles=x&"
         "FullPath=a/1&FullPath=b/2&IncludeDirectories=0&IncludeMetadata=1&IncludeObjectId=0&IncludeVersions=0&"
         "Limit=10&LowerGenerationID=4&LowerMonotonicLimit=3&ModifiedBefore=t&ModifiedSince=s&Prefix=p/q+r&"
         "Recurse=0&ReverseVersionOrder=0&VersionLimit=2"},
    };
    for (const Case& c : cases) {
        fake->clearRecords();
        runOnFiber(io, [&] { client.list(c.options, [](const NamedObject&) {}); });
        const auto records = fake->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(std::get<std::string>(records[0].at("path")), "/namedObjects/42");
        EXPECT_EQ(std::get<std::string>(records[0].at("raw_query")), c.query);
    }
}

// Every name exactly once and in order, whatever the page boundaries and whether the service names the
// next page or leaves the client to continue after the last name.
TEST_F(ZephalListing, ThousandsOfNamesOverManyPages) {
    const std::vector<std::string> many = manyNames(4000);
    const std::vector<std::string> tricky = [] {
        std::vector<std::string> n = trickyNames();
        std::sort(n.begin(), n.end());
        return n;
    }();
    struct Case {
        const std::vector<std::string>* names;
        std::string options;
    };
    const Case cases[] = {
        {&many, "\"page_size\": 97"},
        {&many, "\"page_size\": 250, \"next_begin_name\": false, \"numeric_references\": true"},
        {&many, "\"page_size\": 1000, \"deflate\": true"},
        // A page boundary after every name.
        {&tricky, "\"page_size\": 1, \"next_begin_name\": false"},
        {&tricky, "\"page_size\": 2, \"numeric_references\": true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        fake->configure(config(*c.names, c.options));
        fake->clearRecords();
        EXPECT_EQ(listAll(), *c.names);
        EXPECT_GT(fake->records().size(), c.names->size() / 1001);
    }
}

TEST_F(ZephalListing, DeflatedRepliesAreInflated) {
    fake->configure(config({"a", "b"}, "\"deflate\": true"));
    EXPECT_EQ(listAll(), (std::vector<std::string>{"a", "b"}));
    const auto headers = std::get<Quarnel::JSON::Array>(fake->records().at(0).at("headers"));
    bool asked = false;
    for (const auto& h : headers) {
        const auto& pair = std::get<Quarnel::JSON::Array>(h);
        if (std::get<std::string>(pair[0]) == "Accept-Encoding")
            asked = std::get<std::string>(pair[1]) == "deflate";
    }
    EXPECT_TRUE(asked);
}

TEST_F(ZephalListing, DateOfTheFirstReply) {
    fake->configure(config({"a"}, ""));
    boost::posix_time::ptime date;
    runOnFiber(io, [&] { date = client.list(ZephalClient::ListOptions(), [](const NamedObject&) {}); });
    ASSERT_FALSE(date.is_not_a_date_time());
    const auto now = boost::posix_time::second_clock::universal_time();
    EXPECT_LT((now - date).total_seconds(), 60);
}

TEST_F(ZephalListing, PagesThatCannotContinue) {
    struct Case {
        std::string body;
        bool eof;
    };
    const Case cases[] = {
        // Truncated with no object to continue after.
        {"<ObjectList><IsTruncated>true</IsTruncated></ObjectList>", true},
        {"<ObjectList></ObjectList>", true},
        // Sends its own first page again and again.
        {"<ObjectList><NamedObject><fullpath>a</fullpath></NamedObject><IsTruncated>true</IsTruncated>"
         "<NextBeginName>a</NextBeginName></ObjectList>",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        fake->configure("{\"script\": [{\"path\": \"/namedObjects/42\", \"times\": -1, \"body\": " +
                        StorageTest::quoted(c.body) + "}]}");
        ZephalClient::ListOptions options;
        options.beginName = "a";
        if (c.eof) {
            EXPECT_THROW(runOnFiber(io, [&] { client.list(options, [](const NamedObject&) {}); }),
                         Quarnel::UnexpectedEofException);
        } else {
            EXPECT_THROW(runOnFiber(io, [&] { client.list(options, [](const NamedObject&) {}); }),
                         std::invalid_argument);
        }
        options.singlePage = true;
        EXPECT_NO_THROW(runOnFiber(io, [&] { client.list(options, [](const NamedObject&) {}); }));
    }
}

TEST_F(ZephalListing, BackupSets) {
    fake->configure(config({"a/x", "b", "c"}, ""));
    std::vector<Corvath::BackupSet> sets;
    std::vector<std::string> names;
    runOnFiber(io, [&] {
        client.listBackupSets({}, [&](const Corvath::BackupSet& s) { sets.push_back(s); });
        client.listBackupSet(5, {}, [&](const NamedObject& o) { names.push_back(o.fullpath); });
    });
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, 5u);
    EXPECT_EQ(sets[0].name, "Daily & weekly");
    EXPECT_EQ(sets[1].id, 6u);
    EXPECT_EQ(sets[1].name, "caf\xC3\xA9");
    EXPECT_EQ(names, (std::vector<std::string>{"a/x", "b"}));
    const auto records = fake->records();
    EXPECT_EQ(std::get<std::string>(records[0].at("target")),
              "/backupSets/42?IncludeVersions=0&ReverseVersionOrder=0");
    EXPECT_EQ(std::get<std::string>(records[1].at("path")), "/backupSets/42/5");
}

}  // namespace
