// KAV pages that use data through curl: SQL over the SQLite ODBC driver
// (lists, inserts from posted forms read back with the sqlite3 tool, errors,
// concurrent requests) and counters hit concurrently.

#include "e2e_server.h"
#include "eventually.h"
#include "odbc_leaks.h"
#include "raw_client.h"

#include "macro/odbc_thread.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <odbcinst.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <spawn.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <atomic>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

class KavDataTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped())
            return;
        UseSQLiteDriver();
        if (IsSkipped())
            return;
        m_database = m_dir / "data.db";
        WriteFile(m_dir / "odbc.ini", "[vdata]\nDriver=SQLite3\nDatabase=" + m_database +
                                          "\n[velmora]\nDriver=SQLite3\nDatabase=" + m_database +
                                          // rows stepped at each fetch, as a DSN may ask
                                          "\n[vstep]\nDriver=SQLite3\nStepAPI=1\nDatabase=" + m_database + "\n");
        ::setenv("ODBCINI", (m_dir / "odbc.ini").c_str(), 1);
        SQLite("CREATE TABLE people (id INTEGER, name TEXT, note TEXT);");
        std::string rows;
        for (int i = 1; i <= 50; ++i)
            rows += "INSERT INTO people VALUES (" + std::to_string(i) + ", 'name" + std::to_string(i) + "', " +
                    (i == 2 ? "NULL" : "'n" + std::to_string(i) + "'") + ");";
        SQLite(rows);
    }
    void TearDown() override
    {
        E2ETest::TearDown();
        StopODBCThread();
        ::unsetenv("ODBCSYSINI");
        ::unsetenv("ODBCINI");
    }
    std::string SQLite(const std::string& statements)
    {
        return RunProgram({"sqlite3", m_database, statements}, m_dir / "sqlite.out").output;
    }
    // count curl runs at once, each with its own output file.
    std::vector<std::string> Concurrently(int count, const std::function<std::vector<std::string>(int)>& args)
    {
        std::vector<std::string> outputs(count);
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&, i] {
                std::vector<std::string> argv = {"curl", "-s", "--max-time", "30"};
                for (const std::string& a : args(i))
                    argv.push_back(a);
                outputs[i] = RunProgram(argv, m_dir / ("curl" + std::to_string(i) + ".out")).output;
            });
        for (std::thread& thread : threads)
            thread.join();
        return outputs;
    }

    // A page fetched on a thread of its own: its body and how long it took.
    struct Fetch {
        std::string url;
        std::string body;
        double seconds = 0;
        std::thread client;
    };
    void Start(std::vector<std::unique_ptr<Fetch>>& fetches, const std::string& url, std::atomic<int>& done)
    {
        fetches.push_back(std::make_unique<Fetch>());
        Fetch& fetch = *fetches.back();
        fetch.url = url;
        const std::string output = m_dir / ("fetch" + std::to_string(m_fetches++) + ".out");
        fetch.client = std::thread([&fetch, &done, output] {
            const auto started = std::chrono::steady_clock::now();
            fetch.body = RunProgram({"curl", "-s", "--max-time", "120", fetch.url}, output).output;
            fetch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            ++done;
        });
    }

    std::string m_database;
    int m_fetches = 0;
};

// An operator's sqlite3 shell holding a database file inside BEGIN
// EXCLUSIVE: it takes the lock when made, says so, and holds it until
// Release (or its end) closes its input.
class HeldFile {
public:
    explicit HeldFile(const std::string& database)
    {
        int input[2], output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>(database.c_str()), nullptr};
        const bool spawned = posix_spawnp(&m_shell, "sqlite3", &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
        const std::string hold = "BEGIN EXCLUSIVE; SELECT 'locked';\n";
        if (!spawned || ::write(m_input, hold.data(), hold.size()) != static_cast<ssize_t>(hold.size()))
            return;
        std::string said;
        m_taken = Eventually([&] {
            char buffer[64];
            if (platform::WaitHandle(m_output, false, 100) == 1) {
                const ssize_t got = ::read(m_output, buffer, sizeof buffer);
                if (got > 0)
                    said.append(buffer, static_cast<std::size_t>(got));
            }
            return said.find("locked") != std::string::npos;
        }, 30000);
    }
    ~HeldFile() { Release(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    bool Taken() const { return m_taken; }
    void Release()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
        if (m_shell > 0) {
            int status = 0;
            ::waitpid(m_shell, &status, 0);
        }
        m_shell = -1;
        if (m_output >= 0)
            ::close(m_output);
        m_output = -1;
    }

private:
    pid_t m_shell = -1;
    int m_input = -1;
    int m_output = -1;
    bool m_taken = false;
};

// A statement that never ends by itself.
constexpr const char* kEndless = "\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT max(x) FROM c\"";

// Sets the SQL time-outs for one test and puts the defaults back.
struct Timeouts {
    Timeouts(std::optional<std::uint32_t> query, std::uint32_t login) { SetODBCTimeouts(query, login); }
    ~Timeouts() { SetODBCTimeouts(std::nullopt, 0); }
};

TEST_F(KavDataTest, APageListsRowsWithItsTexts)
{
    std::string big;
    for (int i = 0; i < 100 * 1024; ++i)
        big.push_back(static_cast<char>('a' + i % 26));
    SQLite("UPDATE people SET note='" + big + "' WHERE id=3;");
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/list.htm",
              "%expand%%sql(vdata,\"SELECT id, name, note FROM people WHERE id < 4 ORDER BY id\","
              "'<li>%column(id) %column(NAME) [%column(note)]</li>,'<ul>,'</ul>%num-rows% rows)");
    StartServers();
    RunResult run = Curl({"-w", "|%{http_code}", URL(port, "/list.htm")});
    EXPECT_EQ(run.output, "<ul><li>1 name1 [n1]</li><li>2 name2 []</li><li>3 name3 [" + big + "]</li></ul>3 rows|200");
}

