/*
 * Writes tar archives by running python3 with a script made of the kAdd prelude plus a test's
 * add() calls, with sys.argv[1] the archive path or folder and sys.argv[2] the caller's argument.
 * linkEscapes() is a fixed table of such archives, each with the refusals and final tree expected
 * after extraction. describeTree() renders a folder as sorted lines, and marks a path OUTSIDE when
 * resolve(), which follows symbolic links by hand, leads beyond the folder.
 */
#include "support/crafted_tar.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>

#include "support/peer_process.h"

namespace TestPeers {

namespace {

// Defines add(...) over the tar file t, which the script opens.
const char* const kAdd = R"PY(
import io, sys, tarfile
def open_tar(path):
    return tarfile.open(path, "w", format=tarfile.PAX_FORMAT)
def add(name, kind=tarfile.REGTYPE, link="", data=b"x"):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
)PY";

// lstat looks at the path itself, so a link is seen as a link and not as what it points to.
bool isLink(const std::string& path, std::string& target) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return false;
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof(buffer));
    // readlink adds no terminating null, so only n bytes are taken; an error still counts as a
    // link, with an empty target.
    target.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return true;
}

// Where an absolute path leads once every link on the way is followed; the parts that do not exist are
// taken as they are written.
std::string resolve(const std::string& path) {
    // pending holds the components still to walk; done holds the resolved path so far.
    std::deque<std::string> pending;
    std::vector<std::string> done;
    auto push = [&](const std::string& text) {
        std::vector<std::string> parts(1);
        for (char c : text) {
            if (c == '/')
                parts.emplace_back();
            else
                parts.back() += c;
        }
        // Inserted at the front, so a link's target is walked before the components that followed
        // the link.
        pending.insert(pending.begin(), parts.begin(), parts.end());
    };
    auto joined = [&] {
        std::string out;
        for (const std::string& part : done)
            out += "/" + part;
        return out.empty() ? "/" : out;
    };
    push(path);
    for (int hops = 0; !pending.empty();) {
        const std::string part = pending.front();
        pending.pop_front();
        // Empty parts come from the leading slash and from doubled slashes.
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            // ".." at the root stays at the root.
            if (!done.empty())
                done.pop_back();
            continue;
        }
        done.push_back(part);
        std::string target;
        // After 40 links, further links are kept as plain names, so a link loop still ends.
        // Example: with done [r,d,e,l] and l -> "../..", l is popped and the two ".." parts pop e
        // and d, leaving "/r".
        if (hops < 40 && isLink(joined(), target)) {
            ++hops;
            done.pop_back();
            // An absolute target restarts from the root; a relative one continues from the link's
            // own folder.
            if (!target.empty() && target[0] == '/')
                done.clear();
            push(target);
        }
    }
    return joined();
}

}  // namespace

int craftTar(const std::string& path, const std::string& argument, const std::string& entries) {
    // The script opens the archive, runs the entries and closes it, so the entries only call
    // add().
    const std::string script = std::string(kAdd) + "t = open_tar(sys.argv[1])\n" + entries + "\nt.close()\n";
    return runCommand({"python3", "-c", script, path, argument});
}

