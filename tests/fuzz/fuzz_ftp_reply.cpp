// Feeds arbitrary bytes, line by line, to the reading of FTP control replies
// the proxy's FTP client does (and every reply socket): where a reply ends
// and its code. Checks: the code is -1 or three digits' value, a reply ends
// at its first line unless that line continues ("NNN-"), and a continued
// reply ends only at a line that starts with its code and a blank.

#include "framework/reply_socket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    CReplyLines reply;
    std::string_view first;
    bool started = false;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The line ends are cut as the client cuts them.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.remove_suffix(1);
        const bool ended = reply.Take(line);
        if (!started) {
            started = true;
            first = line;
            const int code = WReplySocket::ParseReplyCode(line);
            if (code != reply.Code() || code < -1 || code > 999)
                std::abort();
            const bool continues = code >= 0 && line.size() >= 4 && line[3] == '-';
            if (ended == continues)
                std::abort();
        } else if (ended != (line.size() >= 4 && std::memcmp(line.data(), first.data(), 3) == 0 && line[3] == ' ')) {
            std::abort();
        }
        if (ended) {
            reply = CReplyLines();
            started = false;
        }
    }
    return 0;
}
