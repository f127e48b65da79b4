// Listing pages and backup-set lists read from XML, references, and the cursor that continues a listing.

#include "corvath/storage_listing.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <stdexcept>
#include <vector>

#include "quarnel/streams/memory.h"

using Corvath::NamedObject;

namespace {

struct Read {
    std::vector<NamedObject> objects;
    Corvath::ListingPage page;
};

Read readPage(const std::string& xml) {
    Quarnel::MemoryStream stream;
    stream.write(xml.data(), xml.size());
    stream.seek(0);
    Read result;
    result.page = Corvath::readListingPage(stream, [&](const NamedObject& o) { result.objects.push_back(o); });
    return result;
}

std::string failure(const std::string& xml) {
    try {
        readPage(xml);
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const boost::bad_lexical_cast&) {
        return "bad number";
    }
    return "read";
}

std::string objectList(const std::string& inner) { return "<?xml version=\"1.0\"?><ObjectList>" + inner + "</ObjectList>"; }

const char* const kFullPage = R"(<?xml version="1.0" encoding="UTF-8"?>
<ObjectList>
  <NamedObject type="directory" deleted="true">
    <id>obj&#x31;</id>
    <fullpath>C:\R&amp;D\caf&#233;\&#x1F600;&lt;x&gt;</fullpath>
    <generationId>42</generationId>
    <Version type="patch" format="vbi" deleted="true">
      <versionId>12</versionId>
      <size>1000</size>
      <patchSize>77</patchSize>
      <stime>Sun, 06 Nov 1994 08:49:37 GMT</stime>
      <mtime>Sunday, 06-Nov-94 08:49:37 GMT</mtime>
      <ctime>Sun Nov  6 08:49:37 1994</ctime>
      <monotonicOrdinal>5</monotonicOrdinal>
      <objectId>oid-&amp;-1</objectId>
      <objectCredential>cred=a&amp;b</objectCredential>
      <fileAttributes hidden="true" readonly="true" system="false" colour="true" invalid_file="true"/>
      <metadata name="k&amp;1" value="v&#x20;&lt;1&gt;"/>
      <metadata name="dropped" value="x"></metadata>
    </Version>
    <Version type="baseline" format="bindiff">
      <versionId>9</versionId>
      <stime>Sun, 06 Nov 1994 08:49:37 GMT</stime>
    </Version>
    <Version>
      <versionId>12</versionId>
      <stime>Sun, 06 Nov 1994 08:49:37 GMT</stime>
    </Version>
  </NamedObject>
  <NamedObject><fullpath>b</fullpath><Version><versionId>1</versionId></Version></NamedObject>
  <IsTruncated>true</IsTruncated>
  <NextBeginName>b/&#99;</NextBeginName>
  <NextMonotonicOrdinal>6</NextMonotonicOrdinal>
  <TotalQuotaUsed>123</TotalQuotaUsed>
  <TotalFileCount>2</TotalFileCount>
</ObjectList>)";

