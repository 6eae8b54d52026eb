// CGI programs through a real server: shell, Python, Perl (CGI.pm) and PHP
// programs, the reply forms a program may write, a large body, the time-out
// kill, and many programs at once in fiber mode.

#include "e2e_server.h"
#include "raw_client.h"

#include "eventually.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace e2e;

namespace {

// Fixture for the CGI tests. Its helpers only write the hive and the document root, so every Map
// and Script call must come before StartServers, which loads the configuration once.
class CGITest : public E2ETest {
protected:
    // Writes one key per extension under HTTP\CGIExt. CGIProtocol is always written as 0, so a
    // test that wants another protocol overwrites it after this call. The tests pair an empty
    // command line with scripts that carry their own #! line.
    void Map(const std::string& extension, const std::string& commandLine, std::uint32_t execCGI = 1)
    {
        platform::RegistryKey key = Key("HTTP\\CGIExt\\" + extension);
        key.SetString("CommandLine", commandLine);
        key.SetString("WorkingDir", "");
        key.SetDword("ExecCGI", execCGI);
        key.SetDword("CGIProtocol", 0);
    }
    // The 0755 mode gives the execute bit that a #! script needs to run as a program. The name is
    // taken relative to m_root.
    void Script(const std::string& name, const std::string& text)
    {
        WriteFile(m_root + "/" + name, text);
        ::chmod((m_root + "/" + name).c_str(), 0755);
    }
    // Status line, headers and body as curl -i shows them.
    std::string Get(std::uint16_t port, const std::string& path, std::vector<std::string> extra = {})
    {
        // -i puts the status line and headers before the body. --path-as-is keeps curl from
        // squashing dot segments, so the traversal paths reach the server as written. Extra
        // arguments go before the URL, which stays last.
        std::vector<std::string> args = {"-i", "--path-as-is"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(URL(port, path));
        return Curl(args).output;
    }
};

// A /proc entry stays until the process is reaped, so false here means the process both ended and
// was reaped.
bool ProcessExists(const std::string& pid) { return ::access(("/proc/" + pid).c_str(), F_OK) == 0; }

// Any process whose command line holds marker.
bool CommandLineRuns(const std::string& marker)
{
    // Scans every /proc entry, so a match can be any process on the machine, not only a child of
    // the server.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string cmdline = ReadFile(entry.path() / "cmdline");
        // cmdline separates arguments with NUL bytes. Spaces turn "sleep" and "31.<pid>" into one
        // searchable text.
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        // A command line holding cgi_test is never counted, so the test binary itself does not
        // match.
        if (cmdline.find(marker) != std::string::npos && cmdline.find("cgi_test") == std::string::npos)
            return true;
    }
    return false;
}

// Each program prints a plain-text header, a blank line, then its environment sorted as NAME=value
// lines. The Perl one also prints what CGI.pm reads for the parameter w.
const char* kShellEnv = "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n'\nenv | sort\n";
const char* kPythonEnv = "import os\nprint('Content-type: text/plain')\nprint()\n"
                         "for k in sorted(os.environ): print(k + '=' + os.environ[k])\n";
const char* kPerlEnv = "use CGI;\nmy $q = CGI->new;\nprint $q->header('text/plain');\n"
                       "print \"$_=$ENV{$_}\\n\" for sort keys %ENV;\nprint 'param=', $q->param('w') // '', \"\\n\";\n";

TEST_F(CGITest, ShellPythonAndPerlProgramsSeeTheDesignedEnvironment)
{
    if (!HaveTool("/usr/bin/perl") || !HaveTool("/usr/bin/python3"))
        GTEST_SKIP() << "perl or python3 is not installed";
    std::uint16_t port = FreePort();
    AddServer(port);
    // sh scripts run directly. py and pl run through their interpreters, with %cgi-script% where
    // the test expects the script's path to go.
    Map("sh", "");
    Map("py", "/usr/bin/python3 %cgi-script%");
    Map("pl", "/usr/bin/perl %cgi-script%");
    Script("env.sh", kShellEnv);
    Script("env.py", kPythonEnv);
    Script("env.pl", kPerlEnv);
    StartServers();

    for (const char* name : {"/env.sh", "/env.py", "/env.pl"}) {
        SCOPED_TRACE(name);
        // The part after the script name becomes the path info. The User and Proxy headers check
        // that client headers cannot stand in for variables the server sets.
        std::string reply = Get(port, std::string(name) + "/extra/path?w=1+2",
                                {"-H", "User-Agent: probe/1", "-H", "User: forged", "-H", "Proxy: http://evil:1",
                                 "-H", "Content-length-x: 7", "-H", "Accept: text/x-probe"});
        struct Row {
            std::string line;
            bool present;
        };
        // A row whose text ends in "\n" pins the whole value. The rows with present false must not
        // appear at all; for example "HTTP_USER=forged" must be missing while an empty HTTP_USER
        // is there.
        const Row rows[] = {
            {"HTTP/1.0 200 OK\r\n", true},
            {"Server: Velmora/1.51 (Linux; x86_64; A)\r\n", true},
            {"GATEWAY_INTERFACE=CGI/1.2\n", true},
            {"SERVER_PROTOCOL=HTTP/1.1\n", true},
            {"SERVER_PORT=" + std::to_string(port) + "\n", true},
            {"REQUEST_METHOD=GET\n", true},
            {"QUERY_STRING=w=1+2\n", true},
            {"PATH_INFO=/extra/path\n", true},
            {"PATH_TRANSLATED=" + m_root + "/extra/path\n", true},
            {"SCRIPT_NAME=" + std::string(name) + "/extra/path\n", true},
            {"SCRIPT_FILENAME=" + m_root + name + "\n", true},
            {"REMOTE_ADDR=127.0.0.1\n", true},
            {"CONTENT_LENGTH=0\n", true},
            {"CONTENT_TYPE=\n", true},
            {"HTTP_USER_AGENT=probe/1\n", true},
            {"HTTP_CONTENT_LENGTH_X=7\n", true},
            {"HTTP_SECURITY=None\n", true},
            // A client header never replaces a server variable.
            {"HTTP_USER=\n", true},
            {"HTTP_USER=forged", false},
            {"HTTP_PROXY=", false},
            {"HTTP_ACCEPT=text/plain,text/html,text/x-probe\n", true},
        };
        // find yields npos when the text is missing, so comparing the two booleans checks rows in
        // both directions.
        for (const Row& row : rows)
            EXPECT_EQ(reply.find(row.line) != std::string::npos, row.present) << row.line << "\n" << reply;
    }
    // CGI.pm decodes the + in a+b as a space.
    EXPECT_NE(Get(port, "/env.pl?w=a+b").find("param=a b\n"), std::string::npos) << "CGI.pm reads the query";
}

TEST_F(CGITest, ThePathInfoNeverTranslatesOutsideTheRoot)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    Map("sh", "");
    Script("env.sh", kShellEnv);
    StartServers();
    // Two encodings of parent steps inside the path info: %2e%2e segments, and .. followed by an
    // encoded slash.
    for (const char* path : {"/env.sh/a/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "/env.sh/..%2f..%2f..%2fetc"}) {
        std::string reply = Get(port, path);
        std::size_t at = reply.find("PATH_TRANSLATED=");
        // A reply without PATH_TRANSLATED passes, whether it is an error or the script refused.
        if (at == std::string::npos)
            continue; // refused outright is as good
        // 16 is the length of "PATH_TRANSLATED=". For "PATH_TRANSLATED=/r/x\n" found at 0, the
        // newline is at 20, so the length is 20-0-16=4, giving "/r/x".
        std::string value = reply.substr(at + 16, reply.find('\n', at) - at - 16);
        // rfind with position 0 is a starts-with test: the value must begin with the document
        // root.
        EXPECT_TRUE(value.empty() || value.rfind(m_root, 0) == 0) << path << " -> " << value;
        EXPECT_EQ(value.find(".."), std::string::npos) << value;
    }
}

TEST_F(CGITest, TheReplyFormsAProgramMayWrite)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    Map("sh", "");
    // output is a printf format placed inside single quotes in a shell script. expected and absent
    // are substrings the reply must hold and must not hold.
    struct Row {
        const char* name;
        const char* output; // printf format
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    };
    const Row rows[] = {
        {"status.sh", "Status: 404 Not found\\nX-Probe: 1\\n\\nbody",
         {"HTTP/1.0 404 Not found\r\nX-Probe: 1\r\nServer: Velmora/1.51 (Linux; x86_64; A)\r\n\r\nbody"},
         {}},
        {"location.sh", "Location: http://example.invalid/next\\n\\nignored",
         {"302", "Location: http://example.invalid/next\r\n"},
         {"ignored"}},
        {"uri.sh", "URI: <http://example.invalid/u> more\\n\\n", {"302", "Location: http://example.invalid/u\r\n"}, {}},
        {"raw.sh", "HTTP/1.0 203 Mine\\nX-Own: 1\\n\\nraw body",
         {"HTTP/1.0 203 Mine\r\n", "X-Own: 1", "raw body"},
         {"Server:"}},
        {"nph-raw.sh", "HTTP/1.0 200 OK\\r\\nContent-type: text/plain\\r\\n\\r\\nexact", {"HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nexact"}, {"Server:"}},
        {"NPH-parsed.sh", "Content-type: text/plain\\n\\nparsed", {"HTTP/1.0 200 OK\r\n", "Server: Velmora", "\r\n\r\nparsed"}, {}},
        // No valid header: the error page with 500.
        {"empty.sh", "", {"HTTP/1.0 500"}, {}},
        {"garbage.sh", "this is no header\\n\\nbody", {"HTTP/1.0 500"}, {"body"}},
        {"badstatus.sh", "Status: soon\\n\\nbody", {"HTTP/1.0 500"}, {"body"}},
        {"cut.sh", "X-Long: %0600d\\nContent-type: text/plain\\n\\nafter", {"HTTP/1.0 200 OK", "Content-type: text/plain\r\n", "after"}, {}},
    };
    // cut.sh alone gets the argument 0, which %0600d turns into 600 zeros. That gives an X-Long
    // header of over 600 characters, after which the reply must still be a 200 with the body.
    for (const Row& row : rows)
        Script(row.name, std::string("#!/bin/sh\nprintf '") + row.output + "'" +
                             (std::string(row.name) == "cut.sh" ? " 0" : "") + "\n");
    // The #! line names an interpreter that does not exist, so the program cannot start.
    Script("noexec.sh", "#!/no/such/interpreter\n");
    StartServers();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string reply = Get(port, std::string("/") + row.name);
        for (const std::string& text : row.expected)
            EXPECT_NE(reply.find(text), std::string::npos) << text << "\n" << reply;
        for (const std::string& text : row.absent)
            EXPECT_EQ(reply.find(text), std::string::npos) << text << "\n" << reply;
    }
    EXPECT_NE(Get(port, "/noexec.sh").find("HTTP/1.0 500"), std::string::npos) << "a program that cannot start";
    // /none.sh does not exist; the test only requires that this gives no 500.
    EXPECT_EQ(Get(port, "/none.sh").find("HTTP/1.0 500"), std::string::npos);
}

