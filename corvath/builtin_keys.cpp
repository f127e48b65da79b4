#include "corvath/builtin_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "quarnel/config.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Corvath {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::lookup("corvath:keymanager");

Quarnel::ConfigVar<std::string>::ptr g_keysFile = Quarnel::Config::lookup<std::string>(
    "keymanager.builtinkeysfile", std::string(),
    "File (mode 0600, the user's own) holding the built-in generic and key-blob keys");

struct State {
    std::mutex mutex;
    std::shared_ptr<const BuiltinKeys::Values> values;
    bool installed = false;  // set() was called: the file is not read
};

State& state() {
    static State* instance = new State;
    return *instance;
}

void wipe(std::string& text) {
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// The file's bytes, read only when the file is protected; the reason in `why` otherwise.
bool readProtected(const std::string& path, std::string& contents, std::string& why) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    if (::fstat(fd, &info) != 0)
        why = std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        why = "not a regular file";
    else if (info.st_uid != ::geteuid())
        why = "owned by another user";
    else if (info.st_mode & (S_IRWXG | S_IRWXO))
        why = "readable or writable by others (must be mode 0600)";
    else if (info.st_size > 65536)
        why = "too large";
    else
        ok = true;
    if (ok) {
        contents.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t got = ::read(fd, &contents[done], contents.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        contents.resize(done);
    }
    ::close(fd);
    return ok;
}

bool parse(const std::string& contents, BuiltinKeys::Values& values, std::string& why) {
    std::istringstream lines(contents);
    std::string line;
    int number = 0;
    bool ok = true;
    while (ok && std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') {
            wipe(line);
            continue;
        }
        size_t blank = line.find_first_of(" \t", start);
        size_t hex = blank == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", blank);
        size_t end = hex == std::string::npos ? std::string::npos : line.find_last_not_of(" \t");
        std::string name = line.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        std::string key;
        try {
            if (hex != std::string::npos)
                key = Quarnel::dataFromHexstring(line.data() + hex, end + 1 - hex);
        } catch (const std::invalid_argument&) {
        }
        if (key.size() != BuiltinKeys::kKeySize) {
            ok = false;
        } else if (name == "generic" && values.genericKey.empty()) {
            values.genericKey = key;
        } else if (name == "blob" && values.blobKeys.size() < BuiltinKeys::kMaxBlobKeys) {
            values.blobKeys.push_back(key);
        } else {
            ok = false;
        }
        wipe(key);
        wipe(line);
        if (!ok)
            why = "line " + std::to_string(number) + " is not a key line, or one too many";
    }
    return ok;
}

std::shared_ptr<const BuiltinKeys::Values> loadConfigured() {
    auto values = std::make_shared<BuiltinKeys::Values>();
    std::string path = g_keysFile->val();
    if (path.empty())
        return values;
    std::string contents, why;
    bool ok = readProtected(path, contents, why) && parse(contents, *values, why);
    wipe(contents);
    if (!ok) {
        QUARNEL_LOG_ERROR(g_log) << "Built-in keys file " << path << " refused: " << why;
        return std::make_shared<BuiltinKeys::Values>();
    }
    return values;
}

// A change of the configured file takes effect at the next use, unless the application set the values.
[[maybe_unused]] boost::signals2::connection g_watch = g_keysFile->onChange.connect([](const std::string&) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().installed)
        state().values.reset();
});

}  // namespace

BuiltinKeys::Values::~Values() {
    wipe(genericKey);
    for (std::string& key : blobKeys)
        wipe(key);
}

void BuiltinKeys::set(const std::string& genericKey, const std::vector<std::string>& blobKeys) {
    if (genericKey.size() != kKeySize)
        throw std::invalid_argument("genericKey");
    if (blobKeys.size() > kMaxBlobKeys)
        throw std::invalid_argument("blobKeys");
    for (const std::string& key : blobKeys)
        if (key.size() != kKeySize)
            throw std::invalid_argument("blobKeys");
    auto values = std::make_shared<Values>();
    values->genericKey = genericKey;
    values->blobKeys = blobKeys;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().values = std::move(values);
    state().installed = true;
}

void BuiltinKeys::reset() {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().values.reset();
    state().installed = false;
}

std::shared_ptr<const BuiltinKeys::Values> BuiltinKeys::get() {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (!state().values)
        state().values = loadConfigured();
    return state().values;
}

std::string BuiltinKeys::genericKey() {
    std::shared_ptr<const Values> values = get();
    if (values->genericKey.empty())
        QUARNEL_THROW(MissingBuiltinKeyException());
    return values->genericKey;
}

}  // namespace Corvath
