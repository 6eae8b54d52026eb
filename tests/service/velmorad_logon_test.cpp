// Logons through the system's accounts in the real velmorad while one
// address floods it with wrong passwords: another address's correct logon is
// answered about as fast as alone, and the guesses cost the server no thread
// of their own. Needs root to make the PAM test accounts.

#include "basic_credentials.h"
#include "e2e/e2e_server.h"
#include "e2e/raw_client.h"
#include "eventually.h"
#include "logon_crowd.h"
#include "logon_flood.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/logon_queue.h"
#include "platform/service.h"
#include "service_process.h"
#include "test_account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr const char* kName = "Velmora";
// Connections of the flood, each sending one wrong password after another.
constexpr std::size_t kFloodConnections = 200;
// Replies the flood must have had back before the correct logons are timed,
// so they meet a queue that is full.
constexpr std::size_t kFloodRepliesFirst = 20;
// A correct logon during the flood may take this long at least ...
constexpr std::uint64_t kPromptMs = 1000;
// ... or this many times as long as alone, whichever is more.
constexpr std::uint64_t kPromptTimesAlone = 5;

// count loopback addresses from 127.0.first.base on: other clients than
// 127.0.0.1 and than the user's 127.0.0.2.
std::vector<std::string> Addresses(int first, int base, int count)
{
    std::vector<std::string> addresses;
    for (int i = 0; i < count; ++i)
        addresses.push_back("127.0." + std::to_string(first + (base + i) / 250) + "." + std::to_string(1 + (base + i) % 250));
    return addresses;
}

// The processes whose parent is parent.
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string stat = e2e::ReadFile(entry.path() / "stat");
        const std::size_t end = stat.rfind(')');
        int ppid = 0;
        if (end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %*c %d", &ppid) == 1 && ppid == parent)
            children.push_back(std::stoi(name));
    }
    return children;
}

class VelmoradLogonTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        if (std::string why = ServiceTestObstacle(); !why.empty())
            GTEST_SKIP() << why;
        const std::string suffix = std::to_string(::getpid());
        m_guessed = "velmora-lg-" + suffix;
        m_user = "velmora-lu-" + suffix;
        CreateTestAccounts({m_guessed, m_user}, Password, m_created);
        if (IsSkipped() || HasFatalFailure())
            return;
        UseServiceFolders(m_dir.Path(), "vlgn" + suffix);
        // No syslog listens there: the service keeps its events in Velmora.log.
        ::setenv(platform::kSyslogSocketVariable, (m_dir / "log.sock").c_str(), 1);
        m_root = m_dir / "www";
        e2e::WriteFile(m_root + "/mine.txt", "the user's own");
        passwd* entry = ::getpwnam(m_user.c_str());
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(::chown((m_root + "/mine.txt").c_str(), entry->pw_uid, entry->pw_gid), 0);
        ASSERT_EQ(::chmod((m_root + "/mine.txt").c_str(), 0600), 0);
        ::chmod(m_dir.Path().c_str(), 0755);
        ::chmod(m_root.c_str(), 0755);
        Key("HTTP\\Mappings").SetString("txt", "text/plain");
        m_port = e2e::FreePort();
        m_server = AddLoopbackServer(m_product, m_port, m_root);
        m_server.SetDword("UseNTAuthentication", 1);
        m_server.SetDword("ConnTimeout", 60);
    }
    void TearDown() override
    {
        StopLeftoverService(kName);
        m_server.Close();
        for (const char* name : {"VELMORA_HOME", "VELMORA_RUN_DIR", "VELMORA_SHM_PREFIX", platform::kSyslogSocketVariable})
            ::unsetenv(name);
        RemoveTestAccounts(m_created);
        ConfigTest::TearDown();
    }
    static std::string Password(const std::string& name) { return "Pw-" + name.substr(8, 2) + "-7"; }

    e2e::RunResult Run(const std::vector<std::string>& args, const std::string& out)
    {
        return e2e::RunProgram(args, m_dir / out);
    }
    pid_t ServiceProcess()
    {
        platform::ServiceStatus status;
        platform::ServiceController(kName).QueryStatus(status);
        return static_cast<pid_t>(status.processId);
    }
    // The user's correct logon from 127.0.0.2: the body it got (empty unless
    // 200) and how long the request took.
    std::pair<std::string, std::uint64_t> CorrectLogon()
    {
        const std::uint64_t start = e2e::NowMs();
        e2e::RunResult curl =
            Run({"curl", "-s", "--max-time", "120", "--interface", "127.0.0.2", "-f", "-u", m_user + ":" + Password(m_user),
                 "http://127.0.0.1:" + std::to_string(m_port) + "/mine.txt"},
                "curl.out");
        return {curl.output, e2e::NowMs() - start};
    }
    // The status of a request for path from 127.0.0.2 ("000" when no reply
    // came within 120 s), with the user's credentials when logon is set,
    // and how long it took.
    std::pair<std::string, std::uint64_t> StatusFromElsewhere(const std::string& path, bool logon)
    {
        std::vector<std::string> args = {"curl", "-s", "--max-time", "120", "--interface", "127.0.0.2",
                                         "-o", "/dev/null", "-w", "%{http_code}"};
        if (logon)
            args.insert(args.end(), {"-u", m_user + ":" + Password(m_user)});
        args.push_back("http://127.0.0.1:" + std::to_string(m_port) + path);
        const std::uint64_t start = e2e::NowMs();
        e2e::RunResult curl = Run(args, "status.out");
        return {curl.output, e2e::NowMs() - start};
    }
    // Anonymous requests run as the guessed account, which may not read
    // the user's file: a logon that failed shows as 401.
    void AnonymousIsTheGuessedAccount()
    {
        m_server.SetString("NTAnonUser", m_guessed);
        m_server.SetString("NTAnonPassword", Password(m_guessed));
        e2e::WriteFile(m_root + "/public.txt", "for everyone");
        ::chmod((m_root + "/public.txt").c_str(), 0644);
    }

    std::string m_guessed;
    std::string m_user;
    std::vector<std::string> m_created;
    std::string m_root;
    std::uint16_t m_port = 0;
    platform::RegistryKey m_server;
};

