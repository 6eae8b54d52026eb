// Basic authentication and access lists, seen by curl.

#include "e2e_server.h"

using namespace e2e;

namespace {

class AccessTest : public E2ETest {};

TEST_F(AccessTest, BasicAuthenticationWithARightAndAWrongPassword)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    SetValues("HTTP\\Users", {{"alice", "pa:ss word"}});
    WriteFile(m_root + "/members/page.txt", "members only");
    WriteFile(m_root + "/members/page.txt.~ACL~", "Allow-user: *,alice,*\r\n");
    StartServers();

    RunResult right = Curl({"-u", "alice:pa:ss word", "-w", "\n%{http_code}", URL(port, "/members/page.txt")});
    EXPECT_EQ(right.output, "members only\n200");
    // The scheme word is taken in any case.
    RunResult lower = Curl({"-H", "Authorization: basic YWxpY2U6cGE6c3Mgd29yZA==", "-w", "\n%{http_code}",
                            URL(port, "/members/page.txt")});
    EXPECT_EQ(lower.output, "members only\n200");

    RunResult wrong = Curl({"-u", "alice:nope", "-D", "-", "-o", "/dev/null", URL(port, "/members/page.txt")});
    EXPECT_EQ(wrong.output.rfind("HTTP/1.0 401 ", 0), 0u) << wrong.output;
    EXPECT_NE(wrong.output.find("WWW-Authenticate: Basic realm=\"E2E site (127.0.0.1:" + std::to_string(port) + ")\""),
              std::string::npos)
        << wrong.output;
    RunResult anonymous = Curl({"-w", "%{http_code}", "-o", "/dev/null", URL(port, "/members/page.txt")});
    EXPECT_EQ(anonymous.output, "401");
}

TEST_F(AccessTest, AnAccessListRejectsTheClientAddress)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/open.txt", "open");
    WriteFile(m_root + "/closed/page.txt", "closed");
    WriteFile(m_root + "/closed/page.txt.~ACL~", "Reject-user: *,*,127.0.0.*\r\nAllow-user: *,*,*\r\n");
    StartServers();
    RunResult closed = Curl({"-w", "\n%{http_code}", URL(port, "/closed/page.txt")});
    EXPECT_EQ(closed.output, Page("http-noauth") + "\n401");
    RunResult open = Curl({"-w", "\n%{http_code}", URL(port, "/open.txt")});
    EXPECT_EQ(open.output, "open\n200");
}

} // namespace