TEST_F(KavDataTest, APostedFormIsInsertedAsDataAndBadSQLIsCaught)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/add.htm", "%expand%%sql-insert(vdata,people,id,name=who,note)added");
    WriteFile(m_root + "/bad.htm", "%expand%%try('%sql(vdata,SELEKT 1),'caught %exception-type%)");
    StartServers();
    RunResult posted = Curl({"--data-urlencode", "id=77", "--data-urlencode", "who=O'Neil \"Q\"",
                             "--data-urlencode", "note=x'); DROP TABLE people; --", URL(port, "/add.htm")});
    EXPECT_EQ(posted.output, "added");
    EXPECT_EQ(SQLite("SELECT name, note FROM people WHERE id=77;"), "O'Neil \"Q\"|x'); DROP TABLE people; --\n");
    EXPECT_EQ(SQLite("SELECT count(*) FROM people;"), "51\n");
    EXPECT_EQ(Curl({URL(port, "/bad.htm")}).output, "caught ODBC");
}

TEST_F(KavDataTest, FiftyConcurrentRequestsEachGetTheirOwnRow)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/row.htm",
              "%expand%%sql(vdata,\"SELECT id, name FROM people WHERE id=%sql-quote(%form(id))\",'%column(id)=%column(name))");
    StartServers();
    // Each client asks for three rows in turn, so that statements keep
    // queueing for the ODBC thread while others finish.
    auto idOf = [](int client, int turn) { return (client + 17 * turn) % 50 + 1; };
    std::vector<std::string> outputs = Concurrently(50, [&](int i) {
        std::vector<std::string> urls;
        for (int turn = 0; turn < 3; ++turn)
            urls.push_back(URL(port, "/row.htm?id=" + std::to_string(idOf(i, turn))));
        return urls;
    });
    for (int i = 0; i < 50; ++i) {
        std::string expected;
        for (int turn = 0; turn < 3; ++turn)
            expected += std::to_string(idOf(i, turn)) + "=name" + std::to_string(idOf(i, turn));
        EXPECT_EQ(outputs[i], expected);
    }
    EXPECT_EQ(Curl({URL(port, "/row.htm?id=5")}).output, "5=name5") << "the server still serves";
}

TEST_F(KavDataTest, FiftyConcurrentHitsCountFifty)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/hit.htm", "%expand%%counter(hits)");
    WriteFile(m_root + "/count.htm", "%expand%%counter(hits,-1)");
    StartServers();
    Concurrently(50, [&](int) { return std::vector<std::string>{URL(port, "/hit.htm")}; });
    EXPECT_EQ(Curl({URL(port, "/count.htm")}).output, "50");
}

