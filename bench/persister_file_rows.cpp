// 100,000 queued files stored through the persister's slot for the restore model's queue hand-over (in
// batches of 10,000, as the model hands them over), against the same rows imported by the sqlite3 tool in
// one transaction (the yardstick, its process start included); and one history page of 401 ordinals over
// 1,000,000 restored files.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench/bench_support.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/UserModel.h"

namespace {

// kRows must stay a multiple of kBatch: batches holds kRows / kBatch lists, and row i goes to list
// i / kBatch, so a remainder would index past the end.
constexpr int kRows = 100000;
constexpr int kBatch = 10000;

// Scratch folder made by mkdtemp in main before any benchmark runs; every database and the SQL
// script are built under it, and main removes it at the end.
std::string g_dir;

// The zero-padded number gives each row a distinct path of the same length, e.g. i = 42 ends in
// f0000042.txt.
std::wstring pathOf(int i) {
    wchar_t name[64];
    std::swprintf(name, 64, L"C:\\Users\\alice\\Documents\\f%07d.txt", i);
    return name;
}

// The same options serve the persister under test and the persisters that only lay out the tables
// for the sqlite3 tool and the history page.
Ulvo::StatePersister::Options optionsFor(const std::string& db) {
    Ulvo::StatePersister::Options options;
    options.databasePath = db;
    options.autostartFolder = g_dir + "/autostart";
    return options;
}

// Only the hand-over of the batches and the environment's quit are timed; building the models and
// the 100,000 rows, and destroying the persister, run with timing paused.
void persisterRows(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        std::string db = g_dir + "/persister.db";
        ::unlink(db.c_str());
        auto environment = std::make_shared<Ulvo::EnvironmentModel>();
        auto persister = std::make_unique<Ulvo::StatePersister>(environment, L"", optionsFor(db));
        auto user = std::make_shared<Ulvo::UserModel>();
        auto partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
        // Restore id 42 is the restoreId the sqlite3 script writes, so both benchmarks fill rows
        // of the same restore.
        auto restore = partner->createRestoreModel(42, L"R", L"", L"M", 9, L"h", L"{}");
        environment->restoreSelected(restore);
        // Ten batches of 10,000: file 25,000, for instance, lands in batch 2.
        std::vector<Ulvo::RestoreModel::FileList> batches(kRows / kBatch);
        for (int i = 0; i < kRows; ++i) {
            RestoreFile file;
            file.path = pathOf(i);
            file.size = 4096;
            file.stime = 1700000000 + i;
            batches[i / kBatch].push_back(file);
        }
        state.ResumeTiming();
        // Each call hands the model one batch, as the model itself does when its queue overflows.
        for (Ulvo::RestoreModel::FileList& batch : batches) restore->queueOverflow(restore, batch);
        environment->quit();  // the last commit
        state.PauseTiming();
        // The persister's teardown is left out of the time.
        persister.reset();
        state.ResumeTiming();
    }
    // Items are rows, so the rate main reads as items_per_second is rows per second.
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

// The script is written once, before the timed repetitions: 100,000 INSERT OR REPLACE statements
// between one BEGIN and COMMIT.
void sqliteToolRows(benchmark::State& state) {
    std::string script = g_dir + "/rows.sql";
    {
        std::ofstream out(script);
        out << "BEGIN;\n";
        for (int i = 0; i < kRows; ++i) {
            char line[256];
            // The doubled backslashes of the C++ literal become single ones in the SQL text, so
            // the stored path is the same as pathOf's.
            std::snprintf(line, sizeof line,
                          "INSERT OR REPLACE INTO files (restoreId, path, size, lastError, stime, status, failureCount, "
                          "finishTime, finishCount, format) VALUES (42, 'C:\\Users\\alice\\Documents\\f%07d.txt', "
                          "4096, 0, %d, 0, 0, 0, 0, 1);\n",
                          i, 1700000000 + i);
            out << line;
        }
        out << "COMMIT;\n";
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::string db = g_dir + "/tool.db";
        ::unlink(db.c_str());
        // The same layout, made by the persister.
        { Ulvo::StatePersister(std::make_shared<Ulvo::EnvironmentModel>(), L"", optionsFor(db)); }
        state.ResumeTiming();
        // The time covers the whole sqlite3 process: its start, reading the script, the inserts
        // and its exit; a nonzero exit marks the repetition as failed.
        if (BenchSupport::run("sqlite3 '" + db + "' < '" + script + "'") != 0) state.SkipWithError("sqlite3 failed");
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kRows);
}

// Kept across repetitions: the million-row database is built on the first call only, and its
// persister lives until main resets it.
std::string g_millionDb;
std::unique_ptr<Ulvo::StatePersister> g_pager;
Ulvo::EnvironmentModel::ptr g_pagerEnvironment;

// The set-up sits before the timed loop, so building the database is never counted.
void historyPage(benchmark::State& state) {
    if (!g_pager) {
        g_millionDb = g_dir + "/million.db";
        { Ulvo::StatePersister(std::make_shared<Ulvo::EnvironmentModel>(), L"", optionsFor(g_millionDb)); }
        // One restore row with id 42, then 1,000,000 file rows made by a recursive CTE for i = 1
        // to 1,000,000, with finishCount equal to i; the command's result is not looked at.
        BenchSupport::run("sqlite3 '" + g_millionDb +
                          "' \"BEGIN; INSERT INTO restores (id, adminId, state, selected, expansionComplete, "
                          "totalFileCount, downloadedCount) VALUES (42, 7, 2, 1, 1, 1000000, 1000000); WITH RECURSIVE "
                          "n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) INSERT INTO files "
                          "(restoreId, path, size, stime, status, finishCount) SELECT 42, 'C:\\dir\\file' || i, i, 1, 1, "
                          "i FROM n; COMMIT;\"");
        g_pagerEnvironment = std::make_shared<Ulvo::EnvironmentModel>();
        g_pager = std::make_unique<Ulvo::StatePersister>(g_pagerEnvironment, L"", optionsFor(g_millionDb));
    }
    // front() needs at least one restore model, which has to come from the persister reading the
    // restores row.
    Ulvo::RestoreModel::ptr restore = g_pagerEnvironment->getRestoreModels().front();
    uint32_t low = 1;
    for (auto _ : state) {
        auto page = std::make_shared<std::map<uint32_t, RestoreFile>>();
        // The window runs from low to low + 400 inclusive, which is why a full page has 401
        // entries: low = 1 gives 1 to 401.
        Ulvo::SearchConstraints window(int32_t(low), int32_t(low + 400), std::wstring());
        if (restore->queryRestoredFiles(page, window) != 401) state.SkipWithError("short page");
        // A large stride keeps pages apart, and the modulo keeps low within 1 to 999,000, so low +
        // 400 never passes 1,000,000: 1, then 99,993, then 199,985.
        low = (low + 99991) % 999000 + 1;
    }
}

}  // namespace

// The two row benchmarks run one iteration per repetition, since each iteration rebuilds a
// database; historyPage lets the library choose its iteration count.
BENCHMARK(persisterRows)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(sqliteToolRows)->Iterations(1)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(historyPage)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    char pattern[] = "/tmp/persister-bench-XXXXXX";
    g_dir = mkdtemp(pattern);
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Medians of items_per_second over the repetitions; if a filter left one benchmark out, its
    // rate is not positive and no ratio is printed.
    const double ours = reporter.medianRate("persisterRows/");
    const double tool = reporter.medianRate("sqliteToolRows/");
    if (ours > 0 && tool > 0) {
        std::printf("file rows per second, persister / sqlite3 tool: %.2f (persister %.0f, spread %.1f %%; tool %.0f, "
                    "spread %.1f %%)\n",
                    ours / tool, ours, reporter.rateSpread("persisterRows/") * 100, tool,
                    reporter.rateSpread("sqliteToolRows/") * 100);
    }
    // The paging persister is closed before its folder and database are removed.
    g_pager.reset();
    benchmark::Shutdown();
    BenchSupport::run("rm -rf '" + g_dir + "'");
    return 0;
}
