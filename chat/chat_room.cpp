/*
 * Serves one chat room over HTTP. ServerRequest reads a capped request line and head, gives each
 * request its own macro scope over the client's values, checks Basic credentials and the access
 * list, and hands off to Dispatch, which picks a page by method and path. Failures travel as
 * exceptions back to ServerRequest, which turns them into replies or log entries. Start gives the
 * room a private heap holding the deque of lines, guarded by m_lock. Stop sets m_stopFlag, closes
 * m_lock and m_newLine, waits for readers, then frees the lines.
 */
#include "chat/chat_room.h"

#include "chat/chat_engine.h"
#include "chat/chat_macros.h"
#include "chat/chat_request.h"
#include "framework/basic_credentials.h"
#include "framework/error_reply.h"
#include "framework/host_name.h"
#include "framework/server_log.h"
#include "framework/text_buffer.h"
#include "framework/text_util.h"
#include "framework/thread_data.h"
#include "framework/wsocket.h"
#include "macro/macro_context.h"
#include "macro/macro_exception.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/heap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Only the starting size of the request-line buffer; the limit itself is kChatMaxRequestLineBytes.
constexpr int kRequestLineCapacity = 8192;
constexpr int kPageCapacity = 4096;
// The room heap starts at this many bytes per line the room keeps.
constexpr std::size_t kHeapBytesPerLine = 2048;
// ... but a room configured for very many lines starts smaller and grows.
constexpr std::size_t kMaxHeapLines = 8192;

constexpr const char* kHttp09Page =
    "<HTML><HEAD><TITLE>HTTP 0.9 Error</TITLE></HEAD><BODY><H1>HTTP 0.9 Error</H1>Your browser issued an HTTP "
    "0.9-style request.  ChatRooms require an HTTP/1.0-compatible browser that also supports HTML 2.0 (i.e. "
    "forms!)</BODY> \n \n \n</HTML>";
constexpr const char* kNotFoundPage =
    "<HTML><HEAD><TITLE>Chat Room Error</TITLE></HEAD><BODY><H1>Chat Room Error</H1>\nOnly a URL in the form "
    "<B>http://hostname/Join</B> or <B>http://hostname/Index</B> can be used for this server.</BODY></HTML>";

// Atomic so a test can swap the clock while request threads call Now; null means the platform's
// time.
std::atomic<CChatRoom::Clock> g_clock{nullptr};

std::string SafeHTML(std::string_view text)
{
    CTextBuffer out(static_cast<int>(text.size()) + 16);
    AppendSafeHTML(&out, text, true);
    return out.ToString();
}

// Every page and error body is built by expanding %name% macros through the request's scope.
std::string Expand(CMacroContext& scope, std::string_view text)
{
    CTextBuffer out(kPageCapacity, kPageCapacity);
    scope.Expand(&out, text);
    return out.ToString();
}

enum class LineRead { Line, End, TooLong };

// One line of input without its line end, refused when longer than cap.
LineRead ReadCappedLine(WSocket& socket, CTextBuffer& text, std::size_t cap)
{
    // Throwing is turned off so an over-long line comes back as a negative count with its error,
    // not as an exception; the error is taken right after the read, before the caller's mode is
    // restored.
    bool throwing = socket.GetThrowOnError();
    socket.SetThrowOnError(false);
    int before = text.GetLength();
    int got = socket.ReadLine(text, true);
    int error = platform::LastSocketError();
    socket.SetThrowOnError(throwing);
    if (got < 0 && error == kLineTooLongError)
        return LineRead::TooLong;
    // Only what this read appended is measured, so a line the socket accepted but longer than cap
    // is still refused.
    if (static_cast<std::size_t>(text.GetLength() - before) > cap)
        return LineRead::TooLong;
    // Any other failure goes to Fail only after the caller's throw mode is back.
    if (got < 0)
        socket.Fail(error);
    // A zero count reads as End, which ends the header loop.
    return got > 0 ? LineRead::Line : LineRead::End;
}

