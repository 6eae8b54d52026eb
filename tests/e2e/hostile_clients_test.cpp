// What a hostile client tries, each followed by a plain GET that must still
// be served: client text that would run as a page, silent connections by
// the thousand, uploads that would become live pages, a page that grows a
// value without end, ambiguous framing, overlapping ranges, stale documents
// after an upload, upload leftovers, listings of guarded or missing folders,
// and a close asked for late in a kept-alive connection.

#include "e2e_server.h"
#include "raw_client.h"

#include "eventually.h"
#include "framework/slow_heads.h"
#include "platform/files.h"

#include <filesystem>
#include <poll.h>

using namespace e2e;

namespace {

class HostileClientTest : public E2ETest {
protected:
    void ExpectPlainGet(std::uint16_t port)
    {
        EXPECT_EQ(Curl({URL(port, "/plain.txt")}).output, "plain") << "the server stopped serving";
    }
    std::string Status(std::vector<std::string> args)
    {
        args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}"});
        return Curl(args).output;
    }
    // Sends bytes on a fresh connection and returns the reply and whether
    // the server closed the connection after it.
    std::pair<ParsedReply, bool> Exchange(std::uint16_t port, const std::string& bytes)
    {
        RawClient client(port);
        ParsedReply reply;
        if (!client.Connected() || !client.Send(bytes))
            return {reply, false};
        client.Read(5000, reply);
        return {reply, client.WaitForClose(2000) != 0};
    }
};

