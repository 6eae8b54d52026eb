#pragma once
// Byte-level character helpers shared by every parser. They look only at
// ASCII, whatever the locale, because the names and formats they serve do.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace platform {

// 'A'..'Z' become 'a'..'z'; every other byte stays.
constexpr char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when a and b differ at most in the case of 'A'..'Z'.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

// The first byte of text from at on that is one of Cs, or npos. The
// library's find_first_of calls memchr on the set for each byte it passes,
// which made it the dearest part of parsing a request's head.
template <char... Cs> constexpr std::size_t FindFirstOf(std::string_view text, std::size_t at = 0)
{
    for (; at < text.size(); ++at)
        if (((text[at] == Cs) || ...))
            return at;
    return std::string_view::npos;
}

// The first CR or LF of text from at on, or npos: two wide memchr scans
// (the CR one only up to the LF), where a byte loop would test each byte.
inline std::size_t FindLineEnd(std::string_view text, std::size_t at = 0)
{
    if (at >= text.size())
        return std::string_view::npos;
    const char* start = text.data() + at;
    const auto* lf = static_cast<const char*>(std::memchr(start, '\n', text.size() - at));
    const std::size_t limit = lf ? static_cast<std::size_t>(lf - start) : text.size() - at;
    if (const auto* cr = static_cast<const char*>(std::memchr(start, '\r', limit)))
        return at + static_cast<std::size_t>(cr - start);
    return lf ? at + limit : std::string_view::npos;
}

// The value of one hexadecimal digit in either case, or -1.
constexpr int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace platform
