#pragma once
// The creation time of a restore as the account service writes it ("2026/12/11 04:11:03 -700": local
// time of the service and its offset from UTC as hours and minutes), turned into this machine's local time.
// Nothing here reads or changes the process environment's time zone.

#include <ctime>
#include <locale>
#include <optional>
#include <string>

namespace Ulvo {

// The standard offset of a time zone in seconds west of UTC: a POSIX TZ text ("EST5EDT", "<+09>-9") or the
// name of a zone in the system's zone database ("Asia/Tokyo"). None for a name that is neither.
std::optional<long> standardOffsetWest(const std::wstring& timeZoneName);

// The creation time converted from the service's offset to the local offset (seconds west of UTC) and
// formatted with "%c" in the locale; empty when the text does not parse.
std::wstring convertCreationDate(const std::wstring& creationDate, long localOffsetWest, const std::locale& locale);

}  // namespace Ulvo
