/*
 * Builds the access-log line of a finished request and reshapes request header text for other
 * handlers. FormatAccessLogLine writes host, user, date, request line, status and byte count, plus
 * referer and user agent in combined mode, passing every client-supplied field through
 * AppendLogText. RunLogMacro expands the configured log macro when there is one, else writes the
 * line through WriteAccessLog when a log file is set. FilterHeaders walks header lines with
 * SplitHeaderLine, drops those the flags select by lower-cased name, then appends the replacement
 * lines.
 */
#include "http/access_log.h"

#include "framework/http_date.h"
#include "framework/server_log.h"
#include "framework/text_buffer.h"
#include "framework/text_util.h"
#include "http/header_macros.h"
#include "http/http_request.h"
#include "http/http_server.h"
#include "http/request_macros.h"
#include "platform/ascii.h"

#include <array>
#include <charconv>
#include <ctime>

namespace {

// The line starts at this size; a longer one grows.
constexpr int kLogLineCapacity = 256;
// The log macro's output is dropped; its scratch buffer starts small.
constexpr int kLogScratchCapacity = 16;

constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes every log field escapes: a quote, a backslash, a control byte.
constexpr auto kEscapedBytes = [] {
    // Indexed by byte value: 0x00 to 0x1f and 0x7f are control bytes, and the quote and backslash
    // are added, so one lookup decides per byte.
    std::array<bool, 256> escaped{};
    for (int byte = 0; byte < 0x20; ++byte)
        escaped[byte] = true;
    escaped[0x7f] = escaped['"'] = escaped['\\'] = true;
    return escaped;
}();

// Client text inside a log field: a quote or backslash is escaped, and a
// control byte (or, in an unquoted field, a blank) becomes \xHH, so a client
// can neither end the field early nor start a line of its own.
void AppendLogText(CTextBuffer& out, std::string_view text, bool unquoted)
{
    // Runs of bytes that need no escape go in one append each: byte by
    // byte, this was a good part of every logged hit.
    std::size_t plain = 0;
    // Trace for a"b quoted: at i=1 "a" is appended, then \" and plain becomes 2; after the loop
    // "b" follows, giving a\"b.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        // In an unquoted field a blank also counts, since it would split the field: "a b" becomes
        // a\x20b.
        if (!kEscapedBytes[byte] && !(unquoted && c == ' '))
            continue;
        const bool quoted = c == '"' || c == '\\';
        out.Append(text.substr(plain, i - plain));
        plain = i + 1;
        if (quoted) {
            out.AppendChar('\\');
            out.AppendChar(c);
        } else {
            // High nibble then low nibble, so 0x1b gives \x1b.
            const char escape[4] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
            out.Append(escape, 4);
        }
    }
    out.Append(text.substr(plain));
}

void AppendUnquotedField(CTextBuffer& out, const char* text)
{
    // A null or empty host or user is written as "-", so the field never vanishes.
    if (!text || !*text)
        out.AppendChar('-');
    else
        AppendLogText(out, text, true);
}

void AppendNumber(CTextBuffer& out, std::int64_t value)
{
    // The longest int64 in decimal is 20 characters with its sign, so to_chars always fits here.
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.Append(digits, static_cast<int>(result.ptr - digits));
}

const char* ProxyProductToken() { return IsUsingEventLog() ? kServiceProxyProductToken : kProxyProductToken; }

} // namespace

void FormatAccessLogLine(CTextBuffer& out, const CHTTPRequest& request, bool combined, std::int64_t unixSeconds)
{
    AppendUnquotedField(out, request.ClientHost);
    out.Append(" - ");
    AppendUnquotedField(out, request.AuthUser.c_str());
    out.Append(" [");
    char date[kDateBufferSize];
    // FormatLogDateAt returns the length it wrote into date.
    out.Append(date, FormatLogDateAt(date, unixSeconds));
    out.Append("] \"");
    AppendLogText(out, request.Method, false);
    out.AppendChar(' ');
    AppendLogText(out, request.URLPath, false);
    // A non-null Query adds the '?' even when QueryText is empty.
    if (request.Query) {
        out.AppendChar('?');
        AppendLogText(out, request.QueryText, false);
    }
    // A protocol-less request has no protocol field, so neither the blank nor the text is written.
    if (*request.Protocol) {
        out.AppendChar(' ');
        AppendLogText(out, request.Protocol, false);
    }
    out.Append("\" ");
    AppendNumber(out, request.Status);
    out.AppendChar(' ');
    AppendNumber(out, request.BytesSent);
    if (combined) {
        out.Append(" \"");
        AppendLogText(out, request.Referer, false);
        out.Append("\" \"");
        AppendLogText(out, request.UserAgent, false);
        out.AppendChar('"');
    }
}