TEST_F(VelmoradLogonTest, AGuesserHoldsUpOnlyItself)
{
    struct Case {
        const char* mode;
        std::uint32_t useFibers;
        // Threads the flood's connections may add: in thread mode each is
        // one; in fiber mode none.
        long connectionThreads;
    };
    const Case cases[] = {
        {"fibers", 1, 0},
        {"threads", 0, static_cast<long>(kFloodConnections)},
    };
    const std::string guess = "GET /mine.txt HTTP/1.0\r\nAuthorization: Basic " +
                              BasicCredentials(m_guessed + ":not-the-password") + "\r\n\r\n";
    ASSERT_EQ(Run({BinDir() + "/service/velmorad", "-install"}, "velmorad.out").exitCode, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        m_server.SetDword("UseFibers", c.useFibers);
        ASSERT_EQ(Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "start", kName}, "sc.out").exitCode, 0);
        const pid_t server = ServiceProcess();
        ASSERT_GT(server, 0);

        auto [alone, aloneMs] = CorrectLogon();
        ASSERT_EQ(alone, "the user's own");
        const long threadsBefore = ThreadsOf(server);
        std::uint64_t slowest = 0;
        long mostThreads = 0;
        {
            WrongPasswordFlood flood(m_port, guess, server, kFloodConnections);
            ASSERT_TRUE(Eventually([&] { return flood.Replies() >= kFloodRepliesFirst; }, kFloodLimitMs / 2))
                << flood.Replies() << " replies";
            for (int i = 0; i < 3; ++i) {
                auto [body, ms] = CorrectLogon();
                EXPECT_EQ(body, "the user's own");
                slowest = std::max(slowest, ms);
            }
            mostThreads = flood.MostThreads();
        }
        const std::uint64_t bound = std::max(kPromptMs, kPromptTimesAlone * aloneMs) + SlackMs();
        std::printf("[ logons ] %s: a correct logon alone %llu ms, during the flood at most %llu ms (bound %llu); "
                    "threads %ld before, at most %ld during\n",
                    c.mode, static_cast<unsigned long long>(aloneMs), static_cast<unsigned long long>(slowest),
                    static_cast<unsigned long long>(bound), threadsBefore, mostThreads);
        EXPECT_LE(slowest, bound) << "the correct logon waited behind the guesses";
        EXPECT_LE(mostThreads, threadsBefore + c.connectionThreads + 16) << "the guesses took threads of their own";
        // The guesses still waiting must not hold the stop up.
        e2e::RunResult stop = Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "stop", kName}, "sc.out");
        ASSERT_EQ(stop.exitCode, 0) << e2e::ReadFile(m_dir / "home/log/Velmora.log");
    }
    EXPECT_EQ(Run({BinDir() + "/service/velmorad", "-remove"}, "velmorad.out").exitCode, 0);
}

