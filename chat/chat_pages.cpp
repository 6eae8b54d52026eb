/*
 * Builds the chat pages: the dialog of recent lines, the list of present users and the list of
 * chat rooms. Each page gets its own child macro scope of the request scope, defines per-item
 * macros in it, expands named templates into a text buffer and sends the result over the
 * connection. The loops re-register the same macro names for every line, user or room, so each
 * expansion sees the current item. Rendered sub-parts are first collected into a string and
 * exposed as a by-reference macro, then the outer template is expanded around them.
 */
#include "chat/chat_macros.h"
#include "chat/chat_room.h"

#include "framework/error_reply.h"
#include "framework/html_text.h"
#include "framework/server.h"
#include "framework/text_buffer.h"
#include "framework/wsocket.h"
#include "macro/macro_context.h"

#include <algorithm>

namespace {

// Dialog buffer estimate per requested line; SendDialogPage clamps the product between one line
// and kMaxDialogCapacity.
constexpr int kDialogBytesPerLine = 1024;
constexpr int kMaxDialogCapacity = 1 << 20;
constexpr int kUsersCapacity = 8192;
constexpr int kRoomsBytesPerServer = 512;
// Room list buffer starts at kRoomsBytesPerServer per server and uses this as its second
// constructor argument.
constexpr int kRoomsGrowStep = 1024;
constexpr int kPageCapacity = 8192;

template <typename T, typename... Args>
void Define(CMacroContext& scope, std::string_view name, Args&&... args)
{
    scope.Register(name, std::make_unique<T>(std::forward<Args>(args)...));
}

// The name falls through to the named string of that name.
void Undefine(CMacroContext& scope, std::string_view name) { scope.Register(name, std::unique_ptr<CMacro>()); }

// An empty constant, so a template section of this name expands to nothing and the section is
// hidden.
void DefineEmpty(CMacroContext& scope, std::string_view name) { Define<CConstantMacro>(scope, name, ""); }

// Texts a client chose go into attributes and pages HTML-encoded.
std::string Encoded(std::string_view text)
{
    // Sized to the input plus 16 bytes of headroom, since HTML encoding can only lengthen the
    // text.
    CTextBuffer out(static_cast<int>(text.size()) + 16);
    HTMLEncode(&out, text);
    return out.ToString();
}

// u-name is registered by reference, so the line must outlive every expansion that uses it;
// u-ipaddr is not encoded while the other client texts are.
void DefineUserMacros(CMacroContext& scope, const CChatLine& line)
{
    Define<CStringRefMacro>(scope, "u-name", &line.name);
    Define<CValueMacro>(scope, "u-pict", Encoded(line.pict));
    Define<CValueMacro>(scope, "u-ipaddr", line.ip);
    Define<CValueMacro>(scope, "u-hostname", Encoded(line.hostname));
    Define<CValueMacro>(scope, "u-host", Encoded(line.hostname.empty() ? line.ip : line.hostname));
}

} // namespace

void CChatRoom::SendDialogPage(WSocket* connection, CChatClientState& viewer, CMacroContext* requestScope,
                               int withForm)
{
    CMacroContext page(requestScope);
    // The blank line ends the header block; the page body follows.
    connection->SendTextLine(std::string("Content-type: ") + kGeneratedPageType);
    connection->SendTextLine("");
    // For example 30 lines give 30720 bytes, 0 lines give 1024, and 5000 lines are held to
    // 1048576.
    CTextBuffer dialog(std::clamp(viewer.numlines * kDialogBytesPerLine, kDialogBytesPerLine, kMaxDialogCapacity));
    RenderDialog(dialog, viewer, requestScope);
    std::string dialogText = dialog.ToString();
    // dialogText is held by pointer, so it must stay alive until the page is expanded.
    Define<CStringRefMacro>(page, "dialog", &dialogText);
    // Without a recipient the touser section is hidden instead of defining "to".
    if (!viewer.to.empty())
        Define<CValueMacro>(page, "to", Encoded(viewer.to));
    else
        DefineEmpty(page, "chat-dlg-touser");
    // Four templates: the form or realtime variant, each split by whether the viewer has a name.
    const char* form = withForm ? (viewer.name.empty() ? "%chat-dlg-anon-form%" : "%chat-dlg-form%")
                                : (viewer.name.empty() ? "%chat-dlg-realtime-anon-form%" : "%chat-dlg-realtime-form%");
    CTextBuffer out(kPageCapacity, kPageCapacity);
    page.Expand(&out, form);
    connection->SendText(out.View());
}