TEST(StorageListingPage, ReadsEveryField) {
    Read r = readPage(kFullPage);
    ASSERT_EQ(r.objects.size(), 2u);
    const NamedObject& o = r.objects[0];
    EXPECT_EQ(o.id, "obj1");
    EXPECT_EQ(o.fullpath, "C:\\R&D\\caf\xC3\xA9\\\xF0\x9F\x98\x80<x>");
    EXPECT_TRUE(o.isDirectory);
    EXPECT_TRUE(o.isDeleted);
    EXPECT_EQ(o.generationId, 42u);
    // Same stime twice with different ids: both kept, by id; the repeat of id 12 is refused.
    ASSERT_EQ(o.versions.size(), 2u);
    auto it = o.versions.get<NamedObject::ByStime>().begin();
    const NamedObject::Version& baseline = *it++;
    const NamedObject::Version& v = *it;
    EXPECT_EQ(baseline.versionId, "9");
    EXPECT_EQ(baseline.type, 0);
    EXPECT_EQ(baseline.format, 1);
    EXPECT_EQ(baseline.size, ~0ull);
    EXPECT_EQ(v.versionId, "12");
    EXPECT_EQ(v.type, 1);
    EXPECT_EQ(v.format, 2);
    EXPECT_TRUE(v.deleted);
    EXPECT_EQ(v.size, 1000u);
    EXPECT_EQ(v.patchSize, 77u);
    EXPECT_EQ(v.monotonicOrdinal, 5u);
    EXPECT_EQ(v.stime, 784111777);
    EXPECT_EQ(v.mtime, 784111777);
    EXPECT_EQ(v.ctime, 784111777);
    EXPECT_EQ(v.fileAttributes, 0x3u | 0x100000u);
    EXPECT_TRUE(v.invalidFile);
    EXPECT_EQ(v.metadata, (std::map<std::string, std::string>{{"corvath.objectCredential", "cred=a&b"},
                                                             {"corvath.objectid", "oid-&-1"},
                                                             {"k&1", "v <1>"}}));
    EXPECT_EQ(r.objects[1].fullpath, "b");
    EXPECT_FALSE(r.objects[1].isDirectory);
    EXPECT_EQ(r.objects[1].versions.begin()->type, 2);

    EXPECT_TRUE(r.page.isTruncated);
    EXPECT_EQ(r.page.nextBeginName, "b/c");
    EXPECT_EQ(r.page.lastName, "b");
    EXPECT_EQ(r.page.nextMonotonicOrdinal, 6u);
    EXPECT_EQ(r.page.totalQuotaUsed, 123u);
    EXPECT_EQ(r.page.totalFileCount, 2u);
}

TEST(StorageListingPage, TruncationAndStrayContent) {
    struct Case {
        std::string inner;
        bool truncated;
        size_t objects;
    };
    const Case cases[] = {
        {"<NamedObject><fullpath>a</fullpath></NamedObject>", true, 1},
        {"<IsTruncated>false</IsTruncated>", false, 0},
        {"<IsTruncated>FALSE</IsTruncated>", true, 0},
        // Version and text before any object go nowhere.
        {"<Version><versionId>1</versionId></Version><fullpath>x</fullpath><IsTruncated>false</IsTruncated>",
         false, 0},
    };
    for (const auto& c : cases) {
        Read r = readPage(objectList(c.inner));
        EXPECT_EQ(r.page.isTruncated, c.truncated) << c.inner;
        EXPECT_EQ(r.objects.size(), c.objects) << c.inner;
    }
}

