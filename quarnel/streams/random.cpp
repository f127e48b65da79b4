#include "quarnel/streams/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/error.h"
#include "quarnel/exception.h"

namespace Quarnel {

size_t RandomStream::read(void* buffer, size_t len) {
    const size_t n = std::min<size_t>(len, 0xFFFFFFFF);
    auto* at = static_cast<unsigned char*>(buffer);
    // The kernel hands out at most 32 MiB per call; an interrupted call is simply repeated.
    for (size_t done = 0; done < n;) {
        ssize_t got = ::getrandom(at + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            QUARNEL_THROW_FROM_ERROR(Platform::setLastErrorFromErrno(errno), "getrandom");
        }
        done += static_cast<size_t>(got);
    }
    return n;
}

}  // namespace Quarnel
