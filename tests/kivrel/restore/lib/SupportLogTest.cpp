// The support log: its text against a golden file, the file's name, and the duration wording.
#include <gtest/gtest.h>

#include "kivrel/restore/lib/OxbraeErrors.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/SupportLog.h"
#include "kivrel/restore/models/ModelFakes.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

namespace {

using Ulvo::SupportLogHelper;

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A restore of three files: one restored, one failed for want of a key, one skipped as it existed.
struct ReportedRestore : ModelFakes::Restore {
    ReportedRestore() : Restore(false) {
        model->setTotals(3, 300);
        RestoreFile failed = ModelFakes::file(L"C:\\docs\\secret.doc", 30);
        failed.lastError = OxbraeErrorCode::PERSONAL_KEY_MISSING;
        failed.stime = 1700000000;
        failed.localPath = L"/restore/docs/secret.doc";
        RestoreFile kept = ModelFakes::file(L"C:\\docs\\kept.txt", 20);
        kept.lastError = OxbraeErrorCode::FILE_EXISTS;
        kept.stime = 1700000001;
        kept.localPath = L"/restore/docs/kept.txt";
        RestoreFile done = ModelFakes::file(L"C:\\docs\\a.txt", 10);
        done.localPath = L"/restore/docs/a.txt";
        model->allFilesRequested.connect(
            [failed](Ulvo::RestoreModel::ptr, auto& files) { files->push_back(failed); });
        model->restoredFilesQuery.connect([kept, done](Ulvo::RestoreModel::ptr, auto& files, auto&) {
            (*files)[1] = done;
            (*files)[2] = kept;
            return uint32_t(2);
        });
    }
};

TEST(SupportLogTest, TextMatchesTheGoldenFile) {
    ReportedRestore restore;
    restore.model->setProgress(2, 0);
    std::string golden = TestPeers::readFile(ULVO_SOURCE_DIR "/tests/kivrel/restore/lib/support_log.golden");
    golden = replaced(golden.substr(0, golden.size() - 1), "\n", "\r\n");  // no final line break
    golden = replaced(golden, "{created}",
                      Quarnel::toUtf8(restore.model->creationDateText(getAppLocale(), true, std::wstring())));
    golden = replaced(golden, "{exists}", errorCodeText(OxbraeErrorCode::FILE_EXISTS));
    const std::map<std::wstring, ULONGLONG> drives{{L"D:\\", 2000}, {L"C:\\", 1000}};
    EXPECT_EQ(SupportLogHelper::supportLogText(*restore.model, "5.1.0", "Test Linux, 64-bit (kernel 6.1.0)",
                                               drives),
              golden);
}

TEST(SupportLogTest, DurationShowsWholeDaysHoursAndMinutes) {
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {59, " 0 minutes"},
        {60, " 1 minute"},
        {90061, " 1 day 1 hour 1 minute"},
        {2 * 86400 + 7200, " 2 days 2 hours"},
        {25 * 3600, " 1 day 1 hour"},
        {-30, " 0 minutes"},
        {-86400 * 2, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SupportLogHelper::durationText(1000, 1000 + c.seconds), c.text) << c.seconds;
}

TEST(SupportLogTest, FileNameKeepsOnlyPlainCharactersOfTheName) {
    auto user = std::make_shared<Ulvo::UserModel>();
    auto partner = user->createPartner(7, L"P");
    auto named =
        partner->createRestoreModel(42, L"  My  Backup! ", L"2026/12/11 04:11:03 -700", L"m", 9, L"h", L"");
    EXPECT_EQ(SupportLogHelper::fileName(*named), "Restore42-My  Backup.log");
    auto unnamed =
        partner->createRestoreModel(43, L"!!\u00e9", L"2026/12/11 04:11:03 -700", L"m", 9, L"h", L"");
    const std::string name = SupportLogHelper::fileName(*unnamed);
    EXPECT_EQ(name.compare(0, 10, "Restore43-"), 0) << name;
    EXPECT_GT(name.size(), std::string("Restore43-.log").size()) << name;
    for (const char* banned : {"/", ":", " ", "--"}) EXPECT_EQ(name.find(banned), std::string::npos) << name;
}

TEST(SupportLogTest, WrittenIntoTheFolderWithoutFinalLineBreak) {
    TestPeers::TempDir dir("support-log");
    ReportedRestore restore;
    SupportLogHelper::writeSupportLog(dir.file("settings/support"), restore.model, "5.1.0");
    const std::string text = TestPeers::readFile(dir.file("settings/support/Restore42-Name.log"));
    EXPECT_EQ(text.compare(0, 11, "Restore: 42"), 0) << text;
    EXPECT_NE(text.find("\r\nVersion: 5.1.0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
}

}  // namespace