TEST_F(KavDataTest, TheShippedGuestBookListsAndAddsRows)
{
    SQLite("CREATE TABLE guests (id INTEGER PRIMARY KEY, name TEXT, note TEXT);"
           "INSERT INTO guests (name, note) VALUES ('Ada', 'first guest'), ('Grace', NULL);");
    std::uint16_t port = FreePort();
    AddServer(port);
    SetValues("HTTP\\Mappings", {{"kav", "text/x-kav"}});
    WriteFile(m_root + "/guests.kav", ReadFile(std::string(VELMORA_SOURCE_DIR) + "/www/guests.kav"));
    StartServers();
    std::string page = Curl({URL(port, "/guests.kav")}).output;
    EXPECT_NE(page.find("<tr><td>1</td><td>Ada</td><td>first guest</td></tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>2</td><td>Grace</td><td></td></tr>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>2 guests.</p>"), std::string::npos) << page;
    // The POST is answered with a redirect to the page, so a reload shows
    // the book again instead of adding the guest again.
    EXPECT_EQ(Curl({"-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", "--data-urlencode", "name=Cy",
                    URL(port, "/guests.kav")})
                  .output,
              "303 " + URL(port, "/guests.kav?added=3"));
    page = Curl({"-L", "--data-urlencode", "name=<b>Bo</b>", "--data-urlencode", "note=a & b", URL(port, "/guests.kav")})
               .output;
    EXPECT_NE(page.find("<p>Guest 4 was added.</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("<tr><td>4</td><td>&lt;b&gt;Bo&lt;/b&gt;</td><td>a &amp; b</td></tr>"), std::string::npos) << page;
    EXPECT_EQ(SQLite("SELECT name FROM guests WHERE id=4;"), "<b>Bo</b>\n");
    EXPECT_EQ(Curl({URL(port, "/guests.kav?added=4")}).output, page) << "a reload adds nothing";
    EXPECT_EQ(SQLite("SELECT count(*) FROM guests;"), "4\n");

    // A NUL in a value cannot reach a statement whole: refused, saying why.
    page = Curl({"-L", "--data", "name=a%00b", URL(port, "/guests.kav")}).output;
    EXPECT_NE(page.find("<p>The guest was not added: a value holds a NUL character"), std::string::npos)
        << page;
    EXPECT_EQ(SQLite("SELECT count(*) FROM guests;"), "4\n");

    // A failed insert says so, and never that a guest was added.
    SQLite("ALTER TABLE guests RENAME TO visitors;");
    page = Curl({"-L", "--data-urlencode", "name=Di", URL(port, "/guests.kav")}).output;
    EXPECT_EQ(page.find(" was added."), std::string::npos) << page;
    EXPECT_NE(page.find("<p>The guest was not added: "), std::string::npos) << page;
}

// A client that gives up on an endless statement has it cancelled, and
// the pages after it get their rows; with the time-out an hour away only
// its leaving can have ended it.
TEST_F(KavDataTest, AStatementWhoseClientLeftIsCancelledAndTheNextPageIsServed)
{
    Timeouts timeouts(3600, 0);
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/endless.htm", "%expand%%sql(vdata," + std::string(kEndless) + ",'%column(1))");
    WriteFile(m_root + "/row.htm", "%expand%%sql(vdata,SELECT name FROM people WHERE id=7,'%column(1))");
    StartServers();
    std::thread gone([&] { RunProgram({"curl", "-s", "--max-time", "3", URL(port, "/endless.htm")}, m_dir / "gone.out"); });
    EXPECT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 1; }, 30000));
    gone.join();
    EXPECT_EQ(RunProgram({"curl", "-s", "--max-time", "60", URL(port, "/row.htm")}, m_dir / "row.out").output, "name7");
    EXPECT_EQ(ODBCStatementsInFlight(), 0u);
}

// SQLite's cancel frees the rows a fetch is reading: under a load of pages
// whose clients left, one in some thousands corrupted the heap, and every
// SQLite page after it hung. A statement whose client leaves while a fetch
// steps to its next row (as a DSN may ask) is not cancelled in the fetch:
// it ends as the fetch returns, and the pages after it are served.
std::atomic<int> g_cancels{0};
SQLRETURN CountedCancel(SQLHSTMT statement)
{
    ++g_cancels;
    return SQLCancel(statement);
}

TEST_F(KavDataTest, AStatementWhoseClientLeavesAmidItsRowsIsNotCancelledInAFetch)
{
    Timeouts timeouts(0, 0); // no time-out: only the client's leaving ends it
    std::uint16_t port = FreePort();
    AddServer(port);
    // The first row at once, the second seconds later (the sanitizers slow
    // each step some thirty times).
#if defined(VELMORA_SANITIZE) || defined(__SANITIZE_ADDRESS__)
    const std::string last = "500000";
#else
    const std::string last = "10000000";
#endif
    // The first row's text marks that its fetch is over: the client leaves
    // once the statement is in its second fetch, however slow the server.
    const std::string fetched = m_dir / "fetched";
    WriteFile(m_root + "/rows.htm", "%expand%%sql(vstep,\"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) "
                                    "SELECT x FROM c WHERE x = 1 OR x = " + last + "\",'%column(1) %text-append(" + fetched +
                                    ",%column(1)))");
    WriteFile(m_root + "/row.htm", "%expand%%sql(vdata,SELECT name FROM people WHERE id=7,'%column(1))");
    StartServers();
    g_cancels = 0;
    SetODBCCancelCallForTesting(&CountedCancel);
    {
        RawClient gone(port);
        ASSERT_TRUE(gone.Send("GET /rows.htm HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(Eventually([&] { return ::access(fetched.c_str(), F_OK) == 0; }, 120000));
    }
    EXPECT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 0; }, 60000));
    SetODBCCancelCallForTesting(nullptr);
    EXPECT_EQ(g_cancels.load(), 0);
    EXPECT_EQ(Curl({URL(port, "/row.htm")}).output, "name7");
}

