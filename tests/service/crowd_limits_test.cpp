// The real velmorad at a descriptor limit of 1,024, beside crowds that
// reopen what the server closes: the clients that give way are the ones
// that cost and give nothing, never the honest ones that use their
// connections, however many stand behind one address.

#include "client_limits_fixture.h"
#include "e2e/raw_client.h"
#include "eventually.h"
#include "logon_flood.h"
#include "platform/clock.h"
#include "test_account.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
// Connections from many loopback addresses kept open in one phase, each
// opened again (in the same phase) as soon as the server ends it.
class Crowd {
public:
    enum class Kind { Silent, KeptAlive };
    // request: what each sends once connected (nothing when empty); the
    // replies are read and dropped.
    Crowd(std::uint16_t port, int size, int addresses, std::string request)
        : m_port(port), m_addresses(addresses), m_request(std::move(request)), m_fds(size, -1)
    {
        for (int i = 0; i < size; ++i)
            Open(i);
        m_thread = std::thread([this] { Run(); });
    }
    ~Crowd()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            if (fd >= 0)
                ::close(fd);
    }
    Crowd(const Crowd&) = delete;
    Crowd& operator=(const Crowd&) = delete;

    long Reopened() const { return m_reopened.load(); }

private:
    void Open(int i)
    {
        m_fds[i] = ConnectFrom("127.0.1." + std::to_string(1 + i % m_addresses), m_port);

        if (m_fds[i] >= 0 && !m_request.empty())
            e2e::SendAll(m_fds[i], m_request);
    }
    void Run()
    {
        std::vector<pollfd> watched(m_fds.size());
        const std::uint64_t end = platform::MonotonicMs() + kFloodLimitMs;
        while (!m_stop && platform::MonotonicMs() < end) {
            for (std::size_t i = 0; i < m_fds.size(); ++i)
                watched[i] = {m_fds[i], POLLIN, 0};
            // The interval paces the reopening, not a wait for a result.
            if (::poll(watched.data(), watched.size(), 20) <= 0)
                continue;
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (m_fds[i] >= 0 && watched[i].revents == 0)
                    continue;
                char buffer[4096];
                if (m_fds[i] >= 0 && ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    continue;
                if (m_fds[i] >= 0)
                    ::close(m_fds[i]);
                Open(static_cast<int>(i));
                ++m_reopened;
            }
        }
    }

    std::uint16_t m_port;
    int m_addresses;
    std::string m_request;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_reopened{0};
    std::thread m_thread;
};

