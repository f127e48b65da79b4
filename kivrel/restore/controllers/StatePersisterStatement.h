#pragma once
// One prepared statement of the persister, finalized when it goes out of scope. Every result code that is
// not success goes to the persister's SQL error log. Texts are bound as UTF-8 (SQLite stores the same
// characters as the UTF-16 binds would).

#include <sqlite3.h>

#include <functional>
#include <string>

#include "kivrel/restore/controllers/RestoreFile.h"
#include "kivrel/restore/controllers/StatePersister.h"
#include "quarnel/string.h"

namespace Ulvo {

class StatePersister::Statement {
public:
    Statement(sqlite3* db, const std::string& sql, std::function<void(int)> onResult)
        : m_onResult(std::move(onResult)) {
        if (!db) return;
        int rc = sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &m_statement, nullptr);
        m_onResult(rc);
        if (rc != SQLITE_OK) m_statement = nullptr;
    }
    ~Statement() {
        if (m_statement) m_onResult(sqlite3_finalize(m_statement));
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return m_statement != nullptr; }

    void bind(int index, int64_t value) { sqlite3_bind_int64(m_statement, index, value); }
    void bind(int index, const std::wstring& text) {
        std::string utf8 = Quarnel::toUtf8(text);
        sqlite3_bind_text(m_statement, index, utf8.data(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    void bindUtf8(int index, const std::string& text) {
        sqlite3_bind_text(m_statement, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    void bindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob(m_statement, index, bytes.data(), int(bytes.size()), SQLITE_TRANSIENT);
    }
    // True while a row is there; a failure is logged and ends the rows.
    bool step() {
        int rc = sqlite3_step(m_statement);
        if (rc == SQLITE_ROW) return true;
        m_onResult(rc);
        return false;
    }
    void reset() { m_onResult(sqlite3_reset(m_statement)); }

    // A column the statement does not have reads as 0 or empty.
    int32_t int32(int column) { return sqlite3_column_int(m_statement, column); }
    int64_t int64(int column) { return sqlite3_column_int64(m_statement, column); }
    std::wstring text(int column) {
        const unsigned char* text = sqlite3_column_text(m_statement, column);
        return text ? Quarnel::toUtf16(reinterpret_cast<const char*>(text), sqlite3_column_bytes(m_statement, column))
                    : std::wstring();
    }
    std::string utf8(int column) {
        const unsigned char* text = sqlite3_column_text(m_statement, column);
        return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(m_statement, column))
                    : std::string();
    }
    std::string blob(int column) {
        const void* data = sqlite3_column_blob(m_statement, column);
        return data ? std::string(static_cast<const char*>(data), sqlite3_column_bytes(m_statement, column))
                    : std::string();
    }
    // path, size, lastError, stime, failureCount, finishTime, finishCount, format.
    RestoreFile fileRow() {
        RestoreFile file;
        file.path = text(0);
        file.size = uint64_t(int64(1));
        file.lastError = OxbraeErrorCode(int32(2));
        file.stime = int64(3);
        file.failureCount = int32(4);
        file.finishTime = int64(5);
        file.finishCount = int32(6);
        file.format = int32(7);
        return file;
    }

private:
    std::function<void(int)> m_onResult;
    sqlite3_stmt* m_statement = nullptr;
};

}  // namespace Ulvo
