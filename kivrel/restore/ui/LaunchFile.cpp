/*
 * Reads a single-sign-on launch file into an SsoInfo and starts a new user with it. readLaunchFile
 * first opens the file through the wide-path API to learn that it exists and is under the size
 * limit. It then reads it again as text through a narrow path, joins its lines, parses it with the
 * key manager's auth-data parser and checks "rid" and "auth". Each refusal is logged and becomes
 * SSO_FILE_UNREADABLE or SSO_FILE_TOO_LARGE. startFromLaunchFile passes that status and the
 * record, if there is one, to the environment's newUser.
 */
#include "kivrel/restore/ui/LaunchFile.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "corvath/key_manager.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/path.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::root();

// Only digits and '-' may appear, so a leading space or '+' that strtoll would accept is refused.
// "2147483648" parses but exceeds INT32_MAX, so the result is none; "1-2" passes the character
// check, but end stops at '-', so it is also refused.
std::optional<int32_t> decimal32(const std::string& text) {
    if (text.empty() || text.find_first_not_of("-0123456789") != std::string::npos) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno || *end || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return int32_t(value);
}

// Logs the reason and returns the status, so each refusal below is one line.
int32_t unreadable(const std::string& why) {
    QUARNEL_LOG_ERROR(g_log) << "The launch file cannot be used: " << why;
    return SSO_FILE_UNREADABLE;
}

}  // namespace

int32_t readLaunchFile(const std::wstring& path, std::optional<SsoInfo>& launch) {
    // Reset first, so every early return leaves no record.
    launch.reset();
    if (path.empty()) return SSO_NONE;
    // A share mode of 0 makes the open fail while another handle holds the file.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return unreadable("it cannot be opened (error " + std::to_string(GetLastError()) + ")");
    LARGE_INTEGER size{};
    const BOOL sized = GetFileSizeEx(file, &size);
    // The handle only serves to get the size; the content is read through its own stream below.
    CloseHandle(file);
    if (!sized) return unreadable("its size cannot be read");
    // A size of 30000 bytes or more is refused; 29999 passes.
    if (size.QuadPart >= kLaunchFileLimit) {
        QUARNEL_LOG_ERROR(g_log) << "The launch file is too large: " << size.QuadPart << " bytes";
        return SSO_FILE_TOO_LARGE;
    }

    std::string narrow;
    if (!Platform::narrowPath(path, narrow)) return unreadable("its path is not text");
    std::ifstream in(narrow, std::ios::binary);
    std::string text, line;
    // Lines are joined without separators and a trailing CR is dropped, so CRLF and LF files give
    // the same text.
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        text += line;
    }
    if (in.bad()) return unreadable("it cannot be read");

    std::map<std::string, std::string> members;
    try {
        members = Corvath::KeyManager::parseAuthData(text);
    } catch (...) {
        return unreadable("its data is not a JSON object of texts");
    }
    const auto rid = members.find("rid");
    const auto auth = members.find("auth");
    // A member that is present but empty counts as missing.
    if (rid == members.end() || rid->second.empty() || auth == members.end() || auth->second.empty())
        return unreadable("\"rid\" or \"auth\" is missing");
    const std::optional<int32_t> restoreId = decimal32(rid->second);
    if (!restoreId) return unreadable("\"rid\" is not a restore number");
    SsoInfo info;
    try {
        // Only the conversion to UTF-16 happens here; "auth" is kept as the text it is.
        info.auth = Quarnel::toUtf16(auth->second);
    } catch (...) {
        return unreadable("\"auth\" is not text");
    }
    info.rid = *restoreId;
    const auto home = members.find("home");
    // Only the exact text "true" sets home; a missing member or any other value leaves it false.
    info.home = home != members.end() && home->second == "true";
    launch = std::move(info);
    return SSO_NONE;
}

// An empty path gives SSO_NONE and a null record, so the user starts without a launch file.
void startFromLaunchFile(EnvironmentModel& environment, const std::wstring& path) {
    std::optional<SsoInfo> launch;
    const int32_t status = readLaunchFile(path, launch);
    if (path.empty())
        QUARNEL_LOG_INFO(g_log) << "Opening the wizard";
    else
        QUARNEL_LOG_INFO(g_log) << "Opening the wizard for the launch file " << Quarnel::toUtf8(path) << ", status "
                                << status;
    environment.newUser(status, launch ? &*launch : nullptr);
}

}  // namespace Ulvo
