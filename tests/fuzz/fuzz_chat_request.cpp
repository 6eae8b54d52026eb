// Feeds arbitrary bytes to what a chat room reads of a request from the
// wire: the request line, the head's header lines, the Authorization and
// Content-length among them, and the client state carried in the URL's
// query. Checks: the method is upper case, path and query give back the
// URL, a header found lies on one line of the head, a body length is -1 or
// what its digits say (capped), and the state parsed formats and parses
// back to itself.

#include "chat/chat_request.h"
#include "chat/chat_room.h"
#include "chat/client_state.h"
#include "framework/basic_credentials.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::size_t end = input.find('\n');
    const CChatRequestLine line = SplitChatRequestLine(input.substr(0, end));
    for (char c : line.method)
        if (c >= 'a' && c <= 'z')
            std::abort();
    std::string url(line.Path());
    if (url.size() < line.url.size())
        url += "?" + std::string(line.Query());
    if (url != line.url)
        std::abort();

    // The head as the room keeps it: each line followed by CR LF.
    std::string headers;
    std::string_view rest = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    while (!rest.empty()) {
        std::size_t stop = rest.find('\n');
        headers.append(rest.substr(0, stop));
        headers.append("\r\n");
        rest = stop == std::string_view::npos ? std::string_view() : rest.substr(stop + 1);
    }
    std::string_view value;
    if (FindChatHeader(headers, "Authorization", value)) {
        if (value.find("\r\n") != std::string_view::npos)
            std::abort();
        std::string user, password;
        DecodeBasicCredentials(value, user, password);
    }
    if (FindChatHeader(headers, "Content-length", value)) {
        const std::int64_t length = ChatBodyLength(value, kChatMaxBodyBytes);
        if (length < -1 || length > kChatMaxBodyBytes * 10 + 9)
            std::abort();
    }

    CChatClientState state;
    state.ParseForm(line.Query());
    CChatClientState back;
    back.ParseForm(state.Format(0));
    if (back.name != state.name || back.to != state.to || back.pict != state.pict || back.lockout != state.lockout ||
        back.numlines != state.numlines)
        std::abort();
    return 0;
}
