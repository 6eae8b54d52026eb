// Every chat URL end to end through curl: join, post, private lines, the
// user list with presence, exit, the line limit, authentication and the
// refused requests.

#include "chat_fixture.h"
#include "drip_clients.h"
#include "eventually.h"
#include "framework/error_reply.h"

#include <regex>

namespace {

using chat_test::ChatE2ETest;
using chat_test::Count;
using chat_test::RawExchange;
using chat_test::Reply;

// Each test in this suite runs once per parameter value, and a nonzero value selects the mode that
// the instantiation below names Fibers.
class ChatPagesTest : public ChatE2ETest, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override
    {
        ChatE2ETest::SetUp();
        // For any nonzero parameter the fixture's m_fibers flag becomes 1, so the parameter 2 is
        // stored here as 1, while each test still passes the raw value to Start.
        m_fibers = GetParam() ? 1 : 0;
    }
};

TEST_P(ChatPagesTest, JoinPostPrivateUsersAndExit)
{
    // The room keeps 5 lines, and its Description holds HTML that the join page is expected to
    // show unescaped after the room title.
    std::uint16_t port = AddRoom("Lobby", {{"Lines", 5}}, {{"Description", "Where <b>everyone</b> meets"}});
    Start(GetParam());

    Reply join = Get(port, "/Join");
    EXPECT_EQ(join.Status(), 200) << join.head;
    EXPECT_NE(join.body.find("<H1>Lobby</H1>Where <b>everyone</b> meets"), std::string::npos) << join.body;
    EXPECT_NE(join.body.find("Welcome new user connecting from 127.0.0.1."), std::string::npos);

    // Ann joins through the join form, Bob by a post of his own.
    Reply ann = Post(port, "/Chat?text=~join~&showtime=on", "name=Ann&url=http://ann.example/&pict=");
    EXPECT_EQ(ann.Status(), 200);
    EXPECT_NE(ann.head.find("Content-type: text/html"), std::string::npos);
    // Because Ann supplied a url, her welcome shows her name as a link to it rather than as plain
    // text.
    EXPECT_NE(ann.body.find("<B>Welcome <A HREF=\"http://ann.example/\">Ann</A> "), std::string::npos) << ann.body;
    Post(port, "/Chat?text=~join~", "name=Bob");
    Reply said = Post(port, "/Chat?name=Bob&pf=1", "text=hello+all&numlines=10");
    // Bob's own post returns the room, with the plus in his text decoded to a space.
    EXPECT_NE(said.body.find("<i>Bob</i>: hello all<p>"), std::string::npos) << said.body;

    // A private line from Bob to Ann's key reaches Ann and Bob only.
    std::string annKey = "%3CA+HREF%3D%22http%3A%2F%2Fann%2Eexample%2F%22%3EAnn%3C%2FA%3E%40127%2E0%2E0%2E1";
    // The private target is Ann's linked name followed by an encoded at-sign and the client
    // address; the user list's "to" link for Bob has the same name@address form.
    Post(port, "/Chat?name=Bob&to=" + annKey, "text=just+for+you");
    std::string annName = "%3CA+HREF%3D%22http%3A%2F%2Fann%2Eexample%2F%22%3EAnn%3C%2FA%3E";
    // Reading as Ann requires her name in the same linked, encoded form. Bob sees the line as its
    // sender, while Carl, who never joined, and an anonymous /View do not see it.
    EXPECT_NE(Get(port, "/Update?name=" + annName).body.find("just for you"), std::string::npos);
    EXPECT_NE(Get(port, "/Update?name=Bob").body.find("just for you"), std::string::npos);
    EXPECT_EQ(Get(port, "/Update?name=Carl").body.find("just for you"), std::string::npos);
    EXPECT_EQ(Get(port, "/View").body.find("just for you"), std::string::npos) << "an anonymous viewer";

    // The user list: Ann and Bob present; anonymous viewers get the plain lines.
    Reply users = Get(port, "/Users?name=Carl");
    EXPECT_EQ(users.Status(), 200);
    EXPECT_NE(users.body.find("People in Lobby:"), std::string::npos);
    // Bob shows Idle 0 minutes because he posted moments before.
    EXPECT_NE(users.body.find("Bob [127.0.0.1] - <I>Idle 0 minutes.</I>"), std::string::npos) << users.body;
    EXPECT_NE(users.body.find(">Ann</A> [127.0.0.1]"), std::string::npos);
    // The private-line link targets Bob's name@address with a trailing encoded comma, and
    // numlines=5 matches the room's Lines setting.
    EXPECT_NE(users.body.find("/Update?name=Carl&to=Bob%40127%2E0%2E0%2E1%2C&numlines=5&#form"), std::string::npos);
    EXPECT_NE(users.body.find("<A href=\"/View?name=Carl&numlines=5&\">"), std::string::npos);
    Reply anonymous = Get(port, "/Users");
    // An anonymous list has no arrow links for private lines and offers a link back to /Join
    // instead.
    EXPECT_EQ(Count(anonymous.body, "-&gt;</A>"), 0);
    EXPECT_NE(anonymous.body.find("<A href=\"/Join\">"), std::string::npos);

    // Bob leaves: he is no longer listed.
    Reply exit = Get(port, "/Exit?name=Bob");
    EXPECT_NE(exit.body.find("<H1>Good-bye!</H1>"), std::string::npos);
    Reply after = Get(port, "/Users");
    // Exit removes Bob from the list, while Ann, who never exited, is still listed.
    EXPECT_EQ(after.body.find("Bob ["), std::string::npos) << after.body;
    EXPECT_NE(after.body.find(">Ann</A> ["), std::string::npos);

    // The room list names the room with its user count.
    Reply index = Get(port, "/index?name=Ann");
    // The count is 1 because Bob exited before this request.
    EXPECT_NE(index.body.find(">Lobby</A></B> <i>(1 users)</i>"), std::string::npos) << index.body;

    // The log is read only after the services stop. It names each user as name@address, and a
    // public line has an empty target.
    StopServices();
    std::string log = Log("Lobby");
    EXPECT_NE(log.find("\"Lobby\": \"Bob@127.0.0.1\" said \"hello all\" to \"\"\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\"Lobby\": \"Bob@127.0.0.1\" exited.\n"), std::string::npos);
    EXPECT_NE(log.find("\"Lobby\": \"@127.0.0.1\" requested to join.\n"), std::string::npos);
    EXPECT_NE(log.find("requested user list.\n"), std::string::npos);
    EXPECT_NE(log.find("requested room list.\n"), std::string::npos);
}

