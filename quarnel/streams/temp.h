#pragma once
// A uniquely named temporary file, created exclusively and private to the user, opened read-write, that
// the system deletes when its last handle closes. It goes into the folder of an absolute prefix, else
// into "quarnel.tempdir", else into the system's temporary folder; a missing folder is created once.

#include <string>

#include "quarnel/streams/file.h"

namespace Quarnel {

class TempStream : public FileStream {
public:
    // The file is always deleted on close and always opened for synchronous I/O, whatever the last three
    // arguments say. A prefix with a folder part ("C:\dir\pre" or "/dir/pre") puts the file in that
    // folder; its last part starts the file's name.
    explicit TempStream(const std::string& prefix = std::string(), bool deleteOnClose = true,
                        IOManager* ioManager = nullptr, Scheduler* scheduler = nullptr);
};

}  // namespace Quarnel
