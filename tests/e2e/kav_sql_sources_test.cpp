// Data sources as the pages of a shared server meet them: every user's page
// finds its source in a definition file only root may write, a source whose
// name holds a connect string's own characters opens its own file, an edit
// of the file between drivers never pairs one version's driver with the
// other's settings, and the SQLite driver is known under any file name.

#include "e2e_server.h"
#include "test_account.h"

#include "macro/odbc_thread.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace e2e;

namespace {

class KavSqlSourcesTest : public E2ETest {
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
        // The sources' own file, as ODBCINI names it beside the system's,
        // which an installer wrote without them.
        m_sources = m_dir / "sources.ini";
        WriteFile(m_dir / "odbc.ini", "[ODBC Data Sources]\n");
        ::setenv("ODBCINI", m_sources.c_str(), 1);
        RunProgram({"sqlite3", m_database, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7);"},
                   m_dir / "sqlite.out");
        m_port = FreePort();
        m_server = AddServer(m_port);
    }
    void TearDown() override
    {
        E2ETest::TearDown();
        StopODBCThread();
        ::unsetenv("ODBCSYSINI");
        ::unsetenv("ODBCINI");
    }
    // A SQLite source of the test's database.
    std::string Lite(const std::string& name) const
    {
        return "[" + name + "]\nDriver=SQLite3\nDatabase=" + m_database + "\n";
    }
    // A page reading the source's one row; flush: it connects afresh each
    // time.
    void RowPage(const std::string& page, const std::string& source, bool async, bool flush = true)
    {
        WriteFile(m_root + "/" + page, std::string("%expand%") + (async ? "%set(async-sql,1)" : "") + "%sql(" + source +
                                           ",SELECT x FROM t,'row %column(1))" +
                                           (flush ? "%sql-flushconnection(" + source + ")" : std::string()));
    }

    std::string m_database;
    std::string m_sources;
    std::uint16_t m_port = 0;
    std::string m_server;
};

