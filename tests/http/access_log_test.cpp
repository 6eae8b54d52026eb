// Access-log lines in the common and combined formats, checked against
// strict regular expressions (and goaccess when it is installed), with
// hostile client text; the header split and the header filter.

#include "http_server_fixture.h"

#include "http/access_log.h"
#include "http/http_request.h"

#include <cstdio>
#include <regex>

using namespace http_test;

namespace {

// One quoted field: no bare quote, every backslash starts an escape.
const std::string kQuoted = R"("(?:[^"\\\x00-\x1f]|\\.)*")";
// The user field is \S+, so a user name holding a blank must come out escaped (the "we ird" case
// below gives "we\x20ird"), and nothing may follow the byte count.
const std::regex kCommonLine(R"(^\S+ - \S+ \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] )" + kQuoted +
                             R"( \d{3} \d+$)");
// Referer and agent are always both written, quoted even when empty, as the "GET /a?" case shows
// with "" "".
const std::regex kCombinedLine(R"(^\S+ - \S+ \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} \+0000\] )" + kQuoted +
                               R"( \d{3} \d+ )" + kQuoted + " " + kQuoted + "$");

// 08/Dec/1996:10:15:02 UTC.
constexpr std::int64_t kSampleTime = 850040102;

// One request's client text, the format to use and the exact line expected from it.
struct LineCase {
    const char* requestLine;
    const char* user;
    const char* referer;
    const char* agent;
    bool combined;
    const char* expected;
};

TEST(AccessLogLineTest, CommonAndCombinedLinesAreExactAndStrict)
{
    // A request line without a protocol is logged as received; a quote or backslash from the
    // client gets a backslash, and CR, other control bytes and a blank in the user are written as
    // \xHH, so no client byte can close a field or split the line.
    const LineCase cases[] = {
        {"GET /index.htm HTTP/1.0", "", "", "", false,
         R"(10.0.0.5 - - [08/Dec/1996:10:15:02 +0000] "GET /index.htm HTTP/1.0" 200 1043)"},
        {"GET /x", "", "", "", false, R"(10.0.0.5 - - [08/Dec/1996:10:15:02 +0000] "GET /x" 200 1043)"},
        {"GET /a?b=1 HTTP/1.0", "bob", "", "", false,
         R"(10.0.0.5 - bob [08/Dec/1996:10:15:02 +0000] "GET /a?b=1 HTTP/1.0" 200 1043)"},
        {"GET /a? HTTP/1.0", "", "", "", true,
         R"(10.0.0.5 - - [08/Dec/1996:10:15:02 +0000] "GET /a? HTTP/1.0" 200 1043 "" "")"},
        {"GET / HTTP/1.0", "", "http://r/", "curl/8", true,
         R"(10.0.0.5 - - [08/Dec/1996:10:15:02 +0000] "GET / HTTP/1.0" 200 1043 "http://r/" "curl/8")"},
        // Client text cannot end a field or the line.
        {"GET /\"q\\ HTTP/1.0", "", "", "a\"b", true,
         R"(10.0.0.5 - - [08/Dec/1996:10:15:02 +0000] "GET /\"q\\ HTTP/1.0" 200 1043 "" "a\"b")"},
        {"GET /a\rb HTTP/1.0", "we ird", "x\x01", "", true,
         R"(10.0.0.5 - we\x20ird [08/Dec/1996:10:15:02 +0000] "GET /a\x0db HTTP/1.0" 200 1043 "x\x01" "")"},
    };
    for (const LineCase& c : cases) {
        CHTTPRequest request;
        request.RequestLine.Append(c.requestLine);
        SplitRequestLine(request);
        std::strcpy(request.ClientAddress, "10.0.0.5");
        request.AuthUser = c.user;
        request.Referer = c.referer;
        request.UserAgent = c.agent;
        request.Status = 200;
        request.BytesSent = 1043;
        CTextBuffer line;
        // kSampleTime is why every expected line carries [08/Dec/1996:10:15:02 +0000].
        FormatAccessLogLine(line, request, c.combined, kSampleTime);
        EXPECT_EQ(line.ToString(), c.expected) << c.requestLine;
        // Matching the strict pattern as well as the exact text keeps the expected strings
        // themselves within the grammar that log readers rely on.
        EXPECT_TRUE(std::regex_match(line.ToString(), c.combined ? kCombinedLine : kCommonLine)) << line.ToString();
    }
}

struct SplitCase {
    const char* line;
    const char* name;
    const char* value;
};

TEST(HeaderTextTest, SplitHeaderLineTakesNameAndValue)
{
    // Only the first colon splits ("Host: x:80"); blanks before the value go but trailing ones
    // stay ("b c  "); the name and the value both stop at the first CR or LF, so "A\r\n: b" gives
    // name "A" and an empty value; no colon gives an empty value.
    const SplitCase cases[] = {
        {"X-Name:value", "X-Name", "value"}, {"X-Name", "X-Name", ""},       {"A:   b c  ", "A", "b c  "},
        {"A:", "A", ""},                     {"A: b\r\nC: d", "A", "b"},    {"A\r\n: b", "A", ""},
        {"Host: x:80", "Host", "x:80"},      {"", "", ""},             {"A: b\nC: d", "A", "b"},
        {"A: b c\n\rD", "A", "b c"},
    };
    for (const SplitCase& c : cases) {
        // The "stale" presets show both outputs are overwritten, even when the result is empty.
        std::string name = "stale";
        std::string value = "stale";
        SplitHeaderLine(name, value, c.line);
        EXPECT_EQ(name, c.name) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
}

TEST(HeaderTextTest, FilterHeadersDropsAndAppendsInOrder)
{
    // The block ends with bare LF line ends and an empty line; the expected output has every kept
    // line ended by CR LF, the empty line dropped and Host still kept after it.
    const std::string block = "Accept: image/gif\r\nAuthorization: Basic x\r\nConnection: keep-alive\r\n"
                              "Range: bytes=1-2\r\nIf-Modified-Since: x\r\nUser-Agent: curl\r\nSet-Cookie: a=b\r\n"
                              "Cookie: c=d\n\nHost: h\r\n";
    CTextBuffer accept;
    FilterHeaders(accept, block, kFilterAccept, 0);
    EXPECT_EQ(accept.ToString(), "Authorization: Basic x\r\nConnection: keep-alive\r\nRange: bytes=1-2\r\n"
                                 "If-Modified-Since: x\r\nUser-Agent: curl\r\nSet-Cookie: a=b\r\nCookie: c=d\r\n"
                                 "Host: h\r\nAccept: */*\r\n");

    CTextBuffer all;
    // With every drop flag set, only Cookie and Host survive, followed by Accept, an
    // If-modified-since written from kSampleTime, then User-agent and Proxy-agent carrying the
    // proxy's product token, in that order.
    FilterHeaders(all, block,
                  kFilterAuthorization | kFilterConnection | kFilterRange | kFilterAccept |
                      kFilterIfModifiedSinceTime | kFilterUserAgent | kFilterSetCookie | kFilterProxyAgent,
                  kSampleTime);
    EXPECT_EQ(all.ToString(), std::string("Cookie: c=d\r\nHost: h\r\nAccept: */*\r\n"
                                          "If-modified-since: Sun, 08 Dec 1996 10:15:02 GMT\r\nUser-agent: ") +
                                  kProxyProductToken + "\r\nProxy-agent: " + kProxyProductToken + "\r\n");

    // 0x080 only drops; 0x010 without a time adds nothing.
    for (unsigned flags : {kFilterIfModifiedSince, kFilterIfModifiedSinceTime}) {
        CTextBuffer dropped;
        FilterHeaders(dropped, "If-modified-since: x\r\nHost: h\r\n", flags, 0);
        EXPECT_EQ(dropped.ToString(), "Host: h\r\n") << flags;
    }
}

class AccessLogTest : public HTTPServerTest {
protected:
    std::string LogPath() const { return m_dir / "access.log"; }
    // a.txt holds five bytes, which the "200 5" checks below rely on; cclf chooses the combined
    // format.
    void StartLogging(bool combined, const std::string& logMacro = "")
    {
        WriteFile(m_root + "/a.txt", "hello");
        StartServer([&](CServiceSettings& service, CHTTPSettings& http) {
            service.logFile = LogPath();
            http.cclf = combined ? 1 : 0;
            http.logMacro = logMacro;
        });
    }
    std::vector<std::string> LogLines()
    {
        // The server is told to flush first so lines it still buffers reach the file; without this
        // the count could fall short.
        m_server->FlushLog();
        std::vector<std::string> lines;
        std::istringstream text(ReadFile(LogPath()));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }
};

// Both formats, with a fresh server and log for each; goaccess, when
// installed, must count every line as a valid request.
TEST_F(AccessLogTest, EveryLineTheServerWritesIsStrictAndGoaccessReadsIt)
{
    const bool haveGoaccess = std::system("command -v goaccess > /dev/null 2>&1") == 0;
    for (bool combined : {false, true}) {
        // Removing the log lets each format's run count only its own five lines.
        std::filesystem::remove(LogPath());
        StartLogging(combined);
        EXPECT_EQ(Ask(Get("/a.txt?x=1")).status, 200);
        EXPECT_EQ(Ask(Get("/missing.htm")).status, 404);
        // A quote and a backslash in the path and in the client's headers exercise escaping on a
        // 404 line.
        Ask(Get("/a\"b\\c", "User-Agent: evil \"agent\"\r\nReferer: http://x/\"y\r\n"));
        Ask("GET /a.txt\x01 HTTP/1.0\r\n\r\n");
        // A simple request without a protocol, sent outside Ask, must still be logged.
        Exchange("GET /a.txt\r\n");
        std::vector<std::string> lines = LogLines();
        StopAllServers();
        // Five requests give exactly five lines, so even the odd requests are logged once each.
        ASSERT_EQ(lines.size(), 5u);
        for (const std::string& line : lines)
            EXPECT_TRUE(std::regex_match(line, combined ? kCombinedLine : kCommonLine)) << line;
        EXPECT_EQ(lines[0].rfind("127.0.0.1 - - [", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("\"GET /a.txt?x=1 HTTP/1.0\" 200 5"), std::string::npos) << lines[0];
        EXPECT_NE(lines[2].find(R"("GET /a\"b\\c HTTP/1.0" 404 )"), std::string::npos) << lines[2];
        EXPECT_NE(lines[4].find("\"GET /a.txt\" 200 5"), std::string::npos) << lines[4];
        if (combined) {
            EXPECT_TRUE(lines[2].ends_with(R"( "http://x/\"y" "evil \"agent\"")")) << lines[2];
        }
        if (!haveGoaccess)
            continue;
        // goaccess reads the log in its predefined format and prints CSV; stderr is merged so a
        // failure shows in the message.
        const std::string command = "goaccess '" + LogPath() + "' --no-global-config --log-format=" +
                                    (combined ? "COMBINED" : "COMMON") + " -o csv 2>&1";
        std::string report;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
                report.append(buffer, got);
            ::pclose(pipe);
        }
        // goaccess must count all five lines as valid and none as failed, which shows it accepts
        // the escaping.
        EXPECT_NE(report.find(R"("5","valid_requests")"), std::string::npos) << report.substr(0, 1000);
        EXPECT_NE(report.find(R"("0","failed_requests")"), std::string::npos) << report.substr(0, 1000);
    }
    // The skip comes after the loop, so the pattern checks have already run and still count.
    if (!haveGoaccess)
        GTEST_SKIP() << "goaccess is not installed; the regular expressions alone were checked";
}

TEST_F(AccessLogTest, ALogMacroWritesWhatItLogs)
{
    // With a log macro, each request's line is what %log(...) expands to in place of the common
    // format, one line per request.
    StartLogging(false, "%log(%client-method% %client-url% %client-status%)");
    EXPECT_EQ(Ask(Get("/a.txt")).status, 200);
    EXPECT_EQ(Ask(Get("/nothing")).status, 404);
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"GET /a.txt 200", "GET /nothing 404"}));
}

} // namespace
