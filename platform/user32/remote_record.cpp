/*
 * Packs and unpacks the requests and replies of window calls between processes as flat byte
 * records. Each record is a fixed header of numbers; a request adds two variable parts after it.
 * encodeRequest fills those parts with the class name and title for a Find, or with the
 * WM_COPYDATA bytes for any other call. decodeRequest checks the header's lengths against the
 * packet before splitting the parts back out. Replies have no variable part and are always one
 * fixed size.
 */
#include "platform/user32/remote_record.h"

#include <cstring>

#include "platform/path.h"

namespace Platform::User32::Remote {
namespace {

constexpr uint32_t kRequestMagic = 0x314D5755;  // "UWM1"
constexpr uint32_t kReplyMagic = 0x31525755;    // "UWR1"
constexpr uint32_t kHasClass = 1, kHasTitle = 2;

template <class T>
void put(std::string& out, T value) {
    // Appends the value's bytes as they lie in memory, in this machine's byte order and with no
    // padding between fields.
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads fixed-size fields in order; every read is checked against the end.
class Reader {
public:
    explicit Reader(const std::string& bytes) : bytes_(bytes) {}

    template <class T>
    T get() {
        T value{};
        // A read past the end yields a zero value but still advances the offset, so decodeRequest
        // can spot an overrun by comparing offset() with the header size.
        if (at_ + sizeof value <= bytes_.size())
            std::memcpy(&value, bytes_.data() + at_, sizeof value);
        at_ += sizeof value;
        return value;
    }

    size_t offset() const { return at_; }

private:
    const std::string& bytes_;
    size_t at_ = 0;
};

bool narrow(const std::optional<std::wstring>& text, std::string& out) {
    // An absent text writes nothing and succeeds; the flags, not the bytes, tell the receiver it
    // was absent.
    if (!text)
        return true;
    // A terminator inside the text could not be compared the way the sender meant.
    return text->find(L'\0') == std::wstring::npos && narrowPath(*text, out);
}

bool widen(bool present, const std::string& bytes, std::optional<std::wstring>& out) {
    if (!present)
        return bytes.empty();
    std::wstring text;
    if (bytes.find('\0') != std::string::npos || !widePath(bytes, text))
        return false;
    out = std::move(text);
    return true;
}

}  // namespace

bool encodeRequest(const Request& request, std::string& out) {
    std::string first, second;
    uint32_t flags = 0;
    if (request.call == Call::Find) {
        if (!narrow(request.className, first) || !narrow(request.title, second))
            return false;
        // A Find with a class but no title gets only kHasClass, so the receiver restores className
        // and leaves title absent.
        flags = (request.className ? kHasClass : 0) | (request.title ? kHasTitle : 0);
    } else {
        first = request.data;
    }
    // The limit covers both parts together: a 40000-byte class with a 30000-byte title fails,
    // since 70000 exceeds 65536.
    if (first.size() + second.size() > kMaxData)
        return false;
    out.clear();
    put(out, kRequestMagic);
    put(out, uint32_t(request.call));
    put(out, request.instance);
    put(out, request.window);
    put(out, uint32_t(request.message));
    put(out, flags);
    put(out, request.wParam);
    put(out, request.lParam);
    put(out, request.dataTag);
    // With the two part lengths last, the header adds up to 4+4+8+8+4+4+8+8+8+4+4 = 64 bytes,
    // which is kRequestHeader.
    put(out, uint32_t(first.size()));
    put(out, uint32_t(second.size()));
    out += first;
    out += second;
    return true;
}

bool decodeRequest(const std::string& bytes, Request& out) {
    // Checking the size first keeps every header read below inside the packet.
    if (bytes.size() < kRequestHeader || bytes.size() > kMaxRequest)
        return false;
    Reader in(bytes);
    if (in.get<uint32_t>() != kRequestMagic)
        return false;
    uint32_t call = in.get<uint32_t>();
    if (call < uint32_t(Call::Find) || call > uint32_t(Call::Query))
        return false;
    Request request;
    request.call = Call(call);
    request.instance = in.get<uint64_t>();
    request.window = in.get<uint64_t>();
    request.message = in.get<uint32_t>();
    uint32_t flags = in.get<uint32_t>();
    request.wParam = in.get<uint64_t>();
    request.lParam = in.get<int64_t>();
    request.dataTag = in.get<uint64_t>();
    // Summed in 64 bits so two large 32-bit lengths cannot wrap around to match the packet size.
    // Example: a 70-byte packet with lengths 4 and 2 gives first as bytes 64..67 and second as
    // bytes 68..69.
    uint64_t firstSize = in.get<uint32_t>(), secondSize = in.get<uint32_t>();
    if (in.offset() != kRequestHeader || firstSize + secondSize != bytes.size() - kRequestHeader)
        return false;
    std::string first = bytes.substr(kRequestHeader, firstSize), second = bytes.substr(kRequestHeader + firstSize);
    if (request.call == Call::Find) {
        // A Find carries no WM_COPYDATA bytes, so any flag bit beyond the two is refused.
        if ((flags & ~(kHasClass | kHasTitle)) != 0 || !widen(flags & kHasClass, first, request.className) ||
            !widen(flags & kHasTitle, second, request.title))
            return false;
    } else if (flags != 0 || !second.empty() || (request.message != WM_COPYDATA && !first.empty())) {
        // Only WM_COPYDATA carries bytes.
        return false;
    } else {
        request.data = std::move(first);
    }
    out = std::move(request);
    return true;
}

std::string encodeReply(const Reply& reply) {
    std::string out;
    put(out, kReplyMagic);
    put(out, uint32_t(reply.error));
    put(out, reply.result);
    put(out, reply.instance);
    put(out, reply.window);
    put(out, uint32_t(reply.threadId));
    return out;
}

bool decodeReply(const std::string& bytes, Reply& out) {
    // A reply is exactly 4+4+8+8+8+4 = 36 bytes, so the reads below need no further check.
    if (bytes.size() != kReplySize)
        return false;
    Reader in(bytes);
    if (in.get<uint32_t>() != kReplyMagic)
        return false;
    out.error = in.get<uint32_t>();
    out.result = in.get<int64_t>();
    out.instance = in.get<uint64_t>();
    out.window = in.get<uint64_t>();
    out.threadId = in.get<uint32_t>();
    return true;
}

}  // namespace Platform::User32::Remote