TEST_P(ChatPagesTest, TheRoomKeepsItsNewestLinesAndShowsTheNewestNumlines)
{
    std::uint16_t port = AddRoom("Hall", {{"Lines", 4}});
    Start(GetParam());
    for (int i = 1; i <= 5; ++i)
        Post(port, "/Chat", "name=Ann&text=line" + std::to_string(i) + "x");
    // Asking for 50 lines exceeds the room's 4, and the form's numlines field is expected to read
    // 4.
    Reply all = Get(port, "/Update?numlines=50");
    EXPECT_EQ(all.body.find("line1x"), std::string::npos) << "the oldest line goes";
    for (int i = 2; i <= 5; ++i)
        EXPECT_NE(all.body.find("line" + std::to_string(i) + "x"), std::string::npos) << i;
    // numlines above Lines is clamped, so the form shows what the room keeps.
    EXPECT_NE(all.body.find("name=\"numlines\" size=5 value=\"4\""), std::string::npos);
    // With numlines=2 only line4x and line5x remain, printed oldest first, so line4x comes before
    // line5x.
    Reply two = Get(port, "/Update?numlines=2");
    EXPECT_EQ(two.body.find("line3x"), std::string::npos);
    EXPECT_LT(two.body.find("line4x"), two.body.find("line5x"));
    // A numlines of 0 shows no lines at all.
    EXPECT_EQ(Get(port, "/Update?numlines=0").body.find("line5x"), std::string::npos);
}

