#pragma once
// Helpers of the key-handling tests: work run on a scheduler, deterministic bytes, the test's own
// built-in keys.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarnel/scheduler.h"
#include "quarnel/streams/stream.h"

namespace CorvathTest {

// Runs the function as a fiber of the scheduler and waits for it; its exception comes back here.
void runOn(Quarnel::Scheduler& scheduler, const std::function<void()>& function);

// Pseudo-random bytes, the same for the same seed.
std::string randomBytes(size_t length, unsigned seed);

std::string hex(const std::string& bytes);
std::string unhex(const std::string& text);

// The built-in keys every test runs with (installed by the test environment): made up for the tests.
struct TestBuiltinKeys {
    std::string generic;
    std::vector<std::string> blob;
};
const TestBuiltinKeys& testBuiltinKeys();
// Installs testBuiltinKeys() again (after a test changed the built-in keys).
void installTestBuiltinKeys();

// A reply body of `size` bytes ("x" each) that adds to `served` what it hands out; `served` must outlive it.
Quarnel::Stream::ptr countedBody(size_t size, size_t& served);

// A file of this folder of the sources (oracles).
std::string sourceFile(const std::string& name);

}  // namespace CorvathTest
