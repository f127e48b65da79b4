#pragma once
// The sink that appends every record to a file, switched by the configuration variable "log.file": a new
// path closes the old file and appends to the new one, the empty path stops file logging. The file stream
// it writes through logs too; those records are dropped while the sink writes a line.

#include <mutex>
#include <string>

#include "quarnel/log.h"

namespace Quarnel {

class FileStream;

class FileLogSink : public LogSink {
public:
    // Opens the file for appending, creating it when missing; throws the file stream's exception when it
    // cannot be opened.
    explicit FileLogSink(const std::string& file);

    const std::string& file() const { return m_file; }

    void log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed, unsigned int thread,
             void* fiber, LogLevel level, const std::string& text, const char* file, int line) override;

private:
    std::string m_file;
    std::shared_ptr<FileStream> m_stream;
    // The stream takes one writer at a time; the lock also keeps each line whole.
    std::mutex m_mutex;
};

}  // namespace Quarnel
