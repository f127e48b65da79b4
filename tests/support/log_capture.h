#pragma once
// Records what one logger (and the loggers below it) writes while the object lives, as "LEVEL text" lines.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quarnel/log.h"

namespace TestSupport {

class LogCapture {
public:
    explicit LogCapture(const std::string& logger)
        : m_sink(std::make_shared<Sink>()), m_logger(Quarnel::Logger::lookup(logger)) {
        m_logger->addSink(m_sink);
    }
    ~LogCapture() { m_logger->removeSink(m_sink); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->records;
    }
    // Lines that begin with the level's name and the text.
    size_t count(Quarnel::LogLevel level, const std::string& text) const {
        const std::string wanted = std::string(Quarnel::logLevelName(level)) + " " + text;
        const std::vector<std::string> all = lines();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& line) { return line.compare(0, wanted.size(), wanted) == 0; });
    }
    bool contains(Quarnel::LogLevel level, const std::string& text) const { return count(level, text) > 0; }

private:
    struct Sink : Quarnel::LogSink {
        void log(const std::string&, boost::posix_time::ptime, unsigned long long, unsigned int, void*,
                 Quarnel::LogLevel level, const std::string& text, const char*, int) override {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::string(Quarnel::logLevelName(level)) + " " + text);
        }
        mutable std::mutex mutex;
        std::vector<std::string> records;
    };

    std::shared_ptr<Sink> m_sink;
    Quarnel::Logger::ptr m_logger;
};

}  // namespace TestSupport
