#include "quarnel/http/date.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <locale>
#include <sstream>
#include <string>

namespace Quarnel {
namespace HTTP {

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_input_facet;

// One locale per form, built once; the locales own their facets for the life of the process.
struct DateForms {
    std::locale rfc1123{std::locale::classic(), new time_input_facet("%a, %d %b %Y %H:%M:%S GMT")};
    std::locale rfc850{std::locale::classic(), new time_input_facet("%A, %d-%b-%y %H:%M:%S GMT")};
    std::locale asctimePadded{std::locale::classic(), new time_input_facet("%a %b %e %H:%M:%S %Y")};
    std::locale asctime{std::locale::classic(), new time_input_facet("%a %b %d %H:%M:%S %Y")};
};

const DateForms& forms()
{
    static const DateForms instance;
    return instance;
}

ptime readWith(const std::string& text, const std::locale& locale)
{
    try {
        std::istringstream is(text);
        is.imbue(locale);
        ptime result(boost::date_time::not_a_date_time);
        is >> result;
        if (is.fail())
            return ptime(boost::date_time::not_a_date_time);
        return result;
    } catch (...) {
        // Components out of range (a 31st of February, an hour of 25) throw from the facet.
        return ptime(boost::date_time::not_a_date_time);
    }
}

}  // namespace

ptime parseHttpDate(const char* text, size_t length)
{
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
        if (result.date().year() > thisYear + 50) {
            try {
                result -= boost::gregorian::years(100);
            } catch (...) {
                return ptime(boost::date_time::not_a_date_time);
            }
        }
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
