/*
 * Hands a launch file's path to a running instance. handOverTo makes the path absolute and packs
 * it into a record: the fixed identifier bytes followed by the UTF-8 path. It sends that record as
 * WM_COPYDATA of kind kHandOverKind, then sends WM_OPEN_WIZARD. readHandOverRecord is the
 * receiving side and accepts only a record with that kind, identifier and size range.
 */
#include "kivrel/restore/ui/HandOver.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/path.h"
#include "platform/user32/message.h"
#include "quarnel/log.h"
#include "quarnel/string.h"

namespace Ulvo {

namespace {

Quarnel::Logger::ptr g_log = Quarnel::Logger::root();

}  // namespace

const unsigned char kHandOverId[kHandOverIdSize] = {0x5b, 0x1e, 0x94, 0x07, 0xc2, 0x3d, 0x4f, 0x61,
                                                    0xa8, 0x0b, 0x73, 0xe6, 0x29, 0xd5, 0x4a, 0x90};

std::optional<std::vector<unsigned char>> makeHandOverRecord(const std::wstring& path) {
    std::string utf8;
    try {
        utf8 = Quarnel::toUtf8(path);
    } catch (...) {
        return std::nullopt;
    }
    // The limit counts UTF-8 bytes, not characters.
    if (utf8.size() > kHandOverPathSize) return std::nullopt;
    std::vector<unsigned char> record(kHandOverId, kHandOverId + kHandOverIdSize);
    record.insert(record.end(), utf8.begin(), utf8.end());
    return record;
}

std::optional<std::wstring> readHandOverRecord(const COPYDATASTRUCT& data) {
    // The size bounds match makeHandOverRecord's, so every record it makes passes these checks.
    if (data.dwData != kHandOverKind || data.cbData < kHandOverIdSize ||
        data.cbData > kHandOverIdSize + kHandOverPathSize || !data.lpData ||
        std::memcmp(data.lpData, kHandOverId, kHandOverIdSize) != 0)
        return std::nullopt;
    const std::string utf8(static_cast<const char*>(data.lpData) + kHandOverIdSize, data.cbData - kHandOverIdSize);
    // A path with an embedded null byte is rejected.
    if (utf8.find('\0') != std::string::npos) return std::nullopt;
    try {
        return Quarnel::toUtf16(utf8);
    } catch (...) {
        return std::nullopt;
    }
}

void handOverTo(HWND window, const std::wstring& launchPath) {
    if (!launchPath.empty()) {
        // The running instance has a working folder of its own.
        std::wstring path = launchPath;
        std::string narrow;
        // If converting or resolving fails, the path is handed over as it was given.
        if (Platform::narrowPath(path, narrow)) {
            std::error_code failed;
            const std::filesystem::path absolute = std::filesystem::absolute(narrow, failed);
            if (!failed) Platform::widePath(absolute.string(), path);
        }
        if (auto record = makeHandOverRecord(path)) {
            COPYDATASTRUCT data{kHandOverKind, DWORD(record->size()), record->data()};
            SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        } else {
            QUARNEL_LOG_ERROR(g_log) << "The launch file's path is too long to hand over; the running "
                                        "instance opens its wizard without it";
        }
    }
    // Sent even without a path or record, so the wizard always opens. SendMessageW returns only
    // after the receiver has handled the message, so the path arrives before the wizard opens.
    SendMessageW(window, WM_OPEN_WIZARD, 0, 0);
}

}  // namespace Ulvo