// Reads one reply of Content-Length to the end within boundMs; false when
// the connection ended or nothing whole came.
bool ReadReply(int fd, std::uint64_t boundMs, std::string* status = nullptr)
{
    std::string text;
    const std::uint64_t end = platform::MonotonicMs() + boundMs;
    for (;;) {
        const std::size_t head = text.find("\r\n\r\n");
        if (head != std::string::npos) {
            const char* length = ::strcasestr(text.c_str(), "\r\nContent-Length:");
            const std::size_t body = length ? std::strtoul(length + 17, nullptr, 10) : 0;
            if (text.size() >= head + 4 + body) {
                if (status)
                    *status = text.substr(9, 3);
                return true;
            }
        }
        const std::uint64_t now = platform::MonotonicMs();
        pollfd watched{fd, POLLIN, 0};
        if (now >= end || ::poll(&watched, 1, static_cast<int>(end - now)) <= 0)
            return false;
        char buffer[65536];
        const long got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// A page asked for on a connection kept alive, as a browser asks.
const std::string kGetKeptAlive = "GET / HTTP/1.1\r\nHost: site\r\nConnection: keep-alive\r\n\r\n";

// Users that keep their connections alive and load a page on each of them
// at once, round after round, as browsers do: a request that meets a closed
// connection (or no reply) is made once more on a fresh one. Returns the
// requests that failed on the fresh one too.
int BrowseRounds(std::uint16_t port, const std::vector<std::string>& sources, int rounds, int* requests)
{
    const std::uint64_t bound = UnderLoadMs(10000);
    std::vector<int> fds;
    for (const std::string& source : sources)
        fds.push_back(ConnectFrom(source, port));
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            // A user's pace: the connections stand idle between pages.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        std::vector<bool> sent(fds.size());
        for (std::size_t i = 0; i < fds.size(); ++i)
            sent[i] = fds[i] >= 0 && e2e::SendAll(fds[i], kGetKeptAlive);
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ++*requests;
            if (sent[i] && ReadReply(fds[i], bound))
                continue;
            if (fds[i] >= 0)
                ::close(fds[i]);
            fds[i] = ConnectFrom(sources[i], port);
            std::string status;
            if (fds[i] < 0 || !e2e::SendAll(fds[i], kGetKeptAlive) || !ReadReply(fds[i], bound, &status) ||
                status != "200")
                ++failed;
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    return failed;
}

class CrowdLimitsTest : public ClientLimitsTest {};

// Honest users beside a crowd spread over 200 addresses that fills every
// descriptor: browsers of six connections each, or hundreds of users
// behind one address, are all served.
TEST_F(CrowdLimitsTest, AtTheLimitHonestUsersAreServedBesideACrowdOfManyAddresses)
{
    struct Case {
        const char* name;
        std::uint32_t fibers;
        Crowd::Kind crowd;
        int crowdSize;
        int crowdAddresses;
        // Honest users: their number, connections each, and whether they
        // share one address.
        int users;
        int connections;
        bool behindOneAddress;
    };
    const Case cases[] = {
        {"browsers of six beside silent connections, threads", 0, Crowd::Kind::Silent, 1100, 200, 20, 6, false},
        {"browsers of six beside kept-alive idlers, fibers", 1, Crowd::Kind::KeptAlive, 1100, 200, 20, 6, false},
        {"300 users behind one address beside silent connections, fibers", 1, Crowd::Kind::Silent, 1500, 200, 300,
         1, true},
        {"300 users behind one address beside silent connections of 10 addresses, threads", 0, Crowd::Kind::Silent,
         1500, 10, 300, 1, true},
    };
    if (!e2e::RaiseOpenFileLimit(4096))
        GTEST_SKIP() << "the hard limit on open files is below 4096";
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("KeepAliveTimeout", 300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.SetDword("UseFibers", c.fibers);
        std::filesystem::remove(m_dir / "home/log/Velmora.log");
        const pid_t service = StartAtTheLimit();
        ASSERT_GT(service, 0);

        const char* idle = "GET / HTTP/1.1\r\nHost: crowd\r\nConnection: keep-alive\r\n\r\n";
        Crowd crowd(m_port, c.crowdSize, c.crowdAddresses, c.crowd == Crowd::Kind::KeptAlive ? idle : "");
        EXPECT_TRUE(Filled(service)) << OpenDescriptorsOf(service) << " descriptors open";
        std::vector<std::string> sources;
        for (int user = 0; user < c.users; ++user)
            for (int k = 0; k < c.connections; ++k)
                sources.push_back(c.behindOneAddress ? "127.0.2.1" : "127.0.2." + std::to_string(1 + user));
        int requests = 0;
        const int failed = BrowseRounds(m_port, sources, 3, &requests);
        std::printf("%s: %d of %d requests failed on a fresh connection too; the crowd reopened %ld times\n", c.name,
                    failed, requests, crowd.Reopened());
        EXPECT_EQ(failed, 0);
        if (c.crowd == Crowd::Kind::Silent) {
            // A newcomer of the crowd's own is told why it is refused, once
            // the crowd has taken the places the users just gave back:
            // below the limit it is served as any.
            Got refused;
            Eventually(
                [&] {
                    refused = GetFromElsewhere(m_port, "/", "127.0.1.1");
                    return refused.status != "200";
                },
                UnderLoadMs(10000));
            EXPECT_EQ(refused.status, "503") << "curl exit " << refused.curlExit;
            EXPECT_NE(refused.body.find("out of connections"), std::string::npos) << refused.body;
            EXPECT_EQ(Occurrences(Log(), "] Out of descriptors: newcomers of addresses holding silent or slow"), 1u)
                << Log();
        }
        Remove();
    }
}

// A listener on 127.0.0.1 that echoes whatever its clients send, on a
// thread of its own, until destroyed.
class EchoServer {
public:
    EchoServer()
    {
        m_listener = e2e::ListenLoopback(4096, &m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~EchoServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;
    std::uint16_t Port() const { return m_port; }

private:
    void Run()
    {
        std::vector<pollfd> watched{{m_listener, POLLIN, 0}};
        const std::uint64_t end = platform::MonotonicMs() + kFloodLimitMs;
        while (!m_stop && platform::MonotonicMs() < end) {
            if (::poll(watched.data(), watched.size(), 20) <= 0)
                continue;
            for (std::size_t i = watched.size(); i-- > 1;) {
                if (watched[i].revents == 0)
                    continue;
                char buffer[4096];
                const long got = ::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got > 0 && e2e::SendAll(watched[i].fd, std::string(buffer, static_cast<std::size_t>(got))))
                    continue;
                ::close(watched[i].fd);
                watched.erase(watched.begin() + static_cast<long>(i));
            }
            if (watched[0].revents != 0) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    watched.push_back({fd, POLLIN, 0});
            }
        }
        for (std::size_t i = 1; i < watched.size(); ++i)
            ::close(watched[i].fd);
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Tunnels through the proxy that relay a kilobyte every half second, from
// one address, beside idle tunnels of 200 addresses reopened as they are
// closed: the idle ones give way, the ones moving data never.
TEST_F(CrowdLimitsTest, AtTheLimitTunnelsMovingDataOutlastIdleOnes)
{
    constexpr int kMoving = 20;
    constexpr int kIdle = 600;
    constexpr int kRounds = 10;
    if (!e2e::RaiseOpenFileLimit(4096))
        GTEST_SKIP() << "the hard limit on open files is below 4096";
    EchoServer echo;
    ASSERT_NE(echo.Port(), 0);
    const std::uint16_t proxyPort = e2e::FreePort();
    platform::RegistryKey proxy = Key("HTTPProxy");
    proxy.SetDword("Port", proxyPort);
    proxy.SetDword("Address", htonl(INADDR_LOOPBACK));
    proxy.SetDword("ConnTimeout", 300);
    proxy.SetDword("Enabled", 1);
    proxy.SetString("RootDir", m_dir / "cache/");
    Key("HTTPProxy\\ACL").SetString("0", "Allow-user: *,*,127.0.*.*");
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(echo.Port()) + " HTTP/1.0\r\n\r\n";
    const std::string kilobyte(1024, 'k');
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(fibers ? "fibers" : "threads");
        proxy.SetDword("UseFibers", fibers);
        const pid_t service = StartAtTheLimit();
        ASSERT_GT(service, 0);

        const std::uint64_t bound = UnderLoadMs(10000);
        // Each exchange: a kilobyte out, the same back; false once broken.
        auto exchange = [&](int fd) {
            if (!e2e::SendAll(fd, kilobyte))
                return false;
            std::string back;
            const std::uint64_t end = platform::MonotonicMs() + bound;
            while (back.size() < kilobyte.size()) {
                const std::uint64_t now = platform::MonotonicMs();
                pollfd watched{fd, POLLIN, 0};
                char buffer[2048];
                long got = 0;
                if (now >= end || ::poll(&watched, 1, static_cast<int>(end - now)) <= 0 ||
                    (got = ::recv(fd, buffer, sizeof buffer, 0)) <= 0)
                    return false;
                back.append(buffer, static_cast<std::size_t>(got));
            }
            return true;
        };
        std::vector<int> moving;
        for (int i = 0; i < kMoving; ++i) {
            const int fd = ConnectFrom("127.0.3.1", proxyPort);
            ASSERT_GE(fd, 0);
            moving.push_back(fd);
            ASSERT_TRUE(e2e::SendAll(fd, connect));
            ASSERT_TRUE(ReadReply(fd, bound));
            ASSERT_TRUE(exchange(fd));
        }
        // Each tunnel moves data at its own pace from before the crowd comes
        // until the end.
        std::atomic<bool> stop{false};
        std::atomic<int> broken{0};
        std::atomic<int> exchanges{0};
        std::vector<std::thread> movers;
        for (int fd : moving) {
            movers.emplace_back([&, fd] {
                const std::uint64_t end = platform::MonotonicMs() + kFloodLimitMs;
                while (!stop && platform::MonotonicMs() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    if (!exchange(fd)) {
                        ++broken;
                        return;
                    }
                    ++exchanges;
                }
            });
        }
        // Under way before the crowd comes, as a download or a call would be.
        EXPECT_TRUE(Eventually([&] { return exchanges >= 2 * kMoving; }, UnderLoadMs(30000)));
        {
            Crowd idle(proxyPort, kIdle, 200, connect);
            EXPECT_TRUE(Filled(service)) << OpenDescriptorsOf(service) << " descriptors open";
            // Rounds with the server full and the idle tunnels giving way.
            const int from = exchanges;
            EXPECT_TRUE(Eventually([&] { return exchanges + broken * kRounds >= from + kRounds * kMoving; },
                                   UnderLoadMs(60000)));
            stop = true;
            for (std::thread& mover : movers)
                mover.join();
            std::printf("%d of %d tunnels moving data broken beside %d idle ones reopened %ld times (%s)\n",
                        broken.load(), kMoving, kIdle, idle.Reopened(), fibers ? "fibers" : "threads");
            EXPECT_GT(idle.Reopened(), 0) << "nothing gave way";
        }
        EXPECT_EQ(broken, 0);
        for (int fd : moving)
            ::close(fd);
        Remove();
    }
}

// Viewers of a room that says a short line every 3 s, from one address,
// beside kept-alive idlers of 200 addresses reopened as they are closed and
// viewers of another address that never read: the ones that never read
// give way, the ones taking all the room says never, however little it says.
TEST_F(CrowdLimitsTest, AtTheLimitViewersOfAQuietRoomOutlastOnesThatNeverRead)
{
    constexpr int kViewers = 20;
    constexpr int kDeaf = 20;
    constexpr int kLines = 5;
    if (!e2e::RaiseOpenFileLimit(4096))
        GTEST_SKIP() << "the hard limit on open files is below 4096";
    const std::uint16_t chat = e2e::FreePort();
    platform::RegistryKey room = Room(chat);
    room.SetDword("Enabled", 1);
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("KeepAliveTimeout", 300);
    const std::string view = "&realtime=on&numlines=2 HTTP/1.0\r\n\r\n";
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(fibers ? "fibers" : "threads");
        m_server.SetDword("UseFibers", fibers);
        room.SetDword("UseFibers", fibers);
        const pid_t service = StartAtTheLimit();
        ASSERT_GT(service, 0);
        ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(chat, "/Join").status == "200"; }, 30000));

        // Said once before they come: the first page of each is larger than
        // the window of the ones that never read.
        auto post = [&](const std::string& text) {
            const std::string body = "name=poster&text=" + text;
            const int fd = ConnectFrom("127.0.0.5", chat);
            std::string status;
            const bool posted = fd >= 0 &&
                                e2e::SendAll(fd, "POST /Chat HTTP/1.0\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body) &&
                                ReadReply(fd, UnderLoadMs(10000), &status) && status == "200";
            if (fd >= 0)
                ::close(fd);
            return posted;
        };
        ASSERT_TRUE(post(std::string(4096, 'w')));
        std::vector<int> viewers;
        std::vector<int> deaf;
        for (int i = 0; i < kViewers + kDeaf; ++i) {
            const bool reads = i < kViewers;
            const int fd = ConnectFrom(reads ? "127.0.3.1" : "127.0.3.2", chat, reads ? 0 : 2048);
            ASSERT_GE(fd, 0);
            ASSERT_TRUE(e2e::SendAll(fd, "GET /View?name=v" + std::to_string(i) + view));
            (reads ? viewers : deaf).push_back(fd);
        }
        // The room says a short line every 3 s; its viewers read all of it
        // as it comes, until one ends.
        std::atomic<bool> stop{false};
        std::atomic<int> said{0};
        std::atomic<int> broken{0};
        std::vector<std::atomic<std::size_t>> got(kViewers);
        std::thread poster([&] {
            const std::uint64_t end = platform::MonotonicMs() + kFloodLimitMs;
            for (int n = 0; !stop && platform::MonotonicMs() < end; ++n) {
                said += post("line" + std::to_string(n));
                // The room's pace, not a wait for a result.
                std::this_thread::sleep_for(std::chrono::milliseconds(3000));
            }
        });
        std::thread reader([&] {
            std::vector<pollfd> watched(viewers.size());
            while (!stop && broken == 0) {
                for (std::size_t i = 0; i < viewers.size(); ++i)
                    watched[i] = {viewers[i], POLLIN, 0};
                if (::poll(watched.data(), watched.size(), 20) <= 0)
                    continue;
                for (std::size_t i = 0; i < viewers.size(); ++i) {
                    char buffer[16384];
                    const long n = watched[i].revents ? ::recv(viewers[i], buffer, sizeof buffer, MSG_DONTWAIT) : -1;
                    if (n > 0)
                        got[i] += static_cast<std::size_t>(n);
                    else if (watched[i].revents)
                        ++broken;
                }
            }
        });
        std::vector<std::size_t> before;
        {
            Crowd idle(m_port, 1100, 200, kGetKeptAlive);
            EXPECT_TRUE(Filled(service)) << OpenDescriptorsOf(service) << " descriptors open";
            // Lines said with the server full and the idlers giving way.
            const int from = said;
            before.assign(got.begin(), got.end());
            EXPECT_TRUE(Eventually([&] { return said >= from + kLines || broken > 0; }, UnderLoadMs(60000)));
            stop = true;
            poster.join();
            reader.join();
            std::printf("%d of %d viewers of a room saying a line every 3 s broken beside idlers reopened %ld times "
                        "(%s)\n",
                        broken.load(), kViewers, idle.Reopened(), fibers ? "fibers" : "threads");
            EXPECT_GT(idle.Reopened(), 0) << "nothing gave way";
        }
        EXPECT_EQ(broken, 0);
        // What the room said meanwhile reached each.
        for (int i = 0; i < kViewers && broken == 0; ++i)
            EXPECT_GT(got[i], before[i]) << "viewer " << i;
        // Each that never read was ended: read now, its stream stops.
        int ended = 0;
        for (int fd : deaf) {
            const std::uint64_t end = platform::MonotonicMs() + UnderLoadMs(10000);
            char buffer[16384];
            long n = 1;
            for (pollfd watched{fd, POLLIN, 0}; n > 0 && platform::MonotonicMs() < end;) {
                if (::poll(&watched, 1, 100) > 0)
                    n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            }
            ended += n <= 0;
        }
        EXPECT_EQ(ended, kDeaf);
        for (int fd : viewers)
            ::close(fd);
        for (int fd : deaf)
            ::close(fd);
        Remove();
    }
}

