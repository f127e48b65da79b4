// Wide-name lookup over the system resolver.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/unicode.h"
#include "platform/winsock.h"

namespace {

// UTF-8 form of a wide name; false when it is not valid text.
bool narrow(const wchar_t* wide, std::string& out) {
    // The length -1 makes the first call count the terminator too, and WC_ERR_INVALID_CHARS makes
    // invalid text fail rather than be replaced. Example: L"ab" gives n of 3, and the resize below
    // leaves the string "ab".
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<size_t>(n));
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, out.data(), n, nullptr, nullptr) != n)
        return false;
    out.resize(static_cast<size_t>(n - 1));
    return true;
}

wchar_t* widen(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 0) return nullptr;
    // calloc pairs with the free in FreeAddrInfoW. When conversion fails, the function returns
    // null and ai_canonname stays null.
    auto* out = static_cast<wchar_t*>(calloc(static_cast<size_t>(n), sizeof(wchar_t)));
    if (out && MultiByteToWideChar(CP_UTF8, 0, text, -1, out, n) != n) {
        free(out);
        return nullptr;
    }
    return out;
}

// Compares the whole socket address, port included, so one host with two ports gives two entries.
bool sameAddress(const ADDRINFOW* list, const addrinfo* entry) {
    for (const ADDRINFOW* p = list; p; p = p->ai_next) {
        if (p->ai_family == entry->ai_family && p->ai_addrlen == entry->ai_addrlen &&
            memcmp(p->ai_addr, entry->ai_addr, entry->ai_addrlen) == 0)
            return true;
    }
    return false;
}

int fail(int code) {
    WSASetLastError(code);
    return code;
}

}  // namespace

int GetAddrInfoW(const wchar_t* nodeName, const wchar_t* serviceName, const ADDRINFOW* hints, PADDRINFOW* result) {
    if (!result) return fail(WSAEINVAL);
    *result = nullptr;
    if (!nodeName && !serviceName) return fail(WSAHOST_NOT_FOUND);
    // As with getaddrinfo, the hints may set only flags, family, socket type and protocol.
    if (hints && (hints->ai_addrlen || hints->ai_canonname || hints->ai_addr || hints->ai_next))
        return fail(WSAEINVAL);
    std::string node, service;
    // A name that cannot be turned into UTF-8 answers WSANO_RECOVERY.
    if ((nodeName && !narrow(nodeName, node)) || (serviceName && !narrow(serviceName, service)))
        return fail(WSANO_RECOVERY);

    addrinfo sysHints{};
    if (hints) {
        sysHints.ai_flags = hints->ai_flags;
        sysHints.ai_family = hints->ai_family;
        sysHints.ai_socktype = hints->ai_socktype;
        sysHints.ai_protocol = hints->ai_protocol;
    }
    addrinfo* found = nullptr;
    int r = getaddrinfo(nodeName ? node.c_str() : nullptr, serviceName ? service.c_str() : nullptr, &sysHints, &found);
    if (r != 0) return fail(static_cast<int>(Platform::wsaErrorFromGai(r, errno)));

    // When no socket type or protocol is asked for, the resolver lists each address once per type.
    // Later copies are skipped, and the kept entry reports type and protocol 0.
    const bool anyType = sysHints.ai_socktype == 0 && sysHints.ai_protocol == 0;
    ADDRINFOW* head = nullptr;
    // tail points at the link to fill next, which keeps the resolver's order.
    ADDRINFOW** tail = &head;
    for (const addrinfo* e = found; e; e = e->ai_next) {
        if (anyType && sameAddress(head, e)) continue;
        auto* node = static_cast<ADDRINFOW*>(calloc(1, sizeof(ADDRINFOW)));
        void* address = node ? malloc(e->ai_addrlen) : nullptr;
        // On an allocation failure both lists are freed, and *result stays null.
        if (!address) {
            free(node);
            freeaddrinfo(found);
            FreeAddrInfoW(head);
            return fail(WSA_NOT_ENOUGH_MEMORY);
        }
        memcpy(address, e->ai_addr, e->ai_addrlen);
        node->ai_flags = e->ai_flags;
        node->ai_family = e->ai_family;
        node->ai_socktype = anyType ? 0 : e->ai_socktype;
        node->ai_protocol = anyType ? 0 : e->ai_protocol;
        node->ai_addrlen = e->ai_addrlen;
        node->ai_addr = static_cast<sockaddr*>(address);
        if (e->ai_canonname) node->ai_canonname = widen(e->ai_canonname);
        *tail = node;
        tail = &node->ai_next;
    }
    freeaddrinfo(found);
    *result = head;
    WSASetLastError(0);
    return 0;
}

void FreeAddrInfoW(PADDRINFOW list) {
    while (list) {
        ADDRINFOW* next = list->ai_next;
        free(list->ai_canonname);
        free(list->ai_addr);
        free(list);
        list = next;
    }
}