TEST_F(CGITest, AProgramWithoutExecCGIIsNotThereUnlessAsked)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    Map("sh", "", 0);
    Script("hidden.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nran'\n");
    StartServers();
    // -w prints only the status code, and the body goes to plain.out so that its text can be
    // searched.
    RunResult plain = Curl({"-w", "%{http_code}", "-o", m_dir / "plain.out", URL(port, "/hidden.sh")});
    EXPECT_EQ(plain.output, "404");
    EXPECT_EQ(ReadFile(m_dir / "plain.out").find("printf"), std::string::npos) << "the source is never served";
    // The same script with a query string runs and returns its body. With ExecCGI 0, the test
    // expects the program to run only in that case.
    EXPECT_EQ(Curl({URL(port, "/hidden.sh?x")}).output, "ran");
}

TEST_F(CGITest, ATenMegabyteBodyArrivesWhole)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    Map("sh", "");
    // Echoes the body while it is still arriving: the output pipe fills
    // long before the input is done.
    Script("echo.sh", "#!/bin/sh\nprintf 'Content-type: application/octet-stream\\n\\n'\nexec head -c \"$CONTENT_LENGTH\"\n");
    std::string body;
    // 10 << 20 is 10485760 bytes, and both the loop and the resize use that size.
    body.reserve(10 << 20);
    // Comma-separated multiples of 7919, cut to exactly 10 MiB. The text does not repeat, so a
    // lost or shifted block changes the digest.
    for (std::uint64_t i = 0; body.size() < (10u << 20); ++i)
        body += std::to_string(i * 7919) + ",";
    body.resize(10 << 20);
    WriteFile(m_dir / "body.bin", body);
    StartServers();
    RunResult reply = Curl({"--data-binary", "@" + std::string(m_dir / "body.bin"), "-o", m_dir / "back.bin", "-w",
                            "%{http_code}", URL(port, "/echo.sh")});
    EXPECT_EQ(reply.output, "200");
    // SHA-256 of the echoed file against the sent one checks every byte and the order.
    EXPECT_EQ(Sha256(m_dir / "back.bin"), Sha256(m_dir / "body.bin"));
}