// Readers of a large file from one address arrive at once and touch the
// limit, then read it all and stay kept alive: that address is served
// again, for the count of its connections is no cost, however near the
// limit they keep it.
TEST_F(CrowdLimitsTest, OnceABurstHasTouchedTheLimitItsAddressIsServedAgain)
{
    constexpr int kReaders = 1000;
    if (!e2e::RaiseOpenFileLimit(4096))
        GTEST_SKIP() << "the hard limit on open files is below 4096";
    e2e::WriteFile(m_root + "/big.htm", std::string(512 * 1024, 'b'));
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("KeepAliveTimeout", 300);
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(fibers ? "fibers" : "threads");
        m_server.SetDword("UseFibers", fibers);
        const pid_t service = StartAtTheLimit();
        ASSERT_GT(service, 0);

        std::vector<int> readers;
        for (int i = 0; i < kReaders; ++i) {
            const int fd = ConnectFrom("127.0.0.1", m_port, 4096);
            ASSERT_GE(fd, 0) << "reader " << i;
            readers.push_back(fd);
            e2e::SendAll(fd, "GET /big.htm HTTP/1.1\r\nHost: site\r\nConnection: keep-alive\r\n\r\n");
        }
        EXPECT_TRUE(Filled(service)) << OpenDescriptorsOf(service) << " descriptors open";
        // Every reader takes its reply now; those answered stay kept alive.
        std::vector<int> kept;
        for (int fd : readers) {
            std::string status;
            if (ReadReply(fd, UnderLoadMs(60000), &status) && status == "200")
                kept.push_back(fd);
            else
                ::close(fd);
        }
        EXPECT_GE(kept.size(), kReaders / 2u);
        const Got got = GetFromElsewhere(m_port, "/", "127.0.0.1");
        EXPECT_EQ(got.status, "200") << "curl exit " << got.curlExit;
        std::printf("after %d readers from one address (%s), %zu of them kept alive: %s for another of its clients\n",
                    kReaders, fibers ? "fibers" : "threads", kept.size(), got.status.c_str());
        for (int fd : kept)
            ::close(fd);
        Remove();
    }
}

