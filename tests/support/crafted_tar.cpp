#include "support/crafted_tar.h"

#include "support/peer_process.h"

namespace TestPeers {

int craftTar(const std::string& path, const std::string& argument, const std::string& entries) {
    const std::string script = R"PY(
import io, sys, tarfile
t = tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT)
def add(name, kind=tarfile.REGTYPE, link="", data=b"x"):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
)PY" + entries + "\nt.close()\n";
    return runCommand({"python3", "-c", script, path, argument});
}

}  // namespace TestPeers
