#include "corvath/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "corvath/builtin_keys.h"
#include "quarnel/openssl_providers.h"
#include "quarnel/string.h"
#include "support/run_on_fiber.h"

namespace CorvathTest {

namespace {

class KeysEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        Quarnel::loadOpenSSLProviders();
        installTestBuiltinKeys();
    }
};

[[maybe_unused]] ::testing::Environment* g_environment = ::testing::AddGlobalTestEnvironment(new KeysEnvironment);

}  // namespace

void runOn(Quarnel::Scheduler& scheduler, const std::function<void()>& function) {
    TestSupport::runOnFiber(scheduler, function);
}

std::string randomBytes(size_t length, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(length, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

std::string hex(const std::string& bytes) { return Quarnel::hexstringFromData(bytes); }
std::string unhex(const std::string& text) { return Quarnel::dataFromHexstring(text); }

const TestBuiltinKeys& testBuiltinKeys() {
    static const TestBuiltinKeys keys = [] {
        TestBuiltinKeys made;
        made.generic = randomBytes(56, 1001);
        for (unsigned i = 0; i < 10; ++i)
            made.blob.push_back(randomBytes(56, 2001 + i));
        return made;
    }();
    return keys;
}

void installTestBuiltinKeys() { Corvath::BuiltinKeys::set(testBuiltinKeys().generic, testBuiltinKeys().blob); }

namespace {

class CountedBody : public Quarnel::Stream {
public:
    CountedBody(size_t size, size_t& served) : m_left(size), m_served(served) {}
    bool supportsRead() override { return true; }
    using Quarnel::Stream::read;
    size_t read(void* buffer, size_t length) override {
        const size_t count = std::min(length, m_left);
        std::memset(buffer, 'x', count);
        m_left -= count;
        m_served += count;
        return count;
    }

private:
    size_t m_left;
    size_t& m_served;
};

}  // namespace

Quarnel::Stream::ptr countedBody(size_t size, size_t& served) { return std::make_shared<CountedBody>(size, served); }

std::string sourceFile(const std::string& name) { return std::string(ULVO_SOURCE_DIR) + "/tests/corvath/" + name; }

}  // namespace CorvathTest
