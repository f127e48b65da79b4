#pragma once
// Handles of the processes this one starts. A started process is always reaped by the platform when it
// ends; its handle, when the starter asks for one, is signalled then and holds its exit code.

#include <sys/types.h>

#include "platform/types.h"

namespace Platform {

// Watches a child process just started (posix_spawn, fork): reaps it when it ends. Returns a new handle of
// it when `withHandle` is set, else NULL; NULL with the last error set should the handle table be full
// (the child is still reaped).
HANDLE watchChildProcess(pid_t pid, bool withHandle);

}  // namespace Platform

// STILL_ACTIVE while the process runs, then its exit status; a process ended by a signal gives 128 plus
// the signal's number, as a shell reports it. The pseudo-handle of the calling process gives STILL_ACTIVE.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);
