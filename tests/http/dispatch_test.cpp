// Dispatch: Basic credentials, the access lists of the server, the virtual
// path and the document, directory pages, methods, and the files no method
// may reach.

#include "http_server_fixture.h"
#include "basic_credentials.h"
#include "test_account.h"
#include "eventually.h"

#include "config/acl_cache.h"
#include "config/acl_file.h"
#include "framework/basic_credentials.h"
#include "http/dispatch.h"
#include "platform/fswatch.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>
#include <vector>

using namespace http_test;

namespace {

TEST(BasicCredentialsTest, ThePasswordIsEverythingAfterTheFirstColon)
{
    struct Case {
        const char* decoded;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {"bob:secret", "bob", "secret"},
        {"bob:se:cr:et", "bob", "se:cr:et"},
        {"bob:", "bob", ""},
        {"bob", "bob", ""},
        {":secret", "", "secret"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        std::string user = "x";
        std::string password = "y";
        SplitBasicCredentials(c.decoded, user, password);
        EXPECT_EQ(user, c.user) << c.decoded;
        EXPECT_EQ(password, c.password) << c.decoded;
    }
}

TEST(AccessDecisionTest, PutNeedsAnExplicitGrant)
{
    struct Case {
        const char* method;
        std::vector<std::pair<int, bool>> lists; // verdict, list empty
        bool granted;
    };
    const Case cases[] = {
        {"GET", {{-1, true}, {-1, true}}, true},
        {"GET", {{-1, true}, {-1, false}}, false},
        {"GET", {{1, false}, {0, false}}, false},
        {"POST", {{-1, true}, {1, false}}, true},
        {"PUT", {{-1, true}, {-1, true}}, false},
        {"PUT", {{-1, true}, {1, false}}, true},
        {"PUT", {{1, false}, {0, false}}, false},
        {"PUT", {{1, false}, {-1, true}}, true},
    };
    for (const Case& c : cases) {
        CAccessDecision decision(c.method);
        for (auto [verdict, empty] : c.lists)
            decision.Add(verdict, empty);
        EXPECT_EQ(decision.IsGranted(), c.granted) << c.method << " over " << c.lists.size() << " lists";
    }
}

class DispatchTest : public HTTPServerTest {};

TEST_F(DispatchTest, TheServerListRefusesAnAddressOnTheFirstRequest)
{
    WriteFile(m_root + "/a.txt", "alpha");
    StartServer({}, [this](CHTTPServerConfig& config) {
        SetACL("Server\\ACL", {"Reject-user: *,*,127.0.0.*", "Allow-user: *,*,*"});
        config.GetAccessList().Load(Key("Server"), "ACL");
    });
    Reply reply = Ask(Get("/a.txt"));
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, Page("http-noauth"));
}

// Descriptors above the highest open one, for a test that runs them out.
int HighestOpenDescriptor()
{
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    return highest;
}

// True when a thread of this process waits in accept: the kernel takes the
// descriptor for its next client before the wait, so that slot stays taken
// however the table is filled meanwhile.
bool SomeThreadWaitsInAccept()
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long call = -1;
        if (in >> call && call == SYS_accept4)
            return true;
    }
    return false;
}

