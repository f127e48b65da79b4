// An online restore of 10,000 AES-enciphered files of 16 KiB served by nginx over TLS, done with
// everything the program does for it: the restore agent on its three channels, the real storage adapter,
// the state persister writing its database, and each file's attribute and times set from its metadata.
// Against curl fetching the same objects with keep-alive on three connections (three processes, each with
// a third of the URLs) in the same run. Reports files per second for both and their ratio (ours over
// curl's). The restored tree is checked against the plaintext's SHA-1 sums after the first repetition,
// and every repetition must restore every file: otherwise the benchmark fails with the reason.
// Needs nginx, curl, sha1sum and python3-cryptography on the PATH.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "kivrel/restore/controllers/RestoreAgent.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/EnvironmentModel.h"
#include "kivrel/restore/models/PartnerModel.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "kivrel/restore/models/RestoreState.h"
#include "kivrel/restore/models/UserModel.h"
#include "platform/registry.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"

namespace {

using BenchSupport::Clock;
using BenchSupport::run;
constexpr int kFiles = 10000;
constexpr int kFileSize = 16 * 1024;
constexpr int kContainer = 9;
constexpr int kConnections = 3;
// Every file's modification time, from its metadata; the check reads it back.
constexpr const char* kModified = "Tue, 15 Nov 1994 08:12:31 GMT";
const std::string kKey(32, '\x11');

// Writes the stored versions (objects/9/<name>/5.x-ciphertext), nginx's object-id and metadata maps, the
// plaintext's sums and the list of files: server path, stored size, URL path and relative path a line each.
const char* const kMaker = R"PY(
import hashlib, importlib.util, os, random, sys, urllib.parse
spec = importlib.util.spec_from_file_location("oracle", sys.argv[1])
oracle = importlib.util.module_from_spec(spec); spec.loader.exec_module(oracle)
count, size, container, modified = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
key = bytes([0x11] * 32)
rng = random.Random(16)
ids, metas, sums, lines = [], [], [], []
def conf(text):  # a quoted nginx string
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
for i in range(count):
    rel = "d%02d/f%05d" % (i % 100, i)
    name = "C:\\bench\\" + rel.replace("/", "\\")
    plain = rng.randbytes(size)
    stored = oracle.aes_py(key, plain)
    folder = "objects/%s/%s" % (container, name)
    os.makedirs(folder)
    open(folder + "/5.x-ciphertext", "wb").write(stored)
    obj = "/%s/%s/5" % (container, name)
    ids.append("%s %s;" % (conf(obj), conf(hashlib.sha1(stored).hexdigest())))
    metas.append("%s %s;" % (conf(obj), conf('filesystem.archive=true, filesystem.modification_time="%s"' % modified)))
    sums.append("%s  ./%s" % (hashlib.sha1(plain).hexdigest(), rel))
    url = "/namedObjects/%s/%s?versionId=5" % (container, urllib.parse.quote(name, safe=""))
    lines.append("%s\t%d\t%s\t%s" % (name, len(stored), url, rel))
for path, rows in (("objects/objectid.map", ids), ("objects/meta.map", metas), ("sums", sums), ("list", lines)):
    open(path, "w").write("\n".join(rows) + "\n")
)PY";

struct Listed {
    std::wstring path;
    uint64_t size = 0;
    std::string url;
    std::string rel;
};

// A failure that makes the whole run fail, printed at the end as well as where it happened.
std::string g_failure;

