/*
 * Builds the user-visible texts by loading a string template from the language module and
 * replacing its placeholders with numbers and unit words. The plural form of each word is decided
 * by the resources helper's rule for the preferred language. Every resource text is read through a
 * 512-character buffer.
 */
#include "kivrel/restore/ui/TextTemplates.h"

#include <algorithm>
#include <climits>
#include <iomanip>
#include <sstream>

#include "kivrel/restore/lib/ResourcesHelper.h"
#include "platform/resource.h"

namespace Ulvo {
namespace {

// Resource texts longer than 511 characters are cut, since LoadStringW needs room for the
// terminator.
constexpr int kStringBuffer = 512;

std::wstring loadString(unsigned id) {
    wchar_t buffer[kStringBuffer];
    LoadStringW(ResourcesHelper::getModule(), id, buffer, kStringBuffer);
    return buffer;
}

// The rule of the first preferred language is used. The given language is used only when that list
// is empty.
bool plural(uint32_t count, const std::wstring& language) {
    std::vector<std::wstring> candidates = ResourcesHelper::getPreferredLanguages(language);
    // A count beyond the signed range is still many.
    int32_t n = int32_t(std::min<uint32_t>(count, INT32_MAX));
    return ResourcesHelper::usePluralForm(candidates.empty() ? language : candidates.front(), n);
}

std::wstring number(uint32_t n) { return std::to_wstring(n); }

// The unit word of one part: singular id, plural id + 1.
std::wstring unitWord(unsigned singularId, uint32_t n, const std::wstring& language) {
    return loadString(plural(n, language) ? singularId + 1 : singularId);
}

// These are singular string ids; unitWord adds 1 for the plural, giving 177, 179 and 181.
constexpr unsigned kDay = 176, kHour = 178, kMinute = 180;

}  // namespace

void replaceAll(std::wstring& text, const std::wstring& placeholder, const std::wstring& value) {
    if (placeholder.empty())
        return;
    // The search resumes after the inserted value, so a value that itself contains the placeholder
    // is not replaced again and the loop ends.
    for (size_t at = text.find(placeholder); at != std::wstring::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

void filesWord(uint32_t count, wchar_t* buffer, const std::wstring& language) {
    LoadStringW(ResourcesHelper::getModule(), plural(count, language) ? 190 : 189, buffer, kStringBuffer);
}

std::wstring formatFileProgress(uint32_t done, uint32_t total, const std::wstring& textTemplate,
                                const std::wstring& language) {
    std::wstring text = textTemplate;
    wchar_t files[kStringBuffer];
    // The word agrees with the total, not with the done count. For example, 1 done of 5 total
    // takes the plural word.
    filesWord(total, files, language);
    replaceAll(text, L"%numfiles%", number(done));
    replaceAll(text, L"%totalfiles%", number(total));
    replaceAll(text, L"%filesstring%", files);
    return text;
}

std::wstring formatFailedFiles(uint32_t count, const std::wstring& language) {
    // The template is chosen by count as well as the word, so each language can phrase the
    // sentence itself.
    std::wstring text = loadString(plural(count, language) ? 151 : 122);
    wchar_t files[kStringBuffer];
    filesWord(count, files, language);
    replaceAll(text, L"%number%", number(count));
    replaceAll(text, L"%files%", files);
    return text;
}

std::wstring formatTimeRemaining(uint32_t minutes, const std::wstring& language) {
    if (minutes == 0)
        return loadString(118);
    struct Part {
        uint32_t n;
        unsigned unit;
    };
    Part first, second{0, 0};
    // Only the two largest non-zero parts are kept. For example, 1500 minutes gives 1 day plus a
    // remainder of 60, which is 1 hour, so "1 day 1 hour". 1501 minutes also gives "1 day 1 hour",
    // since the minute is dropped. 1441 minutes gives 1 day and 1 minute. 120 minutes gives 2
    // hours and uses the single-part template.
    if (minutes < 60) {
        first = {minutes, kMinute};
    } else if (minutes < 1440) {
        first = {minutes / 60, kHour};
        if (minutes % 60)
            second = {minutes % 60, kMinute};
    } else {
        first = {minutes / 1440, kDay};
        uint32_t hours = (minutes % 1440) / 60;
        if (hours)
            second = {hours, kHour};
        else if (minutes % 60)
            second = {minutes % 60, kMinute};
    }
    std::wstring text = loadString(second.unit ? 113 : 116);
    replaceAll(text, L"%firstnum%", number(first.n));
    replaceAll(text, L"%firstunit%", unitWord(first.unit, first.n, language));
    if (second.unit) {
        replaceAll(text, L"%secondnum%", number(second.n));
        replaceAll(text, L"%secondunit%", unitWord(second.unit, second.n, language));
    }
    return text;
}

std::wstring formatByteSize(uint64_t bytes, const std::wstring& textTemplate, const std::locale& locale) {
    double value = double(bytes);
    unsigned unit = 0;
    // Division stops at the fifth unit, so values beyond that stay in the largest unit with a
    // number of 1024 or more.
    while (value >= 1024 && unit < 5) {
        value /= 1024;
        ++unit;
    }
    std::wostringstream out;
    out.imbue(locale);
    out << std::fixed << std::setprecision(3) << value;
    std::wstring figure = out.str();
    // Only decimals are trimmed: the zeros of a whole number stay.
    wchar_t point = std::use_facet<std::numpunct<wchar_t>>(locale).decimal_point();
    if (figure.find(point) != std::wstring::npos) {
        // The first erase stops at the point because it is not '0', and the second removes a bare
        // point. For example, 1536 bytes gives 1.5 and "1.500", trimmed to "1.5". 1000 bytes gives
        // "1000.000", trimmed to "1000".
        figure.erase(figure.find_last_not_of(L'0') + 1);
        figure.erase(figure.find_last_not_of(point) + 1);
    }
    std::wstring text = textTemplate;
    replaceAll(text, L"%number%", figure);
    // The unit string is 168 for bytes, up to 173 after five divisions.
    replaceAll(text, L"%unit%", loadString(168 + unit));
    return text;
}

}  // namespace Ulvo
