#pragma once
// What one logger (and the loggers below it) writes while the object lives, optionally at a level the test
// sets for that time.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/log.h"

namespace TestSupport {

class CapturedLog {
public:
    struct Record {
        Quarnel::LogLevel level;
        std::string text;
    };

    // Leaves the logger's level as it is.
    explicit CapturedLog(const std::string& logger) : CapturedLog(logger, std::nullopt) {}
    // Sets the logger to the level until the object ends, then puts the previous one back.
    CapturedLog(const std::string& logger, Quarnel::LogLevel level)
        : CapturedLog(logger, std::optional<Quarnel::LogLevel>(level)) {}
    ~CapturedLog() {
        m_logger->removeSink(m_sink);
        if (m_previous)
            m_logger->level(*m_previous);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<Record> records() const {
        std::lock_guard<std::mutex> lock(m_sink->mutex);
        return m_sink->records;
    }
    // "LEVEL text" per record.
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        for (const Record& record : records())
            all.push_back(std::string(Quarnel::logLevelName(record.level)) + " " + record.text);
        return all;
    }
    // The texts alone, one per record.
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const Record& record : records()) all.push_back(record.text);
        return all;
    }
    // Every record's text, one per line.
    std::string text() const {
        std::string all;
        for (const Record& record : records()) all += record.text + "\n";
        return all;
    }
    bool contains(const std::string& piece) const { return text().find(piece) != std::string::npos; }
    // Records of the level whose text begins with `start`.
    size_t count(Quarnel::LogLevel level, const std::string& start) const {
        const std::vector<Record> all = records();
        return std::count_if(all.begin(), all.end(), [&](const Record& record) {
            return record.level == level && record.text.compare(0, start.size(), start) == 0;
        });
    }
    bool contains(Quarnel::LogLevel level, const std::string& start) const { return count(level, start) > 0; }

private:
    // Apart from the object, so that a record on its way on another thread never reaches a destroyed one.
    struct Sink : Quarnel::LogSink {
        void log(const std::string&, boost::posix_time::ptime, unsigned long long, unsigned int, void*,
                 Quarnel::LogLevel level, const std::string& text, const char*, int) override {
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back({level, text});
        }
        mutable std::mutex mutex;
        std::vector<Record> records;
    };

    CapturedLog(const std::string& logger, std::optional<Quarnel::LogLevel> level)
        : m_sink(std::make_shared<Sink>()), m_logger(Quarnel::Logger::lookup(logger)) {
        if (level) {
            m_previous = m_logger->level();
            m_logger->level(*level);
        }
        m_logger->addSink(m_sink);
    }

    std::shared_ptr<Sink> m_sink;
    Quarnel::Logger::ptr m_logger;
    std::optional<Quarnel::LogLevel> m_previous;
};

}  // namespace TestSupport
