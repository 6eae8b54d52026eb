/*
 * Splits an HTTP request head into what the chat room acts on: the request line's three words, the
 * value of one header found by a case-blind name scan, and a Content-length value turned into a
 * number held near a cap.
 */
#include "chat/chat_request.h"

#include "framework/text_util.h"
#include "platform/ascii.h"

std::string_view CChatRequestLine::Path() const { return std::string_view(url).substr(0, url.find('?')); }

std::string_view CChatRequestLine::Query() const
{
    std::size_t mark = url.find('?');
    return mark == std::string::npos ? std::string_view() : std::string_view(url).substr(mark + 1);
}

CChatRequestLine SplitChatRequestLine(std::string_view line)
{
    CChatRequestLine request{std::string(Word(line, 0)), std::string(Word(line, 1)), std::string(Word(line, 2))};
    // Only ASCII letters are folded, so "get" becomes "GET" and matches the room's exact method
    // compares.
    for (char& c : request.method)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return request;
}

bool FindChatHeader(std::string_view headers, std::string_view name, std::string_view& value)
{
    for (std::size_t at = 0; at < headers.size();) {
        std::size_t end = headers.find("\r\n", at);
        if (end == std::string_view::npos)
            end = headers.size();
        std::string_view line = headers.substr(at, end - at);
        std::size_t colon = line.find(':');
        // The whole text before the colon must equal the name, so "Content-lengthX" does not
        // match; the first matching line wins.
        if (colon != std::string_view::npos && platform::EqualsIgnoringCase(line.substr(0, colon), name)) {
            std::size_t v = colon + 1;
            while (v < line.size() && (line[v] == ' ' || line[v] == '\t'))
                ++v;
            value = line.substr(v);
            return true;
        }
        at = end + 2;
    }
    return false;
}

std::int64_t ChatBodyLength(std::string_view value, std::int64_t cap)
{
    if (value.empty())
        return -1;
    std::int64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            return -1;
        // With cap 1000, "99999" stops after "9999" and returns 9999; a non-digit met before the
        // cap is passed, as in "12a", returns -1.
        length = length * 10 + (c - '0');
        // Past the cap the rest is not read: the body is refused anyway.
        if (length > cap)
            break;
    }
    return length;
}