// A PAM stack that takes seconds beside a reload and beside guesses from
// several addresses: a correct logon from elsewhere waits for one check,
// not for one turn of every guessing address; the reload's anonymous logon
// holds up no request meanwhile; and behind more addresses than the logon
// threads can take in time, a logon is answered 503 within the bounded wait.
TEST_F(VelmoradLogonTest, ASlowStackHoldsUpNeitherOtherAddressesNorAReload)
{
    constexpr std::uint32_t kStackMs = 2000;
    constexpr int kGuessers = 8;  // addresses, each guessing on 3 connections
    constexpr int kCrowd = 100;   // addresses, one connection each
    SlowPamStack stack(kStackMs);
    ASSERT_TRUE(stack.Written());
    AnonymousIsTheGuessedAccount();
    const std::string guess = "GET /public.txt HTTP/1.0\r\nAuthorization: Basic " +
                              BasicCredentials(m_guessed + ":not-the-password") + "\r\n\r\n";
    ASSERT_EQ(Run({BinDir() + "/service/velmorad", "-install"}, "velmorad.out").exitCode, 0);
    for (std::uint32_t fibers : {1u, 0u}) {
        SCOPED_TRACE(fibers ? "fibers" : "threads");
        m_server.SetString("NTAnonUser", m_guessed);
        m_server.SetString("NTAnonPassword", Password(m_guessed));
        m_server.SetDword("UseFibers", fibers);
        ASSERT_EQ(Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "start", kName}, "sc.out").exitCode, 0);
        const pid_t server = ServiceProcess();
        ASSERT_GT(server, 0);
        auto [alone, aloneMs] = CorrectLogon();
        ASSERT_EQ(alone, "the user's own");
        EXPECT_EQ(StatusFromElsewhere("/mine.txt", false).first, "401") << "anonymous is the guessed account";

        std::uint64_t honestMs = 0;
        std::uint64_t slowestGet = 0;
        std::uint64_t reloadMs = 0;
        {
            WrongPasswordFlood flood(m_port, guess, server, 3 * kGuessers, Addresses(0, 10, kGuessers));
            ASSERT_TRUE(Eventually([&] { return flood.Replies() >= 2 * kGuessers; }, kFloodLimitMs / 2))
                << flood.Replies() << " replies";
            auto [body, ms] = CorrectLogon();
            EXPECT_EQ(body, "the user's own");
            honestMs = ms;

            // An editor makes the user the anonymous account. Until its logon
            // is ready the old account serves; no request waits for it.
            m_server.SetString("NTAnonUser", m_user);
            m_server.SetString("NTAnonPassword", Password(m_user));
            m_product.SetDword("LastMod", static_cast<std::uint32_t>(::time(nullptr)) + 7);
            const std::uint64_t edited = e2e::NowMs();
            bool ready = false;
            while (!ready && e2e::NowMs() < edited + UnderLoadMs(40000)) {
                auto [status, getMs] = StatusFromElsewhere("/public.txt", false);
                EXPECT_EQ(status, "200");
                slowestGet = std::max(slowestGet, getMs);
                ready = StatusFromElsewhere("/mine.txt", false).first == "200";
            }
            reloadMs = e2e::NowMs() - edited;
            EXPECT_TRUE(ready) << "the reload's anonymous logon never took effect";
        }
        const std::uint64_t oneCheck = std::max<std::uint64_t>(aloneMs, kStackMs);
        std::printf("[ slow stack ] %s: a correct logon alone %llu ms, beside %d guessing addresses %llu ms; "
                    "the slowest plain GET during the reload %llu ms (new anonymous account after %llu ms)\n",
                    fibers ? "fibers" : "threads", static_cast<unsigned long long>(aloneMs), kGuessers,
                    static_cast<unsigned long long>(honestMs), static_cast<unsigned long long>(slowestGet),
                    static_cast<unsigned long long>(reloadMs));
        EXPECT_LE(honestMs, 3 * oneCheck + SlackMs()) << "the logon waited a turn of every guessing address";
        EXPECT_LE(slowestGet, UnderLoadMs(1000)) << "a request waited for the reload's anonymous logon";

        {
            WrongPasswordFlood crowd(m_port, guess, server, kCrowd, Addresses(1, 0, kCrowd));
            ASSERT_TRUE(Eventually([&] { return crowd.Replies() >= platform::kLogonThreads; }, kFloodLimitMs / 2));
            auto [status, ms] = StatusFromElsewhere("/mine.txt", true);
            std::printf("[ slow stack ] %s: a correct logon behind %d guessing addresses: %s after %llu ms\n",
                        fibers ? "fibers" : "threads", kCrowd, status.c_str(), static_cast<unsigned long long>(ms));
            EXPECT_TRUE(status == "200" || status == "503") << status;
            EXPECT_LE(ms, platform::kMaxLogonWaitMs + 2 * oneCheck + SlackMs()) << "the logon's wait is unbounded";
        }
        e2e::RunResult stop = Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "stop", kName}, "sc.out");
        ASSERT_EQ(stop.exitCode, 0) << e2e::ReadFile(m_dir / "home/log/Velmora.log");
    }
    EXPECT_EQ(Run({BinDir() + "/service/velmorad", "-remove"}, "velmorad.out").exitCode, 0);
}