// A document that is there but cannot be opened for want of descriptors is
// a failure of the server (500), never a 404, and the failure is not kept.
TEST_F(DispatchTest, AFileThatFindsNoDescriptorFreeIsServedWithOneKeptInReserve)
{
#ifdef VELMORA_SANITIZE
    GTEST_SKIP() << "the sanitizers probe memory through a pipe, which a process without descriptors cannot open";
#endif
    WriteFile(m_root + "/a.txt", "alpha");
    WriteFile(m_root + "/b.txt", "beta");
    StartServer();
    ASSERT_EQ(Ask(Get("/a.txt")).status, 200); // the access log is open now

    // The client is accepted before the table is filled, and the listener
    // is back in accept: no descriptor is taken or given back behind the
    // test's back while the request is served (a slot the listener took
    // after the filling was one the file could get).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto settle = [&deadline](auto done) {
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return done();
    };
    ASSERT_TRUE(settle([] { return OpenClientSockets() == 0; }));
    WSocket client;
    client.SetTimeout(5000);
    ASSERT_EQ(client.Connect("127.0.0.1", m_port), 0);
    ASSERT_TRUE(settle([] { return OpenClientSockets() == 1 && SomeThreadWaitsInAccept(); }));

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    client.SendText(Get("/b.txt"), false);
    ::shutdown(client.GetHandle(), SHUT_WR);
    std::string received;
    char buffer[8192];
    for (int got; (got = client.Read(buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(got));
    for (int fd : filler)
        ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    std::vector<Reply> starved = SplitReplies(received);
    ASSERT_EQ(starved.size(), 1u) << received;
    EXPECT_EQ(starved[0].status, 200);
    EXPECT_EQ(starved[0].body, "beta");
    EXPECT_EQ(Ask(Get("/b.txt")).status, 200);
}

TEST_F(DispatchTest, ExecRefusalBlocksMacroDocumentsButNotFiles)
{
    WriteFile(m_root + "/page.htm", "%expand% page");
    WriteFile(m_root + "/a.txt", "alpha");
    StartServer({}, [this](CHTTPServerConfig& config) {
        SetACL("Server\\ACL", {"Reject-user: EXEC,*,*", "Allow-user: *,*,*"});
        config.GetAccessList().Load(Key("Server"), "ACL");
    });
    EXPECT_EQ(Ask(Get("/page.htm")).status, 401);
    EXPECT_EQ(Ask(Get("/a.txt")).status, 200);
}

TEST_F(DispatchTest, MethodsAndSimpleRequests)
{
    WriteFile(m_root + "/a.txt", "alpha");
    std::filesystem::create_directories(m_root + "/dir");
    StartServer([](CServiceSettings&, CHTTPSettings& http) { http.dirBrowsing = 1; },
                [this](CHTTPServerConfig& config) {
                    SetACL("Server\\ACL", {"Allow-user: *,*,*"});
                    config.GetAccessList().Load(Key("Server"), "ACL");
                });
    // A directory is listed for reading; a granted PUT to it fails instead
    // of looking like a stored upload.
    EXPECT_EQ(Ask(Get("/dir/")).status, 200);
    EXPECT_EQ(Ask("PUT /dir/ HTTP/1.0\r\nContent-length: 1\r\n\r\nx").status, 409);

    Reply unknown = Ask("DELETE /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(unknown.status, 405);
    EXPECT_EQ(unknown.body, Page("http-badcommand"));

    Reply simplePost = Ask("POST /a.txt\r\n");
    EXPECT_EQ(simplePost.status, 501);
    EXPECT_EQ(simplePost.body, Page("http-getonly"));

    // A simple GET is answered without a header.
    EXPECT_EQ(Exchange("GET /a.txt\r\n"), "alpha");

    Reply head = Ask("HEAD /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.Has("Content-length: 5"));
    EXPECT_EQ(head.body, "");
}

TEST_F(DispatchTest, AccessListFilesAreNeverServedOrReplaced)
{
    WriteFile(m_root + "/a.txt", "alpha");
    WriteFile(m_root + "/a.txt.~ACL~", "Allow-user: *,*,*\r\n");
    WriteFile(m_root + "/.~ACL~", "Allow-user: *,*,*\r\n");
    StartServer();
    const std::vector<std::string> requests = {
        Get("/a.txt.~ACL~"), Get("/.~acl~"), Get("/a.txt.%7EACL%7E"), "HEAD /.~ACL~ HTTP/1.0\r\n\r\n",
        "PUT /a.txt.~ACL~ HTTP/1.0\r\nContent-length: 4\r\n\r\nnone"};
    for (const std::string& request : requests) {
        EXPECT_EQ(Ask(request).status, 404) << request;
    }
    EXPECT_EQ(ReadFile(m_root + "/a.txt.~ACL~"), "Allow-user: *,*,*\r\n");
}

// A list written beside what was served judges the next request, and its
// removal lets the next one through: the document's own, a listed folder's,
// and a folder the path passes through.
TEST_F(DispatchTest, AnAccessListFileCountsFromTheNextRequest)
{
    struct Case {
        const char* url;
        const char* list;
    } cases[] = {
        {"/doc.txt", "/doc.txt.~ACL~"},
        {"/dir/", "/dir/.~ACL~"},
        {"/a/b/doc.txt", "/a/.~ACL~"},
    };
    WriteFile(m_root + "/doc.txt", "doc");
    WriteFile(m_root + "/dir/x.txt", "x");
    WriteFile(m_root + "/a/b/doc.txt", "deep");
    // The file cache in use, as in a running engine.
    struct CacheInUse {
        CacheInUse() { GlobalACLCache().Init(); }
        ~CacheInUse() { GlobalACLCache().Clear(); }
    } cacheInUse;
    StartServer([](CServiceSettings&, CHTTPSettings& http) {
        http.dirBrowsing = 1;
        http.traverseChecking = 1;
    });
    for (const Case& c : cases) {
        ASSERT_EQ(Ask(Get(c.url)).status, 200) << c.url;
        WriteFile(m_root + c.list, "Allow-user: *,demo,*\r\n");
        EXPECT_EQ(Ask(Get(c.url)).status, 401) << c.list << " written";
        std::filesystem::remove(m_root + c.list);
        EXPECT_EQ(Ask(Get(c.url)).status, 200) << c.list << " removed";
    }
}

// Once the server stops looking at lists it watches, a list still counts
// from the next request: one whose change the folder's watch cannot see (a
// link to a file elsewhere, a second name elsewhere), and one written beside
// the document (last: the watch's news holds the others' checks on for the
// flush interval).
TEST_F(DispatchTest, AnAccessListEditedAnywhereCountsFromTheNextRequest)
{
    enum How { Link, SecondName, Beside };
    const std::pair<std::string, How> cases[] = {{"/linked.txt", Link}, {"/second.txt", SecondName}, {"/beside.txt", Beside}};
    const std::string elsewhere = m_dir / "elsewhere";
    auto listOf = [&](const std::string& url, How how) {
        return how == Beside ? m_root + url + std::string(kACLFileSuffix) : elsewhere + url;
    };
    for (const auto& [url, how] : cases) {
        WriteFile(m_root + url, "doc");
        if (how == Beside)
            continue;
        WriteFile(listOf(url, how), "Allow-user: *,*,*\r\n");
        if (how == Link)
            std::filesystem::create_symlink(listOf(url, how), m_root + url + std::string(kACLFileSuffix));
        else
            std::filesystem::create_hard_link(listOf(url, how), m_root + url + std::string(kACLFileSuffix));
        // A list written in the last seconds is read on every request anyway.
        ASSERT_TRUE(Eventually([&] { return StampACLFile(listOf(url, how)).kind == ACLFileStamp::Kind::Present; }, 10000));
    }
    // Files stay open between requests, as in the default configuration.
    StartServer([](CServiceSettings&, CHTTPSettings& http) { http.urlCacheFlushInterval = 15; });
    for (const auto& [url, how] : cases) {
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(Ask(Get(url)).status, 200) << url;
        WriteFile(listOf(url, how), "Allow-user: *,demo,*\r\n");
        EXPECT_EQ(Ask(Get(url)).status, 401) << url;
    }
}

// A deploy puts another release at the names the server serves: the next
// request is judged by what the path names now, its document and its list,
// however the release was put there.
TEST_F(DispatchTest, AfterADeployTheNextRequestIsJudgedByWhatThePathNamesNow)
{
    namespace fs = std::filesystem;
    const std::string shorter = "short";
    const std::string longer = "a good deal longer";
    auto bind = [](const fs::path& from, const fs::path& over) {
        return ::mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) == 0;
    };
    struct Deploy {
        const char* name;
        // The root served, in a site holding rel1/d/doc.txt (shorter) and
        // rel2/d/doc.txt (longer); rel1 unless a link names it.
        bool rootIsLink;
        bool mounts;
        // More folders than the watch may watch, before the deploy.
        bool fillsTheWatch;
        std::function<bool(const fs::path& site)> deploy;
    };
    const Deploy deploys[] = {
        {"a link swapped", true, false, false,
         [](const fs::path& site) {
             fs::create_directory_symlink("rel2", site / "tmp");
             fs::rename(site / "tmp", site / "current");
             return true;
         }},
        {"a folder swapped", false, false, false,
         [](const fs::path& site) {
             fs::rename(site / "rel1", site / "rel1.old");
             fs::rename(site / "rel2", site / "rel1");
             return true;
         }},
        {"a link at a moved folder's name", false, false, false,
         [](const fs::path& site) {
             fs::rename(site / "rel1/d", site / "rel1/d.old");
             fs::create_directory_symlink(site / "rel2/d", site / "rel1/d");
             return true;
         }},
        {"a file grown after its folder moved and a link took its name", false, false, false,
         [&](const fs::path& site) {
             fs::rename(site / "rel1/d", site / "rel1/d2");
             fs::create_directory_symlink("d2", site / "rel1/d");
             std::ofstream(site / "rel1/d2/doc.txt", std::ios::trunc) << longer;
             return true;
         }},
        {"a folder made again past the watch cap", false, false, true,
         [](const fs::path& site) {
             fs::rename(site / "rel1/d", site / "rel1/d.old");
             fs::rename(site / "rel2/d", site / "rel1/d");
             return true;
         }},
        {"a mount over a folder", false, true, false,
         [&](const fs::path& site) { return bind(site / "rel2/d", site / "rel1/d"); }},
        {"a mount over the root", false, true, false,
         [&](const fs::path& site) { return bind(site / "rel2", site / "rel1"); }},
    };
    // Whatever a row mounted goes with it, failed or not.
    struct Unmount {
        fs::path site;
        ~Unmount()
        {
            for (const char* over : {"rel1/d", "rel1/fill", "rel1"})
                ::umount2((site / over).c_str(), MNT_DETACH);
        }
    };
    int row = 0;
    for (const Deploy& deploy : deploys) {
        const fs::path site = m_dir / ("site" + std::to_string(row++));
        Unmount unmount{site};
        WriteFile(site / "rel1/d/doc.txt", shorter);
        WriteFile(site / "rel2/d/doc.txt", longer);
        if ((deploy.mounts || deploy.fillsTheWatch) && ::geteuid() != 0) {
            std::printf("skipped \"%s\": mounting needs root\n", deploy.name);
            continue;
        }
        if (deploy.fillsTheWatch) {
            // In memory: thousands of folders on a disk take long to remove.
            fs::create_directory(site / "rel1/fill");
            ASSERT_EQ(::mount("tmpfs", (site / "rel1/fill").c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
            for (std::size_t i = 0; i <= platform::DirectoryWatcher::kMaxWatches; ++i)
                fs::create_directory(site / "rel1/fill" / std::to_string(i));
        }
        std::string root = site / "rel1";
        if (deploy.rootIsLink) {
            fs::create_directory_symlink("rel1", site / "current");
            root = site / "current";
        }
        // Files stay open between requests, as in the default configuration.
        StartServer([&](CServiceSettings&, CHTTPSettings& http) {
            http.rootDir = root;
            http.urlCacheFlushInterval = 15;
        });
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(Ask(Get("/d/doc.txt")).body, shorter) << deploy.name;
        if (!deploy.deploy(site)) {
            std::printf("skipped \"%s\": %s\n", deploy.name, std::strerror(errno));
        } else {
            Reply reply = Ask(Get("/d/doc.txt"));
            EXPECT_EQ(reply.status, 200) << deploy.name;
            EXPECT_EQ(reply.body, longer) << deploy.name;
            EXPECT_TRUE(reply.Has("Content-length: " + std::to_string(longer.size()))) << deploy.name;
            WriteFile(root + "/d/doc.txt" + std::string(kACLFileSuffix), "Reject-user: *,*,*\r\n");
            EXPECT_EQ(Ask(Get("/d/doc.txt")).status, 401) << deploy.name;
        }
        StopAllServers();
        DeleteAllServers();
    }
}

TEST_F(DispatchTest, TraverseCheckingWalksEveryFolder)
{
    WriteFile(m_root + "/a/b/doc.txt", "deep");
    WriteFile(m_root + "/a/.~ACL~", "Reject-user: TRAVERSE,*,*\r\nAllow-user: *,*,*\r\n");
    StartServer();
    EXPECT_EQ(Ask(Get("/a/b/doc.txt")).status, 200) << "no traverse checks unless configured";
    StopAllServers();
    DeleteAllServers();
    StartServer([](CServiceSettings&, CHTTPSettings& http) { http.traverseChecking = 1; });
    EXPECT_EQ(Ask(Get("/a/b/doc.txt")).status, 401);
}

TEST_F(DispatchTest, AProgramWithoutExecCGIRunsOnlyWithAQuery)
{
    WriteFile(m_root + "/run.cgi", "printf 'Content-type: text/plain\\n\\nhi'\n");
    StartServer({}, [this](CHTTPServerConfig& config) {
        SetValues("Server\\CGIExt\\cgi", {{"CommandLine", "/bin/sh %cgi-script%"}});
        Key("Server\\CGIExt\\cgi").SetDword("ExecCGI", 0);
        config.GetCGIExt().LoadFromKey(Key("Server"), "CGIExt");
    });
    // A program that may not run without a query is not there at all.
    EXPECT_EQ(Ask(Get("/run.cgi")).status, 404);
    EXPECT_EQ(Ask(Get("/run.cgi?x"), false).status, 200);
}

} // namespace

// A logon made for one request must not carry over to the next request of
// a kept-alive connection. Needs root and a PAM account of its own.
class NTLogonTest : public HTTPServerTest {
protected:
    void SetUp() override
    {
        HTTPServerTest::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to create a PAM test account";
        m_user = "velmora-ht-" + std::to_string(::getpid());
        int status = std::system(("/bin/sh '" + TestAccountScript() + "' create " + m_user + " 'Pw:of-test-1' >/dev/null 2>&1").c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)
            GTEST_SKIP() << "useradd, chpasswd or pam_unix is missing (see tools/test-account.sh)";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        m_created = true;
    }
    void TearDown() override
    {
        HTTPServerTest::TearDown();
        if (m_created)
            std::system(("/bin/sh '" + TestAccountScript() + "' remove " + m_user + " >/dev/null 2>&1").c_str());
    }
    std::string m_user;
    bool m_created = false;
};

TEST_F(NTLogonTest, ALogonIsRevertedBeforeTheNextKeptAliveRequest)
{
    ::chmod(m_dir.Path().c_str(), 0755);
    ::chmod(m_root.c_str(), 0755);
    WriteFile(m_root + "/public.txt", "public");
    ::chmod((m_root + "/public.txt").c_str(), 0644);
    WriteFile(m_root + "/server-only.txt", "server only");
    ::chmod((m_root + "/server-only.txt").c_str(), 0600);
    StartServer([](CServiceSettings& service, CHTTPSettings& http) {
        service.useNTAuthentication = 1;
        http.keepAliveTimeout = 1;
    });
    std::string credentials = BasicCredentials(m_user + ":Pw:of-test-1");
    std::vector<Reply> replies = SplitReplies(
        Exchange(Get("/public.txt", "Connection: keep-alive\r\nAuthorization: Basic " + credentials + "\r\n") +
                 Get("/server-only.txt")));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body, "public");
    EXPECT_EQ(replies[1].status, 200);
    EXPECT_EQ(replies[1].body, "server only");
}
