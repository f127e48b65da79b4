#include "quarnel/log_file.h"

#include "quarnel/streams/file.h"

namespace Quarnel {

FileLogSink::FileLogSink(const std::string& file)
    : m_stream(std::make_shared<FileStream>(file, FileStream::APPEND, FileStream::OPEN_ALWAYS)) {
    m_file = file;
}

void FileLogSink::log(const std::string& logger, boost::posix_time::ptime time, unsigned long long elapsed,
                      unsigned int thread, void* fiber, LogLevel level, const std::string& text, const char* file,
                      int line) {
    const std::string record = formatLine(logger, time, elapsed, thread, fiber, level, text, file, line);
    std::lock_guard<std::mutex> guard(m_mutex);
    // A file takes the whole line at once; the loop only guards against a short write losing its tail.
    for (size_t done = 0; done < record.size();) {
        size_t written = m_stream->write(record.data() + done, record.size() - done);
        if (written == 0)
            break;
        done += written;
    }
    m_stream->flush(true);
}

}  // namespace Quarnel
