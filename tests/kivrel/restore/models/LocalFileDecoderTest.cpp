// Decoding a locally read entry stored with private encryption: patches made by the test's own patch
// maker (protoc, xz, openssl), rebuilt in place with the right key set, refused with the wrong ones.
#include "kivrel/restore/models/LocalFileDecoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator keeps its own count (gcc ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "ModelFakes.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/streams/file.h"
#include "quarnel/string.h"
#include "support/peer_process.h"

using namespace Ulvo;
using TestPeers::readFile;
using TestPeers::runCommand;

namespace {

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// The key the patch maker encrypts its AES cases with.
std::string aesKey() {
    std::string key;
    for (int i = 0; i < 32; ++i) key += char(i);
    return key;
}

class LocalFileDecoder : public ::testing::Test {
protected:
    // The maker writes every case at once; the suite shares them.
    static void SetUpTestSuite() {
        Quarnel::loadOpenSSLProviders();
        s_patches = new TestPeers::TempDir("patches");
        std::string output;
        ASSERT_EQ(runCommand({"python3", ULVO_SOURCE_DIR "/tests/corvath/nimbal/patch_maker.py", ULVO_SOURCE_DIR,
                              s_patches->path(), std::string(112, 'a')},
                             &output),
                  0)
            << output;
    }
    static void TearDownTestSuite() {
        delete s_patches;
        s_patches = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(runCommand({"cp", patch("encrypted-aes.patch"), temp()}), 0);
        m_file->path = L"C:/entry";
        m_file->size = 10001;  // not a whole number of cipher blocks: no decryption in place
        m_failed.reset(new boost::signals2::scoped_connection(
            m_restore.model->fileFailedSignal.connect([this](RestoreModel::ptr, RestoreFile f) { m_failures.push_back(f); })));
    }

    std::string temp() const { return m_dir.file("entry.tmp"); }
    static std::string patch(const std::string& name) { return s_patches->file(name); }

    bool decode(const std::vector<LocalKeySet>& keySets, bool encoded = true) {
        auto source = std::make_shared<Quarnel::FileStream>(temp(), Quarnel::FileStream::READ,
                                                            Quarnel::FileStream::OPEN_EXISTING);
        return decodeLocalFile(m_restore.model, m_file, source, Quarnel::toUtf16(temp()), keySets, encoded);
    }

    static TestPeers::TempDir* s_patches;
    TestPeers::TempDir m_dir{"decode"};
    ModelFakes::Restore m_restore{false};
    std::shared_ptr<RestoreFile> m_file = std::make_shared<RestoreFile>();
    std::vector<RestoreFile> m_failures;
    std::unique_ptr<boost::signals2::scoped_connection> m_failed;
};

TestPeers::TempDir* LocalFileDecoder::s_patches = nullptr;

TEST_F(LocalFileDecoder, RightKeySetRebuildsTheFileInPlace) {
    // tried from the last set to the first
    ASSERT_TRUE(decode({LocalKeySet{{}, aesKey()}, LocalKeySet{{}, std::string(32, 'w')}}));
    EXPECT_EQ(readFile(temp()), readFile(patch("encrypted-aes.expected")));
    EXPECT_NE(::access((temp() + ".decoded").c_str(), F_OK), 0);
    EXPECT_TRUE(m_failures.empty());
}

TEST_F(LocalFileDecoder, WithoutTheKeyTheFileFailsAndStaysAsItWas) {
    struct Case {
        const char* name;
        std::vector<LocalKeySet> keySets;
    };
    const Case cases[] = {{"no key sets", {}}, {"wrong keys", {LocalKeySet{{}, std::string(32, 'w')}, LocalKeySet{{}, ""}}}};
    const std::string original = readFile(temp());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_failures.clear();
        int32_t failures = m_file->failureCount;
        EXPECT_FALSE(decode(c.keySets));
        EXPECT_EQ(readFile(temp()), original);
        EXPECT_NE(::access((temp() + ".decoded").c_str(), F_OK), 0);
        ASSERT_EQ(m_failures.size(), 1u);
        EXPECT_EQ(m_failures[0].lastError, OxbraeErrorCode::PERSONAL_KEY_MISSING);
        EXPECT_EQ(m_file->failureCount, failures + 1);
        EXPECT_TRUE(m_restore.model->hasFailures.load());
    }
}

TEST_F(LocalFileDecoder, LargeFilesAreRebuiltWithoutBeingHeldInMemory) {
    // 80 MiB of zeros from a small patch: the heap, sampled while it is rebuilt, stays far below that
    ASSERT_EQ(runCommand({"cp", patch("expands-to-80mib.patch"), temp()}), 0);
    const size_t baseline = heapInUse();
    std::atomic<bool> done{false};
    std::atomic<size_t> peak{0};
    std::thread sampler([&] {
        while (!done.load()) {
            size_t now = heapInUse();
            if (now > baseline && now - baseline > peak.load()) peak = now - baseline;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool decoded = decode({LocalKeySet{{}, ""}});
    done = true;
    sampler.join();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(Quarnel::FileStream(temp(), Quarnel::FileStream::READ, Quarnel::FileStream::OPEN_EXISTING).size(),
              80 << 20);
    EXPECT_LT(peak.load(), size_t(16) << 20);
}

TEST_F(LocalFileDecoder, PlainEntriesNeedNoDecoding) {
    const std::string original = readFile(temp());
    EXPECT_TRUE(decode({}, false));
    EXPECT_EQ(readFile(temp()), original);
    EXPECT_TRUE(m_failures.empty());
}

}  // namespace
