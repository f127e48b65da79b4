/*
 * Turns the service's creation-time text into this machine's local time without touching the
 * process time zone. standardOffsetWest reads an offset from a POSIX TZ text or, failing that,
 * from the TZ line that ends a zone database file. convertCreationDate shifts the parsed time by
 * the service's offset and then by the local offset, and formats it.
 * RestoreModel::creationDateText picks the offset (the named zone, else the machine's current one)
 * and caches the first formatted text under m_textLock.
 */
#include "kivrel/restore/models/CreationDate.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "kivrel/restore/models/RestoreModel.h"
#include "quarnel/string.h"

namespace Ulvo {

// The offset of a POSIX TZ text: its standard name, then [+-]hh[:mm[:ss]] west of UTC.
static std::optional<long> posixOffsetWest(const std::string& text) {
    size_t at = 0;
    // A quoted name such as "<+09>" runs up to its closing '>' and may hold digits and signs.
    if (at < text.size() && text[at] == '<') {
        at = text.find('>');
        if (at == std::string::npos) return std::nullopt;
        ++at;
    } else {
        while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
        // An unquoted name must be at least three letters, so "Asia/Tokyo" fails here and is
        // looked up as a zone file instead.
        if (at < 3) return std::nullopt;
    }
    long sign = 1;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) sign = text[at++] == '-' ? -1 : 1;
    long parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        size_t digits = at;
        // Each of hours, minutes and seconds takes at most three digits. For "EST5EDT", the hours
        // are 5 and the 'E' that follows ends the loop, giving 18000 west. "<+09>-9" gives -32400,
        // which is east of UTC.
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - digits < 3) {
            parts[i] = parts[i] * 10 + (text[at] - '0');
            ++at;
        }
        // Hours are required; missing minutes or seconds stay 0.
        if (at == digits) {
            if (i == 0) return std::nullopt;
            break;
        }
        if (at >= text.size() || text[at] != ':') break;
        ++at;
    }
    return sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

// A zone of the database is a relative name of letters, digits and "_+-" components; its file ends in the
// POSIX TZ text that holds for times after its table.
static std::optional<long> zoneFileOffsetWest(const std::string& name) {
    // Rejects absolute names and "..", so the file read always lies below /usr/share/zoneinfo.
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return std::nullopt;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '+' && c != '-')
            return std::nullopt;
    }
    std::ifstream file("/usr/share/zoneinfo/" + name, std::ios::binary);
    if (!file) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.compare(0, 4, "TZif") != 0 || data.size() < 2 || data.back() != '\n') return std::nullopt;
    // Searching from size-2 skips the final newline, so start is the newline before the last line.
    // That last line is passed on without either newline.
    size_t start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos) return std::nullopt;
    return posixOffsetWest(data.substr(start + 1, data.size() - start - 2));
}

std::optional<long> standardOffsetWest(const std::wstring& timeZoneName) {
    std::string name;
    try {
        name = Quarnel::toUtf8(timeZoneName);
    } catch (...) {
        return std::nullopt;
    }
    // The TZ text is tried first, so a text such as "EST5EDT" never reaches the file system.
    if (std::optional<long> offset = posixOffsetWest(name)) return offset;
    return zoneFileOffsetWest(name);
}

std::wstring convertCreationDate(const std::wstring& creationDate, long localOffsetWest, const std::locale& locale) {
    std::string text;
    try {
        text = Quarnel::toUtf8(creationDate);
    } catch (...) {
        return std::wstring();
    }
    int numbers[7] = {0, 0, 0, 0, 0, 0, 0};
    // sscanf only finds out whether the seventh number, the service's offset, is present; the date
    // itself is parsed by get_time below.
    int found = std::sscanf(text.c_str(), "%d/%d/%d %d:%d:%d %d", &numbers[0], &numbers[1], &numbers[2],
                            &numbers[3], &numbers[4], &numbers[5], &numbers[6]);
    // A time without the service's offset is taken as UTC.
    int serviceOffset = found == 7 ? numbers[6] : 0;
    std::tm parsed = {};
    std::istringstream in(text);
    in >> std::get_time(&parsed, "%Y/%m/%d %H:%M:%S");
    if (in.fail()) return std::wstring();
    // timegm reads the fields as UTC, so the process time zone plays no part.
    time_t seconds = timegm(&parsed);
    // Division truncates toward zero, so -730 gives -7 hours and -30 minutes. For "04:11:03 -700",
    // 7 hours are added, giving 11:11:03 UTC.
    seconds -= (serviceOffset / 100) * 3600L + (serviceOffset % 100) * 60L;
    // With 18000 (five hours west), 11:11:03 UTC becomes 06:11:03, which gmtime_r then splits
    // without any further zone shift.
    seconds -= localOffsetWest;
    std::tm local = {};
    if (!gmtime_r(&seconds, &local)) return std::wstring();
    std::wostringstream out;
    out.imbue(locale);
    out << std::put_time(&local, L"%c");
    return out.str();
}

std::wstring RestoreModel::creationDateText(const std::locale& locale, bool converted,
                                            const std::wstring& timeZoneName) {
    std::wstring display;
    {
        std::lock_guard<std::mutex> lock(m_textLock);
        display = m_creationDateDisplay;
    }
    if (display.empty()) {
        std::optional<long> offset;
        if (!timeZoneName.empty()) offset = standardOffsetWest(timeZoneName);
        if (!offset) {
            time_t now = std::time(nullptr);
            std::tm local = {};
            localtime_r(&now, &local);
            // tm_gmtoff is seconds east at the current moment, so it is negated to seconds west.
            offset = -local.tm_gmtoff;
        }
        display = convertCreationDate(m_creationDate, *offset, locale);
        std::lock_guard<std::mutex> lock(m_textLock);
        // The conversion ran outside the lock; if another caller stored a text meanwhile, that
        // text is kept.
        if (m_creationDateDisplay.empty()) m_creationDateDisplay = display;
    }
    // When the date did not parse, the display text is empty and the raw service text is returned.
    return converted && !display.empty() ? display : m_creationDate;
}

}  // namespace Ulvo
