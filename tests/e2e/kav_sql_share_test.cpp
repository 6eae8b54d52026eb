// Async-sql pages served in fibers, whose statements run on the statement
// threads: each statement runs as its own page's user whichever thread
// takes it, a statement that never got a thread gives back what it was
// given, one source's slow statements leave the others threads, and a
// page is answered by its own time-out however long it waited.

#include "e2e_server.h"
#include "eventually.h"
#include "raw_client.h"
#include "test_account.h"

#include "macro/odbc_thread.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

using namespace e2e;

namespace {

// A statement that never ends by itself.
constexpr const char* kEndless = "\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c\"";

// Holds its statement thread, without a CPU, until the test lets go.
std::string HoldThread(const std::string& release)
{
    return "%exec(/bin/sh -c \"while [ ! -e " + release + " ]; do sleep 0.05; done\")held";
}

class KavSqlShareTest : public E2ETest {
protected:
    KavSqlShareTest() { m_fibers = true; } // statement threads serve fibers only

    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped())
            return;
        UseSQLiteDriver();
        if (IsSkipped())
            return;
        m_database = m_dir / "data.db";
        // Names of this test's own: the driver manager keeps what it read of
        // a source for a while, and the last test's database is gone.
        static int tests = 0;
        m_suffix = "_" + std::to_string(++tests);
        std::string sources;
        for (const char* name : {"vdata", "vslow1", "vslow2", "vcheap", "vcold"})
            sources += "[" + Dsn(name) + "]\nDriver=SQLite3\nDatabase=" + m_database + "\n";
        WriteFile(m_dir / "odbc.ini", sources);
        ::setenv("ODBCINI", (m_dir / "odbc.ini").c_str(), 1);
        RunProgram({"sqlite3", m_database, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);"},
                   m_dir / "sqlite.out");
        m_port = FreePort();
        m_server = AddServer(m_port);
        m_release = m_dir / "release";
        for (const char* name : {"vslow1", "vslow2"})
            Page(name, "%sql(" + Dsn(name) + ",SELECT x FROM t,'" + HoldThread(m_release) + ")");
        for (const char* name : {"vcheap", "vcold"})
            Page(name, "%sql(" + Dsn(name) + ",SELECT x FROM t,'row %column(x))");
    }
    void TearDown() override
    {
        WriteFile(m_release, "");
        for (auto& client : m_clients) {
            ParsedReply reply;
            client->Read(120000, reply); // each page is answered before the server stops
        }
        EXPECT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 0; }, 60000));
        E2ETest::TearDown();
        StopODBCThread();
        SetODBCStatementThreadsForTesting(0);
        SetODBCMaxConnections(std::nullopt);
        SetODBCTimeouts(std::nullopt, 0);
        ::unsetenv("ODBCSYSINI");
        ::unsetenv("ODBCINI");
    }
    std::string Dsn(const std::string& name) const { return name + m_suffix; }
    void Page(const std::string& name, const std::string& sql)
    {
        WriteFile(m_root + "/" + name + ".htm", "%expand%%set(async-sql,1)" + sql);
    }
    // A client that has asked for the page and not read the reply yet.
    RawClient& Ask(const std::string& name)
    {
        m_clients.push_back(std::make_unique<RawClient>(m_port));
        EXPECT_TRUE(m_clients.back()->Send("GET /" + name + ".htm HTTP/1.0\r\n\r\n"));
        return *m_clients.back();
    }
    std::string Answer(RawClient& client)
    {
        ParsedReply reply;
        EXPECT_EQ(client.Read(120000, reply), RawClient::kReply);
        return reply.body;
    }

    std::string m_database;
    std::uint16_t m_port = 0;
    std::string m_server;
    std::string m_release;
    std::string m_suffix;
    std::vector<std::unique_ptr<RawClient>> m_clients;
};

