// Every test program gets a window session of its own, shared by the programs it starts, so that test
// programs running side by side never find each other's windows.
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class PrivateWindowSession {
public:
    PrivateWindowSession() {
        if (std::getenv("ULVO_WINDOW_SESSION"))
            return;  // started by a test: its session is the parent's
        // Short, since socket paths are limited to 107 bytes.
        char folder[] = "/tmp/ulvo-windows-XXXXXX";
        if (!::mkdtemp(folder))
            return;
        m_path = folder;
        m_owner = ::getpid();
        ::setenv("ULVO_WINDOW_SESSION", folder, 1);
    }

    ~PrivateWindowSession() {
        if (m_path.empty() || ::getpid() != m_owner)
            return;  // a forked child leaves its parent's folder alone
        if (DIR* folder = ::opendir(m_path.c_str())) {
            while (dirent* entry = ::readdir(folder)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..")
                    ::unlink((m_path + "/" + name).c_str());
            }
            ::closedir(folder);
        }
        ::rmdir(m_path.c_str());
    }

private:
    std::string m_path;
    pid_t m_owner = 0;
};

PrivateWindowSession session;

}  // namespace