TEST_F(CGITest, ASilentProgramIsKilledAtItsTimeOutWithWhatItStarted)
{
    std::uint16_t port = FreePort();
    platform::RegistryKey server = Key(AddServer(port));
    // CGITimeout 1 on this server only. The reply must arrive well before curl's own --max-time of
    // 10.
    server.SetDword("CGITimeout", 1);
    Map("sh", "");
    std::string pidFile = m_dir / "sleeper.pid";
    // Sleeps no other test process runs (the same test runs in both modes at once).
    const std::string silentSleep = "sleep 31." + std::to_string(::getpid());
    // Sleeps of 31 and 32 seconds outlast the whole request, so only a kill can end them in time.
    const std::string lateSleep = "sleep 32." + std::to_string(::getpid());
    // The shell writes its own pid, then runs sleep as a child rather than by exec. The pid checks
    // the script, and the marker checks what it started.
    Script("sleep.sh", "#!/bin/sh\necho $$ > " + pidFile + "\n" + silentSleep + "\n");
    Script("late.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nfirst'\n" + lateSleep + "\n");
    StartServers();

    auto started = std::chrono::steady_clock::now();
    RunResult silent = Curl({"-w", "%{http_code}", "-o", "/dev/null", URL(port, "/sleep.sh")});
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(silent.output, "500");
    EXPECT_LT(took, std::chrono::seconds(8));
    std::string pid = ReadFile(pidFile);
    // echo ends the pid with a newline, which is stripped before the /proc lookup.
    pid.erase(pid.find_last_not_of("\n") + 1);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(ProcessExists(pid)) << "killed and reaped";
    // The group's kill is sent before the reply; its last member may still be dying.
    EXPECT_TRUE(Eventually([&] { return !CommandLineRuns(silentSleep); }))
        << "what the script started is gone too";

    // late.sh sends a full header and "first" before going silent. That part must reach the client
    // even though the program is killed.
    RunResult late = Curl({URL(port, "/late.sh")});
    EXPECT_EQ(late.output, "first") << "what came before the silence is delivered";
    EXPECT_TRUE(Eventually([&] { return !CommandLineRuns(lateSleep); }));
}

