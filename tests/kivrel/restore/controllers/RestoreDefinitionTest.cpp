/*
 * Exercises readDefinition, splitDefinition, writeDefinition and firstAsOfTime on JSON restore
 * definitions. Items are read recursively, absent keys take defaults, and string keys such as
 * backupset_id and stime are converted to numbers. A malformed item at any depth makes both
 * readers throw DefinitionUnreadable. Nesting is capped at 64 levels for the writer as well, so
 * the writer's deeper input has to come straight from the library's JSON parser.
 */
#include <gtest/gtest.h>

#include "kivrel/restore/controllers/RestoreDefinition.h"

namespace {

using Ulvo::DefinitionUnreadable;

TEST(RestoreDefinition, NestedItemsAreReadRecursively) {
    auto items = Ulvo::readDefinition(
        R"({"files":[{"type":"Folder","path":"C:\\data","exclude":false,"files":[)"
        R"({"type":"File","path":"C:\\data\\skip.txt","files":[{"type":"File","path":"deep","size":7}]}]}]})");
    // The inner File item has no "exclude" key yet reads as excluded, and its own "files" array is
    // still read, so the size 7 sits three levels down.
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].files.size(), 1u);
    EXPECT_EQ(items[0].files[0].path, "C:\\data\\skip.txt");
    EXPECT_TRUE(items[0].files[0].exclude);
    ASSERT_EQ(items[0].files[0].files.size(), 1u);
    EXPECT_EQ(items[0].files[0].files[0].size, 7);
}

TEST(RestoreDefinition, DefaultsAndTypedKeys) {
    auto items = Ulvo::readDefinition(
        R"({"files":[{"type":"File","path":"a","stime":"Sun, 06 Nov 1994 08:49:37 GMT","backupset_id":"42",)"
        R"("comment":"kept"},{}]})");
    ASSERT_EQ(items.size(), 2u);
    // The HTTP-style date becomes seconds since the epoch and the quoted "42" becomes an integer;
    // the key "comment" is let through here, while the next test refuses "other".
    EXPECT_EQ(items[0].stime, 784111777);
    EXPECT_EQ(items[0].backupset_id, 42);
    // The empty object {} shows the defaults: excluded, recursive, deleted files left out.
    EXPECT_TRUE(items[1].exclude);
    EXPECT_TRUE(items[1].recurse);
    EXPECT_FALSE(items[1].include_deleted);
    // A definition with no "files" key, or with an empty array, yields no items rather than an
    // error.
    EXPECT_TRUE(Ulvo::readDefinition("{}").empty());
    EXPECT_TRUE(Ulvo::readDefinition(R"({"files":[]})").empty());
}

TEST(RestoreDefinition, MalformedDefinitionsAreUnreadable) {
    const char* cases[] = {
        "",
        "[1]",
        R"({"files":{}})",
        R"({"files":[1]})",
        R"({"files":[{"exclude":"false"}]})",
        R"({"files":[{"size":"12"}]})",
        R"({"files":[{"type":"Backupset","backupset_id":"12x"}]})",
        R"({"files":[{"stime":"yesterday"}]})",
        R"({"files":[{"other":5}]})",
        // a bad item nested two levels down spoils the whole definition, not just its branch
        R"({"files":[{"type":"Folder","files":[{"files":[{"recurse":1}]}]}]})",
    };
    for (const char* text : cases) {
        // Both entry points are checked on each case, including the empty string and a top-level
        // array, neither of which is an object holding a files list.
        EXPECT_THROW(Ulvo::readDefinition(text), DefinitionUnreadable) << text;
        EXPECT_THROW(Ulvo::splitDefinition(text), DefinitionUnreadable) << text;
    }
}