// Two accounts and an anonymous client on one page: the row text of each
// runs as its own page's user, whichever statement thread a page before
// started as whom; the connect, made for the first of them, runs as the
// service, which alone may open the database.
TEST_F(KavSqlShareTest, EachRowRunsAsItsOwnPagesUser)
{
    const std::string owner = TestAccountName("so"), other = TestAccountName("sb"), anonymous = TestAccountName("sn");
    auto password = TestAccountPassword;
    MadeTestAccounts made;
    CreateTestAccounts({owner, other, anonymous}, password, made.names);
    if (IsSkipped() || HasFatalFailure())
        return;
    ::chmod(m_dir.Path().c_str(), 0755);
    ::chmod(m_root.c_str(), 0755);
    ASSERT_EQ(::chmod(m_database.c_str(), 0600), 0);
    const std::string secret = m_dir / "secret.txt";
    WriteFile(secret, "for the owner");
    const passwd* ownerEntry = ::getpwnam(owner.c_str());
    ASSERT_NE(ownerEntry, nullptr);
    ASSERT_EQ(::chown(secret.c_str(), ownerEntry->pw_uid, ownerEntry->pw_gid), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    Page("who", "%sql(" + Dsn("vdata") + ",SELECT x FROM t,'row=%exec(/usr/bin/id -u) file=%exec(/bin/cat " + secret + ").)");
    platform::RegistryKey server = Key(m_server);
    server.SetDword("UseNTAuthentication", 1);
    server.SetString("NTAnonUser", anonymous);
    server.SetString("NTAnonPassword", password(anonymous));
    StartServers();

    auto uid = [](const std::string& name) { return std::to_string(::getpwnam(name.c_str())->pw_uid); };
    struct Visit {
        std::string user; // empty: anonymous
        std::string expected;
    };
    const std::vector<Visit> visits = {
        {owner, "row=" + uid(owner) + "\n file=for the owner."},
        {other, "row=" + uid(other) + "\n file=."},
        {"", "row=" + uid(anonymous) + "\n file=."},
        {owner, "row=" + uid(owner) + "\n file=for the owner."},
    };
    for (const Visit& visit : visits) {
        std::vector<std::string> args;
        if (!visit.user.empty())
            args = {"-u", visit.user + ":" + password(visit.user)};
        args.push_back(URL(m_port, "/who.htm"));
        EXPECT_EQ(Curl(args).output, visit.expected) << (visit.user.empty() ? "anonymous" : visit.user);
    }
}

// A statement given a place to connect in that no thread took before its
// page's time-out gives the place back: kept, the cold source would count
// connections it never made, and wait at its ceiling for them for ever.
TEST_F(KavSqlShareTest, AConnectThatNeverGotAThreadGivesItsPlaceBack)
{
    constexpr std::uint32_t kCeiling = 2;
    SetODBCStatementThreadsForTesting(1);
    SetODBCMaxConnections(kCeiling);
    SetODBCTimeouts(2, 0);
    StartServers();
    // Every thread there may be (a source's own included) held.
    RawClient& first = Ask("vslow1");
    RawClient& second = Ask("vslow2");
    ASSERT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 2; }, 60000));
    std::vector<RawClient*> withdrawn;
    for (std::uint32_t i = 0; i < kCeiling; ++i)
        withdrawn.push_back(&Ask("vcold"));
    for (RawClient* client : withdrawn)
        EXPECT_NE(Answer(*client).find("(HYT00) Timeout expired"), std::string::npos);
    WriteFile(m_release, "");
    EXPECT_EQ(Answer(first), "held");
    EXPECT_EQ(Answer(second), "held");
    EXPECT_EQ(Answer(Ask("vcold")), "row 7");
}

// Slow statements of two sources fill what the threads would give them;
// a page of a third source is served at once, while every one of them still
// holds its thread.
TEST_F(KavSqlShareTest, SlowSourcesLeaveOtherSourcesThreads)
{
    constexpr std::size_t kThreads = 8;
    SetODBCStatementThreadsForTesting(kThreads);
    SetODBCTimeouts(5, 0);
    StartServers();
    for (std::size_t i = 0; i < kThreads; ++i) {
        Ask("vslow1");
        Ask("vslow2");
    }
    // However they share them, the slow ones take every thread there is.
    const std::size_t held = kThreads;
    ASSERT_TRUE(Eventually([&] { return ODBCStatementsInFlight() >= held; }, 60000));
    EXPECT_EQ(Answer(Ask("vcheap")), "row 7");
    EXPECT_GE(ODBCStatementsInFlight(), held) << "the slow statements were still holding their threads";
}

// A page that waited most of its time-out for a connection (a database
// coming back after an outage, its pages queued) is answered by its own
// time-out, not its wait and then a whole time-out more.
TEST_F(KavSqlShareTest, APageThatWaitedIsAnsweredByItsOwnTimeOut)
{
    constexpr std::uint64_t kTimeoutMs = 6000;
    constexpr std::uint64_t kWaitMs = 5000;
    SetODBCMaxConnections(1);
    SetODBCTimeouts(kTimeoutMs / 1000, 0);
    Page("endless", "%sql(" + Dsn("vslow1") + "," + kEndless + ",'%column(1))");
    StartServers();
    RawClient& holder = Ask("vslow1");
    ASSERT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 1; }, 60000));
    const std::uint64_t asked = NowMs();
    RawClient& waiting = Ask("endless");
    platform::SleepMs(static_cast<std::uint32_t>(kWaitMs)); // the connection comes back late in its time
    WriteFile(m_release, "");
    EXPECT_EQ(Answer(holder), "held");
    EXPECT_NE(Answer(waiting).find("[ODBC error"), std::string::npos);
    EXPECT_LT(NowMs() - asked, kWaitMs + kTimeoutMs) << "answered only a whole time-out after its wait";
}

} // namespace
