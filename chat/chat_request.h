#pragma once
// What a chat room reads of a request's head as it comes from the wire: the
// request line's words, a header among the head's lines, and the body's
// length. The room acts on these; a fuzz target reads them the same way.

#include <cstdint>
#include <string>
#include <string_view>

struct CChatRequestLine {
    std::string method; // upper case
    std::string url;
    std::string protocol; // empty for an HTTP 0.9 request

    // The URL before its first '?', and what follows it (empty without one).
    std::string_view Path() const;
    std::string_view Query() const;
};

// The words of a request line, the method folded to upper case.
CChatRequestLine SplitChatRequestLine(std::string_view line);

// True, with its value (leading blanks skipped), when a header of that name
// (any case) is among the head's lines, each ending in CR LF.
bool FindChatHeader(std::string_view headers, std::string_view name, std::string_view& value);

// A Content-length value: its number, or the first of its leading numbers
// past cap (such a body is refused whatever follows); -1 when a non-digit
// comes first, or the value is empty.
std::int64_t ChatBodyLength(std::string_view value, std::int64_t cap);
