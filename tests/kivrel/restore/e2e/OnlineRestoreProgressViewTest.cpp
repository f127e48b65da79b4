// An online restore watched through the progress view, headless: the agent restores a tree of small files
// from the fake storage service on its three channels while the restore's panel shows the file and byte
// counts and the state line; three files the service does not have fail twice, the summary of the failed
// restore lists their server paths, and its Retry puts them back at the end of the queue, where they are
// restored once the service has them. The history then lists every file, and its search finds a folder's.

#include <gtest/gtest.h>

#include <set>

#include "corvath/storage_peers.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/e2e/TestKeyAgent.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/models/HistoryModel.h"
#include "kivrel/restore/lib/StorageHostSetting.h"
#include "kivrel/restore/models/ModelFakes.h"
#include "kivrel/restore/ui/TextTemplates.h"
#include "kivrel/restore/ui/ProgressViewHarness.h"
#include "platform/comctl32/comctl32.h"
#include "platform/path.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/peer_process.h"
#include "support/scoped_environment.h"

namespace {

using ProgressView::textOf;

constexpr int kFiles = 600;
constexpr int kMissing = 3;

class OnlineRestoreProgressView : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Quarnel::loadOpenSSLProviders(); }

    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", dir_.file("config"));
        env_.set("XDG_DATA_HOME", dir_.file("data"));
        env_.set("LANG", "C");
        ResourcesHelper::createInstance(L"ja");
        ASSERT_NO_FATAL_FAILURE(setStorageHost(fake_.uri()));
        // kFiles files of 1 KiB in five folders; the service's configuration without the last kMissing of
        // them is "partial.json", with all of them "whole.json".
        const std::string script = R"PY(
import hashlib, json, os, sys
count, missing = int(sys.argv[1]), int(sys.argv[2])
objects, lines = [], []
os.makedirs("stored")
for i in range(count):
    data = (b"%06d" % i) * 171
    body = os.path.abspath("stored/%d" % i)
    open(body, "wb").write(data)
    name = "C:\\tree\\d%d\\f%d.txt" % (i % 5, i)
    objects.append({"fullpath": name, "versions": [{"versionId": "5", "stime": 5, "body_file": body,
                    "encoding": "identity", "objectId": hashlib.sha1(data).hexdigest()}]})
    lines.append("%s\t%d" % (name, len(data)))
json.dump({"containers": {"9": {"objects": objects}}}, open("whole.json", "w"))
json.dump({"containers": {"9": {"objects": objects[:count - missing]}}}, open("partial.json", "w"))
open("list", "w").write("\n".join(lines) + "\n")
)PY";
        TestPeers::writeFile(dir_.file("make.py"), script);
        ASSERT_EQ(TestPeers::runShell(dir_.path(), "python3 make.py " + std::to_string(kFiles) + " " +
                                                       std::to_string(kMissing) + " && mkdir -p drive/out"),
                  0);
        Platform::setDriveFolder(L'D', dir_.file("drive"));
        configure("partial.json");
    }
    void TearDown() override {
        Platform::setDriveFolder(L'D', "");
        ResourcesHelper::destroyInstance();
    }
    void configure(const std::string& file) { fake_.configure(TestPeers::readFile(dir_.file(file))); }

    // Every file queued; their server paths and total size.
    uint64_t queueAll(Ulvo::RestoreModel& model, std::vector<std::wstring>& paths) {
        std::string list = TestPeers::readFile(dir_.file("list"));
        uint64_t bytes = 0;
        for (size_t at = 0; at < list.size();) {
            size_t tab = list.find('\t', at), end = list.find('\n', at);
            RestoreFile file;
            file.path = Quarnel::toUtf16(list.substr(at, tab - at));
            file.size = std::stoull(list.substr(tab + 1, end - tab - 1));
            file.stime = 5;
            model.queueFile(file);
            paths.push_back(file.path);
            bytes += file.size;
            at = end + 1;
        }
        model.setTotals(int32_t(paths.size()), bytes);
        return bytes;
    }

    TestPeers::TempDir dir_{"progress-view-e2e"};
    TestSupport::ScopedEnvironment env_;
    StorageTest::StorageFake fake_{"{}"};
};