void fail(benchmark::State& state, const std::string& why) {
    if (g_failure.empty()) g_failure = why;
    std::fprintf(stderr, "FAILED: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
}

// nginx with the storage configuration serving the objects, and the program's settings in a private folder
// with the storage host pointing at it; all removed at exit.
struct Server : BenchSupport::NginxServer {
    std::string cert;
    std::vector<Listed> files;

    Server() : NginxServer("/tmp/online-restore-bench-XXXXXX") {
        cert = BenchSupport::selfSignedCertificate(dir);
        std::ofstream(dir + "/make.py") << kMaker;
        if (run("cd " + dir + " && mkdir -p run && python3 make.py " + BenchSupport::sourceRoot() +
                "/tests/corvath/cipher_oracle.py " + std::to_string(kFiles) + " " +
                std::to_string(kFileSize) + " " + std::to_string(kContainer) + " '" + kModified + "'") != 0)
            throw std::runtime_error("cannot make the stored objects");
        std::ifstream list(dir + "/list");
        for (std::string line; std::getline(list, line);) {
            std::istringstream fields(line);
            std::string path, size;
            Listed file;
            std::getline(fields, path, '\t');
            std::getline(fields, size, '\t');
            std::getline(fields, file.url, '\t');
            std::getline(fields, file.rel, '\t');
            file.path = Quarnel::toUtf16(path);
            file.size = std::stoull(size);
            files.push_back(file);
        }
        // The default map hashes hold a few thousand keys; these maps hold one per object.
        startStorage(cert, "map_hash_max_size 65536; map_hash_bucket_size 128;");
        writeCurlLists();

        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        Quarnel::loadOpenSSLProviders();
        ResourcesHelper::createInstance(L"ja");
        HKEY product = Ulvo::RegistryStore::openProductKey();
        const std::wstring host = Quarnel::toUtf16(uri());
        RegSetValueExW(product, L"thost", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                       static_cast<DWORD>((host.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(product);
    }

    std::string uri() const { return "https://127.0.0.1:" + std::to_string(port); }
    // Where the restore's destination "D:\out" lies on this machine.
    std::string destination() const { return dir + "/data/Restored drives/D/out"; }

    // curl's configuration files, one per connection, each naming every third object and where it goes.
    void writeCurlLists() {
        std::vector<std::ofstream> lists;
        for (int c = 0; c < kConnections; ++c)
            lists.emplace_back(dir + "/curl" + std::to_string(c) + ".conf");
        for (size_t i = 0; i < files.size(); ++i)
            lists[i % kConnections] << "url = \"" << uri() << files[i].url << "\"\noutput = \"" << dir
                                    << "/curl/" << files[i].rel << "\"\n";
    }
};

Server& server() {
    static Server s;
    return s;
}

// The agent as the program makes it, its adapters trusting the benchmark's certificate.
class BenchAgent : public Ulvo::RestoreAgent {
public:
    BenchAgent(std::shared_ptr<Ulvo::EnvironmentModel> environment, SSL_CTX* context)
        : RestoreAgent(std::move(environment)), m_context(context) {}
    ~BenchAgent() override {
        stop();
        join();
    }

protected:
    std::shared_ptr<Ulvo::ZephalClientAdapterIF> makeAdapter(const std::shared_ptr<Ulvo::RestoreModel>& model,
                                                             Quarnel::IOManager* io,
                                                             int32_t channels) override {
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(m_context);
        if (!adapter->init({"bench@example.com", "pw", "", false}, model->getPartner().lock(), model, io,
                           channels))
            return nullptr;
        adapter->setEncryptionKeys(17, {{3, kKey}});
        return adapter;
    }

private:
    SSL_CTX* m_context;
};

void curlThreeConnections(benchmark::State& state) {
    Server& s = server();
    std::string command = "cd " + s.dir + " && (";
    for (int c = 0; c < kConnections; ++c)
        command += "curl -sS --fail --create-dirs -H 'Accept-Encoding: x-ciphertext' --cacert " + s.cert +
                   " -K curl" + std::to_string(c) + ".conf & p" + std::to_string(c) + "=$!; ";
    command += "wait $p0 && wait $p1 && wait $p2)";
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (run(command) != 0) fail(state, "curl failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        run("rm -rf " + s.dir + "/curl");
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

// One whole restore per iteration: a new database, restore and agent; timed from the agent's start until
// the restore has ended.
void restoreAgentThreeChannels(benchmark::State& state) {
    Server& s = server();
    std::shared_ptr<SSL_CTX> context = BenchSupport::clientContext(s.cert);
    static int restoreId = 100;
    static bool checked = false;
    for (auto _ : state) {
        state.PauseTiming();
        run("rm -rf '" + s.destination() + "' && mkdir -p '" + s.destination() + "' && rm -f " + s.dir +
            "/state.db");
        auto environment = std::make_shared<Ulvo::EnvironmentModel>();
        Ulvo::StatePersister::Options options;
        options.databasePath = s.dir + "/state.db";
        options.autostartFolder = s.dir + "/autostart";
        auto persister = std::make_unique<Ulvo::StatePersister>(environment, L"", options);
        auto user = std::make_shared<Ulvo::UserModel>();
        auto partner = std::make_shared<Ulvo::PartnerModel>(user, 7, L"Partner");
        Ulvo::RestoreModel::ptr model =
            partner->createRestoreModel(++restoreId, L"bench", L"", L"machine", kContainer, L"hash", L"{}");
        model->setDestination(L"D:\\out");
        environment->addRestoreModel(model);
        uint64_t bytes = 0;
        for (const Listed& listed : s.files) {
            RestoreFile file;
            file.path = listed.path;
            file.size = listed.size;
            file.stime = 5;
            model->queueFile(file);
            bytes += listed.size;
        }
        model->setTotals(kFiles, bytes);
        model->readyToDownload = true;
        auto agent = std::make_shared<BenchAgent>(environment, context.get());
        state.ResumeTiming();

        agent->start();
        const Clock::time_point limit = Clock::now() + std::chrono::minutes(5);
        while (!model->isEnded() && !model->isHalted() && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));

        state.PauseTiming();
        const int32_t endState = model->getState();
        agent->stop();
        agent->join();
        environment->quit();
        persister.reset();
        if (endState != Ulvo::COMPLETED || model->getProcessedCount() != kFiles ||
            model->getFailedCount() != 0)
            fail(state, "the restore ended in state " + std::to_string(endState) + " with " +
                            std::to_string(model->getProcessedCount()) + " of " + std::to_string(kFiles) +
                            " files processed, " + std::to_string(model->getFailedCount()) + " failed");
        if (!checked) {
            checked = true;
            // Every file byte-identical, no other file, and its modification time from the metadata.
            const std::string out = "'" + s.destination() + "'";
            if (run("cd " + out + " && sha1sum --quiet -c '" + s.dir + "/sums' >&2") != 0)
                fail(state, "restored files differ from their source");
            if (run("test $(find " + out + " -type f | wc -l) -eq " + std::to_string(kFiles)) != 0)
                fail(state, "the destination does not hold exactly the restored files");
            if (run("test -z \"$(find " + out +
                    " -type f ! -newermt '1994-11-15 08:12:30' -o -type f -newermt "
                    "'1994-11-15 08:12:32' | head -1)\"") != 0)
                fail(state, "a restored file lacks the modification time of its metadata");
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(curlThreeConnections)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(restoreAgentThreeChannels)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    BenchSupport::initializeInterleaved(argc, argv);
    BenchSupport::RateReporter reporter("items_per_second");
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("restoreAgentThreeChannels/");
    const double theirs = reporter.medianRate("curlThreeConnections/");
    if (ours > 0 && theirs > 0)
        std::printf(
            "files per second: restore %.0f, curl %.0f; ratio %.2f (goal: at least 0.5); spread %.1f %% / "
            "%.1f %%\n",
            ours, theirs, ours / theirs, 100 * reporter.rateSpread("restoreAgentThreeChannels/"),
            100 * reporter.rateSpread("curlThreeConnections/"));
    benchmark::Shutdown();
    if (!g_failure.empty()) {
        std::fprintf(stderr, "online restore benchmark FAILED: %s\n", g_failure.c_str());
        return 1;
    }
    return 0;
}
