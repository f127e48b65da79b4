/*
 * Turns the calling thread's OpenSSL error queue into exception text.
 */
#include "quarnel/openssl_exception.h"

#include <openssl/err.h>

namespace Quarnel {

OpenSSLException::OpenSSLException() : std::runtime_error(drainOpenSSLErrors()) {}

std::string drainOpenSSLErrors() {
    std::string text;
    // ERR_get_error pops the oldest entry and returns zero once the queue is empty, so the loop
    // also clears the queue.
    while (unsigned long error = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(error, line, sizeof(line));
        if (!text.empty())
            text += '\n';
        text += line;
    }
    return text;
}

}  // namespace Quarnel