void CChatRoom::RenderDialog(CTextBuffer& out, CChatClientState& viewer, CMacroContext* requestScope)
{
    // A zero or negative line count renders nothing and takes no lock.
    if (viewer.numlines < 1)
        return;
    CReadLockHolder read(m_lock);
    // A failed read lock or a missing line store is reported to the caller as a closed room.
    if (!read.Held() || !m_lines)
        throw CChatRoomClosed{};
    CMacroContext lineScope(requestScope);
    const std::deque<CChatLine>& lines = *m_lines;
    if (lines.empty())
        return;

    // Walk back from the newest line until numlines - 1 visible lines were passed.
    std::size_t first = lines.size() - 1;
    int count = viewer.numlines - 1;
    while (count > 0) {
        std::size_t taken = first;
        bool before = first > 0;
        if (before)
            --first;
        if (lines[taken].IsVisibleTo(viewer))
            --count;
        if (!before)
            break;
    }

    // Copies of the viewer state, held by the to-state and lockout-state macros and rewritten for
    // each line, so each line's links carry that sender.
    CChatClientState recipients = viewer;
    CChatClientState lockout = viewer;
    Define<CClientStateMacro>(lineScope, "to-state", &recipients, 0);
    Define<CClientStateMacro>(lineScope, "lockout-state", &lockout, 0);
    for (std::size_t i = first; i < lines.size(); ++i) {
        const CChatLine& line = lines[i];
        if (!line.IsVisibleTo(viewer))
            continue;
        // Lines whose sender key is in the viewer's lockout list are skipped.
        if (!viewer.lockout.empty() && IsInCommaList(line.key, viewer.lockout))
            continue;
        Define<CStringRefMacro>(lineScope, "u-name", &line.name);
        Define<CValueMacro>(lineScope, "u-pict", Encoded(line.pict));
        // showpict selects the raw text over the processed text.
        Define<CStringRefMacro>(lineScope, "u-text", viewer.showpict ? &line.rawText : &line.text);
        bool exit = line.rawText == kExitText;
        // Private and lockout links exist only for named viewers and lines other than exits; with
        // key "k1" and to "k2", the link state gets to "k1,k2".
        if (!exit && !viewer.name.empty()) {
            recipients.to = line.key + "," + viewer.to;
            lockout.lockout = line.key + "," + viewer.lockout;
            Undefine(lineScope, "chat-dlg-private");
            Undefine(lineScope, "chat-dlg-lockout");
        } else {
            DefineEmpty(lineScope, "chat-dlg-private");
            DefineEmpty(lineScope, "chat-dlg-lockout");
        }
        // The picture section shows only when the viewer wants pictures and the line has one.
        if (!viewer.showpict || line.pict.empty())
            DefineEmpty(lineScope, "chat-dlg-pict");
        else
            Undefine(lineScope, "chat-dlg-pict");
        if (viewer.showtime) {
            Define<CValueMacro>(lineScope, "time", std::to_string(line.time));
            Undefine(lineScope, "chat-dlg-time");
        } else {
            DefineEmpty(lineScope, "chat-dlg-time");
        }
        if (viewer.showsource) {
            Undefine(lineScope, "chat-dlg-host");
            Define<CValueMacro>(lineScope, "u-hostname", Encoded(line.hostname));
            Define<CValueMacro>(lineScope, "u-ipaddr", line.ip);
            Define<CValueMacro>(lineScope, "u-host", Encoded(line.hostname.empty() ? line.ip : line.hostname));
        } else {
            DefineEmpty(lineScope, "chat-dlg-host");
        }
        // Join is checked first, then exit, then a non-empty recipient makes a private line.
        const char* form = line.rawText == kJoinText ? "%chat-dlg-userenter-line%"
                           : exit                    ? "%chat-dlg-userexit-line%"
                           : !line.to.empty()        ? "%chat-dlg-private-line%"
                                                     : "%chat-dlg-line%";
        lineScope.Expand(&out, form);
    }
}