// A page's statement that waited out its page's time-out behind another
// page's on the request thread fails at once, and writes nothing.
TEST_F(KavDataTest, AStatementThatWaitedOutItsPagesTimeOutFailsWithoutRunning)
{
    constexpr std::uint32_t kSeconds = 1;
    Timeouts timeouts(kSeconds, 0);
    std::uint16_t port = FreePort();
    AddServer(port);
    const std::string held = m_dir / "held", release = m_dir / "release";
    WriteFile(m_root + "/hold.htm", "%expand%%sql(vdata,SELECT name FROM people WHERE id=7,'%exec(/bin/sh -c \"touch " +
                                        held + "; while [ ! -e " + release + " ]; do sleep 0.05; done\")%column(1))");
    WriteFile(m_root + "/late.htm", "%expand%%sql(vdata,\"INSERT INTO people VALUES (99, 'late', NULL)\")done");
    StartServers();
    RawClient holder(port), late(port);
    ASSERT_TRUE(holder.Send("GET /hold.htm HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return ::access(held.c_str(), F_OK) == 0; }, 120000));
    ASSERT_TRUE(late.Send("GET /late.htm HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(Eventually([] { return ODBCRequestsQueued() == 1; }, 120000));
    // Its time-out was counted from before it was queued.
    const std::uint64_t passed = platform::MonotonicMs() + kSeconds * 1000;
    while (platform::MonotonicMs() <= passed)
        platform::SleepMs(20);
    WriteFile(release, "");
    ParsedReply reply;
    ASSERT_EQ(holder.Read(120000, reply), RawClient::kReply);
    EXPECT_EQ(reply.body, "name7");
    ASSERT_EQ(late.Read(120000, reply), RawClient::kReply);
    EXPECT_NE(reply.body.find("HYT00"), std::string::npos) << reply.body;
    EXPECT_EQ(SQLite("SELECT count(*) FROM people WHERE id=99;"), "0\n");
}

// A posted form value of 10 MiB goes, quoted as a page author writes it,
// into an INSERT's text, and is stored whole.
TEST_F(KavDataTest, ATenMebibyteFormValueQuotedIntoAStatementIsStoredWhole)
{
    constexpr std::size_t kBytes = 10 * 1024 * 1024;
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/put.htm",
              "%expand%%sql(vdata,\"INSERT INTO people VALUES (100, %sql-quote(%form(v)), NULL)\")stored");
    StartServers();
    // URL-encoded: every third byte a quote, which the quoting doubles.
    std::string body = "v=";
    for (std::size_t i = 0; i < kBytes; ++i)
        body += i % 3 == 0 ? "%27" : "a";
    WriteFile(m_dir / "form.txt", body);
    EXPECT_EQ(Curl({"--data-binary", "@" + (m_dir / "form.txt"), URL(port, "/put.htm")}).output, "stored");
    EXPECT_EQ(SQLite("SELECT length(name) FROM people WHERE id=100;"), std::to_string(kBytes) + "\n");
}

std::atomic<int> g_connecting{0}, g_closing{0}, g_listCloses{0}, g_listOverlaps{0};

void CountListCall(bool connect, bool begins)
{
    std::atomic<int>& mine = connect ? g_connecting : g_closing;
    if (!begins) {
        --mine;
        return;
    }
    if (++mine > 1 || (connect ? g_closing : g_connecting).load() > 0)
        ++g_listOverlaps;
    if (!connect)
        ++g_listCloses;
}

// The SQLite driver's list of connections takes no two changes at once:
// pages whose connections are closed after their uses, while other pages
// connect, never close one beside a connect.
TEST_F(KavDataTest, NoSQLiteConnectionIsClosedBesideAConnect)
{
    constexpr int kClients = 16, kPages = 150;
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/row.htm", "%expand%%set(async-sql,1)%sql(vdata,SELECT name FROM people WHERE id=7,'%column(1))");
    StartServers();
    SetODBCSQLiteListCallForTesting(&CountListCall);
    const std::vector<std::string> outputs = Concurrently(kClients, [&](int) {
        return std::vector<std::string>(kPages, URL(port, "/row.htm"));
    });
    SetODBCSQLiteListCallForTesting(nullptr);
    for (const std::string& output : outputs)
        EXPECT_EQ(output.size(), kPages * std::string("name7").size()) << output.substr(0, 300);
    EXPECT_GT(g_listCloses.load(), kClients * kPages / 100);
    EXPECT_EQ(g_listOverlaps.load(), 0) << g_listCloses.load();
}

// The servers' stop shuts the connections down, which cancels the
// statement they wait for: the stop ends long before the time-out.
TEST_F(KavDataTest, AStopWithAStatementInFlightEndsWithinTheTimeOut)
{
    Timeouts timeouts(kODBCDefaultQueryTimeoutSeconds, 0);
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/endless.htm", "%expand%%sql(vdata," + std::string(kEndless) + ",'%column(1))");
    StartServers();
    std::thread client([&] { RunProgram({"curl", "-s", "--max-time", "120", URL(port, "/endless.htm")}, m_dir / "c.out"); });
    ASSERT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 1; }, 30000));
    const auto started = std::chrono::steady_clock::now();
    StopAllServers();
    StopODBCThread();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(kODBCDefaultQueryTimeoutSeconds));
    client.join();
}

// An async-sql statement runs on its connection's own worker; stuck, it
// holds the connections that worker already serves only until its
// time-out cancels it. Each kept-alive connection is answered once before
// the statement starts, so some of them live on the stuck worker.
TEST_F(KavDataTest, AStuckAsyncStatementStrandsNoKeptAliveConnection)
{
    constexpr int kConnections = 200;
    ASSERT_TRUE(RaiseOpenFileLimit(4 * kConnections));
    Timeouts timeouts(2, 0);
    std::uint16_t port = FreePort();
    Key(AddServer(port)).SetDword("KeepAliveTimeout", 60);
    WriteFile(m_root + "/stuck.htm", "%expand%%set(async-sql,1)%sql(vdata," + std::string(kEndless) + ",'%column(1))");
    WriteFile(m_root + "/hello.txt", "hello");
    StartServers();
    const std::string get = "GET /hello.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<RawClient>(port));
        ParsedReply reply;
        ASSERT_TRUE(clients.back()->Send(get));
        ASSERT_EQ(clients.back()->Read(30000, reply), RawClient::kReply);
    }
    std::string stuck;
    std::thread client([&] {
        stuck = RunProgram({"curl", "-s", "--max-time", "120", URL(port, "/stuck.htm")}, m_dir / "stuck.out").output;
    });
    ASSERT_TRUE(Eventually([] { return ODBCStatementsInFlight() == 1; }, 30000));
    for (auto& raw : clients)
        EXPECT_TRUE(raw->Send(get));
    const std::uint64_t deadline = NowMs() + 60000;
    int answered = 0;
    for (auto& raw : clients) {
        ParsedReply reply;
        // A reply already there is taken even once the deadline has passed.
        const std::uint64_t now = NowMs();
        if (raw->Read(std::max<std::uint64_t>(deadline > now ? deadline - now : 0, 100), reply) == RawClient::kReply &&
            reply.body == "hello")
            ++answered;
    }
    EXPECT_EQ(answered, kConnections);
    client.join();
    EXPECT_EQ(stuck.rfind("[ODBC error 0: (HYT00) Timeout expired", 0), 0u) << stuck;
}