TEST_F(CGITest, PHPRunsThroughACGIMapping)
{
    if (!HaveTool("/usr/bin/php-cgi"))
        GTEST_SKIP() << "php-cgi is not installed";
    std::uint16_t port = FreePort();
    AddServer(port);
    // cgi.force_redirect=0 stops php-cgi from refusing a direct start. php-cgi finds the script
    // from the CGI environment, so no %cgi-script% is given.
    Map("php", "/usr/bin/php-cgi -d cgi.force_redirect=0");
    WriteFile(m_root + "/sum.php", "<?php header('X-Sum: yes'); echo 'sum=' . (2 + 3) . ' a=' . $_GET['a'] . ' p=' . "
                                   "($_POST['p'] ?? ''); ?>");
    StartServers();
    // -d sends p=q as a form POST, so both $_GET and $_POST are used.
    std::string reply = Get(port, "/sum.php?a=b", {"-d", "p=q"});
    EXPECT_NE(reply.find("HTTP/1.0 200"), std::string::npos) << reply;
    EXPECT_NE(reply.find("X-Sum: yes\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("sum=5 a=b p=q"), std::string::npos) << reply;
}

// A program whose client left is ended at once, not at its time-out: one
// streaming its body, one inside its header lines, and a WinCGI program,
// which the server waits for as a whole.
TEST_F(CGITest, AProgramWhoseClientLeftIsEndedAtOnce)
{
    struct Case {
        const char* script;
        std::uint32_t protocol;
        const char* output;
    };
    // stream.sh completes its header and starts a body. header.sh stops inside its header lines.
    // whole.wsh uses protocol 1 and writes nothing. Each then runs exec sleep 30, which keeps the
    // pid the shell wrote, so the recorded pid is the sleeping process.
    const Case cases[] = {
        {"stream.sh", 0, "printf 'Content-type: text/plain\\n\\nfirst\\n'\n"},
        {"header.sh", 0, "printf 'Content-type: text/plain\\n'\n"},
        {"whole.wsh", 1, ""},
    };
    std::uint16_t port = FreePort();
    // A 60 time-out is far longer than the 2000 ms the test waits, so only the client leaving can
    // end the program in time.
    Key(AddServer(port)).SetDword("CGITimeout", 60);
    Map("sh", "");
    Map("wsh", "");
    // Overwrites the 0 that Map wrote, so Map must run first.
    Key("HTTP\\CGIExt\\wsh").SetDword("CGIProtocol", 1);
    WriteFile(m_root + "/plain.txt", "plain");
    for (const Case& c : cases)
        Script(c.script, std::string("#!/bin/sh\necho $$ > ") + (m_dir / c.script).c_str() + ".pid\n" + c.output +
                             "exec sleep 30\n");
    StartServers();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const std::string pidFile = m_dir / (std::string(c.script) + ".pid");
        int fd = ConnectLoopback(port, false);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, std::string("GET /") + c.script + " HTTP/1.0\r\n\r\n"));
        std::string pid;
        // Waits up to 5000 ms for a line that ends in a newline, so a half-written pid is never
        // read.
        EXPECT_TRUE(Eventually(
            [&] {
                pid = ReadFile(pidFile);
                return !pid.empty() && pid.back() == '\n';
            },
            5000));
        pid.erase(pid.find_last_not_of('\n') + 1);
        ::close(fd);
        ASSERT_FALSE(pid.empty());
        EXPECT_TRUE(Eventually([&] { return !ProcessExists(pid); }, 2000)) << "still running or unreaped: " << pid;
    }
    // After all three cases, an ordinary file must still be served.
    EXPECT_EQ(Curl({URL(port, "/plain.txt")}).output, "plain") << "the server stopped serving";
}