// A crowd of right and wrong logons (logon_crowd.h) on a stack whose
// module keeps the user in a static while other checks run: a check that
// read another check's user would take the other account's password, or
// refuse a right one. Failed logons run as a third account, which may read
// neither document.
TEST_F(VelmoradLogonTest, AStackThatIsNotSafeInThreadsMistakesNoLogonOfACrowd)
{
    constexpr int kModuleMs = 20; // how long the module leaves its static to other checks
    constexpr int kAddresses = 2 * static_cast<int>(platform::kLogonThreads);
    constexpr int kRounds = 4;
    const std::string module = TestPamModule("shared_state");
    TestPamStack stack(module, "auth     required " + module + " " + std::to_string(kModuleMs) +
                                   "\naccount  required pam_permit.so\n");
    ASSERT_TRUE(stack.Written());
    const std::string anonymous = "velmora-la-" + std::to_string(::getpid());
    CreateTestAccounts({anonymous}, Password, m_created);
    m_server.SetString("NTAnonUser", anonymous);
    m_server.SetString("NTAnonPassword", Password(anonymous));
    const std::string accounts[2] = {m_user, m_guessed};
    e2e::WriteFile(m_root + "/" + m_guessed + ".txt", "the guessed one's own");
    ::rename((m_root + "/mine.txt").c_str(), (m_root + "/" + m_user + ".txt").c_str());
    passwd* entry = ::getpwnam(m_guessed.c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(::chown((m_root + "/" + m_guessed + ".txt").c_str(), entry->pw_uid, entry->pw_gid), 0);
    ASSERT_EQ(::chmod((m_root + "/" + m_guessed + ".txt").c_str(), 0600), 0);
    ASSERT_EQ(Run({BinDir() + "/service/velmorad", "-install"}, "velmorad.out").exitCode, 0);
    ASSERT_EQ(Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "start", kName}, "sc.out").exitCode, 0);

    std::vector<std::string> mistakes;
    const int mistaken = LogonCrowdMistakes(
        kAddresses, kRounds, accounts, Password,
        [&](int a, const std::string& user, const std::string& password, bool right) {
            e2e::RunResult curl =
                Run({"curl", "-s", "--max-time", "120", "--interface", "127.0.1." + std::to_string(a + 1), "-o",
                     "/dev/null", "-w", "%{http_code}", "-u", user + ":" + password,
                     "http://127.0.0.1:" + std::to_string(m_port) + "/" + user + ".txt"},
                    "crowd-" + std::to_string(a) + ".out");
            return curl.output == (right ? "200" : "401") ? std::string() : curl.output;
        },
        &mistakes);
    EXPECT_EQ(mistaken, 0);
    for (const std::string& mistake : mistakes)
        EXPECT_EQ(mistake, "");
}