// The database file locked by another process (an operator's sqlite3
// shell inside a transaction): every page, synchronous or not, is answered
// near the query time-out, and a write the page did not make is not made
// once the lock is let go.
TEST_F(KavDataTest, AFileLockedByAnotherProcessFailsItsPagesAtTheTimeOut)
{
    constexpr std::uint32_t kQuerySeconds = 3;
    Timeouts timeouts(kQuerySeconds, 0);
    std::uint16_t port = FreePort();
    AddServer(port);
    const std::string caught = ",'caught %exception-msg%)";
    WriteFile(m_root + "/insert.htm", "%expand%%try('%sql(vdata,\"INSERT INTO people (id) VALUES (900)\")" + caught);
    WriteFile(m_root + "/list.htm", "%expand%%try('%sql(vdata,SELECT count(*) FROM people,'%column(1))" + caught);
    WriteFile(m_root + "/alist.htm", "%expand%%set(async-sql,1)%try('%sql(vdata,SELECT count(*) FROM people,'%column(1))" +
                                         caught);
    StartServers();
    ASSERT_EQ(Curl({URL(port, "/list.htm")}).output, "50");

    HeldFile held(m_database);
    ASSERT_TRUE(held.Taken());
    std::vector<std::unique_ptr<Fetch>> fetches;
    std::atomic<int> done{0};
    for (const char* page : {"/insert.htm", "/list.htm", "/alist.htm"})
        Start(fetches, URL(port, page), done);
    // The lock goes once every page is answered, or after a while in any case.
    Eventually([&] { return done == 3; }, 30000);
    held.Release();
    for (auto& fetch : fetches)
        fetch->client.join();

    // The synchronous pages take their turns on the one request thread.
    const double bound = 3 * kQuerySeconds + (kODBCCancelGraceMs + SlackMs()) / 1000.0;
    for (const auto& fetch : fetches) {
        EXPECT_EQ(fetch->body.rfind("caught (", 0), 0u) << fetch->url << ": " << fetch->body;
        EXPECT_LT(fetch->seconds, bound) << fetch->url << ": " << fetch->body;
        std::printf("%s %.1f s: %s\n", fetch->url.c_str(), fetch->seconds, fetch->body.c_str());
    }
    EXPECT_EQ(SQLite("SELECT count(*) FROM people WHERE id = 900;"), "0\n");
}

