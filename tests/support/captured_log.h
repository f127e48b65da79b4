#pragma once
// The texts of one logger's records while the object lives, at the level the test asks for.

#include <mutex>
#include <string>
#include <vector>

#include "quarnel/log.h"

namespace TestSupport {

class CapturedLog : public Quarnel::LogSink {
public:
    CapturedLog(const std::string& logger, Quarnel::LogLevel level) : m_logger(Quarnel::Logger::lookup(logger)) {
        m_previous = m_logger->level();
        m_logger->level(level);
        m_self.reset(this, [](CapturedLog*) {});
        m_logger->addSink(m_self);
    }
    ~CapturedLog() override {
        m_logger->removeSink(m_self);
        m_logger->level(m_previous);
    }
    void log(const std::string&, boost::posix_time::ptime, unsigned long long, unsigned int, void*, Quarnel::LogLevel,
             const std::string& text, const char*, int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(text);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Every record, one per line.
    std::string text() {
        std::string all;
        for (const std::string& line : lines()) all += line + "\n";
        return all;
    }
    bool contains(const std::string& piece) { return text().find(piece) != std::string::npos; }

private:
    Quarnel::Logger::ptr m_logger;
    Quarnel::LogLevel m_previous;
    Quarnel::LogSink::ptr m_self;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace TestSupport