void CHTTPServer::WriteAccessLog(CHTTPRequest& request)
{
    CTextBuffer line(kLogLineCapacity);
    // A nonzero cclf selects the combined format.
    const bool combined = GetHTTPSettings()->cclf != 0;
    FormatAccessLogLine(line, request, combined, static_cast<std::int64_t>(std::time(nullptr)));
    LogHit(line.View());
}

void CHTTPServer::RunLogMacro(WSocket& socket, CHTTPRequest& request)
{
    // One snapshot: a reload meanwhile cannot change the text being expanded.
    const std::shared_ptr<const CHTTPSettings> settings = GetHTTPSettings();
    if (!settings->logMacro.empty()) {
        RegisterRequestMacros(*this, socket, request);
        CTextBuffer scratch(kLogScratchCapacity, kLogScratchCapacity);
        request.Scope.Expand(&scratch, settings->logMacro);
        return;
    }
    // With neither a log macro nor a log file, the hit is not logged.
    if (GetSettings()->logFile.empty())
        return;
    // Resolved only on this path, before the line reads ClientHost.
    ResolveClientName(*this, socket, request);
    WriteAccessLog(request);
}

void SplitHeaderView(std::string_view& name, std::string_view& value, std::string_view line)
{
    // Trace for "Host:  a.b\r\n": end is 4 and name is "Host"; start skips both blanks to 6, and
    // the value stops at the CR as "a.b".
    const std::size_t end = platform::FindFirstOf<'\r', '\n', ':'>(line);
    name = line.substr(0, end);
    value = {};
    // With no colon, a CR or LF before it, or a colon as the last byte, the value stays empty.
    if (end == std::string_view::npos || line[end] != ':' || end + 1 >= line.size())
        return;
    std::size_t start = line.find_first_not_of(' ', end + 1);
    if (start == std::string_view::npos)
        return;
    const std::size_t stop = platform::FindLineEnd(line, start);
    value = line.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
}

void SplitHeaderLine(std::string& name, std::string& value, std::string_view line)
{
    std::string_view nameView;
    std::string_view valueView;
    SplitHeaderView(nameView, valueView, line);
    name.assign(nameView);
    value.assign(valueView);
}

void FilterHeaders(CTextBuffer& out, std::string_view headers, unsigned flags, std::int64_t time)
{
    struct Dropped {
        unsigned flags;
        std::string_view name;
    };
    static constexpr Dropped kDropped[] = {
        {kFilterAuthorization, "authorization"},
        {kFilterConnection, "connection"},
        {kFilterRange, "range"},
        {kFilterAccept, "accept"},
        {kFilterIfModifiedSinceTime | kFilterIfModifiedSince, "if-modified-since"},
        {kFilterUserAgent, "user-agent"},
        {kFilterSetCookie, "set-cookie"},
    };
    std::string name;
    std::string value;
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t end = headers.find_first_of("\r\n", at);
        if (end == std::string_view::npos)
            end = headers.size();
        const std::string_view line = headers.substr(at, end - at);
        // Skipping one byte past CR leaves the LF as an empty line, which the next test discards.
        at = end + 1;
        if (line.empty())
            continue;
        SplitHeaderLine(name, value, line);
        const std::string folded = LowerCaseString(name);
        bool drop = false;
        // The name is folded to lower case, so "RANGE" and "Range" both match a rule.
        for (const Dropped& rule : kDropped)
            drop = drop || ((flags & rule.flags) && folded == rule.name);
        if (drop)
            continue;
        out.Append(line);
        out.Append("\r\n");
    }
    if (flags & kFilterAccept)
        out.Append("Accept: */*\r\n");
    if ((flags & kFilterIfModifiedSinceTime) && time != 0) {
        char date[kDateBufferSize];
        out.Append("If-modified-since: ");
        out.Append(date, FormatRFC1123Date(date, SystemTimeFromUnixSeconds(time)));
        out.Append("\r\n");
    }
    if (flags & kFilterUserAgent) {
        out.Append("User-agent: ");
        out.Append(ProxyProductToken());
        out.Append("\r\n");
    }
    // Proxy-agent is in no drop rule: this flag only adds the line.
    if (flags & kFilterProxyAgent) {
        out.Append("Proxy-agent: ");
        out.Append(ProxyProductToken());
        out.Append("\r\n");
    }
}