std::atomic<int> g_listConnectsBegun{0};

void CountListConnects(bool connect, bool begins)
{
    if (connect && begins)
        ++g_listConnectsBegun;
}

// A file another process holds fails its own source's pages by the query
// time-out, while its first connect is under way and after: the pages of
// other SQLite sources, which connect meanwhile, and a flush that closes
// another source's connection wait for none of it.
TEST_F(KavDataTest, AFileLockedByAnotherProcessHoldsNoOtherSource)
{
    constexpr std::uint32_t kQuerySeconds = 3;
    constexpr int kHeldPages = 3, kOthers = 10;
    Timeouts timeouts(kQuerySeconds, 0);
    std::string sources;
    for (int i = 0; i < kOthers; ++i) {
        const std::string file = m_dir / ("other" + std::to_string(i) + ".db");
        RunProgram({"sqlite3", file, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('o" + std::to_string(i) + "');"},
                   m_dir / "sqlite.out");
        sources += "[other" + std::to_string(i) + "]\nDriver=SQLite3\nDatabase=" + file + "\n";
    }
    WriteFile(m_dir / "odbc.ini", ReadFile(m_dir / "odbc.ini") + sources);
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/held.htm", "%expand%%set(async-sql,1)%try('%sql(vdata,SELECT count(*) FROM people,'%column(1)),"
                                    "'caught %exception-msg%)");
    WriteFile(m_root + "/other.htm", "%expand%%set(async-sql,1)%sql(other%form(i),SELECT v FROM t,'%column(1))");
    WriteFile(m_root + "/flush.htm", "%expand%%sql-flushconnection(other0)flushed");
    StartServers();
    ASSERT_EQ(Curl({URL(port, "/other.htm?i=0")}).output, "o0");

    HeldFile held(m_database);
    ASSERT_TRUE(held.Taken());
    g_listConnectsBegun = 0;
    SetODBCSQLiteListCallForTesting(&CountListConnects);
    std::vector<std::unique_ptr<Fetch>> heldFetches, others;
    std::atomic<int> done{0};
    for (int i = 0; i < kHeldPages; ++i)
        Start(heldFetches, URL(port, "/held.htm"), done);
    // The held source's first connect is under way (or made) before the
    // other pages are asked.
    EXPECT_TRUE(Eventually([] { return g_listConnectsBegun > 0; }, 30000));
    Start(others, URL(port, "/flush.htm"), done);
    for (int i = 1; i < kOthers; ++i)
        Start(others, URL(port, "/other.htm?i=" + std::to_string(i)), done);
    Eventually([&] { return done == kHeldPages + kOthers; }, 20000);
    held.Release();
    for (auto& fetch : heldFetches)
        fetch->client.join();
    for (auto& fetch : others)
        fetch->client.join();
    SetODBCSQLiteListCallForTesting(nullptr);

    const double prompt = UnderLoadMs(1000) / 1000.0;
    for (const auto& fetch : others) {
        EXPECT_EQ(fetch->body, fetch->url.find("flush") != std::string::npos ? "flushed" : "o" + fetch->url.substr(fetch->url.size() - 1))
            << fetch->url;
        EXPECT_LT(fetch->seconds, prompt) << fetch->url << ": " << fetch->body;
        std::printf("%s %.2f s\n", fetch->url.c_str(), fetch->seconds);
    }
    const double bound = kQuerySeconds + (kODBCCancelGraceMs + SlackMs()) / 1000.0;
    for (const auto& fetch : heldFetches) {
        EXPECT_EQ(fetch->body.rfind("caught (", 0), 0u) << fetch->body;
        EXPECT_LT(fetch->seconds, bound) << fetch->body;
        std::printf("%s %.2f s: %s\n", fetch->url.c_str(), fetch->seconds, fetch->body.c_str());
    }
}

