#pragma once
// The library's exceptions: a message in wide and UTF-8 form, and for system failures the Windows error
// that was current when the exception was built. Thrown by value.

#include <exception>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/types.h"

namespace Tarsel {

// Replaces each "%s" or "%d" of the format, in order, by the next argument; "%%" is a percent sign. An
// argument without a place is dropped and a place without an argument stays as written.
std::wstring formatText(const std::wstring& format, const std::vector<std::wstring>& arguments);

namespace Detail {
inline std::wstring asText(const std::wstring& text) { return text; }
inline std::wstring asText(const wchar_t* text) { return text ? text : L""; }
template <typename Number>
std::wstring asText(Number number) { return std::to_wstring(number); }
}  // namespace Detail

}  // namespace Tarsel

class UlvoException : public std::exception {
public:
    UlvoException() = default;
    template <typename... Arguments>
    explicit UlvoException(const std::wstring& format, const Arguments&... arguments)
        : UlvoException(Tarsel::formatText(format, {Tarsel::Detail::asText(arguments)...}), Literal()) {}

    const char* what() const noexcept override { return m_narrow.c_str(); }
    virtual const std::wstring& message() const { return m_message; }

protected:
    struct Literal {};
    UlvoException(std::wstring message, Literal);

private:
    std::wstring m_message;
    std::string m_narrow;
};

class UlvoSysErrorException : public UlvoException {
public:
    // The last error is read before anything else runs, so it is the failing call's.
    template <typename... Arguments>
    explicit UlvoSysErrorException(const std::wstring& format, const Arguments&... arguments)
        : UlvoSysErrorException(GetLastError(), Tarsel::formatText(format, {Tarsel::Detail::asText(arguments)...})) {}

    DWORD errorCode() const { return m_error; }

private:
    UlvoSysErrorException(DWORD error, const std::wstring& message);
    DWORD m_error;
};
