#pragma once
// Where the processes of one user find each other's windows: a private folder of the user (under
// $XDG_RUNTIME_DIR, else /tmp), made 0700 and refused unless it is the user's own directory, holding one
// UNIX socket per process that has windows, named by its process id. Peers are checked on both sides of
// every connection: only a process of the same user is answered, and only such a process is asked.
//
// ULVO_WINDOW_SESSION names another folder (an absolute path; the same checks apply): processes that share
// it see each other's windows and no others. Tests give each test program its own.

#include <sys/types.h>

#include <string>

namespace Platform {

// The user whose processes may reach this one's windows, and whose windows this one may reach: by default
// the effective user. Tests pretend to be another user with it.
void setWindowSessionUser(uid_t user);

}  // namespace Platform

namespace Platform::User32 {

// The session folder, made on first use; empty when it cannot be used safely (then windows are reachable
// from their own process only).
const std::string& sessionFolder();

// Whether the process at the other end of a connected UNIX socket runs as the session's user.
bool peerIsSessionUser(int socket);

}  // namespace Platform::User32