// A source's driver is read from its definition at each connect: one
// first seen as SQLite and edited to a database host that never answers
// keeps no other SQLite source's connect or close waiting for its login.
TEST_F(KavDataTest, ASourceEditedAwayFromSQLiteHoldsNoSQLiteConnect)
{
    if (::access(kPostgresDriver, R_OK) != 0)
        GTEST_SKIP() << "the PostgreSQL ODBC driver (Debian odbc-postgresql) is not installed";
    // The login waits well past what counts as prompt here.
    const double prompt = UnderLoadMs(1000) / 1000.0;
    const auto loginSeconds = static_cast<std::uint32_t>(3 * prompt + 1);
    Timeouts timeouts(loginSeconds + 10, loginSeconds);
    WriteFile(m_dir / "odbcinst.ini", ReadFile(m_dir / "odbcinst.ini") + "[PostgreSQL]\nDriver=" + kPostgresDriver + "\n");
    WriteFile(m_dir / "odbc.ini", ReadFile(m_dir / "odbc.ini") + "[vedit]\nDriver=SQLite3\nDatabase=" + m_database + "\n");
    std::uint16_t port = FreePort();
    AddServer(port);
    auto row = [](const std::string& source) {
        return "%expand%%set(async-sql,1)%try('%sql(" + source +
               ",SELECT name FROM people WHERE id=7,'%column(1)),'caught %exception-msg%)";
    };
    WriteFile(m_root + "/edited.htm", row("vedit"));
    // A source may be named in any letter case.
    WriteFile(m_root + "/EDITED.htm", row("VEDIT"));
    WriteFile(m_root + "/cold.htm", row("velmora"));
    WriteFile(m_root + "/warm.htm", row("vdata"));
    WriteFile(m_root + "/flush.htm", "%expand%%sql-flushconnection(%form(source))flushed");
    StartServers();
    ASSERT_EQ(Curl({URL(port, "/edited.htm")}).output, "name7");
    ASSERT_EQ(Curl({URL(port, "/warm.htm")}).output, "name7");

    // A host that takes the connection (the kernel completes the handshake)
    // and never answers.
    std::uint16_t listenerPort = 0;
    const int listener = e2e::ListenLoopback(16, &listenerPort);
    ASSERT_GE(listener, 0);
    // Edited as an installer does, through the ODBC settings' own calls.
    const std::string ini = m_dir / "odbc.ini";
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"Driver", "PostgreSQL"},
                                     {"Servername", "127.0.0.1"},
                                     {"Port", std::to_string(listenerPort)},
                                     {"Database", "postgres"}})
        ASSERT_TRUE(SQLWritePrivateProfileString("vedit", key.c_str(), value.c_str(), ini.c_str()));
    ASSERT_EQ(Curl({URL(port, "/flush.htm?source=vedit")}).output, "flushed");

    std::vector<std::unique_ptr<Fetch>> edited, others;
    std::atomic<int> done{0};
    Start(edited, URL(port, "/EDITED.htm"), done);
    // Its login is under way: the host holds its connection unanswered.
    EXPECT_TRUE(Eventually([&] { return platform::WaitHandle(listener, false, 100) == 1; }, 30000));
    Start(others, URL(port, "/cold.htm"), done);
    Start(others, URL(port, "/flush.htm?source=vdata"), done);
    for (auto& fetch : others)
        fetch->client.join();
    edited.front()->client.join();
    ::close(listener);

    EXPECT_EQ(edited.front()->body.rfind("caught (", 0), 0u) << edited.front()->body;
    for (const auto& fetch : others) {
        EXPECT_EQ(fetch->body, fetch->url.find("flush") != std::string::npos ? "flushed" : "name7") << fetch->url;
        EXPECT_LT(fetch->seconds, prompt) << fetch->url;
        std::printf("%s %.2f s (the edited source's page %.2f s)\n", fetch->url.c_str(), fetch->seconds,
                    edited.front()->seconds);
    }
}