// Items nested `levels` deep, each inside the one before.
std::string nested(size_t levels) {
    std::string text = "{\"files\":";
    // Each level opens an array holding one Folder whose "files" is the next level; levels 1 gives
    // {"files":[{"type":"Folder","files":[]}]}, one item with no children.
    for (size_t i = 0; i < levels; ++i) text += "[{\"type\":\"Folder\",\"files\":";
    text += "[]";
    for (size_t i = 0; i < levels; ++i) text += "}]";
    return text + "}";
}

// A reply nested far deeper than any selection (600 KB, well inside what a restore list may hold) is
// refused, by the reader and by the writer, instead of running the stack out.
TEST(RestoreDefinition, NestingIsBounded) {
    EXPECT_EQ(Ulvo::readDefinition(nested(64)).size(), 1u);
    // 65 is the first depth refused; 50000 shows the refusal still arrives as this exception far
    // past the cap.
    for (size_t levels : {size_t(65), size_t(50000)}) {
        EXPECT_THROW(Ulvo::readDefinition(nested(levels)), DefinitionUnreadable) << levels;
        EXPECT_THROW(Ulvo::splitDefinition(nested(levels)), DefinitionUnreadable) << levels;
    }
    for (size_t levels : {size_t(64), size_t(65), size_t(50000)}) {
        Quarnel::JSON::Value root;
        Quarnel::JSON::Parser parser(root);
        parser.run(nested(levels));
        // The library parser accepts all three depths, so writeDefinition receives trees that
        // readDefinition would refuse, and only its own depth check is being tested.
        ASSERT_TRUE(parser.final());
        const auto& files = std::get<Quarnel::JSON::Array>(std::get<Quarnel::JSON::Object>(root).at("files"));
        const std::vector<Quarnel::JSON::Object> items{std::get<Quarnel::JSON::Object>(files.at(0))};
        if (levels == 64)
            EXPECT_EQ(Ulvo::readDefinition(Ulvo::writeDefinition(items)).size(), 1u);
        else
            EXPECT_THROW(Ulvo::writeDefinition(items), DefinitionUnreadable) << levels;
    }
}

TEST(RestoreDefinition, SplitAndRewriteKeepEveryItem) {
    const std::string text =
        R"({"files":[{"type":"Folder","path":"C:\\a \"q\"","exclude":false,"as_of_time":5,)"
        R"("files":[{"type":"File","path":"C:\\a \"q\"\\x"}]},)"
        R"({"type":"Backupset","backupset_id":"0077","exclude":false,"as_of_time":9},)"
        R"({"type":"Backupset","path":"no id"}]})";
    Ulvo::SplitDefinition split = Ulvo::splitDefinition(text);
    ASSERT_EQ(split.backupSetItems.size(), 1u);
    ASSERT_EQ(split.otherItems.size(), 2u);
    // The leading zeros of "0077" are dropped, and the backup set without an id lands in
    // otherItems beside the folder.
    EXPECT_EQ(split.backupSetIds, std::vector<int64_t>{77});
    EXPECT_EQ(Ulvo::firstAsOfTime(split.backupSetItems), 9);
    EXPECT_EQ(Ulvo::firstAsOfTime(split.otherItems), 5);

    // The id is written back as the string "77", the keys come out sorted, and nothing the item
    // lacked, such as path, is added.
    EXPECT_EQ(Ulvo::writeDefinition(split.backupSetItems),
              R"({"files":[{"as_of_time":9,"backupset_id":"77","exclude":false,"type":"Backupset"}]})");
    auto rewritten = Ulvo::readDefinition(Ulvo::writeDefinition(split.otherItems));
    ASSERT_EQ(rewritten.size(), 2u);
    EXPECT_EQ(rewritten[0].path, "C:\\a \"q\"");
    ASSERT_EQ(rewritten[0].files.size(), 1u);
    EXPECT_EQ(rewritten[0].files[0].path, "C:\\a \"q\"\\x");
    // An empty list is written as the empty string, not as an empty files array.
    EXPECT_EQ(Ulvo::writeDefinition({}), "");
}

}  // namespace