TEST_P(ChatPagesTest, RefusedAndMalformedRequests)
{
    std::uint16_t port = AddRoom("Club");
    // The ACL entry admits the listed users, and ann's password is stored under the Users key, so
    // unauthenticated requests to this room are refused.
    Key("ChatRoom\\Rooms\\Club\\ACL").SetString("0", "Allow-user: *,ann,*");
    Key("ChatRoom\\Users").SetString("ann", "secret");
    Start(GetParam());

    // Each case is a curl argument list, the expected status and a fragment the body must contain.
    // The empty fragment of the last case matches any body, since find of an empty string returns
    // 0.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"no credentials", {URL(port, "/Join")}, 401, "401"},
        {"a wrong password", {"-u", "ann:wrong", URL(port, "/Join")}, 401, "401"},
        {"the member", {"-u", "ann:secret", URL(port, "/Join")}, 200, "<H1>Club</H1>"},
        {"PUT", {"-u", "ann:secret", "-X", "PUT", "--data", "x", URL(port, "/Chat")}, 405, "Invalid HTTP Method"},
        {"POST elsewhere", {"-u", "ann:secret", "--data", "x", URL(port, "/Join")}, 404, "404"},
        {"an unknown page", {"-u", "ann:secret", URL(port, "/INDEX.HTM")}, 404, "Chat Room Error"},
        {"a body over 64 KiB", {"-u", "ann:secret", "--data", std::string(70000, 'x'), URL(port, "/Chat")}, 413, ""},
    };
    // The cases run in order against one server: the two failed logins come first, then the good
    // one, then the requests that fail for method, path or size.
    for (const Case& c : cases) {
        Reply reply = Curl(c.args);
        EXPECT_EQ(reply.Status(), c.status) << c.what << "\n" << reply.head;
        EXPECT_NE(reply.body.find(c.body), std::string::npos) << c.what << "\n" << reply.body;
    }
    // A refused request must name its realm as the room name followed by the listening address and
    // port.
    Reply refused = Get(port, "/Join");
    EXPECT_NE(refused.head.find("WWW-Authenticate: Basic realm=\"Club (127.0.0.1:" + std::to_string(port) + ")\""),
              std::string::npos)
        << refused.head;

    // A request line without a version is HTTP 0.9 style, yet the reply must still begin with an
    // HTTP/1.0 status line, checked at offset 0 through rfind with a start of 0.
    std::string old = RawExchange(port, "GET /Join\r\n");
    EXPECT_EQ(old.rfind("HTTP/1.0 501 ", 0), 0u) << old;
    EXPECT_NE(old.find("<H1>HTTP 0.9 Error</H1>Your browser issued an HTTP 0.9-style request."), std::string::npos);
    // A 9000-byte path gives 414, while a header line of the same length gives 400.
    std::string longLine = RawExchange(port, "GET /" + std::string(9000, 'a') + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(longLine.rfind("HTTP/1.0 414 ", 0), 0u) << longLine.substr(0, 80);
    std::string longHeader = RawExchange(port, "GET /Join HTTP/1.0\r\nX-A: " + std::string(9000, 'a') + "\r\n\r\n");
    EXPECT_EQ(longHeader.rfind("HTTP/1.0 400 ", 0), 0u) << longHeader.substr(0, 80);
    // Twenty headers of 4000 bytes each are shorter than the long header above, yet together they
    // must also be answered with 400.
    std::string manyHeaders;
    for (int i = 0; i < 20; ++i)
        manyHeaders += "X-" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
    std::string tooMany = RawExchange(port, "GET /Join HTTP/1.0\r\n" + manyHeaders + "\r\n");
    EXPECT_EQ(tooMany.rfind("HTTP/1.0 400 ", 0), 0u) << tooMany.substr(0, 80);
}

TEST_P(ChatPagesTest, DrippedHeadsAreCutOffAndAnswered408)
{
    // Far beyond the test: only the head's deadline can end a drip.
    std::uint16_t port = AddRoom("Drip", {{"ConnTimeout", 300}, {"HeaderTimeout", 1}});
    Start(GetParam());

    // Two clients stop inside the request line and two inside a header value, so both parts of the
    // head are held open.
    const std::vector<std::string> starts = {"GET /Join?", "GET /Join?", "GET /Join HTTP/1.0\r\nX-Slow: ",
                                             "GET /Join HTTP/1.0\r\nX-Slow: "};
    DripClients drips(port, starts);
    // The test stops here if any client failed to connect, because the counts below depend on all
    // of them.
    ASSERT_EQ(drips.Connected(), static_cast<int>(starts.size()));
    // The test waits up to 30 seconds for three drip rounds; during that time a normal /Join from
    // another client must still be served.
    ASSERT_TRUE(Eventually([&] { return drips.Rounds() >= 3; }, 30000));
    EXPECT_EQ(Get(port, "/Join").Status(), 200);

    // Every dripping connection must end within 60 seconds, although ConnTimeout is 300.
    EXPECT_TRUE(Eventually([&] { return drips.Closed() == drips.Connected(); }, 60000))
        << drips.Closed() << " of " << drips.Connected() << " closed";
    // The total bytes the clients received must equal one formatted 408 reply per client.
    EXPECT_EQ(drips.Replied(), static_cast<long>(starts.size() * FormatErrorReply(408, {}, nullptr).size()));
}