// After a flush, a source's connects read its definition as odbc.ini has
// it now: edited to another file, then removed.
TEST_F(KavDataTest, ConnectsAfterAFlushReadTheSourcesDefinitionAsItStands)
{
    const std::string moved = m_dir / "moved.db";
    RunProgram({"sqlite3", moved, "CREATE TABLE people (id INTEGER, name TEXT); INSERT INTO people VALUES (7, 'moved7');"},
               m_dir / "sqlite.out");
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/row.htm",
              "%expand%%try('%sql(velmora,SELECT name FROM people WHERE id=7,'%column(1)),'caught %exception-msg%)");
    WriteFile(m_root + "/flush.htm", "%expand%%sql-flushconnection(velmora)flushed");
    StartServers();
    ASSERT_EQ(Curl({URL(port, "/row.htm")}).output, "name7");
    const struct {
        const char* edit;
        std::string definition;
        std::string page; // how it begins
    } edits[] = {
        {"another file", "[velmora]\nDriver=SQLite3\nDatabase=" + moved + "\n", "moved7"},
        {"removed", "", "caught (IM002)"},
    };
    for (const auto& edit : edits) {
        WriteFile(m_dir / "odbc.ini", "[vdata]\nDriver=SQLite3\nDatabase=" + m_database + "\n" + edit.definition);
        ASSERT_EQ(Curl({URL(port, "/flush.htm")}).output, "flushed");
        const std::string page = Curl({URL(port, "/row.htm")}).output;
        EXPECT_EQ(page.rfind(edit.page, 0), 0u) << edit.edit << ": " << page;
    }
}

// The files that name the driver loaded into the server: one that another
// user may write is refused, the file named, and works again once it is
// root's alone.
TEST_F(KavDataTest, ADefinitionFileOthersMayWriteIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the files to another owner";
    constexpr uid_t kNobody = 65534;
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/row.htm",
              "%expand%%try('%sql(vdata,SELECT name FROM people WHERE id=7,'%column(1)),'caught %exception-msg%)");
    WriteFile(m_root + "/flush.htm", "%expand%%sql-flushconnection(vdata)flushed");
    StartServers();
    const struct {
        const char* file;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"odbc.ini", kNobody, 0644},
        {"odbc.ini", 0, 0666},
        {"odbcinst.ini", kNobody, 0600},
        {"odbcinst.ini", 0, 0664},
    };
    for (const auto& c : cases) {
        const std::string path = m_dir / c.file;
        SCOPED_TRACE(path + " owned by " + std::to_string(c.owner) + ", mode " + std::to_string(c.mode));
        ASSERT_EQ(::chown(path.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(Curl({URL(port, "/flush.htm")}).output, "flushed");
        EXPECT_EQ(Curl({URL(port, "/row.htm")}).output,
                  "caught (HY000) " + path + " may be written by others than root and the service's account: it is not used");
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        ASSERT_EQ(Curl({URL(port, "/flush.htm")}).output, "flushed");
        EXPECT_EQ(Curl({URL(port, "/row.htm")}).output, "name7");
    }
}

// A NUL in a form value spliced into a statement would end the statement
// there, dropping the condition after it: the statement is refused.
TEST_F(KavDataTest, AStatementHoldingANulIsRefused)
{
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/count.htm", "%expand%%try('%sql(vdata,\"SELECT count(*) FROM people WHERE id=%form(n) "
                                     "AND name='name2'\",'%column(1)),'caught %exception-msg%)");
    StartServers();
    EXPECT_EQ(Curl({URL(port, "/count.htm?n=2")}).output, "1");
    EXPECT_EQ(Curl({URL(port, "/count.htm?n=1%00")}).output,
              "caught (22000) The statement holds a NUL character, where it would be cut short");
}

// One expansion may hold 64 MiB: a form value of 10 MiB goes into the
// database whole, and the page reads it back.
TEST_F(KavDataTest, ATenMebibyteFormValueIsInsertedWhole)
{
    constexpr std::size_t kValueBytes = 10 << 20;
    std::uint16_t port = FreePort();
    AddServer(port);
    WriteFile(m_root + "/add.htm", "%expand%%try('%sql-insert(vdata,people,id,note=big)%sql(vdata,"
                                   "SELECT length(note) FROM people WHERE id=901,'%column(1)),'caught %exception-msg%)");
    StartServers();
    const std::string form = m_dir / "big.form";
    WriteFile(form, "id=901&big=" + std::string(kValueBytes, 'a'));
    EXPECT_EQ(Curl({"--data-binary", "@" + form, URL(port, "/add.htm")}).output, std::to_string(kValueBytes));
}

} // namespace
