#pragma once
// What a helper child process writes to a pipe, read with a deadline and a size limit so that a child
// that hangs or floods cannot hold up or swell its parent.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Platform {

// Reads the pipe's read end `fd` until the child closes its end, `limit` passes or more than `maxBytes`
// have come; a child not finished by then is killed. Closes `fd` and reaps the child. The output, or
// nullopt unless the child closed the pipe and exited with status 0.
std::optional<std::string> childOutput(pid_t pid, int fd, std::chrono::milliseconds limit, size_t maxBytes);

}  // namespace Platform