void CChatRoom::RenderUserList(WSocket* connection, CChatClientState& viewer, CMacroContext* requestScope)
{
    CMacroContext page(requestScope);
    CTextBuffer users(kUsersCapacity, kUsersCapacity);
    CChatClientState recipients = viewer;
    CChatClientState lockout = viewer;
    Define<CClientStateMacro>(page, "to-state", &recipients, 0);
    Define<CClientStateMacro>(page, "lockout-state", &lockout, 0);
    // Anonymous viewers are sent to /Join; named viewers keep their state, expanded by reference
    // when the template is expanded.
    std::string joinUrl = viewer.name.empty() ? "/Join" : "/View?%client-state%";
    Define<CExpandRefMacro>(page, "join-url", &joinUrl);
    ForEachPresentUser(true, [&](const PresentUser& user) {
        const std::string& key = user.line->key;
        // A key already in the recipient list leaves it unchanged; otherwise the key is prepended,
        // e.g. "a" and "b" give "a,b".
        recipients.to = IsInCommaList(key, viewer.to) ? viewer.to : key + "," + viewer.to;
        // The lockout link toggles: a locked-out user's link state has the key removed from the
        // list, and any other user's has it prepended.
        bool lockedOut = IsInCommaList(key, viewer.lockout) != 0;
        if (lockedOut)
            RemoveFromCommaList(lockout.lockout, key, viewer.lockout);
        else
            lockout.lockout = key + "," + viewer.lockout;
        DefineUserMacros(page, *user.line);
        int idle = user.idleMinutes;
        Define<CValueMacro>(page, "u-idle", std::to_string(idle));
        // Anonymous viewers get one template; named viewers get a separate one for locked-out
        // users.
        const char* form = viewer.name.empty() ? "%chat-user-list-anon-line%"
                           : lockedOut         ? "%chat-user-list-line-lockedout%"
                                               : "%chat-user-list-line%";
        page.Expand(&users, form);
    });
    std::string usersText = users.ToString();
    Define<CStringRefMacro>(page, "users", &usersText);
    CTextBuffer out(kPageCapacity, kPageCapacity);
    page.Expand(&out, "%chat-user-list%");
    // The finished page goes out through SendErrorReply with status 200.
    SendErrorReply(*connection, 200, out.View(), nullptr);
}

void CChatRoom::SendRoomList(WSocket* connection, CChatClientState& viewer, CMacroContext* requestScope,
                             std::uint32_t localAddress)
{
    // Any failure other than a closed room is swallowed below; a closed room is rethrown to the
    // caller.
    try {
        std::vector<CServer*> servers = GetServerList();
        CMacroContext page(requestScope);
        // At least one server's worth of bytes even with an empty server list.
        CTextBuffer rooms(std::max<int>(1, static_cast<int>(servers.size())) * kRoomsBytesPerServer, kRoomsGrowStep);
        std::string joinUrl = viewer.name.empty() ? "/Join" : "/View?%client-state%";
        Define<CExpandRefMacro>(page, "join-url", &joinUrl);
        for (CServer* server : servers) {
            // Only servers of type 2 that are also CChatRoom instances and not stopping are
            // listed.
            if (server->GetServerType() != 2)
                continue;
            auto* room = dynamic_cast<CChatRoom*>(server);
            if (room == nullptr || room->IsRoomStopping())
                continue;
            std::shared_ptr<const CServiceSettings> settings = room->GetSettings();
            std::shared_ptr<const CChatRoomSettings> values = room->GetRoom();
            // An address of 0 matches any local address; any other address must equal
            // localAddress, and hidden rooms are skipped.
            if ((settings->address != 0 && settings->address != localAddress) || values->hideRoom)
                continue;
            int users = room->CountActiveUsers();
            if (users < 0)
                continue; // stopping
            Define<CValueMacro>(page, "r-name", values->name);
            Define<CValueMacro>(page, "r-desc", values->description);
            Define<CValueMacro>(page, "r-numusers", std::to_string(users));
            // A room can give two lines: plain http unless it is SSL-only, and https when SSL is
            // on, so useSSL with sslOnly gives only the https line.
            if (!(settings->useSSL && settings->sslOnly)) {
                Define<CValueMacro>(page, "r-port", std::to_string(settings->port));
                Define<CValueMacro>(page, "r-protocol", std::string("http"));
                Define<CValueMacro>(page, "r-secure", std::string());
                page.Expand(&rooms, "%chat-room-list-line%");
            }
            if (settings->useSSL) {
                Define<CValueMacro>(page, "r-port", std::to_string(settings->sslPort));
                Define<CValueMacro>(page, "r-protocol", std::string("https"));
                Define<CValueMacro>(page, "r-secure", std::string(" <b>(SSL)</b>"));
                page.Expand(&rooms, "%chat-room-list-line%");
            }
        }
        std::string roomsText = rooms.ToString();
        // roomsText is held by pointer and must outlive the final expansion.
        Define<CStringRefMacro>(page, "rooms", &roomsText);
        CTextBuffer out(kPageCapacity, kPageCapacity);
        page.Expand(&out, "%chat-room-list%");
        SendErrorReply(*connection, 200, out.View(), nullptr);
    } catch (const CChatRoomClosed&) {
        throw;
    } catch (...) {
        // The connection gets no page.
    }
}
