// Restoring a 1 GiB AES-enciphered object (the service's sector layout, made by python's cryptography) from
// nginx over TLS through the storage adapter's single-file restore (adapter, broker stack, deciphering,
// part file, object check, move into place), against `curl | openssl enc -d > file` deciphering the same
// bytes in the same run. Reports both throughputs and their ratio (ours over the pipeline's). Needs nginx,
// openssl, curl and python3-cryptography on the PATH.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "kivrel/restore/lib/RegistryStore.h"
#include "kivrel/restore/lib/ResourcesHelper.h"
#include "kivrel/restore/lib/ZephalClientAdapter.h"
#include "kivrel/restore/models/RestoreModel.h"
#include "platform/registry.h"
#include "quarnel/iomanager.h"
#include "quarnel/string.h"

namespace {

using BenchSupport::run;
using Clock = std::chrono::steady_clock;
constexpr unsigned long long kObjectSize = 1ull << 30;
constexpr int kContainer = 42;
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe)) text += buffer;
        pclose(pipe);
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// nginx with the storage configuration serving the enciphered object with its object id; stopped at exit.
struct Server : BenchSupport::NginxServer {
    std::string cert;
    std::string object;

    Server() : NginxServer("/tmp/restore-bench-XXXXXX") {
        cert = dir + "/cert.pem";
        object = dir + "/objects/42/big/current.x-ciphertext";
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1"
            " -addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + cert + " 2>/dev/null");
        run("mkdir -p " + dir + "/run " + dir + "/objects/42/big " + dir + "/out && touch " + dir +
            "/objects/meta.map && head -c " + std::to_string(kObjectSize) + " /dev/urandom > " + dir + "/plain");
        run("python3 " + BenchSupport::sourceRoot() + "/tests/corvath/cipher_oracle.py encrypt aes " + kKeyHex + " " + dir +
            "/plain " + object + " && rm " + dir + "/plain");
        std::ofstream(dir + "/objects/objectid.map")
            << "\"/42/big/current\" \"" << output("sha1sum " + object + " | cut -c1-40") << "\";\n";
        startStorage(cert);

        // The program's settings in a private folder, the storage host pointing at this nginx.
        setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        ResourcesHelper::createInstance(L"ja");
        HKEY product = Ulvo::RegistryStore::openProductKey();
        const std::wstring host = Quarnel::toUtf16(uri());
        RegSetValueExW(product, L"thost", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.c_str()),
                       static_cast<DWORD>((host.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(product);
    }

    std::string uri() const { return "https://127.0.0.1:" + std::to_string(port); }
};

Server& server() {
    static Server s;
    return s;
}

void curlOpensslEnc(benchmark::State& state) {
    Server& s = server();
    // The pipeline deciphers with one IV for the whole object where the service restarts CBC at every
    // sector: the same work per byte, so the bytes it writes differ from the plaintext.
    const std::string command = "curl -sS -H 'Accept-Encoding: x-ciphertext' --cacert " + s.cert + " " + s.uri() +
                                "/namedObjects/42/big | openssl enc -d -aes-256-cbc -nopad -K " + kKeyHex +
                                " -iv 00000000000000000000000000000000 > " + s.dir + "/out/pipeline";
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        if (run(command) != 0) state.SkipWithError("pipeline failed");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        run("rm -f " + s.dir + "/out/pipeline");
    }
    state.SetBytesProcessed(state.iterations() * kObjectSize);
}

// One file restore with a fresh adapter (so the connection and handshake count, as they do for curl).
void restoreSingleFile(benchmark::State& state) {
    Server& s = server();
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), s.cert.c_str(), nullptr);
    auto model = std::make_shared<Ulvo::RestoreModel>(std::weak_ptr<Ulvo::PartnerModel>(), 1, L"bench", L"", L"machine",
                                                      kContainer, L"hash", L"");
    model->overwriteExisting = true;
    Quarnel::IOManager io(3);
    const std::string key = Quarnel::dataFromHexstring(kKeyHex);
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        auto adapter = std::make_shared<Ulvo::ZephalClientAdapter>(ctx.get());
        adapter->init({"bench@example.com", "pw", "", false}, nullptr, model, &io, 1);
        adapter->setEncryptionKeys(17, {{3, key}});
        RestoreFile file;
        file.path = L"big";
        file.localPath = Quarnel::toUtf16(s.dir + "/out/restored");
        file.stime = -1;
        file.size = kObjectSize + 16;
        file.format = 1;
        std::promise<OxbraeErrorCode> done;
        io.schedule([&] { done.set_value(adapter->restoreSingleFile(file, model, 0, adapter, nullptr)); });
        const OxbraeErrorCode code = done.get_future().get();
        if (code != OxbraeErrorCode::SUCCESS) state.SkipWithError(("restore failed: " + std::to_string(int(code))).c_str());
        adapter->stop();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        run("rm -f " + s.dir + "/out/restored");
    }
    state.SetBytesProcessed(state.iterations() * kObjectSize);
}

BENCHMARK(curlOpensslEnc)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(restoreSingleFile)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> arguments = BenchSupport::interleavedArguments(argc, argv);
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    BenchSupport::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.medianRate("restoreSingleFile/");
    const double theirs = reporter.medianRate("curlOpensslEnc/");
    if (ours > 0 && theirs > 0)
        std::printf("1 GiB AES object restored / curl | openssl enc -d: %.2f (goal: at least 0.8); spread %.1f %% / %.1f %%\n",
                    ours / theirs, 100 * reporter.rateSpread("restoreSingleFile/"),
                    100 * reporter.rateSpread("curlOpensslEnc/"));
    benchmark::Shutdown();
    return 0;
}
