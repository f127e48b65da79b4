// The restore file record: its defaults, copies, stored status values and the history query window.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

#include "kivrel/restore/controllers/RestoreFile.h"

TEST(RestoreFile, DefaultsEvenOverDirtyMemory) {
    // Built over non-zero bytes, so a field the constructor skips shows up as garbage rather than 0.
    alignas(RestoreFile) unsigned char storage[sizeof(RestoreFile)];
    std::memset(storage, 0xA5, sizeof storage);
    RestoreFile* file = new (storage) RestoreFile;
    EXPECT_TRUE(file->path.empty());
    EXPECT_TRUE(file->localPath.empty());
    EXPECT_EQ(file->lastError, OxbraeErrorCode::SUCCESS);
    EXPECT_EQ(file->stime, 0);
    EXPECT_EQ(file->size, 0u);
    EXPECT_EQ(file->format, 1);
    EXPECT_EQ(file->failureCount, 0);
    EXPECT_EQ(file->finishTime, 0);
    EXPECT_EQ(file->finishCount, 0);
    file->~RestoreFile();
}

TEST(RestoreFile, CopiesKeepEveryField) {
    RestoreFile original;
    // Long enough to live outside the string's inline buffer, so a shallow copy would share storage.
    original.path = L"/C/Users/anna/Documents/a rather long folder name/report-final-v2.docx";
    original.localPath = L"/restore/C/Users/anna/Documents/a rather long folder name/report-final-v2.docx";
    original.lastError = static_cast<OxbraeErrorCode>(-7);
    original.stime = 0x123456789ALL;
    original.size = 0xFFFFFFFF01ULL;
    original.format = 2;
    original.failureCount = 3;
    original.finishTime = 1700000000;
    original.finishCount = 42;

    auto expectSame = [&](const RestoreFile& copy) {
        EXPECT_EQ(copy.path, original.path);
        EXPECT_EQ(copy.localPath, original.localPath);
        EXPECT_EQ(copy.lastError, original.lastError);
        EXPECT_EQ(copy.stime, original.stime);
        EXPECT_EQ(copy.size, original.size);
        EXPECT_EQ(copy.format, original.format);
        EXPECT_EQ(copy.failureCount, original.failureCount);
        EXPECT_EQ(copy.finishTime, original.finishTime);
        EXPECT_EQ(copy.finishCount, original.finishCount);
    };
    RestoreFile constructed(original);
    RestoreFile assigned;
    assigned = original;
    expectSame(constructed);
    expectSame(assigned);

    // The copies own their text: changing the original leaves them as they were.
    const std::wstring path = original.path, localPath = original.localPath;
    original.path[1] = L'D';
    original.localPath.clear();
    EXPECT_EQ(constructed.path, path);
    EXPECT_EQ(assigned.localPath, localPath);
}

TEST(RestoreFile, StatusValuesAreTheStoredIntegers) {
    struct Case {
        RestoreFileStatus status;
        int32_t stored;
    } cases[] = {
        {RestoreFileStatus::QUEUED, 0},
        {RestoreFileStatus::RESTORED, 1},
        {RestoreFileStatus::FAILED, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int32_t>(c.status), c.stored);
        EXPECT_EQ(static_cast<RestoreFileStatus>(c.stored), c.status);
    }
}

TEST(RestoreFile, SearchConstraintsKeepTheirArgumentOrder) {
    const Ulvo::SearchConstraints window(11, 60, L"Documents");
    EXPECT_EQ(window.minFinishCount, 11);
    EXPECT_EQ(window.maxFinishCount, 60);
    EXPECT_EQ(window.pathFilter, L"Documents");
    EXPECT_TRUE(Ulvo::SearchConstraints(0, 0, L"").pathFilter.empty());
}
