#include "quarnel/http/date.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

namespace Quarnel {
namespace HTTP {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_facet;
using boost::posix_time::time_input_facet;

// One form: the facet reads leniently (an hour of 25 rolls into the next day, a text that ends early
// still gives a time), so a value counts only when writing it back in the same form gives the text.
struct DateForm {
    explicit DateForm(const char* format)
        : input(std::locale::classic(), new time_input_facet(format)),
          output(std::locale::classic(), new time_facet(format))
    {
    }
    std::locale input;
    std::locale output;
};

// Built once; the locales own their facets for the life of the process.
struct DateForms {
    DateForm rfc1123{"%a, %d %b %Y %H:%M:%S GMT"};
    DateForm rfc850{"%A, %d-%b-%y %H:%M:%S GMT"};
    DateForm asctimePadded{"%a %b %e %H:%M:%S %Y"};
    DateForm asctime{"%a %b %d %H:%M:%S %Y"};
};

const DateForms& forms()
{
    static const DateForms instance;
    return instance;
}

// The text after the day name, which the facet does not check against the date.
std::string withoutDayName(const std::string& text)
{
    const size_t at = text.find_first_of(", ");
    return at == std::string::npos ? std::string() : text.substr(at);
}

ptime readWith(const std::string& text, const DateForm& form, int centuryShift = 0)
{
    try {
        std::istringstream is(text);
        is.imbue(form.input);
        ptime result(boost::date_time::not_a_date_time);
        is >> result;
        if (is.fail() || result.is_special())
            return ptime(boost::date_time::not_a_date_time);
        std::ostringstream os;
        os.imbue(form.output);
        os << result;
        if (withoutDayName(os.str()) != withoutDayName(text))
            return ptime(boost::date_time::not_a_date_time);
        if (centuryShift)
            result -= boost::gregorian::years(centuryShift);
        return result;
    } catch (...) {
        // Components out of range (a 31st of February, an hour of 25) throw from the facet.
        return ptime(boost::date_time::not_a_date_time);
    }
}

int digits(const char* text, int count)
{
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// The form servers send, "Sun, 06 Nov 1994 08:49:37 GMT", read straight from its fixed positions; the
// same values the facet reads, without a stream per date. Anything else is left to the facets.
bool readRfc1123(const char* text, size_t length, ptime& result)
{
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (length != 29 || std::memcmp(text + 3, ", ", 2) != 0 || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || std::memcmp(text + 25, " GMT", 4) != 0)
        return false;
    bool dayName = false;
    for (const char* day : days)
        dayName = dayName || std::memcmp(text, day, 3) == 0;
    int month = 0;
    for (int i = 0; i < 12 && !month; ++i)
        month = std::memcmp(text + 8, months[i], 3) == 0 ? i + 1 : 0;
    const int day = digits(text + 5, 2), year = digits(text + 12, 4);
    const int hours = digits(text + 17, 2), minutes = digits(text + 20, 2), seconds = digits(text + 23, 2);
    if (!dayName || !month || day < 0 || year < 0 || hours < 0 || minutes < 0 || seconds < 0)
        return false;
    result = ptime(boost::date_time::not_a_date_time);
    if (hours > 23 || minutes > 59 || seconds > 59)
        return true;
    try {
        result = ptime(boost::gregorian::date(year, month, day), boost::posix_time::time_duration(hours, minutes, seconds));
    } catch (const std::exception&) {
        // No such day, or a year the calendar does not hold.
    }
    return true;
}

}  // namespace

ptime parseHttpDate(const char* text, size_t length)
{
    ptime fast;
    if (readRfc1123(text, length, fast))
        return fast;
    std::string copy(text, length);
    const DateForms& f = forms();
    ptime result = readWith(copy, f.rfc1123);
    if (!result.is_not_a_date_time())
        return result;
    result = readWith(copy, f.rfc850);
    if (!result.is_not_a_date_time()) {
        // A two-digit year more than 50 years ahead is in the past century (RFC 7231 7.1.1.1); the facet
        // alone would put "94" in 2094.
        const int thisYear = boost::posix_time::second_clock::universal_time().date().year();
        if (result.date().year() > thisYear + 50)
            return readWith(copy, f.rfc850, 100);
        return result;
    }
    result = readWith(copy, f.asctimePadded);
    if (!result.is_not_a_date_time())
        return result;
    // asctime writes a day below 10 as a blank and a digit.
    if (copy.size() > 8 && copy[8] == ' ')
        copy[8] = '0';
    return readWith(copy, f.asctime);
}

}  // namespace HTTP
}  // namespace Quarnel
