#pragma once
// The figures the user interface shows, written into the resource module's text templates: each template
// names its placeholders ("%numfiles%", "%firstnum%", "%number%", ...) so that every language orders the
// words itself. Every occurrence of a placeholder is replaced; a placeholder a template lacks is skipped.
// Strings come from the loaded language module (ResourcesHelper); the plural rule is that of the first
// preferred language for the language given (the user's first UI language for an empty one).

#include <cstdint>
#include <locale>
#include <string>

namespace Ulvo {

// "%numfiles%" and "%totalfiles%" become the counts, "%filesstring%" the word for files (of the total).
std::wstring formatFileProgress(uint32_t done, uint32_t total, const std::wstring& textTemplate,
                                const std::wstring& language);
// String 151 (plural) or 122 with "%number%" as the count and "%files%" as the word for files.
std::wstring formatFailedFiles(uint32_t count, const std::wstring& language);
// String 190 (plural) or 189 into the buffer of 512 characters.
void filesWord(uint32_t count, wchar_t* buffer, const std::wstring& language);
// "Calculating" for 0; else one or two parts of days, hours and minutes in template 116 or 113.
std::wstring formatTimeRemaining(uint32_t minutes, const std::wstring& language);
// The size in B, KB, ... PB (powers of 1024), with up to three decimals in the locale's form, trailing
// zeros and a bare decimal point dropped; "%number%" and "%unit%" of the template are replaced.
std::wstring formatByteSize(uint64_t bytes, const std::wstring& textTemplate, const std::locale& locale);

// Replaces every occurrence of the placeholder.
void replaceAll(std::wstring& text, const std::wstring& placeholder, const std::wstring& value);

}  // namespace Ulvo
