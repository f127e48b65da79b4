/*
 * Reads a child's pipe until it ends, a deadline passes or a size limit is crossed, then closes
 * the pipe, kills the child if reading ended early, and reaps it.
 */
#include "platform/child_output.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace Platform {

std::optional<std::string> childOutput(pid_t pid, int fd, std::chrono::milliseconds limit, size_t maxBytes) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string output;
    bool complete = false;
    for (;;) {
        // The time left is recomputed each round; less than a whole millisecond truncates to 0 and
        // ends the read.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // A signal during poll or read retries with the time that remains.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Only end of file counts as complete; a read error does not.
            complete = n == 0;
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
        // Going past maxBytes ends reading while complete is still false, so the child is killed
        // and the result is nullopt.
        if (output.size() > maxBytes) break;
    }
    close(fd);
    if (!complete) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace Platform
