// NT authentication against the real PAM stack: the request runs as the
// account whose credentials it brought, an anonymous request as the
// anonymous account, and a failed logon, a failed switch back or a reload
// never as the server itself or another account. Needs root to make the
// two test accounts.

#include "basic_credentials.h"
#include "e2e_server.h"
#include "eventually.h"
#include "logon_crowd.h"
#include "raw_client.h"
#include "test_account.h"

#include <gtest/gtest.h>

#include "platform/logon_queue.h"
#include "platform/security.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <pwd.h>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace e2e;

namespace {

class NTAuthTest : public E2ETest {
protected:
    void SetUp() override
    {
        E2ETest::SetUp();
        if (IsSkipped())
            return;
        const std::string suffix = std::to_string(::getpid());
        m_owner = "velmora-no-" + suffix;
        m_anonymous = "velmora-na-" + suffix;
        CreateTestAccounts({m_owner, m_anonymous}, Password, m_created);
    }
    void TearDown() override
    {
        E2ETest::TearDown();
        RemoveTestAccounts(m_created);
    }
    static std::string Password(const std::string& name) { return "Pw-" + name.substr(8, 2) + ":9"; }
    void WriteOwnedFile(const std::string& path, const std::string& text, const std::string& owner)
    {
        WriteFile(path, text);
        passwd* entry = ::getpwnam(owner.c_str());
        ASSERT_NE(entry, nullptr);
        ASSERT_EQ(::chown(path.c_str(), entry->pw_uid, entry->pw_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    }
    static uid_t UidOf(const std::string& name)
    {
        passwd* entry = ::getpwnam(name.c_str());
        return entry ? entry->pw_uid : platform::kNoId;
    }
    // The documents of the two accounts, each readable by its own only, and
    // one for everyone.
    void WriteDocuments()
    {
        ::chmod(m_dir.Path().c_str(), 0755);
        ::chmod(m_root.c_str(), 0755);
        WriteFile(m_root + "/public.txt", "for everyone");
        ::chmod((m_root + "/public.txt").c_str(), 0644);
        WriteOwnedFile(m_root + "/" + m_owner + ".txt", "for " + m_owner, m_owner);
        WriteOwnedFile(m_root + "/" + m_anonymous + ".txt", "for " + m_anonymous, m_anonymous);
        WriteOwnedFile(m_root + "/server.txt", "for the server only", "root");
    }
    // A server on m_port with NT authentication, on which anonymous requests
    // run as the anonymous account, or as the server without anonymous.
    platform::RegistryKey AddNTServer(bool anonymous)
    {
        m_port = FreePort();
        platform::RegistryKey server = Key(AddServer(m_port));
        server.SetDword("UseNTAuthentication", 1);
        if (anonymous)
            NameAnonymousAccount(server);
        return server;
    }
    void NameAnonymousAccount(platform::RegistryKey& server)
    {
        server.SetString("NTAnonUser", m_anonymous);
        server.SetString("NTAnonPassword", Password(m_anonymous));
    }
    std::string Status(const std::vector<std::string>& extra, const std::string& path)
    {
        std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(URL(m_port, path));
        return Curl(args).output;
    }

    std::string m_owner;
    std::string m_anonymous;
    std::vector<std::string> m_created;
    std::uint16_t m_port = 0;
};

TEST_F(NTAuthTest, RequestsRunAsTheirAccountAndNeverAsTheServer)
{
    // The accounts must be able to reach the files at all.
    ::chmod(m_dir.Path().c_str(), 0755);
    ::chmod(m_root.c_str(), 0755);
    WriteFile(m_root + "/public.txt", "for everyone");
    ::chmod((m_root + "/public.txt").c_str(), 0644);
    WriteOwnedFile(m_root + "/owner.txt", "for the owner", m_owner);
    WriteOwnedFile(m_root + "/server.txt", "for the server only", "root");

    AddNTServer(true);
    StartServers();

    const std::vector<std::string> owner = {"-u", m_owner + ":" + Password(m_owner)};
    const std::vector<std::string> wrong = {"-u", m_owner + ":not-the-password"};
    // The right password and more behind a NUL: PAM would read only the first part.
    const std::vector<std::string> nul = {
        "-H", "Authorization: Basic " + BasicCredentials(m_owner + ":" + Password(m_owner) + std::string(1, '\0') + "x")};

    EXPECT_EQ(Curl({URL(m_port, "/public.txt")}).output, "for everyone") << "anonymous as the anonymous account";
    EXPECT_EQ(Curl({owner[0], owner[1], URL(m_port, "/owner.txt")}).output, "for the owner");
    EXPECT_EQ(Status({}, "/owner.txt"), "401") << "the anonymous account may not read it";
    EXPECT_EQ(Status(wrong, "/owner.txt"), "401") << "a failed logon must not run as the server";
    EXPECT_EQ(Status(wrong, "/server.txt"), "401");
    EXPECT_EQ(Status(nul, "/owner.txt"), "401") << "a password holding a NUL is not the password";
    EXPECT_EQ(Status(owner, "/server.txt"), "401") << "the owner is not the server either";
    // After the owner's request, the same document is not handed to anyone else.
    EXPECT_EQ(Status({}, "/owner.txt"), "401");
}

// A logged-on user's hit opens the log first, in a folder only the service
// may write to: every hit is logged all the same, that one and those after.
TEST_F(NTAuthTest, ALoggedOnFirstHitOpensTheLogAsTheService)
{
    WriteDocuments();
    AddNTServer(false);
    StartServers();

    EXPECT_EQ(Status({"-u", m_owner + ":" + Password(m_owner)}, "/public.txt"), "200");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Status({}, "/public.txt"), "200");
    const std::vector<std::string> lines = LogLinesOnceThere(m_logs[0].path, 4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" - " + m_owner + " ["), std::string::npos) << lines[0];
}

TEST_F(NTAuthTest, WrongPasswordsNeverStallRequestsThatNeedNoLogon)
{
    ::chmod(m_dir.Path().c_str(), 0755);
    ::chmod(m_root.c_str(), 0755);
    WriteFile(m_root + "/public.txt", "for everyone");
    ::chmod((m_root + "/public.txt").c_str(), 0644);
    AddNTServer(false).SetDword("ConnTimeout", 120);
    StartServers();

    // What one failed logon costs here, alone.
    const std::vector<std::string> wrong = {"-u", m_owner + ":not-the-password"};
    std::uint64_t start = NowMs();
    ASSERT_EQ(Status(wrong, "/public.txt"), "200");
    const std::uint64_t oneLogon = NowMs() - start;

    // Many clients with a wrong password at once: their logons run one at a
    // time, and must hold nobody who brought no credentials. A worker that
    // waited in PAM itself would keep its plain GETs until about the end of
    // the burst; so each must be answered well before the burst ends,
    // which holds however slow the machine is.
    constexpr int kWrong = 60;
    constexpr int kPlain = 3;
    const std::string request = "GET /public.txt HTTP/1.0\r\nAuthorization: Basic " +
                                BasicCredentials(m_owner + ":not-the-password") + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    start = NowMs();
    for (int i = 0; i < kWrong; ++i) {
        clients.push_back(std::make_unique<RawClient>(m_port));
        ASSERT_TRUE(clients.back()->Send(request)) << "client " << i;
    }
    std::uint64_t plain = 0;
    for (int i = 0; i < kPlain; ++i) {
        const std::uint64_t sent = NowMs();
        RawClient get(m_port);
        ASSERT_TRUE(get.Send("GET /public.txt HTTP/1.0\r\n\r\n"));
        ParsedReply reply;
        EXPECT_EQ(get.Read(120000, reply), RawClient::kReply);
        EXPECT_EQ(reply.body, "for everyone");
        plain = std::max(plain, NowMs() - sent);
    }
    // One address's logons take their turns one after another; on a loaded
    // machine the last may not get theirs within the logon bound and hear
    // that the server is busy, never sooner.
    int busy = 0;
    for (auto& client : clients) {
        ParsedReply reply;
        EXPECT_EQ(client->Read(120000, reply), RawClient::kReply);
        EXPECT_TRUE(reply.status == 200 || reply.status == 503) << reply.status;
        busy += reply.status == 503;
    }
    const std::uint64_t burst = NowMs() - start;
    EXPECT_LT(busy, kWrong);
    if (busy > 0) {
        EXPECT_GE(burst, platform::kMaxLogonWaitMs) << busy << " answered busy before their turn was due";
    }
    std::printf("[ logons ] one failed logon %llu ms; %d at once %llu ms; the slowest plain GET meanwhile %llu ms\n",
                static_cast<unsigned long long>(oneLogon), kWrong, static_cast<unsigned long long>(burst),
                static_cast<unsigned long long>(plain));
    EXPECT_LT(plain * 4, burst) << "a plain GET waited behind the logons";
}

// The connection's account cannot be taken again after a request that
// logged another account on: the connection ends rather than serve its next
// request as that account.
TEST_F(NTAuthTest, AKeptAliveConnectionWhoseAccountCannotBeTakenAgainEnds)
{
    WriteDocuments();
    AddNTServer(true).SetDword("KeepAliveTimeout", 10);
    StartServers();

    const std::string mine = "GET /" + m_owner + ".txt HTTP/1.0\r\nConnection: keep-alive\r\n";
    RawClient client(m_port);
    ParsedReply reply;
    ASSERT_TRUE(client.Send("GET /public.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_EQ(client.Read(10000, reply), RawClient::kReply);
    ASSERT_EQ(reply.status, 200);
    // From the owner back to the anonymous account, no thread can switch.
    static uid_t s_owner, s_anonymous;
    s_owner = UidOf(m_owner);
    s_anonymous = UidOf(m_anonymous);
    platform::SetSwitchFailureForTesting([](platform::UserId uid) { return uid == s_anonymous && ::geteuid() == s_owner; });
    ASSERT_TRUE(client.Send(mine + "Authorization: Basic " + BasicCredentials(m_owner + ":" + Password(m_owner)) + "\r\n\r\n"));
    EXPECT_EQ(client.Read(10000, reply), RawClient::kReply);
    EXPECT_EQ(reply.body, "for " + m_owner);
    // The server may have closed already: the send may fail, the read says.
    static_cast<void>(client.Send(mine + "\r\n"));
    const RawClient::Outcome next = client.Read(10000, reply);
    platform::SetSwitchFailureForTesting(nullptr);
    EXPECT_EQ(next, RawClient::kClosed) << "served as " << reply.status << ": " << reply.body;
}

// Right and wrong passwords of two accounts from more addresses than there
// are logon threads, so every thread checks at once. A wrong one is the
// other account's password: a check that read the other account's entry
// would let it in (anonymous requests run as a third account, which may
// read neither document), or refuse a right one, or serve the other's.
TEST_F(NTAuthTest, ACrowdOfRightAndWrongLogonsOnEveryLogonThreadIsNeverMistaken)
{
    const std::string other = "velmora-nt-" + std::to_string(::getpid());
    CreateTestAccounts({other}, Password, m_created);
    WriteDocuments();
    WriteOwnedFile(m_root + "/" + other + ".txt", "for " + other, other);
    AddNTServer(true);
    StartServers();

    constexpr int kAddresses = 2 * static_cast<int>(platform::kLogonThreads);
    constexpr int kRounds = 6;
    const std::string accounts[2] = {m_owner, other};
    std::vector<std::string> mistakes;
    const int mistaken = LogonCrowdMistakes(
        kAddresses, kRounds, accounts, Password,
        [&](int a, const std::string& user, const std::string& password, bool right) {
            RunResult curl = RunProgram({"curl", "-s", "--max-time", "60", "--interface", "127.0.1." + std::to_string(a + 1),
                                         "-w", "\n%{http_code}", "-u", user + ":" + password, URL(m_port, "/" + user + ".txt")},
                                        m_dir / ("crowd-" + std::to_string(a) + ".out"));
            const std::string expected = right ? "for " + user + "\n200" : "401";
            const std::size_t cut = curl.output.rfind('\n');
            const std::string got = right ? curl.output : curl.output.substr(cut == std::string::npos ? 0 : cut + 1);
            return got == expected ? std::string() : curl.output;
        },
        &mistakes);
    EXPECT_EQ(mistaken, 0);
    for (const std::string& mistake : mistakes)
        EXPECT_EQ(mistake, "");
}

// A reload that names an anonymous account where none was: no anonymous
// request from then on may run as the server, whose document it could read.
TEST_F(NTAuthTest, AnAnonymousRequestDuringAReloadThatNamesItsAccountNeverRunsAsTheServer)
{
    constexpr int kRequests = 5;
    WriteDocuments();
    platform::RegistryKey server = AddNTServer(false);
    StartServers();
    ASSERT_EQ(Status({}, "/server.txt"), "200") << "without an account, anonymous requests run as the server";

    NameAnonymousAccount(server);
    Touch();
    for (int i = 0; i < kRequests; ++i)
        EXPECT_EQ(Status({}, "/server.txt"), "401") << "request " << i << " after the edit ran as the server";
    EXPECT_EQ(Curl({URL(m_port, "/" + m_anonymous + ".txt")}).output, "for " + m_anonymous);
}

} // namespace
