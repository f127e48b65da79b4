/*
 * Evaluates a PAC script in a forked child. The parent keeps the pipe's read end and passes it,
 * with the child's id, the time limit and the answer cap, to childOutput. The child builds a
 * Duktape heap whose allocator counts every byte against a fixed limit. It installs dnsResolve and
 * myIpAddress as globals backed by the caller's services, runs the helper script and then the PAC
 * script, and writes FindProxyForURL's string answer before exiting.
 */
#include "platform/pac.h"

#include <duktape.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>
#include <cstring>

#include "platform/child_output.h"

namespace Pac {
namespace Detail {
extern const char kHelperScript[];
}

namespace {

constexpr size_t kMemoryLimit = 64u << 20;
constexpr size_t kMaxAnswer = 64u << 10;

// Everything below runs only in the child process, which is single-threaded: plain statics are safe.
const WinHttpNetwork::Services* g_network = nullptr;
size_t g_allocated = 0;

// Each block carries its size in front, so that the heap's total can be kept under the limit.
struct alignas(std::max_align_t) BlockHeader {
    size_t size;
};

void* limitedAlloc(void*, duk_size_t size) {
    if (size == 0) return nullptr;
    // Written as a subtraction so that the sum cannot overflow; this keeps g_allocated at or below
    // kMemoryLimit.
    if (size > kMemoryLimit - g_allocated) return nullptr;
    auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (!block) return nullptr;
    block->size = size;
    g_allocated += size;
    // The caller gets the bytes after the header, and alignas keeps them aligned as malloc's would
    // be.
    return block + 1;
}

void limitedFree(void*, void* pointer) {
    if (!pointer) return;
    BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
    g_allocated -= block->size;
    std::free(block);
}

void* limitedRealloc(void* udata, void* pointer, duk_size_t size) {
    if (!pointer) return limitedAlloc(udata, size);
    if (size == 0) {
        limitedFree(udata, pointer);
        return nullptr;
    }
    BlockHeader* block = static_cast<BlockHeader*>(pointer) - 1;
    const size_t old = block->size;
    // Only growth is checked against the limit, so shrinking is never refused by it. The total
    // then moves by the difference.
    if (size > old && size - old > kMemoryLimit - g_allocated) return nullptr;
    auto* grown = static_cast<BlockHeader*>(std::realloc(block, sizeof(BlockHeader) + size));
    if (!grown) return nullptr;
    grown->size = size;
    g_allocated = g_allocated - old + size;
    return grown + 1;
}

// Ends the child with status 3 instead of returning to the engine.
[[noreturn]] void fatal(void*, const char*) { _exit(3); }

duk_ret_t dnsResolve(duk_context* ctx) {
    const std::string host = duk_safe_to_string(ctx, 0);
    // Only the first address is returned, and a name with no address gives null.
    const std::vector<std::string> addresses = g_network->resolve(host);
    if (addresses.empty())
        duk_push_null(ctx);
    else
        duk_push_string(ctx, addresses.front().c_str());
    return 1;
}

duk_ret_t myIpAddress(duk_context* ctx) {
    duk_push_string(ctx, g_network->myIpAddress().c_str());
    return 1;
}

void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        // Retries after a signal and continues after partial writes; any other failure ends the
        // child with status 4.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(4);
        done += static_cast<size_t>(n);
    }
}

// The child's whole life: evaluate, write the answer, exit 0; any failure exits with another status.
[[noreturn]] void runScript(int out, const std::string& script, const std::string& url, const std::string& host) {
    duk_context* ctx = duk_create_heap(limitedAlloc, limitedRealloc, limitedFree, nullptr, fatal);
    if (!ctx) _exit(5);
    duk_push_c_function(ctx, dnsResolve, 1);
    duk_put_global_string(ctx, "dnsResolve");
    duk_push_c_function(ctx, myIpAddress, 0);
    duk_put_global_string(ctx, "myIpAddress");
    // The helpers go in first so that the script can call them. Each stage exits with its own
    // status, 5 to 10, so the exit status shows which stage failed.
    if (duk_peval_string_noresult(ctx, Detail::kHelperScript) != 0) _exit(6);
    if (duk_peval_lstring_noresult(ctx, script.data(), script.size()) != 0) _exit(7);
    if (!duk_get_global_string(ctx, "FindProxyForURL") || !duk_is_function(ctx, -1)) _exit(8);
    duk_push_lstring(ctx, url.data(), url.size());
    duk_push_lstring(ctx, host.data(), host.size());
    // duk_pcall consumes the function and both arguments and leaves one result, which must be a
    // string.
    if (duk_pcall(ctx, 2) != DUK_EXEC_SUCCESS || !duk_is_string(ctx, -1)) _exit(9);
    duk_size_t length = 0;
    const char* answer = duk_get_lstring(ctx, -1, &length);
    if (length > kMaxAnswer) _exit(10);
    writeAll(out, std::string(answer, length));
    // _exit skips atexit handlers and stdio flushing, so nothing the parent had buffered is
    // written a second time.
    _exit(0);
}

}  // namespace

std::optional<std::string> findProxyForUrl(const std::string& script, const std::string& url,
                                           const std::string& host, const WinHttpNetwork::Services& network,
                                           std::chrono::milliseconds timeLimit) {
    int fds[2];
    // O_CLOEXEC keeps both ends from being inherited across an exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // A script may loop for ever, and the engine cannot be interrupted: it runs in a child that is killed
    // when its time is up.
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        g_network = &network;
        runScript(fds[1], script, url, host);
    }
    // The parent must drop its write end, or the read end would never see end of file after the
    // child exits.
    close(fds[1]);
    return Platform::childOutput(pid, fds[0], timeLimit, kMaxAnswer);
}

}  // namespace Pac