// Two accounts and an anonymous client, on a sync and an async page, with
// the definitions in a file of root's that others may only read: every page
// finds its source, round after round, past the pooled connection's
// refreshes (each a connect made as a page's statement gives its connection
// back) after the settings library's copy of what it read at the first
// connect has gone stale (twenty seconds, its own figure).
TEST_F(KavSqlSourcesTest, EveryUsersPageFindsItsSourceInAFileOnlyRootWrites)
{
    const std::string first = TestAccountName("da"), second = TestAccountName("db"), anonymous = TestAccountName("dn");
    auto password = TestAccountPassword;
    MadeTestAccounts made;
    CreateTestAccounts({first, second, anonymous}, password, made.names);
    if (IsSkipped() || HasFatalFailure())
        return;
    ::chmod(m_dir.Path().c_str(), 0755);
    ::chmod(m_root.c_str(), 0755);
    WriteFile(m_sources, Lite("lite"));
    ASSERT_EQ(::chown(m_sources.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(m_sources.c_str(), 0644), 0);
    RowPage("sync.htm", "lite", false, false);
    RowPage("async.htm", "lite", true, false);
    platform::RegistryKey server = Key(m_server);
    server.SetDword("UseNTAuthentication", 1);
    server.SetString("NTAnonUser", anonymous);
    server.SetString("NTAnonPassword", password(anonymous));
    StartServers();

    constexpr auto kStale = std::chrono::seconds(25);
    const auto start = std::chrono::steady_clock::now();
    int refreshesAfter = 0, failures = 0;
    std::uint32_t uses = 0;
    for (int round = 0; refreshesAfter < 3 && failures < 6 && round < 5000; ++round) {
        for (const std::string& user : {first, second, std::string()}) {
            for (const char* page : {"/sync.htm", "/async.htm"}) {
                std::vector<std::string> args;
                if (!user.empty())
                    args = {"-u", user + ":" + password(user)};
                args.push_back(URL(m_port, page));
                const std::string answer = Curl(args).output;
                if (answer != "row 7") {
                    ++failures;
                    ADD_FAILURE() << (user.empty() ? "anonymous" : user) << page << " round " << round << ": " << answer;
                }
                ODBCPoolEntryInfo info;
                if (ODBCPoolEntry("lite", info) && info.uses < uses && std::chrono::steady_clock::now() - start > kStale)
                    ++refreshesAfter;
                uses = info.uses;
            }
        }
    }
    EXPECT_EQ(refreshesAfter, 3);
}

// Names a connect string would end or brace: each source opens the database
// its definition names, never an empty one of no file.
TEST_F(KavSqlSourcesTest, ASourceNamedWithAConnectStringsCharactersOpensItsOwnFile)
{
    const std::vector<std::string> names = {"n=eq", "n}cl"};
    // A file name may hold them too.
    const std::string file = m_dir / "d=b}.db";
    ASSERT_TRUE(std::filesystem::copy_file(m_database, file));
    std::string sources;
    for (const std::string& name : names)
        sources += "[" + name + "]\nDriver=SQLite3\nDatabase=" + file + "\n";
    WriteFile(m_sources, sources);
    for (std::size_t i = 0; i < names.size(); ++i)
        RowPage("p" + std::to_string(i) + ".htm", names[i], false);
    StartServers();
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(Curl({URL(m_port, "/p" + std::to_string(i) + ".htm")}).output, "row 7") << names[i];
}

// A source moved between a SQLite and a PostgreSQL definition while pages
// connect: each page is answered by one version whole, the SQLite file's
// row or the refusal of the PostgreSQL port it names, never the PostgreSQL
// driver without its settings (the default socket) nor SQLite's driver
// with PostgreSQL's.
TEST_F(KavSqlSourcesTest, AnEditBetweenDriversNeverPairsOneVersionsDriverWithTheOthersSettings)
{
    if (::access(kPostgresDriver, R_OK) != 0)
        GTEST_SKIP() << "the PostgreSQL ODBC driver (Debian odbc-postgresql) is not installed";
    const std::uint16_t closed = FreePort(); // nothing listens there
    WriteFile(m_dir / "lite.ini", Lite("sw"));
    WriteFile(m_dir / "pg.ini", "[sw]\nDriver=" + std::string(kPostgresDriver) + "\nServername=127.0.0.1\nPort=" + std::to_string(closed) +
                                    "\nDatabase=" + (m_dir / "none.db") + "\nUsername=nobody\n");
    WriteFile(m_sources, Lite("sw"));
    RowPage("sw.htm", "sw", true, false);
    WriteFile(m_root + "/flush.htm", "%expand%%sql-flushconnection(sw)flushed");
    StartServers();

    std::atomic<bool> done{false};
    std::thread editor([&] {
        const std::string versions[] = {m_dir / "lite.ini", m_dir / "pg.ini"};
        const std::string next = m_dir / "next.ini";
        for (int i = 0; !done.load() && i < 1000000; ++i) {
            WriteFile(next, ReadFile(versions[i % 2]));
            std::rename(next.c_str(), m_sources.c_str());
        }
    });
    constexpr int kPages = 200;
    int lite = 0, pg = 0;
    for (int i = 0; i < kPages; ++i) {
        const std::string answer = Curl({URL(m_port, "/sw.htm")}).output;
        if (answer == "row 7")
            ++lite;
        else if (answer.find("port " + std::to_string(closed)) != std::string::npos)
            ++pg;
        else
            ADD_FAILURE() << "page " << i << ": " << answer.substr(0, 400);
        // Closed on the request thread before the next connect begins: the
        // driver manager loads no driver beside another's unloading.
        EXPECT_EQ(Curl({URL(m_port, "/flush.htm")}).output, "flushed");
    }
    done = true;
    editor.join();
    EXPECT_EQ(lite + pg, kPages);
}

std::atomic<int> g_listConnects{0};

void CountListConnect(bool connect, bool begins)
{
    if (connect && begins)
        ++g_listConnects;
}

// The SQLite driver under a name of its own (a copy): still known as
// SQLite's, so its connects are made under the SQLite list's lock.
TEST_F(KavSqlSourcesTest, TheSQLiteDriverUnderAnotherFileNameIsKnownAsSQLites)
{
    const std::string copy = m_dir / "libdriver-copy.so";
    ASSERT_TRUE(std::filesystem::copy_file(kSQLiteDriver, copy));
    WriteFile(m_sources, "[copied]\nDriver=" + copy + "\nDatabase=" + m_database + "\n");
    RowPage("copied.htm", "copied", false);
    StartServers();
    g_listConnects = 0;
    SetODBCSQLiteListCallForTesting(&CountListConnect);
    EXPECT_EQ(Curl({URL(m_port, "/copied.htm")}).output, "row 7");
    SetODBCSQLiteListCallForTesting(nullptr);
    EXPECT_EQ(g_listConnects.load(), 1);
}

} // namespace