const std::vector<LinkEscape>& linkEscapes() {
    // Built once on first call. The index of each case is the number in its archive's name from
    // craftLinkEscapes.
    static const std::vector<LinkEscape> cases = {
        {"a hard link to a link that climbs from a deeper folder", "",
         R"PY(
add("d", tarfile.DIRTYPE)
add("d/e", tarfile.DIRTYPE)
add("d/e/l", tarfile.SYMTYPE, "../..")
add("h", tarfile.LNKTYPE, "d/e/l")
)PY",
         "h\n", "d/\nd/e/\nd/e/l -> ../..\n"},
        {"hard links to links, in the link's folder and deeper", "",
         R"PY(
add("x", data=b"x")
add("d", tarfile.DIRTYPE)
add("d/l", tarfile.SYMTYPE, "../x")
add("d/h", tarfile.LNKTYPE, "d/l")
add("top", tarfile.SYMTYPE, "x")
add("d/deeper", tarfile.LNKTYPE, "top")
)PY",
         "", "d/\nd/deeper -> x\nd/h -> ../x\nd/l -> ../x\ntop -> x\nx = x\n"},
        {"a hard link to a folder link", "",
         R"PY(
add("d", tarfile.DIRTYPE)
add("d/e", tarfile.DIRTYPE)
add("d/e/s", tarfile.SYMTYPE, "../..")
add("d/e/same", tarfile.LNKTYPE, "d/e/s")
add("h", tarfile.LNKTYPE, "d/e/s")
)PY",
         "h\n", "d/\nd/e/\nd/e/s -> ../..\nd/e/same -> ../..\n"},
        {"hard links through a folder link and to a folder", "",
         R"PY(
add("d", tarfile.DIRTYPE)
add("d/e", tarfile.DIRTYPE)
add("d/e/f")
add("s", tarfile.SYMTYPE, "d")
add("h", tarfile.LNKTYPE, "s/e/f")
add("up", tarfile.SYMTYPE, "d/e/..")
add("folder", tarfile.LNKTYPE, "d/e")
)PY",
         "h\nup\nfolder\n", "d/\nd/e/\nd/e/f = x\ns -> d\n"},
        {"a chain of hard links", "",
         R"PY(
add("d", tarfile.DIRTYPE)
add("d/e", tarfile.DIRTYPE)
add("d/e/l", tarfile.SYMTYPE, "../..")
add("d/e/h1", tarfile.LNKTYPE, "d/e/l")
add("h2", tarfile.LNKTYPE, "d/e/h1")
)PY",
         "h2\n", "d/\nd/e/\nd/e/h1 -> ../..\nd/e/l -> ../..\n"},
        {"links through earlier links", "",
         R"PY(
add("d", tarfile.DIRTYPE)
add("d/e", tarfile.DIRTYPE)
add("d/e/up", tarfile.SYMTYPE, "../..")
add("s", tarfile.SYMTYPE, "d/e")
add("t", tarfile.SYMTYPE, "s/up")
add("u", tarfile.SYMTYPE, "s/up/..")
add("t/evil")
add("s/up/evil")
)PY",
         "u\nt/evil\ns/up/evil\n", "d/\nd/e/\nd/e/up -> ../..\ns -> d/e\nt -> s/up\n"},
        {"names used again after links", "",
         R"PY(
add("a", data=b"A")
add("h", tarfile.LNKTYPE, "a")
add("h", data=b"B")
add("d", tarfile.DIRTYPE)
add("d/l", tarfile.SYMTYPE, "x")
add("g", tarfile.LNKTYPE, "d/l")
add("d/l", tarfile.SYMTYPE, "..")
add("d/l", data=b"L")
)PY",
         "", "a = A\nd/\nd/l = L\ng -> x\nh = B\n"},
        {"a file over a name hard-linked outside", "ln outside/target dest/pre",
         R"PY(
add("pre", data=b"evil")
)PY",
         "", "pre = evil\n"},
    };
    return cases;
}

int craftLinkEscapes(const std::string& folder, const std::string& argument) {
    std::string script = kAdd;
    // One script writes every archive, rebinding t to "<index>.tar" in folder for each case in
    // table order.
    for (size_t i = 0; i < linkEscapes().size(); ++i)
        script += "t = open_tar(sys.argv[1] + '/" + std::to_string(i) + ".tar')\n" + linkEscapes()[i].entries +
                  "\nt.close()\n";
    return runCommand({"python3", "-c", script, folder, argument});
}

int prepareLinkEscape(const std::string& folder, const LinkEscape& escape) {
    // An empty setup becomes "true", so the && chain still ends with a command.
    return runShell(folder, "rm -rf dest outside && mkdir dest outside && printf t > outside/target && " +
                                std::string(*escape.setup ? escape.setup : "true"));
}

std::string describeTree(const std::string& folder) {
    // The real path is used because resolve() follows every link, so its results only match a root
    // with no links in it; when realpath fails, the folder is used as given.
    char* real = ::realpath(folder.c_str(), nullptr);
    const std::string root = real ? real : folder;
    std::free(real);
    std::vector<std::string> lines;
    std::error_code error;
    // The error_code overloads end the walk on an error instead of throwing, and links to folders
    // are listed but not entered.
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        const std::string path = it->path().string();
        // Drops the root and its slash, leaving the path relative to the folder.
        std::string line = path.substr(root.size() + 1), target;
        if (isLink(path, target))
            line += " -> " + target;
        else if (it->is_directory())
            line += "/";
        else
            line += " = " + readFile(path);
        const std::string leads = resolve(path);
        // Comparing with root plus "/" keeps "/tmp/x2" from passing as inside "/tmp/x".
        if (leads != root && leads.compare(0, root.size() + 1, root + "/") != 0)
            line += " OUTSIDE";
        lines.push_back(line);
    }
    // Sorting makes the text independent of directory order.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

}  // namespace TestPeers
