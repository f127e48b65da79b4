// A listed object as a restore's file record.
#include "kivrel/restore/models/ListedFile.h"

#include <gtest/gtest.h>

using namespace Ulvo;

namespace {

Corvath::NamedObject::Version version(const char* id, int64_t stime, uint64_t size, int format) {
    Corvath::NamedObject::Version v;
    v.versionId = id;
    v.stime = stime;
    v.size = size;
    v.format = format;
    return v;
}

TEST(ListedFile, TakesThePathAndTheNewestVersion) {
    Corvath::NamedObject object;
    object.fullpath = "C:/Users/\xe5\xa4\xaa\xe9\x83\x8e/r\xc3\xa9sum\xc3\xa9.txt";
    object.insertVersion(version("2", 200, 20, 2));
    object.insertVersion(version("1", 100, 10, 1));
    RestoreFile file = restoreFileFromListing(object);
    EXPECT_EQ(file.path, L"C:/Users/\x592a\x90ce/r\xe9sum\xe9.txt");
    EXPECT_EQ(file.stime, 200);
    EXPECT_EQ(file.size, 20u);
    EXPECT_EQ(file.format, 2);
    EXPECT_EQ(file.localPath, L"");
    EXPECT_EQ(file.lastError, OxbraeErrorCode::SUCCESS);
    EXPECT_EQ(file.failureCount, 0);
    EXPECT_EQ(file.finishTime, 0);
    EXPECT_EQ(file.finishCount, 0);

    Corvath::NamedObject bare;
    bare.fullpath = "a";
    RestoreFile none = restoreFileFromListing(bare);
    EXPECT_EQ(none.stime, 0);
    EXPECT_EQ(none.size, 0u);
}

}  // namespace