// Thread mode and no crowd: kept-alive users up to what the limit leaves
// after the reserve keep their connections, none closed for another.
TEST_F(CrowdLimitsTest, InThreadModeKeptAliveUsersUpToTheLimitKeepTheirConnections)
{
    constexpr int kUsers = 800;
    if (!e2e::RaiseOpenFileLimit(kUsers + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kUsers + 256;
    m_server.SetDword("UseFibers", 0);
    m_server.SetDword("KeepAliveTimeout", 300);
    const pid_t service = StartAtTheLimit();
    ASSERT_GT(service, 0);
    const std::uint64_t bound = UnderLoadMs(10000);
    std::vector<int> users;
    for (int i = 0; i < kUsers; ++i) {
        const int fd = ConnectFrom("127.0.1." + std::to_string(1 + i % 100), m_port);
        ASSERT_GE(fd, 0) << "user " << i;
        users.push_back(fd);
        ASSERT_TRUE(e2e::SendAll(fd, kGetKeptAlive) && ReadReply(fd, bound)) << "user " << i;
    }
    int closed = 0;
    for (int fd : users)
        closed += !(e2e::SendAll(fd, kGetKeptAlive) && ReadReply(fd, bound));
    EXPECT_EQ(closed, 0) << "of " << kUsers << " connections closed under them; " << OpenDescriptorsOf(service)
                         << " descriptors open";
    for (int fd : users)
        ::close(fd);
    Remove();
}

// The server held at the limit by kept-alive idlers of 200 addresses, which
// may give way: every honest logon with credentials is checked and served,
// the first one's start of the logon checker included, for what the check
// opens in the server comes from the descriptors kept in reserve.
TEST_F(CrowdLimitsTest, AtTheLimitHonestLogonsAreCheckedBesideKeptAliveIdlers)
{
    constexpr int kLogons = 17;
    if (!e2e::RaiseOpenFileLimit(4096))
        GTEST_SKIP() << "the hard limit on open files is below 4096";
    MadeTestAccounts accounts;
    const std::string user = TestAccountName("cl");
    CreateTestAccounts({user}, TestAccountPassword, accounts.names);
    if (IsSkipped() || HasFatalFailure())
        return;
    e2e::WriteFile(m_root + "/mine.htm", "the user's own\n");
    const passwd* entry = ::getpwnam(user.c_str());
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(::chown((m_root + "/mine.htm").c_str(), entry->pw_uid, entry->pw_gid), 0);
    ASSERT_EQ(::chmod((m_root + "/mine.htm").c_str(), 0600), 0);
    ::chmod(m_dir.Path().c_str(), 0755);
    ::chmod(m_root.c_str(), 0755);
    m_server.SetDword("UseNTAuthentication", 1);
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("KeepAliveTimeout", 300);
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(fibers ? "fibers" : "threads");
        m_server.SetDword("UseFibers", fibers);
        const pid_t service = StartAtTheLimit();
        ASSERT_GT(service, 0);
        Crowd crowd(m_port, 1100, 200, kGetKeptAlive);
        EXPECT_TRUE(Filled(service)) << OpenDescriptorsOf(service) << " descriptors open";
        int served = 0;
        std::string refusal;
        // Heads and all: a logon not served shows what the server answered.
        for (int i = 0; i < kLogons; ++i) {
            e2e::RunResult curl = e2e::RunProgram(
                {"curl", "-s", "-i", "--max-time", "30", "--interface", "127.0.0.2", "-u",
                 user + ":" + TestAccountPassword(user), "http://127.0.0.1:" + std::to_string(m_port) + "/mine.htm"},
                m_dir / "logon.out");
            if (std::string_view(curl.output).ends_with("\r\n\r\nthe user's own\n"))
                ++served;
            else
                refusal = "curl exit " + std::to_string(curl.exitCode) + ": " + curl.output;
        }
        std::printf("%s: %d of %d honest logons served beside kept-alive idlers at the limit\n",
                    fibers ? "fibers" : "threads", served, kLogons);
        EXPECT_EQ(served, kLogons) << refusal << Log();
        Remove();
    }
}

// The server held at the limit by silent connections of 200 addresses
// before its first hit: the access log's first open and a CGI program's
// pipes take descriptors kept in reserve, so newcomers' hits are logged
// and the program answers.
TEST_F(CrowdLimitsTest, AtTheLimitTheAccessLogOpensAndAProgramRuns)
{
    if (!e2e::RaiseOpenFileLimit(4096))
        GTEST_SKIP() << "the hard limit on open files is below 4096";
    const std::string log = m_dir / "access.log";
    m_server.SetString("LogFile", log);
    m_server.SetDword("ConnTimeout", 300);
    platform::RegistryKey cgi = Key("HTTP\\CGIExt\\sh");
    cgi.SetString("CommandLine", "");
    cgi.SetString("WorkingDir", "");
    cgi.SetDword("ExecCGI", 1);
    cgi.SetDword("CGIProtocol", 0);
    e2e::WriteFile(m_root + "/run.sh", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nprogram ran\\n'\n");
    ASSERT_EQ(::chmod((m_root + "/run.sh").c_str(), 0755), 0);
    const std::string limit = std::to_string(kShellLimit);
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(fibers ? "fibers" : "threads");
        m_server.SetDword("UseFibers", fibers);
        std::filesystem::remove(log);
        const pid_t service = StartUnder(limit + ":" + limit);
        ASSERT_GT(service, 0);
        // Listening, and no hit yet: a connection that sends nothing is none.
        ASSERT_TRUE(Eventually([&] {
            const int fd = ConnectFrom("127.0.0.3", m_port);
            if (fd >= 0)
                ::close(fd);
            return fd >= 0;
        }, 30000));
        Crowd crowd(m_port, 1100, 200, "");
        EXPECT_TRUE(Filled(service)) << OpenDescriptorsOf(service) << " descriptors open";
        const Got page = GetFromElsewhere(m_port, "/");
        const Got program = GetFromElsewhere(m_port, "/run.sh");
        EXPECT_EQ(page.body, "service page\n") << "curl exit " << page.curlExit;
        EXPECT_EQ(program.body, "program ran\n") << program.status << ", curl exit " << program.curlExit;
        EXPECT_TRUE(Eventually(
            [&] {
                const std::string lines = e2e::ReadFile(log);
                return lines.find("GET / ") != std::string::npos && lines.find("GET /run.sh ") != std::string::npos;
            },
            UnderLoadMs(10000)))
            << "access log: " << e2e::ReadFile(log) << "\n" << Log();
        Remove();
    }
}

} // namespace
