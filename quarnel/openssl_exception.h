#pragma once
// The exception for a failing OpenSSL call. Built without a message it takes OpenSSL's error queue of
// the calling thread, drained entry by entry, the entries' texts separated by line feeds; built with a
// message it carries that message. Thrown with QUARNEL_THROW like every framework exception, so it
// carries the throw site and a backtrace as well.

#include <boost/exception/exception.hpp>

#include <stdexcept>
#include <string>

namespace Quarnel {

struct OpenSSLException : std::runtime_error, virtual boost::exception {
    OpenSSLException();
    explicit OpenSSLException(const std::string &message) : std::runtime_error(message) {}
};

// Drains the calling thread's OpenSSL error queue into text, one entry per line.
std::string drainOpenSSLErrors();

}  // namespace Quarnel
