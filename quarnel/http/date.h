#pragma once
// HTTP dates (RFC 2616 3.3.1): the RFC 1123, RFC 850 and asctime forms, taken as UTC.

#include <boost/date_time/posix_time/ptime.hpp>
#include <cstddef>

namespace Quarnel {
namespace HTTP {

// Exactly length bytes of text; not-a-date-time when no form fits or the date does not exist. Never
// throws.
boost::posix_time::ptime parseHttpDate(const char* text, size_t length);

}  // namespace HTTP
}  // namespace Quarnel