bool IsHttpLink(std::string_view url)
{
    auto starts = [&](std::string_view prefix) {
        return url.size() > prefix.size() && platform::EqualsIgnoringCase(url.substr(0, prefix.size()), prefix);
    };
    return starts("http://") || starts("https://");
}

template <typename T, typename... Args>
void Define(CMacroContext& scope, std::string_view name, Args&&... args)
{
    // The scope takes ownership of a fresh macro of type T under that name.
    scope.Register(name, std::make_unique<T>(std::forward<Args>(args)...));
}

} // namespace

std::string EscapeLogLine(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        // Control bytes and DEL become \xNN and a backslash is doubled, so "a\nb" logs as a\x0Ab
        // and a written newline cannot split a log entry.
        if (u < 0x20 || u == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out.append(hex);
        } else if (c == '\\') {
            out.append("\\\\");
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void CChatRoom::SetClockForTesting(Clock clock) { g_clock.store(clock); }

std::int64_t CChatRoom::Now()
{
    Clock clock = g_clock.load();
    // Uses the test clock when one is set, otherwise Unix seconds.
    return clock ? clock() : platform::UnixTimeSeconds();
}

CChatRoom::CChatRoom(const CChatRoomConfig& config)
{
    CChatRoomConfig::operator=(config);
    MakeSafeTexts();
}

CChatRoom::~CChatRoom()
{
    DestroyLines();
}

void CChatRoom::MakeSafeTexts()
{
    // Settings are copied, escaped and swapped in as a new shared pointer, so a request already
    // holding the old pointer keeps reading a whole copy.
    auto room = std::make_shared<CChatRoomSettings>(*GetRoomSettings());
    room->name = SafeHTML(room->name);
    room->description = SafeHTML(room->description);
    SetRoomSettings(std::move(room));
}

void CChatRoom::Load(int keepStrings, int reload)
{
    CChatRoomConfig::Load(keepStrings, reload);
    // Reloading brings back the raw texts, so they are escaped again.
    MakeSafeTexts();
}

void CChatRoom::DestroyLines()
{
    if (m_lines) {
        // The deque was allocated with the room heap current, so it is freed the same way, and
        // before the heap itself is destroyed.
        CHeapSwitch roomHeap(m_heap);
        m_lines.reset();
    }
    platform::Heap::Destroy(m_heap);
    m_heap = nullptr;
}

int CChatRoom::Start(unsigned index)
{
    std::shared_ptr<const CChatRoomSettings> room = GetRoomSettings();
    // Clears anything left from an earlier run, and reopens the lock and generation a previous
    // Stop closed.
    DestroyLines();
    m_lock.Reopen();
    m_newLine.Reopen();
    m_stopFlag.store(false);
    // Lines are clamped to 1..8192 before scaling: 100 lines gives 204800 bytes, 0 gives 2048, and
    // 20000 stops at 8192 × 2048 = 16777216.
    m_heap = platform::Heap::Create(std::clamp<std::size_t>(room->lines, 1, kMaxHeapLines) * kHeapBytesPerLine);
    {
        CHeapSwitch roomHeap(m_heap);
        m_lines = std::make_unique<std::deque<CChatLine>>();
    }
    int result = CServer::Start(index);
    if (result != 0) {
        // If the base fails to start, the heap and lines are dropped and its result is passed
        // back.
        DestroyLines();
        return result;
    }
    LogMessage(platform::kEventTypeInformation, kEventChatRoomStarted, {room->name});
    return 0;
}

void CChatRoom::PrepareStart()
{
    CConfiguredServer::PrepareStart();
    std::shared_ptr<const CChatRoomSettings> room = GetRoomSettings();
    if (GetStats().IsMapped())
        GetStats().SetDescription(room->name);
    // The room's users and groups fall back to the chat-wide maps when those exist.
    if (CUserMap* users = GetChatUsers())
        GetUsers().SetParent(users);
    if (CGroupMap* guests = GetChatGuests())
        GetGroups().SetParent(guests);
    CMacroContext* scope = GetMacroScope();
    if (scope == nullptr)
        return;
    if (CMacroContext* chat = GetChatStringsScope())
        scope->SetParent(chat);
    // Room macros are added only while the scope is writable; once the init macro has run the
    // scope is sealed, and Stop unseals it.
    if (!scope->IsReadOnly()) {
        Define<CRoomValueMacro>(*scope, "room-name", *this, CRoomValueMacro::Field::Name);
        Define<CRoomValueMacro>(*scope, "room-desc", *this, CRoomValueMacro::Field::Description);
        Define<CRoomValueMacro>(*scope, "room-maxlines", *this, CRoomValueMacro::Field::Lines);
        Define<CRoomValueMacro>(*scope, "room-timeout", *this, CRoomValueMacro::Field::Timeout);
    }
    RunInitMacro(*scope, kEventChatUnexpected, "CChatRoom::Start");
    scope->SetReadOnly(true);
}

int CChatRoom::Stop()
{
    if (!IsRunning())
        return 0;
    // Set first so a realtime viewer still in its loop sees the stop on its next check.
    m_stopFlag.store(true);
    // Every waiter for the lines fails and every realtime viewer wakes now;
    // the base then ends the connections, and only after that do the lines go.
    m_lock.Close();
    m_newLine.Close();
    CServer::Stop();
    LogMessage(platform::kEventTypeInformation, kEventChatRoomStopped, {GetRoomSettings()->name});
    // Lines are freed only once lock holders let go or the deadline passes.
    m_lock.WaitUntilFree(platform::DeadlineAfter(kStopListenerWaitMs));
    DestroyLines();
    if (CMacroContext* scope = GetMacroScope())
        scope->SetReadOnly(false);
    return 0;
}

int CChatRoom::GetLineCount()
{
    CReadLockHolder read(m_lock);
    // -1 when the lock cannot be taken, as after Stop closes it, or when there are no lines.
    if (!read.Held() || !m_lines)
        return -1;
    return static_cast<int>(m_lines->size());
}

void CChatRoom::LogRequest(CMacroContext& scope, const char* name)
{
    // The name is wrapped as %name%, so "log-join" expands the %log-join% macro and the result is
    // escaped before logging.
    std::string line = Expand(scope, std::string("%") + name + "%");
    LogHit(EscapeLogLine(line));
}

void CChatRoom::ServerRequest(WSocket* socketPointer)
{
    WSocket& socket = *socketPointer;
    // A per-request child of the room's scope; the client macros defined below live only here.
    CMacroContext scope(GetMacroScope());
    CChatClientState state;
    std::shared_ptr<const CServiceSettings> settings = GetSettings();
    // The limits of the HTTP port: a deadline for the whole head, a pace
    // for the body, and a cap on one address's slow heads and bodies.
    CRequestLimits limits(socket, {settings->connTimeout, settings->headerTimeout}, GetSlowHeads());
    limits.BoundReads();
    try {
        socket.SetThrowOnError(true);

        CTextBuffer requestLine(kRequestLineCapacity);
        LineRead read = ReadCappedLine(socket, requestLine, kChatMaxRequestLineBytes);
        // An over-long line gets 414 and an empty one 501.
        if (read == LineRead::TooLong)
            throw CHTTPException(414, Expand(scope, "%http-badcommand%"));
        if (requestLine.IsEmpty())
            throw CHTTPException(501, Expand(scope, "%http-badcommand%"));

        const CChatRequestLine head = SplitChatRequestLine(requestLine.View());
        // A request line with no third word is HTTP 0.9 and gets its own page.
        if (head.protocol.empty())
            throw CHTTPException(501, kHttp09Page);

        std::string headers;
        for (;;) {
            CTextBuffer header;
            LineRead got = ReadCappedLine(socket, header, kChatMaxHeaderLineBytes);
            // Both each line and the running total of the head are capped; an empty line or the
            // end of input closes the head.
            if (got == LineRead::TooLong || headers.size() + header.GetLength() > kChatMaxHeaderBytes)
                throw CHTTPException(400, Expand(scope, "%http-badcommand%"));
            if (got != LineRead::Line || header.IsEmpty())
                break;
            headers.append(header.View());
            // Lines are rejoined with CR LF, the form FindChatHeader scans.
            headers.append("\r\n");
        }
        limits.HeadEnded();

        // The client.
        std::string clientIp;
        FormatIPAddress(clientIp, socket.GetPeerAddress());
        std::string clientHostname;
        if (settings->useDNS)
            ResolveHostName(clientHostname, socket.GetPeerAddress());
        // The resolved name when DNS gave one, otherwise the address.
        std::string clientHost = clientHostname.empty() ? clientIp : clientHostname;
        state.hostname = clientHostname;
        state.ip = clientIp;
        std::string serverName;
        GetLocalHostName(serverName, socket, settings->useDNS != 0);
        bool secure = socket.IsSecure();

        // These macros point at the locals and at state, so values ParseForm sets later show up in
        // every expansion.
        Define<CStringRefMacro>(scope, "client-hostname", &clientHostname);
        Define<CStringRefMacro>(scope, "client-ip", &clientIp);
        Define<CStringRefMacro>(scope, "client-host", &clientHost);
        Define<CStringRefMacro>(scope, "client-name", &state.name);
        Define<CStringRefMacro>(scope, "client-pict", &state.pict);
        Define<CStringRefMacro>(scope, "client-to", &state.to);
        Define<CStringRefMacro>(scope, "client-text", &state.text);
        Define<CIntRefMacro>(scope, "client-numlines", &state.numlines);
        Define<CCheckedMacro>(scope, "client-showpict", &state.showpict);
        Define<CCheckedMacro>(scope, "client-showhost", &state.showsource);
        Define<CCheckedMacro>(scope, "client-showtime", &state.showtime);
        Define<CCheckedMacro>(scope, "client-realtime", &state.realtime);
        Define<CClientStateMacro>(scope, "client-state", &state, 0);
        Define<CClientStateMacro>(scope, "client-partial-state", &state, 1);
        Define<CValueMacro>(scope, "server", serverName);
        Define<CValueMacro>(scope, "port", std::to_string(secure ? settings->sslPort : settings->port));
        Define<CValueMacro>(scope, "protocol", std::string(secure ? "https" : "http"));

        // Authorization: Basic against the room's users.
        std::string user;
        std::string_view authorization;
        std::string password;
        if (FindChatHeader(headers, "Authorization", authorization) &&
            DecodeBasicCredentials(authorization, user, password)) {
            // A wrong password empties the user, so the check below runs as for an anonymous
            // client; a header that does not decode leaves it empty too.
            if (!GetUsers().CheckPassword(user, password, &scope))
                user.clear();
        }
        // The method serves as the access kind; on refusal the 401 carries a Basic challenge
        // naming the room, server and port, cut to 512 bytes by snprintf.
        if (!GetAccessList().IsAllowed(head.method, user, clientIp, &GetGroups(), &scope)) {
            char realm[512];
            std::snprintf(realm, sizeof realm, "WWW-Authenticate: Basic realm=\"%s (%s:%u)\"\r\n",
                          GetRoomSettings()->name.c_str(), serverName.c_str(), settings->port);
            throw CHTTPException(401, Expand(scope, "%http-noauth%"), realm);
        }

        Dispatch(socket, state, scope, head.method, head.Path(), head.Query(), headers);
    } catch (const CHTTPException& reply) {
        try {
            // Failures while sending an error reply are swallowed: the connection is already
            // failing.
            SendErrorReply(socket, reply.status, reply.body,
                           reply.extraHeaders.empty() ? nullptr : reply.extraHeaders.c_str(), true, true);
        } catch (...) {
        }
    } catch (const CChatRoomClosed&) {
    } catch (const WSocketException& failure) {
        // Socket errors on the quiet list go unlogged; either way AnswerCutOff runs.
        if (!IsQuietSocketError(failure.error))
            LogMessage(platform::kEventTypeWarning, kEventChatSocketWarning,
                       {"Socket error " + std::to_string(failure.error) + " encountered during chat session."});
        AnswerCutOff(socket);
    } catch (...) {
        // Anything else is logged and answered with 500 if the socket still takes it.
        LogMessage(platform::kEventTypeError, kEventChatUnexpected, {"CChatRoom::ServerRequest"});
        try {
            SendErrorReply(socket, 500, Expand(scope, "%http-servererror%"), nullptr, true, true);
        } catch (...) {
        }
    }
}

void CChatRoom::Dispatch(WSocket& socket, CChatClientState& state, CMacroContext& scope, std::string_view method,
                         std::string_view path, std::string_view query, const std::string& headers)
{
    // Capped at 1 << 20 before the cast, so a configured 5000000 becomes 1048576 and the int never
    // turns negative.
    int maxLines = static_cast<int>(std::min<std::uint32_t>(GetRoomSettings()->lines, 1u << 20));
    // No client chooses how much the room allocates for him.
    auto parse = [&](std::string_view text) {
        state.ParseForm(text);
        // A requested count of -5 becomes 0, and one above maxLines becomes maxLines.
        state.numlines = std::clamp(state.numlines, 0, maxLines);
    };
    // Named paths match in any case, so "/join" works; the root "/" must match exactly.
    auto is = [&](std::string_view name) { return platform::EqualsIgnoringCase(path, name); };

    if (method == "GET") {
        if (is("/Join")) {
            SendErrorReply(socket, 200, Expand(scope, "%room-join-form%"), nullptr);
            LogRequest(scope, "log-join");
        } else if (is("/Exit")) {
            parse(query);
            // Leaving posts the exit text as the client's last line.
            state.text = kExitText;
            AddNewDialog(state, &scope);
            SendErrorReply(socket, 200, Expand(scope, "%room-exit%"), nullptr);
            LogRequest(scope, "log-exit");
        } else if (is("/Index") || path == "/") {
            parse(query);
            SendRoomList(&socket, state, &scope, socket.GetLocalAddress());
            LogRequest(scope, "log-roomlist");
        } else if (is("/Users")) {
            parse(query);
            RenderUserList(&socket, state, &scope);
            LogRequest(scope, "log-userlist");
        } else if (is("/Update")) {
            parse(query);
            // The status line is sent here; SendDialogPage writes the rest.
            socket.SendTextLine("HTTP/1.0 200 OK");
            SendDialogPage(&socket, state, &scope, 1);
        } else if (is("/View")) {
            parse(query);
            SendRealtimeStream(&socket, state, &scope);
        } else {
            SendErrorReply(socket, 404, kNotFoundPage, nullptr);
        }
        return;
    }
    if (method == "POST") {
        if (!is("/Chat"))
            throw CHTTPException(404, Expand(scope, "%http-badurl%"));
        parse(query);
        std::string_view lengthText;
        if (FindChatHeader(headers, "Content-length", lengthText)) {
            // Above the cap is 413; -1 and 0 skip the body, so "12a" reads no body at all.
            const std::int64_t length = ChatBodyLength(lengthText, kChatMaxBodyBytes);
            if (length > kChatMaxBodyBytes)
                throw CHTTPException(413, Expand(scope, "%http-badcommand%"));
            if (length > 0) {
                std::string body(static_cast<std::size_t>(length), '\0');
                int got = socket.ReadExact(body.data(), static_cast<int>(length));
                // A short read keeps only the bytes that arrived, and a negative count leaves the
                // body empty.
                body.resize(static_cast<std::size_t>(std::max(got, 0)));
                parse(body);
            }
        }
        // Only a web address becomes a link, and it is quoted so that it
        // cannot leave its attribute.
        if (!state.name.empty() && !state.url.empty() && IsHttpLink(state.url)) {
            CTextBuffer link(256);
            link.Append("<A HREF=\"");
            HTMLEncode(&link, state.url);
            link.Append("\">");
            HTMLEncode(&link, state.name);
            link.Append("</A>");
            state.name = link.ToString();
        }
        AddNewDialog(state, &scope);
        // Cleared after posting, so the page that follows shows client-to empty.
        state.to.clear();
        SendRealtimeStream(&socket, state, &scope);
        return;
    }
    // Any method other than GET and POST gets 405.
    throw CHTTPException(405, Expand(scope, "%http-badcommand%"));
}
