#pragma once
// gss-ntlmssp keeps memory of its own (OpenSSL objects) for every credential and handshake and never
// frees it. In the sanitizer builds the leak checker looks away while the GSSAPI library runs on the
// calling thread, so that its reports stay about this program's own memory.

#ifdef ULVO_SANITIZE
#include <sanitizer/lsan_interface.h>

class GssapiLibraryAllocations {
public:
    GssapiLibraryAllocations() { __lsan_disable(); }
    ~GssapiLibraryAllocations() { __lsan_enable(); }
    GssapiLibraryAllocations(const GssapiLibraryAllocations&) = delete;
    GssapiLibraryAllocations& operator=(const GssapiLibraryAllocations&) = delete;
};
#else
class GssapiLibraryAllocations {
public:
    GssapiLibraryAllocations() {}
    ~GssapiLibraryAllocations() {}
    GssapiLibraryAllocations(const GssapiLibraryAllocations&) = delete;
    GssapiLibraryAllocations& operator=(const GssapiLibraryAllocations&) = delete;
};
#endif