// A stack that never returns: the logon is answered 503 within the logon's
// bound and the check's process is ended; the trouble is said once for
// each outage, again after logons were checked in between.
TEST_F(VelmoradLogonTest, ACheckThatNeverReturnsIsEndedAndEachOutageIsSaid)
{
    constexpr std::uint32_t kForeverMs = 86400000;
    SlowPamStack stack(kForeverMs);
    ASSERT_TRUE(stack.Written());
    const std::string stackFile = std::string("/etc/pam.d/") + std::getenv("VELMORA_PAM_SERVICE");
    const std::string unix = "auth     required pam_unix.so\naccount  required pam_unix.so\n";
    const std::string hanging = "auth     required " + TestPamModule("slow") + " " + std::to_string(kForeverMs) + "\n" + unix;
    const std::string log = m_dir / "home/log/Velmora.log";
    auto said = [&] {
        const std::string all = e2e::ReadFile(log);
        std::size_t count = 0;
        for (std::size_t at = all.find("A logon could not be checked"); at != std::string::npos;
             at = all.find("A logon could not be checked", at + 1))
            ++count;
        return count;
    };
    ASSERT_EQ(Run({BinDir() + "/service/velmorad", "-install"}, "velmorad.out").exitCode, 0);
    ASSERT_EQ(Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "start", kName}, "sc.out").exitCode, 0);
    const pid_t server = ServiceProcess();
    ASSERT_GT(server, 0);
    for (int outage = 1; outage <= 2; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        std::ofstream(stackFile) << hanging;
        const std::uint64_t start = e2e::NowMs();
        e2e::RunResult curl = Run({"curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                   m_user + ":" + Password(m_user), "http://127.0.0.1:" + std::to_string(m_port) + "/mine.txt"},
                                  "hung.out");
        const std::uint64_t took = e2e::NowMs() - start;
        EXPECT_EQ(curl.output, "503") << "after " << took << " ms";
        EXPECT_LE(took, platform::kMaxLogonWaitMs + UnderLoadMs(5000));
        // No check's process is left: the checker's children end.
        EXPECT_TRUE(Eventually(
            [&] {
                for (pid_t checker : ChildrenOf(server))
                    if (!ChildrenOf(checker).empty())
                        return false;
                return true;
            },
            UnderLoadMs(10000)))
            << "the check's process still runs";
        EXPECT_TRUE(Eventually([&] { return said() == static_cast<std::size_t>(outage); }, UnderLoadMs(10000)))
            << said() << " times said";
        // Logons are checked again: the outage is over.
        std::ofstream(stackFile) << unix;
        EXPECT_EQ(CorrectLogon().first, "the user's own");
    }
    e2e::RunResult stop = Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "stop", kName}, "sc.out");
    ASSERT_EQ(stop.exitCode, 0) << e2e::ReadFile(log);
    EXPECT_EQ(Run({BinDir() + "/service/velmorad", "-remove"}, "velmorad.out").exitCode, 0);
}

