#pragma once
// The records that carry window calls between the processes of one user: a request (find a top-level
// window, send or post a message to one, bring one to the front, ask whether one still exists) and its
// reply, one socket packet each. A receiver trusts nothing in a request beyond what decodeRequest checks:
// its size, its kind, the lengths of what it carries, and text that is valid UTF-8.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/user32/types.h"

namespace Platform::User32::Remote {

// What one request may carry: a class name and a title together, or the bytes of one WM_COPYDATA.
constexpr size_t kMaxData = 64 * 1024;
constexpr size_t kRequestHeader = 64;
constexpr size_t kMaxRequest = kRequestHeader + kMaxData;
constexpr size_t kReplySize = 36;

enum class Call : uint32_t { Find = 1, Send = 2, Post = 3, Foreground = 4, Query = 5 };

struct Request {
    Call call = Call::Find;
    // The receiving process's run, from an earlier reply (0 for Find): a window handle is only good in the
    // process that made it, not in a later one that got the same process id.
    uint64_t instance = 0;
    uint64_t window = 0;
    UINT message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
    // Find: the class and the title; either absent matches any.
    std::optional<std::wstring> className;
    std::optional<std::wstring> title;
    // WM_COPYDATA: its dwData and its bytes.
    uint64_t dataTag = 0;
    std::string data;
};

struct Reply {
    DWORD error = 0;     // 0, or the Windows error code of the call
    int64_t result = 0;  // what the window procedure returned to a send; non-zero for success otherwise
    uint64_t instance = 0;
    uint64_t window = 0;  // Find: the window found, 0 for none
    DWORD threadId = 0;
};

// False when what the request carries does not fit (text that is not valid Unicode, too many bytes).
bool encodeRequest(const Request& request, std::string& out);
// False for anything but a well-formed request.
bool decodeRequest(const std::string& bytes, Request& out);
std::string encodeReply(const Reply& reply);
bool decodeReply(const std::string& bytes, Reply& out);

}  // namespace Platform::User32::Remote