TEST_F(OnlineRestoreProgressView, RestoreFollowedFailedFilesRetriedAndHistorySearched) {
    auto environment = std::make_shared<Ulvo::EnvironmentModel>();
    Ulvo::StatePersister::Options options;
    options.databasePath = dir_.file("state.db");
    options.autostartFolder = dir_.file("autostart");
    auto persister = std::make_shared<Ulvo::StatePersister>(environment, L"/opt/ulvo/UlvoOxbrae", options);
    ProgressView::Harness view(environment);
    ModelFakes::Restore restore;
    Ulvo::RestoreModel& model = *restore.model;
    model.setDestination(L"D:\\out");
    std::vector<std::wstring> paths;
    // Chosen in the wizard (the persister stores it), then confirmed.
    environment->setSelectedRestoreModel(restore.model);
    environment->addRestoreModel(restore.model);
    HWND panel = view.panel()->window();
    EXPECT_EQ(textOf(panel, 1048), L"計算中...") << "files counted before the totals are known";
    const uint64_t bytes = queueAll(model, paths);
    model.setExpansionComplete();
    model.readyToDownload = true;

    // The failed restore's summary: its failed files by server path, then Retry once the service has them.
    std::vector<std::wstring> summary;
    std::set<std::wstring> states, counts;
    view.answers.push_back([&](HWND dialog) {
        states.insert(textOf(panel, 1049));
        HWND list = GetDlgItem(dialog, 1039);
        for (LRESULT i = 0, n = SendMessageW(list, LB_GETCOUNT, 0, 0); i < n; ++i) {
            wchar_t text[512] = L"";
            SendMessageW(list, LB_GETTEXT, WPARAM(i), reinterpret_cast<LPARAM>(text));
            summary.push_back(text);
        }
        configure("whole.json");
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    auto agent = std::make_shared<TestKeyAgent>(environment);
    agent->start();
    auto watch = [&] {
        states.insert(textOf(panel, 1049));
        counts.insert(textOf(panel, 1048));
    };
    ASSERT_TRUE(view.pumpUntil([&] {
        watch();
        return model.getState() == Ulvo::COMPLETED;
    }, 240)) << "state " << model.getState() << ", " << model.getProcessedCount() << " files done";
    ASSERT_TRUE(view.pumpUntil([&] {
        watch();
        return states.count(L"完了。  <a>インストールします: Ulvo オンライン バックアップ</a>") == 1;
    }));
    agent->stop();
    agent->join();

    std::vector<std::wstring> missing(paths.end() - kMissing, paths.end());
    EXPECT_EQ(std::set<std::wstring>(summary.begin(), summary.end()), std::set<std::wstring>(missing.begin(), missing.end()));
    EXPECT_EQ(summary.size(), missing.size());
    EXPECT_TRUE(states.count(L"<a>不完全 -- 3 ファイル 失敗</a>")) << "the failed state was never shown";
    EXPECT_GE(counts.size(), 2u) << "the file count did not follow the restore";
    const std::wstring total = Ulvo::formatByteSize(bytes, L"%number% %unit%", getAppLocale());
    ASSERT_TRUE(view.pumpUntil([&] { return textOf(panel, 1050) == total + L" / " + total + L" 完了"; }))
        << Quarnel::toUtf8(textOf(panel, 1050));
    ASSERT_TRUE(view.pumpUntil([&] { return textOf(panel, 1048) == L"600 / 600 ファイル 完了"; }));

    // The history lists every file; the search of a folder lists that folder's.
    view.click(panel, 1096);
    HWND rows = GetDlgItem(panel, 1099);
    ASSERT_TRUE(view.pumpUntil([&] { return SendMessageW(rows, LVM_GETITEMCOUNT, 0, 0) == kFiles; }))
        << SendMessageW(rows, LVM_GETITEMCOUNT, 0, 0);
    SetDlgItemTextW(panel, 1104, L"d3");
    EXPECT_TRUE(view.pumpUntil([&] { return SendMessageW(rows, LVM_GETITEMCOUNT, 0, 0) == kFiles / 5; }))
        << SendMessageW(rows, LVM_GETITEMCOUNT, 0, 0);
    SetDlgItemTextW(panel, 1104, L"");
    EXPECT_TRUE(view.pumpUntil([&] { return SendMessageW(rows, LVM_GETITEMCOUNT, 0, 0) == kFiles; }));
    // The retried files were the last restored: they head the list of restored files, newest first.
    std::set<std::wstring> newest;
    for (uint32_t row = 0; row < kMissing; ++row)
        newest.insert(model.getHistoryModel()->getEntry(row).path);
    EXPECT_EQ(newest, std::set<std::wstring>(missing.begin(), missing.end()));
    environment->quit();
    MSG message;
    while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

}  // namespace
