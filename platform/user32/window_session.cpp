/*
 * Finds the folder where one user's processes meet, and checks who is at the other end of a
 * socket. The folder is chosen once per process. It is an absolute configured path if one is
 * given, else a name in the runtime folder, else a per-user name under /tmp. It is created 0700
 * and kept only if it passes the ownership check.
 */
#include "platform/user32/window_session.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace Platform {
namespace {

// Read again on every peer check, so a later setWindowSessionUser applies to each connection
// checked after it.
std::atomic<uid_t> sessionUser{::geteuid()};

std::string folderName() {
    const char* configured = std::getenv("ULVO_WINDOW_SESSION");
    if (configured && *configured == '/')
        return configured;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/')
        return std::string(runtime) + "/UlvoOxbrae-windows";
    return "/tmp/UlvoOxbrae-windows-" + std::to_string(::geteuid());
}

// Another user could have made the folder first (in /tmp) or left it open: then it is not used at all.
bool isPrivateFolder(const std::string& folder) {
    struct stat status;
    // lstat does not follow a symbolic link, so a link planted in place of the folder fails
    // S_ISDIR; the 077 test rejects any group or other permission bit.
    return ::lstat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

}  // namespace

void setWindowSessionUser(uid_t user) { sessionUser = user; }

}  // namespace Platform

namespace Platform::User32 {

const std::string& sessionFolder() {
    static const std::string folder = [] {
        std::string name = folderName();
        if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST)
            return std::string();
        return isPrivateFolder(name) ? name : std::string();
    }();
    return folder;
}

bool peerIsSessionUser(int socket) {
    struct ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == sessionUser.load();
}

}  // namespace Platform::User32