// A client that reads a large file a byte a second: the reply stalls, and
// like every other reply it is cut once a time-out passes without room,
// not after the file's whole allowance.
TEST_F(HostileClientTest, AFileReadAByteASecondIsCutAtTheTimeOut)
{
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("ConnTimeout", 2);
    WriteFile(m_root + "/plain.txt", "plain");
    constexpr std::uintmax_t kSize = 64u << 20;
    WriteFile(m_root + "/big.bin", "");
    std::filesystem::resize_file(m_root + "/big.bin", kSize);
    StartServers();

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.0\r\n\r\n"));
    // A byte a second for several time-outs ...
    std::uintmax_t got = 0;
    char byte;
    for (const std::uint64_t until = NowMs() + UnderLoadMs(8000); NowMs() < until; ::sleep(1)) {
        if (::recv(fd, &byte, 1, 0) == 1)
            ++got;
    }
    // ... then as fast as it comes: only what the server had handed to the
    // kernel before it gave up is still there.
    char chunk[65536];
    const std::uint64_t until = NowMs() + UnderLoadMs(30000);
    for (long n = 1; n > 0 && NowMs() < until;) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0)
            continue;
        n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            got += static_cast<std::uintmax_t>(n);
    }
    ::close(fd);
    std::printf("[ slow reader ] %ju of %ju bytes came before the cut\n", got, kSize);
    EXPECT_LT(got, kSize) << "the stalled reply was never cut";
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, ClientTextIsNeverRunAsAPage)
{
    struct Case {
        const char* page;
        const char* query;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"%define(row,'[%arg(0)])%row(%form(a))", "a=%25include(secret.txt)%25", "[%include(secret.txt)%]"},
        {"%define(row,'[%v%],v)%row(%form(a))", "a=%25include(secret.txt)%25", "[%include(secret.txt)%]"},
        {"%if(T,%form(a))|%switch(T,%form(a))", "a=%25include(secret.txt)%25", "%include(secret.txt)%|%include(secret.txt)%"},
        {"%define(body,%form(a))%body%", "a=%25include(secret.txt)%25", "%include(secret.txt)%"},
        {"%try(%form(a),caught)", "a=%25throw(x,1,y)%25", "%throw(x,1,y)%"},
        // Text the page itself passes raw still runs in the macro.
        {"%define(row,'[%arg(0)])%row('%form(a))", "a=xyz", "[xyz]"},
    };
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/plain.txt", "plain");
    WriteFile(m_root + "/secret.txt", "SECRET");
    for (std::size_t i = 0; i < cases.size(); ++i)
        WriteFile(m_root + "/p" + std::to_string(i) + ".htm", std::string("%expand%") + cases[i].page);
    std::filesystem::copy_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "www/hello.kav", m_root + "/hello.kav");
    SetValues("HTTP\\Mappings", {{"txt", "text/plain"}, {"htm", "text/html"}, {"kav", "text/x-kav"}});
    StartServers();

    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Curl({URL(port, "/p" + std::to_string(i) + ".htm?" + cases[i].query)}).output, cases[i].expected)
            << cases[i].page;
    // The default page shows what the client asked for, and runs none of it.
    std::string hello = Curl({URL(port, "/hello.kav?%25include(secret.txt)%25")}).output;
    EXPECT_NE(hello.find("Hello from"), std::string::npos) << hello;
    EXPECT_EQ(hello.find("SECRET"), std::string::npos) << hello;
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, ThousandsOfSilentConnectionsDoNotTakeTheServerOffTheAir)
{
    constexpr int kSilent = 2000;
    if (!RaiseOpenFileLimit(2 * kSilent + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << 2 * kSilent + 256;
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("ConnTimeout", 30);
    WriteFile(m_root + "/plain.txt", "plain");
    StartServers();

    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        int fd = ConnectLoopback(port, false);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }
    // Every silent client was taken off the listen queue, so the listener
    // is free for the next one.
    // Served long before the silent ones could time out (30 s); in thread
    // mode the listener may still be handing the last of them to threads.
    std::uint64_t start = NowMs();
    ExpectPlainGet(port);
    EXPECT_LT(NowMs() - start, 10000u) << "a GET waited behind the silent connections";
    if (m_fibers) {
        // Each was accepted; past the grace, those over the address's share
        // are closed.
        EXPECT_TRUE(Eventually(
            [&] { return GetWorkerPoolCounts().awaitingData <= static_cast<std::uint32_t>(kMaxSlowHeadsPerAddress); },
            30000))
            << GetWorkerPoolCounts().awaitingData;
    }
    for (int fd : silent)
        ::close(fd);
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, SilentConnectionsCountAgainstTheirAddress)
{
    std::uint16_t port = FreePort();
    // Far beyond the test: only the address's share can end a silent client.
    Key(AddServer(port)).SetDword("ConnTimeout", 300);
    WriteFile(m_root + "/plain.txt", "plain");
    StartServers();

    constexpr int kOver = 8;
    std::vector<int> silent;
    for (int i = 0; i < kMaxSlowHeadsPerAddress + kOver; ++i) {
        int fd = ConnectLoopback(port, false);
        ASSERT_GE(fd, 0) << "connection " << i;
        silent.push_back(fd);
    }
    auto closedByServer = [&] {
        int closed = 0;
        for (int fd : silent) {
            char byte;
            ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                ++closed;
        }
        return closed;
    };
    // Past the grace, those over the address's share are closed unanswered;
    // the rest still wait for their ConnTimeout.
    EXPECT_TRUE(Eventually([&] { return closedByServer() >= kOver; }, 60000)) << closedByServer() << " closed";
    ExpectPlainGet(port);
    EXPECT_EQ(closedByServer(), kOver);
    for (int fd : silent)
        ::close(fd);
}

TEST_F(HostileClientTest, AnUploadBecomesALivePageOnlyWithExec)
{
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("URLCacheFlushInterval", 15);
    WriteFile(m_root + "/plain.txt", "plain");
    WriteFile(m_root + "/notes.txt", "old notes");
    WriteFile(m_root + "/notes.txt.~ACL~", "Allow-user: PUT,*,*\r\nAllow-user: GET,*,*\r\n");
    WriteFile(m_root + "/live.txt", "old live");
    WriteFile(m_root + "/live.txt.~ACL~", "Allow-user: PUT,*,*\r\nAllow-user: GET,*,*\r\nAllow-user: EXEC,*,*\r\n");
    StartServers();

    // The marker may sit anywhere in the first 128 bytes.
    const std::string page = std::string(100, ' ') + "%expand%[%iadd(1,2)]";
    WriteFile(m_dir / "page.txt", page);
    WriteFile(m_dir / "text.txt", "new notes, 100% plain");
    EXPECT_EQ(Curl({URL(port, "/notes.txt")}).output, "old notes");
    EXPECT_EQ(Status({"-T", m_dir / "page.txt", URL(port, "/notes.txt")}), "401");
    EXPECT_EQ(ReadFile(m_root + "/notes.txt"), "old notes");
    // A plain text is still stored, and the next GET serves it at once.
    EXPECT_EQ(Status({"-T", m_dir / "text.txt", URL(port, "/notes.txt")}), "201");
    EXPECT_EQ(Curl({URL(port, "/notes.txt")}).output, "new notes, 100% plain");

    EXPECT_EQ(Curl({URL(port, "/live.txt")}).output, "old live");
    EXPECT_EQ(Status({"-T", m_dir / "page.txt", URL(port, "/live.txt")}), "201");
    EXPECT_EQ(Curl({URL(port, "/live.txt")}).output, std::string(100, ' ') + "[3]");
    // A replaced page runs its new code at once, not the cached old one.
    WriteFile(m_dir / "page2.txt", "%expand%[%iadd(2,2)]");
    EXPECT_EQ(Status({"-T", m_dir / "page2.txt", URL(port, "/live.txt")}), "201");
    EXPECT_EQ(Curl({URL(port, "/live.txt")}).output, "[4]");
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, APageCannotHoldMoreThanItsMemoryCap)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/plain.txt", "plain");
    // 2^19 doublings of 8 bytes: 4 MiB held, well inside the cap.
    WriteFile(m_root + "/fits.htm",
              "%expand%%set(x,aaaaaaaa)%set(i,0)%while(%lt(%i%,19),'%set(x,%x%%x%)%set(i,%iadd(%i%,1)))%len(%x%)");
    WriteFile(m_root + "/grows.htm", "%expand%%set(x,aaaaaaaa)%while(1,'%set(x,%x%%x%))");
    StartServers();

    EXPECT_EQ(Curl({URL(port, "/fits.htm")}).output, std::to_string(8 << 19));
    // Bounds far above the time taken (well under a second optimised, a few
    // seconds under the sanitizers on a loaded machine); the growth without
    // the cap would run into gigabytes first.
    std::uint64_t start = NowMs();
    RunResult grown = Curl({"--max-time", "60", "-w", "|%{http_code}", URL(port, "/grows.htm")});
    EXPECT_LT(NowMs() - start, 30000u);
    EXPECT_NE(grown.output.find("Expansion needs more memory than a page may hold."), std::string::npos) << grown.output;
    EXPECT_EQ(grown.output.substr(grown.output.size() - 4), "|500");
    // The process never held much more than the cap (the doubling would
    // reach gigabytes before anything else stopped it).
    std::string status = ReadFile("/proc/self/status");
    std::size_t peak = status.find("VmHWM:");
    ASSERT_NE(peak, std::string::npos);
    EXPECT_LT(std::atoll(status.c_str() + peak + 6), 512 * 1024) << "peak resident KiB";
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, AmbiguousFramingIsRefusedAndTheConnectionClosed)
{
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const std::string get = "GET /plain.txt HTTP/1.0\r\nConnection: keep-alive\r\n";
    const std::vector<Case> cases = {
        {"two lengths", get + "Content-Length: 0\r\nContent-Length: 47\r\n\r\n", 400},
        {"a length behind a bare CR", get + "X: a\rContent-Length: 47\r\n\r\n", 400},
        {"a blank before the colon", get + "Content-Length : 47\r\n\r\n", 400},
        {"a NUL in a header", get + std::string("X: a\0b\r\n\r\n", 10), 400},
        {"a bare CR in the request line", "GET /plain.txt\rX HTTP/1.0\r\n\r\n", 400},
        {"the same length twice", get + "Content-Length: 0\r\nContent-Length: 0\r\n\r\n", 200},
    };
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("KeepAliveTimeout", 5);
    WriteFile(m_root + "/plain.txt", "plain");
    StartServers();
    for (const Case& c : cases) {
        auto [reply, closed] = Exchange(port, c.request);
        EXPECT_EQ(reply.status, c.status) << c.what;
        EXPECT_EQ(closed, c.status == 400) << c.what;
    }
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, OverlappingRangesNeverAmplifyAReply)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/plain.txt", "plain");
    std::string big(1 << 20, 'b');
    for (std::size_t i = 0; i < big.size(); i += 4096)
        big[i] = static_cast<char>('a' + i / 4096 % 26);
    WriteFile(m_root + "/big.bin", big);
    StartServers();

    std::string overlapping;
    for (int i = 0; i < 64; ++i)
        overlapping += std::string(i ? "," : "") + "0-";
    RunResult all = Curl({"-r", overlapping, "-o", m_dir / "ranges.out", "-w", "%{http_code} %{size_download}",
                          URL(port, "/big.bin")});
    EXPECT_EQ(all.output, "206 " + std::to_string(big.size()));
    EXPECT_EQ(ReadFile(m_dir / "ranges.out"), big);
    // Touching pieces come back as one part; separate ones stay separate.
    EXPECT_EQ(Curl({"-r", "0-99,100-199,150-299", URL(port, "/big.bin")}).output, big.substr(0, 300));
    std::string parts = Curl({"-r", "0-9,5000-5009", URL(port, "/big.bin")}).output;
    EXPECT_NE(parts.find("Content-range: bytes 5000-5009/1048576"), std::string::npos) << parts;
    EXPECT_EQ(Status({"-r", "2000000-", URL(port, "/big.bin")}), "416");
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, AnUploadInProgressOrLeftOverIsNeverServedOrListed)
{
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("DirBrowsing", 1);
    WriteFile(m_root + "/plain.txt", "plain");
    WriteFile(m_root + "/up/doc.txt", "old");
    WriteFile(m_root + "/up/doc.txt.~ACL~", "Allow-user: PUT,*,*\r\nAllow-user: GET,*,*\r\n");
    // What a crash between naming an upload and putting it in place leaves.
    const std::string leftover = m_root + "/up/" + std::string(platform::kReplacementPrefix) + "ab12CD";
    WriteFile(leftover, "partial");
    std::string deep = m_root + "/up/deeper/" + std::string(platform::kReplacementPrefix) + "zz9900";
    WriteFile(deep, "partial");
    StartServers();
    EXPECT_FALSE(std::filesystem::exists(leftover)) << "the server start removes leftovers";
    EXPECT_FALSE(std::filesystem::exists(deep));

    // Half a body, then a pause: the upload has no name anyone could ask for.
    RawClient client(port);
    ASSERT_TRUE(client.Send("PUT /up/doc.txt HTTP/1.0\r\nContent-length: 10\r\n\r\nhalf"));
    platform::SleepMs(300);
    for (const auto& entry : std::filesystem::directory_iterator(m_root + "/up"))
        EXPECT_FALSE(platform::IsReplacementName(entry.path().filename().string())) << entry.path();
    WriteFile(leftover, "partial");
    EXPECT_EQ(Status({URL(port, "/up/" + std::filesystem::path(leftover).filename().string())}), "404");
    EXPECT_EQ(Curl({URL(port, "/up/")}).output.find(".PUT"), std::string::npos) << "a leftover is listed";
    ASSERT_TRUE(client.Send(" done!"));
    ParsedReply reply;
    EXPECT_EQ(client.Read(5000, reply), RawClient::kReply);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(ReadFile(m_root + "/up/doc.txt"), "half done!");
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, AListingIsGuardedAndOnlyOfFoldersThatExist)
{
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("DirBrowsing", 1);
    WriteFile(m_root + "/plain.txt", "plain");
    WriteFile(m_root + "/open/a.txt", "a");
    WriteFile(m_root + "/closed/b.txt", "b");
    WriteFile(m_root + "/closed/.~ACL~", "Reject-user: GET,*,*\r\n");
    StartServers();

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/open/", "200"}, {"/closed/", "401"}, {"/nope/", "404"}, {"/plain.txt/", "404"}, {"/open/a.txt/", "404"}};
    for (const auto& [path, status] : cases)
        EXPECT_EQ(Status({URL(port, path)}), status) << path;
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, AListingLinksEveryNameSoThatTheLinkFindsIt)
{
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("DirBrowsing", 1);
    WriteFile(m_root + "/plain.txt", "plain");
    const std::vector<std::string> names = {"a b.txt", "c+d.txt", "e#f?.txt", "50%.txt", "g~h_i-j.txt"};
    for (const std::string& name : names)
        WriteFile(m_root + "/docs/" + name, "content of " + name);
    StartServers();

    const std::string listing = Curl({URL(port, "/docs/")}).output;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        std::size_t shown = listing.find("\">" + name + "</A>");
        ASSERT_NE(shown, std::string::npos) << listing;
        std::size_t href = listing.rfind("HREF=\"", shown);
        ASSERT_NE(href, std::string::npos);
        const std::string link = listing.substr(href + 6, shown - href - 6);
        EXPECT_EQ(link.find_first_of(" +#?"), std::string::npos) << link;
        EXPECT_EQ(Curl({"-w", "|%{http_code}", URL(port, "/docs/" + link)}).output, "content of " + name + "|200")
            << link;
    }
    ExpectPlainGet(port);
}

TEST_F(HostileClientTest, EachRequestDecidesWhetherTheConnectionStays)
{
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("KeepAliveTimeout", 5);
    WriteFile(m_root + "/plain.txt", "plain");
    StartServers();

    for (const char* second : {"Connection: close\r\n", ""}) {
        RawClient client(port);
        ASSERT_TRUE(client.Send("GET /plain.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        ParsedReply reply;
        ASSERT_EQ(client.Read(5000, reply), RawClient::kReply);
        EXPECT_NE(reply.head.find("Connection: Keep-alive"), std::string::npos);
        ASSERT_TRUE(client.Send(std::string("GET /plain.txt HTTP/1.0\r\n") + second + "\r\n"));
        ASSERT_EQ(client.Read(5000, reply), RawClient::kReply) << second;
        EXPECT_EQ(reply.head.find("Connection: Keep-alive"), std::string::npos) << second;
        std::uint64_t asked = NowMs();
        std::uint64_t closed = client.WaitForClose(3000);
        EXPECT_NE(closed, 0u) << "the connection stayed open after: " << second;
        EXPECT_LT(closed - asked, 1000u);
    }
    ExpectPlainGet(port);
}

} // namespace