// Parameter 0 is named Threads and parameter 2 is named Fibers.
INSTANTIATE_TEST_SUITE_P(Modes, ChatPagesTest, ::testing::Values(0u, 2u),
                         [](const auto& info) { return info.param ? "Fibers" : "Threads"; });

} // namespace

namespace {

// The first tag that could run script as a browser reads it: a script tag,
// an event-handler attribute, or a javascript: address (quoted values are
// read as values, as a browser reads them); empty when there is none.
std::string ActiveMarkup(const std::string& page)
{
    // The lambda lowercases a copy byte by byte through unsigned char, so bytes above 127 never
    // reach tolower as negative values.
    auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    // Each '<' starts a candidate tag, including one found inside an earlier tag's text, because
    // the search resumes just after the previous '<'.
    for (std::size_t at = page.find('<'); at != std::string::npos; at = page.find('<', at + 1)) {
        std::size_t i = at + 1;
        // When no delimiter follows, nameEnd is npos and substr takes the rest of the page as the
        // name.
        std::size_t nameEnd = page.find_first_of(" \t\r\n/>", i);
        std::string name = lower(page.substr(i, nameEnd - i));
        if (name == "script")
            return page.substr(at, 40);
        i = nameEnd;
        // Attributes are read up to the tag's '>'. A '>' inside a quoted value is skipped because
        // the quoted branch jumps past the closing quote.
        while (i < page.size() && page[i] != '>') {
            while (i < page.size() && std::isspace(static_cast<unsigned char>(page[i])))
                ++i;
            std::size_t attrEnd = page.find_first_of(" \t\r\n=>", i);
            // If the page ends inside an attribute name, the tag counts as inert.
            if (attrEnd == std::string::npos)
                return {};
            std::string attr = lower(page.substr(i, attrEnd - i));
            i = attrEnd;
            std::string value;
            if (i < page.size() && page[i] == '=') {
                ++i;
                if (i < page.size() && (page[i] == '"' || page[i] == '\'')) {
                    std::size_t close = page.find(page[i], i + 1);
                    // An unclosed quote is reported as active markup instead of being passed.
                    if (close == std::string::npos)
                        return page.substr(at, 40);
                    value = page.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else {
                    // An unquoted value ends at whitespace or '>'. At the end of the page, end is
                    // npos, substr takes the rest, and i becomes npos, which ends both loops.
                    std::size_t end = page.find_first_of(" \t\r\n>", i);
                    value = page.substr(i, end - i);
                    i = end;
                }
            }
            // Any attribute whose name starts with "on" counts as a handler, and any value
            // containing javascript: in any case counts as a script address. For example,
            // HREF="JavaScript:x" lowers to javascript:x.
            if (attr.rfind("on", 0) == 0 || lower(value).find("javascript:") != std::string::npos)
                return page.substr(at, 60);
            // When no name was read, one byte is skipped so that the next pass starts after it.
            if (attr.empty() && i < page.size() && page[i] != '>')
                ++i;
        }
    }
    return {};
}

TEST_F(ChatE2ETest, InjectedMarkupStaysInertTextInEveryPage)
{
    // The checker itself: what it must find, and a quoted value it must not.
    for (const char* active : {"<img src=x onerror=alert(1)>", "<A HREF=\"JavaScript:x\">", "<SCRIPT>", "<b onclick='x'>"})
        EXPECT_NE(ActiveMarkup(active), "") << active;
    // The onerror text sits inside one quoted src value, so the checker must not report it.
    EXPECT_EQ(ActiveMarkup("<img src=\"&quot; onerror=alert(3) x=\" width=48>"), "");

    std::uint16_t port = AddRoom("Lobby");
    Start();
    // Once decoded, the name holds a quote, a '>' and a script tag.
    const std::string evilName = "%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E";
    // The same join also sends a javascript: url and a pict value built to close an attribute and
    // add a handler.
    Post(port, "/Chat?text=~join~", "name=" + evilName + "&url=javascript:alert(2)&pict=%22+onerror%3Dalert(3)+x%3D");
    // Eve's url ends in an encoded quote and an onmouseover handler; a later check expects the
    // quote turned into &quot; inside the link.
    Post(port, "/Chat", "name=Eve&url=http://e.example/%22onmouseover%3Dalert(4)&text=~join~");
    Post(port, "/Chat", "name=Eve&text=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E+and+%3Ca+href%3Djavascript%3Aalert(5)%3Ego%3C%2Fa%3E");
    Post(port, "/Chat?to=%22%3E%3Cscript%3Ex", "name=Eve&text=private");
    // %00 places a NUL byte in both the name and the text.
    Post(port, "/Chat", "name=N%00ul&text=a+NUL%00here");

    const std::vector<std::string> pages = {
        "/View?name=Ann&showpict=on&showsource=on&showtime=on&numlines=20",
        "/Update?name=Ann&numlines=20",
        "/Update?name=Eve&to=%22%3E%3Cscript%3Ex&numlines=20",
        "/View?numlines=20",
        "/Users?name=Ann",
        "/Users",
        "/Index?name=" + evilName,
        "/Join",
    };
    // Every page, whether named, anonymous or private, must answer 200 with no active markup and
    // no raw NUL.
    for (const std::string& page : pages) {
        Reply reply = Get(port, page);
        EXPECT_EQ(reply.Status(), 200) << page;
        EXPECT_EQ(ActiveMarkup(reply.body), "") << page;
        EXPECT_EQ(reply.body.find('\0'), std::string::npos) << page << ": a raw NUL";
    }
    Reply view = Get(port, "/Update?name=Ann&numlines=20");
    // The name must appear with its quote and angle brackets turned into entities.
    EXPECT_NE(view.body.find("&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos)
        << "the name shows as text";
    EXPECT_NE(view.body.find("&lt;img src=x"), std::string::npos) << "the image shows as text";
    EXPECT_NE(view.body.find("<A HREF=\"http://e.example/&quot;onmouseover=alert(4)\">Eve</A>"), std::string::npos)
        << view.body;
}

} // namespace

namespace {

TEST_F(ChatE2ETest, ChromiumJoinsPostsFromTheDialogFormAndSeesTheLine)
{
    // The test is skipped unless both executables exist.
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "chromium or /usr/bin/python3 is not installed";
    std::uint16_t port = AddRoom("Lobby", {}, {{"Description", "Chromium's room"}});
    // Start(2) uses the mode that the parameterized suite calls Fibers.
    Start(2);
    const char* bin = std::getenv("VELMORA_TEST_BIN_DIR");
    std::string screenshot = std::string(bin ? bin : ".") + "/tests/chat/artefacts/chat_dialog.png";
    ::unlink(screenshot.c_str());
    std::string output;
    // The script receives the server's base address, the screenshot path and a profile directory
    // under m_dir, and is allowed up to 90 seconds.
    int status = RunProgram("/usr/bin/python3",
                            {std::string(VELMORA_SOURCE_DIR) + "/tests/chat/chromium_chat.py",
                             "http://127.0.0.1:" + std::to_string(port), screenshot, m_dir / "profile"},
                            output, 90000);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Welcome Chromey"), std::string::npos) << output;
    // A screenshot of over 1000 bytes is taken as a real image.
    EXPECT_GT(e2e::ReadFile(screenshot).size(), 1000u) << "the screenshot " << screenshot;
    // The server saw the same: the join and the line, from a real browser.
    StopServices();
    EXPECT_NE(Log("Lobby").find("\"Lobby\": \"Chromey@127.0.0.1\" said \"hello from chromium\""), std::string::npos)
        << Log("Lobby");
}

} // namespace