// With an anonymous account named, a request that has no account to run as
// is answered 503 and never served as the server, in both modes: the
// account's password wrong at start, the account locked, no logon checker
// beside the server, wrong Basic credentials then; and a reload that names
// a wrong password leaves the account that served serving.
TEST_F(VelmoradLogonTest, ARequestWithoutItsAccountNeverRunsAsTheServer)
{
    enum class Way { kWrongPassword, kLocked, kNoChecker, kWrongBasic, kReloadedWrong };
    struct Case {
        const char* name;
        Way way;
    };
    const Case cases[] = {
        {"a wrong password at start", Way::kWrongPassword},
        {"the account locked", Way::kLocked},
        {"no logon checker", Way::kNoChecker},
        {"wrong Basic credentials", Way::kWrongBasic},
        {"a reload naming a wrong password", Way::kReloadedWrong},
    };
    const std::string locked = "velmora-lk-" + std::to_string(::getpid());
    CreateTestAccounts({locked}, Password, m_created);
    ASSERT_EQ(std::system(("flock -w 60 /run/lock/velmora-test-account.lock /usr/sbin/usermod -L " + locked +
                           " >/dev/null 2>&1").c_str()),
              0);
    Key("HTTP\\Mappings").SetString("kav", "text/x-kav");
    e2e::WriteFile(m_root + "/who.kav", "u=%exec(/usr/bin/id -u)");
    ::chmod((m_root + "/who.kav").c_str(), 0644);
    // id's line, then curl's status line.
    const std::string asAnonymous = "u=" + std::to_string(::getpwnam(m_guessed.c_str())->pw_uid) + "\n\n200";
    // The server without its logon checker: a copy of the program alone.
    const std::string lone = m_dir / "lone";
    ::mkdir(lone.c_str(), 0755);
    std::filesystem::copy_file(BinDir() + "/service/velmorad", lone + "/velmorad");
    const std::string log = m_dir / "home/log/Velmora.log";
    auto said = [&](const std::string& text) {
        const std::string all = e2e::ReadFile(log);
        std::size_t count = 0;
        for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    };
    const std::string refused = "connections are answered 503 until it is";
    // The status and body of who.kav, with credentials when given.
    auto who = [&](const std::string& credentials) {
        std::vector<std::string> args = {"curl", "-s", "--max-time", "60", "-w", "\n%{http_code}"};
        if (!credentials.empty())
            args.insert(args.end(), {"-u", credentials});
        args.push_back("http://127.0.0.1:" + std::to_string(m_port) + "/who.kav");
        return Run(args, "who.out").output;
    };
    for (std::uint32_t fibers : {0u, 1u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(fibers ? "fibers, " : "threads, ") + c.name);
            const bool wrongAtStart = c.way == Way::kWrongPassword || c.way == Way::kWrongBasic;
            m_server.SetDword("UseFibers", fibers);
            m_server.SetString("NTAnonUser", c.way == Way::kLocked ? locked : m_guessed);
            m_server.SetString("NTAnonPassword",
                               wrongAtStart ? "not-the-password" : Password(c.way == Way::kLocked ? locked : m_guessed));
            const std::string program = c.way == Way::kNoChecker ? lone + "/velmorad" : BinDir() + "/service/velmorad";
            ASSERT_EQ(Run({program, "-install"}, "velmorad.out").exitCode, 0);
            ASSERT_EQ(Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "start", kName}, "sc.out").exitCode, 0);
            const std::size_t refusedBefore = said(refused);
            if (c.way == Way::kReloadedWrong) {
                ASSERT_EQ(who(""), asAnonymous);
                const std::string failed = "could not be logged on";
                const std::size_t failedBefore = said(failed);
                m_server.SetString("NTAnonPassword", "not-the-password");
                m_product.SetDword("LastMod", static_cast<std::uint32_t>(::time(nullptr)) + 7);
                // Until the reload's logon has failed, or a page ran as the server.
                std::string page;
                Eventually([&] { return (page = who("")).find("u=0\n") == 0 || said(failed) > failedBefore; },
                           UnderLoadMs(60000));
                EXPECT_EQ(page.find("u=0\n"), std::string::npos) << "ran as the server";
                EXPECT_EQ(who(""), asAnonymous);
            } else {
                for (int i = 0; i < 3; ++i) {
                    const std::string page =
                        who(c.way == Way::kWrongBasic ? m_user + ":not-the-password" : std::string());
                    EXPECT_EQ(page.substr(page.size() - 4), "\n503") << page;
                    EXPECT_EQ(page.find("u="), std::string::npos) << page;
                }
                EXPECT_EQ(said(refused), refusedBefore + 1) << "the refusal is said once";
            }
            e2e::RunResult stop = Run({"timeout", "90", BinDir() + "/tools/velmora-sc", "stop", kName}, "sc.out");
            ASSERT_EQ(stop.exitCode, 0) << e2e::ReadFile(log);
            ASSERT_EQ(Run({program, "-remove"}, "velmorad.out").exitCode, 0);
        }
    }
}

} // namespace