// Names must not collapse into one: an unknown reference or a numeric one that is no character ends the
// read instead of adding nothing.
TEST(StorageListingPage, Refusals) {
    struct Case {
        std::string inner;
        std::string error;
    };
    const Case cases[] = {
        {"<NamedObject><fullpath>a&nbsp;b</fullpath></NamedObject>", "Invalid XML!"},
        {"<NamedObject><fullpath>a&#0;b</fullpath></NamedObject>", "Invalid XML!"},
        {"<NamedObject><fullpath>a&#xD800;b</fullpath></NamedObject>", "Invalid XML!"},
        {"<NamedObject><fullpath>a&#x110000;b</fullpath></NamedObject>", "Invalid XML!"},
        {"<NamedObject><size>&foo;</size></NamedObject>", "Invalid XML!"},
        {"<NamedObject><Version><metadata name=\"a&b\" value=\"\"/></Version></NamedObject>", "Invalid XML!"},
        {"<NamedObject><Version><metadata name=\"a&bogus;\" value=\"\"/></Version></NamedObject>", "Invalid XML!"},
        {"<NamedObject><fullpath>a</fullpat></NamedObject>", "Invalid XML!"},
        {"<NamedObject><Version/><fullpath>a</fullpath></Version></NamedObject>", "Invalid XML!"},
        {"<NamedObject><Version><size>-1</size></Version></NamedObject>", "bad number"},
        {"<NamedObject><Version><size>18446744073709551616</size></Version></NamedObject>", "bad number"},
        {"<NamedObject><Version><size>18446744073709551615</size></Version></NamedObject>", "read"},
        {"<NamedObject><generationId> 1</generationId></NamedObject>", "bad number"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(objectList(c.inner)), c.error) << c.inner;
}

TEST(StorageListingPage, DocumentEndingEarlyCountsAsFarAsRead) {
    Read r = readPage("<ObjectList><NamedObject><fullpath>a</fullpath></NamedObject><NamedObject><fullpath>b");
    ASSERT_EQ(r.objects.size(), 1u);
    EXPECT_EQ(r.page.lastName, "a");
    EXPECT_TRUE(r.page.isTruncated);
}

TEST(StorageListingPage, CallbackErrorEndsTheRead) {
    Quarnel::MemoryStream stream;
    std::string xml = objectList("<NamedObject><fullpath>a</fullpath></NamedObject><NamedObject/>");
    stream.write(xml.data(), xml.size());
    stream.seek(0);
    int calls = 0;
    EXPECT_THROW(Corvath::readListingPage(stream,
                                          [&](const NamedObject&) {
                                              ++calls;
                                              throw std::runtime_error("stop");
                                          }),
                 std::runtime_error);
    EXPECT_EQ(calls, 1);
}

TEST(StorageEntities, Decoding) {
    struct Case {
        std::string text;
        std::string decoded;  // "!" for a refusal
    };
    const Case cases[] = {
        {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"&#65;&#x41;&#X41;", "!"},  // "&#X" is not a hexadecimal reference
        {"&#65;&#x41;&#x4a;", "AAJ"},
        {"&#x7F;&#x80;&#x7FF;&#x800;&#xFFFD;&#x10000;&#x10FFFF;",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"&#9;&#10;&#13;", "\t\n\r"},
        {"&#8;", "!"},
        {"&#xFFFE;", "!"},
        {"&#;", "!"},
        {"&#x;", "!"},
        {"&#0000000065;", "!"},  // more digits than any character needs
        {"a&b", "!"},
        {"&unknown;", "!"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = Corvath::decodeEntities(c.text);
        } catch (const std::invalid_argument&) {
            got = "!";
        }
        EXPECT_EQ(got, c.decoded) << c.text;
    }
}

// The cursor must lie after the last name and at or before every later name, whatever bytes they hold.
TEST(StorageListingCursor, ContinuesRightAfterTheLastName) {
    const std::vector<std::string> names = {
        "a", "a/", "a/x", "a/x\x01", "a/xa", "a/x/y", "a/y", "b\x7F", "b\x7F\x01", "b\x80",
        "c\xFF", "c\xFF\xFF", "c\xFF\x00z", "d", "\xFF", "\xFF\xFF\xFF",
    };
    for (const auto& last : names) {
        const std::string cursor = Corvath::listingCursorAfter(last);
        for (const auto& other : names) {
            const bool after = std::string_view(other) > std::string_view(last);
            EXPECT_EQ(std::string_view(other) >= std::string_view(cursor), after)
                << "last " << last << " other " << other;
        }
    }
}

TEST(StorageBackupSets, ReadsIdsAndNames) {
    Quarnel::MemoryStream stream;
    const std::string xml =
        "<BackupSets><BackupSet id=\"7\">Daily &amp; weekly</BackupSet><Other>x</Other>"
        "<BackupSet>Caf&#xE9; <b>bold</b></BackupSet></BackupSets>";
    stream.write(xml.data(), xml.size());
    stream.seek(0);
    std::vector<Corvath::BackupSet> sets;
    Corvath::readBackupSets(stream, [&](const Corvath::BackupSet& s) { sets.push_back(s); });
    Quarnel::MemoryStream mismatched;
    mismatched.write("<BackupSets><BackupSet id=\"1\">x</b></BackupSets>", 48);
    mismatched.seek(0);
    EXPECT_THROW(Corvath::readBackupSets(mismatched, [](const Corvath::BackupSet&) {}), std::invalid_argument);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, 7u);
    EXPECT_EQ(sets[0].name, "Daily & weekly");
    EXPECT_EQ(sets[1].id, ~0ull);
    EXPECT_EQ(sets[1].name, "Caf\xC3\xA9 bold");
}

}  // namespace