class CGIFiberTest : public CGITest {
protected:
    // Set in the constructor because AddServer and StartServers read m_fibers. This fixture uses
    // the pool whatever the environment says.
    CGIFiberTest() { m_fibers = true; }
};

TEST_F(CGIFiberTest, FiftyConcurrentProgramsParkOnlyTheirFibers)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    Map("sh", "");
    // Each program sleeps for one second, then echoes its query string, so every reply can be told
    // apart.
    Script("slow.sh", "#!/bin/sh\nsleep 1\nprintf 'Content-type: text/plain\\n\\nok %s\\n' \"$QUERY_STRING\"\n");
    StartServers();
    // -w writes the code and the error message for each transfer, so a success shows as "200 "
    // with an empty message and then a newline.
    std::vector<std::string> args = {"--parallel", "--parallel-immediate", "--parallel-max", "50", "-w", "%{http_code} %{errormsg}\\n"};
    for (int i = 0; i < 50; ++i)
        args.push_back(URL(port, "/slow.sh?" + std::to_string(i)));
    auto started = std::chrono::steady_clock::now();
    // curl's own --max-time misfires in parallel mode; timeout bounds it.
    args.insert(args.begin(), {"/usr/bin/timeout", "60", "curl", "-s"});
    RunResult all = RunProgram(args, m_dir / "parallel.out");
    auto took = std::chrono::steady_clock::now() - started;
    int ok = 0;
    // Counts each "200 \n". Adding 4 moves past the start of the match, so the same match is not
    // counted twice.
    for (std::size_t at = 0; (at = all.output.find("200 \n", at)) != std::string::npos; at += 4)
        ++ok;
    EXPECT_EQ(ok, 50) << all.output;
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(all.output.find("ok " + std::to_string(i) + "\n"), std::string::npos) << i;
    // Four workers blocked on pipes would need over 12 s.
    EXPECT_LT(took, std::chrono::seconds(8));
}

} // namespace
