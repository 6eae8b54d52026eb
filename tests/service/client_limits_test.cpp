// The real velmorad started as a login shell starts it (a soft limit of
// 1,024 open descriptors) against crowds from one address: it lifts its
// limit, cuts trickled chat bodies as the HTTP port cuts its own, and when
// descriptors run out all the same, a new client from elsewhere is served.

#include "basic_credentials.h"
#include "client_limits_fixture.h"
#include "drip_clients.h"
#include "e2e/e2e_server.h"
#include "e2e/raw_client.h"
#include "eventually.h"
#include "framework/client_rates.h"
#include "framework/error_reply.h"
#include "framework/slow_heads.h"
#include "framework/worker_pool.h"
#include "framework/wsocket.h"
#include "logon_flood.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/logon_queue.h"
#include "platform/service.h"
#include "service_process.h"
#include "service_site_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace {

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> OpenFileLimits(pid_t process)
{
    std::ifstream limits("/proc/" + std::to_string(process) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream words(line.substr(14));
            std::string soft;
            std::string hard;
            words >> soft >> hard;
            return {soft, hard};
        }
    }
    return {};
}



// Reads until the text holds part (true) or nothing more comes within 10 s.
bool ReadUntil(int fd, const std::string& part)
{
    std::string text;
    char buffer[4096];
    while (text.find(part) == std::string::npos) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 10000) <= 0)
            return false;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Every connection has bytes to read, or was closed.
bool AllReadable(const std::vector<int>& fds)
{
    for (int fd : fds) {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, 0) == 0)
            return false;
    }
    return true;
}

// An origin on 127.0.0.1 that answers every request with a reply head and
// then a byte a second, for as long as the test runs.
class TrickleOrigin {
public:
    TrickleOrigin()
    {
        m_listener = e2e::ListenLoopback(4096, &m_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~TrickleOrigin()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_clients)
            ::close(fd);
        ::close(m_listener);
    }
    TrickleOrigin(const TrickleOrigin&) = delete;
    TrickleOrigin& operator=(const TrickleOrigin&) = delete;
    std::uint16_t Port() const { return m_port; }

private:
    void Run()
    {
        for (std::uint64_t next = platform::MonotonicMs(); !m_stop;) {
            pollfd listening{m_listener, POLLIN, 0};
            const std::uint64_t now = platform::MonotonicMs();
            if (::poll(&listening, 1, now < next ? static_cast<int>(next - now) : 0) > 0) {
                const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0 && e2e::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n"))
                    m_clients.push_back(fd);
                else if (fd >= 0)
                    ::close(fd);
                continue;
            }
            // The pace of the trickle, not a wait for a result.
            next = platform::MonotonicMs() + 1000;
            for (int fd : m_clients)
                ::send(fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::vector<int> m_clients;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Connections to 127.0.0.1:port still waiting for an answer to their SYN.
int ConnectsUnansweredTo(std::uint16_t port)
{
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        fields >> slot >> local >> remote >> state;
        if (remote == wanted && state == "02")
            ++count;
    }
    return count;
}

TEST_F(ClientLimitsTest, AStartUnderALoginShellsLimitRaisesItToTheHardLimit)
{
    pid_t service = StartUnder(std::to_string(kShellLimit) + ":");
    ASSERT_GT(service, 0);
    auto [soft, hard] = OpenFileLimits(service);
    if (hard == std::to_string(kShellLimit))
        GTEST_SKIP() << "the hard limit on open files is the login shell's soft one";
    EXPECT_EQ(soft, hard);
}

TEST_F(ClientLimitsTest, TrickledChatBodiesAreCutAndOthersAreServedMeanwhile)
{
    constexpr int kBodies = 1000;
    if (!e2e::RaiseOpenFileLimit(kBodies + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kBodies + 256;
    std::uint16_t chat = e2e::FreePort();
    // Its waits far beyond the test: a trickle renews them at every byte.
    Room(chat).SetDword("Enabled", 1);
    ASSERT_GT(StartUnder(std::to_string(kShellLimit) + ":"), 0);
    ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(chat, "/Join").status == "200"; }, 30000));

    // Each declares a body far longer than it sends, then sends a byte a
    // second: below any upload's pace, above the per-read time-out's.
    std::vector<std::string> starts(kBodies, "POST /Chat HTTP/1.0\r\nContent-Length: 8192\r\n\r\nname=");
    DripClients drips(chat, starts, 1000);
    ASSERT_EQ(drips.Connected(), kBodies);
    ASSERT_TRUE(Eventually([&] { return drips.Rounds() >= 5; }, 60000));

    // Meanwhile the room and the web site answer another address at once.
    struct Case {
        std::uint16_t port;
        const char* path;
    };
    const Case cases[] = {{chat, "/Join"}, {m_port, "/"}};
    for (const Case& c : cases) {
        Got got = GetFromElsewhere(c.port, c.path);
        EXPECT_EQ(got.status, "200") << c.path << " unanswered";
        std::printf("GET %s from 127.0.0.2 beside %d trickled bodies: %.3f s\n", c.path, kBodies, got.seconds);
    }
    // Every body is cut with a 408, as the HTTP port cuts its own: the ones
    // over the address's share at once, the rest when their pace runs out.
    const std::uint64_t began = platform::MonotonicMs();
    EXPECT_TRUE(Eventually([&] { return drips.Closed() == kBodies; }, 120000))
        << drips.Closed() << " of " << kBodies << " closed";
    std::printf("%d trickled bodies cut within %.1f s\n", drips.Closed(), (platform::MonotonicMs() - began) / 1000.0);
    EXPECT_EQ(drips.Replied(), static_cast<long>(kBodies * FormatErrorReply(408, {}, nullptr).size()));
}

TEST_F(ClientLimitsTest, AFloodPastTheDescriptorLimitLeavesANewClientServedAndIsSaidOnce)
{
    // Silent connections by the thousand where the hard limit leaves no
    // room to grow: only the oldest making room lets a newcomer in. No head
    // limit, and a time-out far beyond the test, so that nothing else
    // would close them.
    constexpr int kFlood = 1500;
    if (!e2e::RaiseOpenFileLimit(kFlood + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kFlood + 256;
    m_server.SetDword("HeaderTimeout", 0);
    m_server.SetDword("ConnTimeout", 300);
    const char* modes[] = {"threads", "fibers"};
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(modes[fibers]);
        m_server.SetDword("UseFibers", fibers);
        std::filesystem::remove(m_dir / "home/log/Velmora.log");
        const std::string limit = std::to_string(kShellLimit);
        ASSERT_GT(StartUnder(limit + ":" + limit), 0);
        ASSERT_EQ(GetFromElsewhere(m_port, "/").body, "service page\n");

        std::vector<int> flood;
        for (int i = 0; i < kFlood; ++i) {
            int fd = e2e::ConnectLoopback(m_port, false);
            ASSERT_GE(fd, 0) << "connection " << i;
            flood.push_back(fd);
        }
        Got got = GetFromElsewhere(m_port, "/");
        EXPECT_EQ(got.body, "service page\n") << "curl exit " << got.curlExit << "\n" << Log();
        std::printf("GET from 127.0.0.2 past %d silent connections (%s): %.3f s\n", kFlood, modes[fibers],
                    got.seconds);
        EXPECT_EQ(GetFromElsewhere(m_port, "/").body, "service page\n");
        for (int fd : flood)
            ::close(fd);

        const std::string log = Log();
        EXPECT_EQ(Occurrences(log, "] Out of descriptors (limit " + limit + "): "), 1u) << log;
        EXPECT_EQ(Occurrences(log, "] Descriptors stay limited to " + limit + " (the hard limit)"), 1u) << log;
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }
}

// One address (or a crowd of 200) fills the server past its descriptor
// limit in one phase or another, each connection having sent its request
// (or the start of a handshake), or keeping just above any time-out a few
// bytes at a time: a newcomer from another address is answered within a
// second all the same, with a file for its reply, and through the proxy
// too, even while the proxy's connects to an origin that never answers
// wait.
TEST_F(ClientLimitsTest, AtTheDescriptorLimitACrowdFromOneAddressGivesWayToANewcomer)
{
    constexpr int kLimit = 1024;
    enum class Kind { Viewers, Tunnels, KeptAlive, Hellos, Readers, Bodies, Trickles, TrickledFetches, PiecedHeads };
    struct Case {
        const char* name;
        Kind kind;
        std::uint32_t fibers;
        int crowd;
        // Proxy fetches from an origin that never answers are under way,
        // one of them having found no descriptor left.
        bool hungFetch = false;
    };
    const Case cases[] = {
        {"chat viewers that never read", Kind::Viewers, 1, 1100},
        {"idle CONNECT tunnels", Kind::Tunnels, 1, 600},
        {"idle CONNECT tunnels and fetches from a silent origin, threads", Kind::Tunnels, 0, 600, true},
        {"idle CONNECT tunnels and fetches from a silent origin, fibers", Kind::Tunnels, 1, 600, true},
        {"kept-alive idlers, threads", Kind::KeptAlive, 0, 1100},
        {"kept-alive idlers, fibers", Kind::KeptAlive, 1, 1100},
        {"trickled SSL hellos", Kind::Hellos, 0, 1100},
        // Each of these keeps its request alive below any time-out.
        {"readers taking nothing of a large file, threads", Kind::Readers, 0, 1100},
        {"readers taking nothing of a large file, fibers", Kind::Readers, 1, 1100},
        {"bodies of a byte every 5 s from 200 addresses, threads", Kind::Bodies, 0, 1300},
        {"bodies of a byte every 5 s from 200 addresses, fibers", Kind::Bodies, 1, 1300},
        {"tunnels trickling a byte a second, threads", Kind::Trickles, 0, 600},
        {"tunnels trickling a byte a second, fibers", Kind::Trickles, 1, 600},
        {"fetches from an origin answering a byte a second, threads", Kind::TrickledFetches, 0, 650},
        {"fetches from an origin answering a byte a second, fibers", Kind::TrickledFetches, 1, 650},
        {"heads in pieces back to back from 200 addresses, threads", Kind::PiecedHeads, 0, 1100},
        {"heads in pieces back to back from 200 addresses, fibers", Kind::PiecedHeads, 1, 1100},
    };
    // What each keeps its connection for, as the server counts it: past the
    // phase's grace and a window, a crowd keeping below its floor is below
    // it by any measure.
    auto phaseOf = [](Kind kind) {
        return kind == Kind::Tunnels || kind == Kind::Trickles || kind == Kind::TrickledFetches
                   ? ClientPhase::Tunnel
               : kind == Kind::PiecedHeads ? ClientPhase::Head
                                           : ClientPhase::Busy;
    };
    e2e::WriteFile(m_root + "/big.htm", std::string(1 << 20, 'b'));
    TrickleOrigin trickle;
    std::vector<std::string> addresses;
    for (int i = 0; i < 200; ++i)
        addresses.push_back("127.0.1." + std::to_string(1 + i));
    // The largest crowd, or a crowd of fetches and the origin's ends of them.
    constexpr int kOwnDescriptors = 1300 + 256;
    if (!e2e::RaiseOpenFileLimit(kOwnDescriptors))
        GTEST_SKIP() << "the hard limit on open files is below " << kOwnDescriptors;
    if (e2e::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", m_dir / "key.pem",
                         "-out", m_dir / "cert.pem", "-days", "1", "-subj", "/CN=127.0.0.1"},
                        m_dir / "openssl.out")
            .exitCode != 0)
        GTEST_SKIP() << "openssl cannot make a key";

    // Tunnels lead to a listener that never accepts: the kernel completes
    // their connections all the same.
    WSocketBase far;
    ASSERT_EQ(far.Create(), 0);
    ASSERT_EQ(far.Bind(0, htonl(INADDR_LOOPBACK)), 0);
    ASSERT_EQ(far.Listen(4096), 0);
    std::uint16_t farPort = 0;
    std::uint32_t farAddress = 0;
    ASSERT_EQ(far.GetLocalAddress(&farAddress, &farPort), 0);

    // The proxy's newcomer fetches from an origin of the test's own, so its
    // upstream connection is not one more client of the crowd's address.
    WSocketBase origin;
    ASSERT_EQ(origin.Create(), 0);
    ASSERT_EQ(origin.Bind(0, htonl(INADDR_LOOPBACK)), 0);
    ASSERT_EQ(origin.Listen(16), 0);
    std::uint16_t originPort = 0;
    ASSERT_EQ(origin.GetLocalAddress(&farAddress, &originPort), 0);
    std::thread originThread([&origin] {
        for (;;) {
            int fd = ::accept(origin.GetHandle(), nullptr, nullptr);
            if (fd < 0)
                return;
            if (ReadUntil(fd, "\r\n\r\n"))
                e2e::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: 11\r\n\r\norigin page");
            ::close(fd);
        }
    });
    struct Join {
        WSocketBase& origin;
        std::thread& thread;
        ~Join()
        {
            origin.Shutdown();
            thread.join();
        }
    } join{origin, originThread};

    // An origin whose queue of one is full: the SYNs of a connect to it go
    // unanswered.
    std::uint16_t silentPort = 0;
    const int silent = e2e::ListenLoopback(0, &silentPort);
    ASSERT_GE(silent, 0);
    const int queued = ConnectFrom("127.0.0.1", silentPort);
    ASSERT_GE(queued, 0);
    ASSERT_TRUE(Eventually([&] {
        pollfd waiting{silent, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }, 10000));
    struct Closing {
        int first;
        int second;
        ~Closing()
        {
            ::close(first);
            ::close(second);
        }
    } closing{silent, queued};

    constexpr std::uint32_t kHeaderTimeout = 4;
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("KeepAliveTimeout", 300);
    m_server.SetDword("HeaderTimeout", kHeaderTimeout);
    const std::uint16_t sslPort = e2e::FreePort();
    m_server.SetDword("SSLPort", sslPort);
    m_server.SetString("PrivKey", e2e::ReadFile(m_dir / "key.pem"));
    m_server.SetString("SignedCert", e2e::ReadFile(m_dir / "cert.pem"));
    const std::uint16_t chat = e2e::FreePort();
    platform::RegistryKey room = Room(chat);
    const std::uint16_t proxyPort = e2e::FreePort();
    platform::RegistryKey proxy = Key("HTTPProxy");
    proxy.SetDword("Port", proxyPort);
    proxy.SetDword("Address", htonl(INADDR_LOOPBACK));
    proxy.SetDword("ConnTimeout", 300);
    proxy.SetString("RootDir", m_dir / "cache/");
    Key("HTTPProxy\\ACL").SetString("0", "Allow-user: *,*,127.0.0.*");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.SetDword("UseFibers", c.fibers);
        m_server.SetDword("UseSSL", c.kind == Kind::Hellos);
        // Heads sent in pieces are cut by no deadline: each is whole well within it.
        m_server.SetDword("HeaderTimeout", c.kind == Kind::PiecedHeads ? 30 : kHeaderTimeout);
        room.SetDword("Enabled", c.kind == Kind::Viewers || c.kind == Kind::Bodies);
        room.SetDword("UseFibers", c.fibers);
        proxy.SetDword("Enabled",
                       c.kind == Kind::Tunnels || c.kind == Kind::Trickles || c.kind == Kind::TrickledFetches);
        proxy.SetDword("UseFibers", c.fibers);
        const std::string limit = std::to_string(kLimit);
        const pid_t service = StartUnder(limit + ":" + limit);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000));

        std::vector<int> crowd;
        int unserved = 0;
        std::optional<DripClients> hellos;
        std::optional<DripClients> drips;
        const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(farPort) + " HTTP/1.0\r\n\r\n";
        if (c.kind == Kind::Hellos) {
            // The two-byte header of a 46-byte CLIENT-HELLO, then a byte a second.
            hellos.emplace(sslPort, std::vector<std::string>(c.crowd, std::string("\x80\x2e", 2)), 1000,
                           std::string("\x01", 1));
        } else if (c.kind == Kind::Bodies) {
            // Each declares a body far longer than it sends.
            drips.emplace(chat, std::vector<std::string>(c.crowd, "POST /Chat HTTP/1.0\r\nContent-Length: 8192\r\n\r\n"),
                          5000, std::vector<std::string>{"a"}, addresses);
        } else if (c.kind == Kind::Trickles) {
            drips.emplace(proxyPort, std::vector<std::string>(c.crowd, connect), 1000, std::vector<std::string>{"a"});
        } else if (c.kind == Kind::TrickledFetches) {
            drips.emplace(proxyPort,
                          std::vector<std::string>(c.crowd, "GET http://127.0.0.1:" + std::to_string(trickle.Port()) +
                                                                "/ HTTP/1.0\r\n\r\n"),
                          1000, std::vector<std::string>{""});
        } else if (c.kind == Kind::PiecedHeads) {
            // A head in three pieces over 1.8 s, the next one begun with the
            // end of the last: never idle, never a head for 2 s.
            const char* line = "GET / HTTP/1.1\r\n";
            drips.emplace(m_port, std::vector<std::string>(c.crowd, line), 600,
                          std::vector<std::string>{"Host: a\r\n", "Connection: keep-alive\r\n", std::string("\r\n") + line},
                          addresses);
        } else {
            for (int i = 0; i < c.crowd; ++i) {
                int fd = ConnectFrom("127.0.0.1",
                                     c.kind == Kind::Viewers   ? chat
                                     : c.kind == Kind::Tunnels ? proxyPort
                                                               : m_port,
                                     c.kind == Kind::Readers ? 4096 : 0);
                ASSERT_GE(fd, 0) << "connection " << i;
                crowd.push_back(fd);
                switch (c.kind) {
                case Kind::Viewers:
                    e2e::SendAll(fd, "GET /View?name=v" + std::to_string(i) +
                                         "&realtime=on&numlines=10 HTTP/1.0\r\n\r\n");
                    break;
                case Kind::Tunnels:
                    e2e::SendAll(fd, connect);
                    break;
                case Kind::Readers:
                    e2e::SendAll(fd, "GET /big.htm HTTP/1.1\r\nHost: a\r\n\r\n");
                    break;
                default:
                    // Each is served, an older one giving way for it at
                    // the limit; idle afterwards. They come 50 at a time,
                    // as fast as a crowd may: the youngest have been idle
                    // for less than a request takes to come.
                    e2e::SendAll(fd, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
                    if (crowd.size() % 50 == 0 || i + 1 == c.crowd) {
                        for (std::size_t k = (crowd.size() - 1) / 50 * 50; k < crowd.size(); ++k)
                            unserved += !ReadUntil(crowd[k], "service page\n");
                    }
                    break;
                }
            }
            // Each has had its answer (or was closed) before the newcomer
            // comes: the crowd's own burst of work is not what is timed.
            // (Idlers read theirs already.)
            // The server came to hold all it can (beside the descriptors it
            // keeps for the work of requests). It may hold less by now: a
            // tunnel that gave way for one whose far connection then failed
            // all the same is not replaced.
            std::size_t peak = 0;
            auto sample = [&] {
                peak = std::max(peak, OpenDescriptorsOf(service));
                return peak + 96 >= kLimit;
            };
            EXPECT_EQ(unserved, 0) << "of the crowd unserved";
            if (c.kind != Kind::KeptAlive)
                Eventually([&] { return sample() && AllReadable(crowd); }, 30000);
            EXPECT_TRUE(Eventually(sample, 30000)) << "at most " << peak << " descriptors open";
        }
        if (drips) {
            EXPECT_TRUE(Eventually([&] { return OpenDescriptorsOf(service) + 96 >= kLimit; }, 30000))
                << OpenDescriptorsOf(service) << " descriptors open";
        }
        // Idle tunnels too: within their grace none may give way, and a
        // fetch that finds no descriptor for its connect is answered 504.
        if (drips || c.kind == Kind::Readers || c.kind == Kind::Tunnels) {
            const client_rates::CPhaseRate& rate = client_rates::RateOf(phaseOf(c.kind));
            const std::uint64_t from = platform::MonotonicMs();
            Eventually([&] { return platform::MonotonicMs() >= from + rate.graceMs + client_rates::kWindowMs; },
                       rate.graceMs + client_rates::kWindowMs);
        }

        // Fetches from the silent origin, each taking a descriptor more than
        // the tunnel giving way for it gives back, until one of them finds
        // none left: their connects wait while the newcomer comes.
        std::vector<int> hung;
        if (c.hungFetch) {
            const int fetches = kLimit - static_cast<int>(OpenDescriptorsOf(service)) + 4;
            for (int i = 0; i < fetches; ++i) {
                int fd = ConnectFrom("127.0.0." + std::to_string(20 + i % 200), proxyPort);
                EXPECT_GE(fd, 0);
                e2e::SendAll(fd, "GET http://127.0.0.1:" + std::to_string(silentPort) + "/ HTTP/1.0\r\n\r\n");
                hung.push_back(fd);
            }
            // Each fetch is connecting or has been answered; an answer (a 504
            // when no descriptor was found for its connect) fails the row.
            auto answered = [&] {
                int count = 0;
                for (int fd : hung) {
                    pollfd watched{fd, POLLIN, 0};
                    count += ::poll(&watched, 1, 0) != 0;
                }
                return count;
            };
            EXPECT_TRUE(Eventually([&] { return ConnectsUnansweredTo(silentPort) + answered() >= fetches; }))
                << ConnectsUnansweredTo(silentPort) << " of " << fetches << " fetches connecting, " << answered()
                << " answered";
            std::string answers;
            for (int fd : hung) {
                char head[64];
                const ssize_t got = ::recv(fd, head, sizeof head, MSG_DONTWAIT);
                if (got >= 0) {
                    const std::string text(head, static_cast<std::size_t>(got));
                    answers += text.substr(0, text.find('\r')) + "\n";
                }
            }
            EXPECT_EQ(answers, "") << ConnectsUnansweredTo(silentPort) << " of " << fetches << " fetches connecting\n"
                                   << Log();
            EXPECT_GE(ConnectsUnansweredTo(silentPort), fetches);
        }
        const std::uint64_t bound = UnderLoadMs(1000);
        const std::size_t open = OpenDescriptorsOf(service);
        Got got = GetFromElsewhere(m_port, "/");
        for (int fd : hung)
            ::close(fd);
        EXPECT_EQ(got.body, "service page\n") << "curl exit " << got.curlExit << "\n" << Log();
        EXPECT_LE(got.seconds * 1000, bound);
        std::printf("GET / from 127.0.0.2 beside %d %s (%zu descriptors open): %s in %.3f s\n", c.crowd, c.name,
                    open, got.status.c_str(), got.seconds);
        if (c.kind == Kind::Tunnels) {
            Got fetched = GetFromElsewhere(originPort, "/", "127.0.0.3", proxyPort);
            EXPECT_EQ(fetched.body, "origin page");
            EXPECT_LE(fetched.seconds * 1000, bound);
            std::printf("proxy fetch from 127.0.0.3 beside them: %s in %.3f s\n", fetched.status.c_str(),
                        fetched.seconds);
        }
        if (hellos) {
            // A handshake has the head's deadline: none outlives it.
            EXPECT_TRUE(Eventually([&] { return hellos->Closed() == hellos->Connected(); },
                                   kHeaderTimeout * 1000 + UnderLoadMs(5000)))
                << hellos->Closed() << " of " << hellos->Connected() << " closed";
        }
        hellos.reset();
        drips.reset();
        for (int fd : crowd)
            ::close(fd);
        if (c.hungFetch) {
            // Stopped as a user stops it, with connects still waiting on the
            // silent origin: every thread ends, and the next row's start
            // comes at once.
            e2e::RunResult stopped = e2e::RunProgram({BinDir() + "/tools/velmora-sc", "stop", kName},
                                                     m_dir / "stop.out", true);
            EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
            EXPECT_NE(stopped.output.find("STOPPED"), std::string::npos) << stopped.output;
            const std::string log = Log();
            EXPECT_NE(log.find("Velmora service shut down."), std::string::npos) << log;
            EXPECT_EQ(log.find("A server thread had to be killed"), std::string::npos) << log;
        }
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }
}

// Crowds from many addresses, each address holding about its share, past
// the descriptor limit: the connections there is no room for wait in the
// listener's queue ahead of a newcomer from another address, who is
// answered within a second all the same, again and again.
TEST_F(ClientLimitsTest, AtTheDescriptorLimitACrowdOfManyAddressesLetsNewcomersThrough)
{
    enum class Kind { SlowHeads, WrongPasswords };
    struct Case {
        const char* name;
        Kind kind;
        std::uint32_t fibers;
        int addresses;
        int crowd;
    };
    const Case cases[] = {
        {"slow heads, threads", Kind::SlowHeads, 0, 60, 1400},
        {"wrong-password loops, threads", Kind::WrongPasswords, 0, 200, 1224},
        {"wrong-password loops, fibers", Kind::WrongPasswords, 1, 200, 1224},
    };
    constexpr int kNewcomers = 3;
    // Longer than a head may take before it counts as slow.
    constexpr std::uint64_t kSlowMs = 3000;
    if (!e2e::RaiseOpenFileLimit(1400 + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << 1400 + 256;
    SlowPamStack stack(2000);
    ASSERT_TRUE(stack.Written());
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("HeaderTimeout", 300);
    const std::string guess =
        "GET / HTTP/1.0\r\nAuthorization: Basic " + BasicCredentials("velmora-nobody:wrong") + "\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.SetDword("UseFibers", c.fibers);
        m_server.SetDword("UseNTAuthentication", c.kind == Kind::WrongPasswords);
        const std::string limit = std::to_string(kShellLimit);
        const pid_t service = StartUnder(limit + ":" + limit);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000));
        auto source = [&](int i) { return "127.0.1." + std::to_string(1 + i % c.addresses); };
        std::vector<int> heads;
        std::optional<WrongPasswordFlood> guesses;
        if (c.kind == Kind::SlowHeads) {
            for (int i = 0; i < c.crowd; ++i) {
                int fd = ConnectFrom(source(i), m_port);
                ASSERT_GE(fd, 0) << "connection " << i;
                heads.push_back(fd);
                e2e::SendAll(fd, "GET / HTTP/1.1\r\nHost: crowd\r\n");
            }
        } else {
            std::vector<std::string> sources;
            for (int i = 0; i < c.addresses; ++i)
                sources.push_back(source(i));
            // Each guesser starts again as soon as it is answered or closed.
            guesses.emplace(m_port, guess, service, c.crowd, sources);
        }
        const std::uint64_t sent = platform::MonotonicMs();
        EXPECT_TRUE(Eventually([&] { return OpenDescriptorsOf(service) + 96 >= kShellLimit; }, 30000))
            << OpenDescriptorsOf(service) << " descriptors open";
        Eventually([&] { return platform::MonotonicMs() >= sent + kSlowMs; }, kSlowMs);

        const std::uint64_t bound = UnderLoadMs(1000);
        for (int i = 0; i < kNewcomers; ++i) {
            Got got = GetFromElsewhere(m_port, "/", "127.0.0." + std::to_string(2 + i));
            EXPECT_EQ(got.body, "service page\n") << "curl exit " << got.curlExit;
            EXPECT_LE(got.seconds * 1000, bound);
            std::printf("GET / from 127.0.0.%d beside %d %s from %d addresses: %s in %.3f s\n", 2 + i, c.crowd,
                        c.name, c.addresses, got.status.c_str(), got.seconds);
        }
        guesses.reset();
        for (int fd : heads)
            ::close(fd);
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }
}

// One address opens silent connections by the thousand, past the
// descriptor limit, and opens again each one closed: once they have been
// silent for the grace it holds no more than its share of the server,
// though each cut makes room below the limit, and newcomers from elsewhere
// are answered within a second meanwhile.
TEST_F(ClientLimitsTest, ASilentFloodOfOneAddressIsCutToItsShareAndNewcomersAreServed)
{
    // A scale of the inherited limit of 20,000 and a flood of 28,000 that
    // this machine holds beside the rest of the suite.
    constexpr int kLimit = 4096;
    constexpr int kFlood = 6000;
    if (!e2e::RaiseOpenFileLimit(kFlood + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kFlood + 256;
    m_server.SetDword("ConnTimeout", 300);
    const char* modes[] = {"threads", "fibers"};
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(modes[fibers]);
        m_server.SetDword("UseFibers", fibers);
        const std::string limit = std::to_string(kLimit);
        const pid_t service = StartUnder(limit + ":" + limit);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000));

        const std::size_t before = OpenDescriptorsOf(service);
        std::vector<int> flood;
        for (int i = 0; i < kFlood; ++i) {
            int fd = ConnectFrom("127.0.1.1", m_port, 0, false);
            ASSERT_GE(fd, 0) << "connection " << i;
            flood.push_back(fd);
        }
        // Each one the server ends is opened again at once, as a flooding
        // tool keeps its number.
        std::atomic<bool> stop{false};
        std::atomic<long> reopened{0};
        std::thread reopener([&] {
            std::vector<pollfd> watched(flood.size());
            const std::uint64_t end = platform::MonotonicMs() + kFloodLimitMs;
            while (!stop.load() && platform::MonotonicMs() < end) {
                for (std::size_t i = 0; i < flood.size(); ++i)
                    watched[i] = {flood[i], POLLIN | POLLOUT, 0};
                // The interval paces the reopening, not a wait for a result.
                ::poll(watched.data(), watched.size(), 20);
                for (std::size_t i = 0; i < flood.size(); ++i) {
                    if ((watched[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0)
                        continue;
                    ::close(flood[i]);
                    flood[i] = ConnectFrom("127.0.1.1", m_port, 0, false);
                    ++reopened;
                }
            }
        });
        // Newcomers come one after another while the flood's first
        // connections pass the silent grace and for a grace after they were
        // cut, when the server holds what the flood's address has of it.
        const std::uint64_t bound = UnderLoadMs(1000);
        const std::uint64_t cut = platform::MonotonicMs() + kSilentGraceMs + UnderLoadMs(2000);
        int newcomers = 0;
        int unserved = 0;
        double worst = 0;
        int most = 0;
        Eventually(
            [&] {
                Got got = GetFromElsewhere(m_port, "/");
                ++newcomers;
                unserved += got.body != "service page\n" || got.seconds * 1000 > bound;
                worst = std::max(worst, got.seconds);
                if (platform::MonotonicMs() >= cut)
                    most = std::max(most, static_cast<int>(OpenDescriptorsOf(service)) - static_cast<int>(before));
                return platform::MonotonicMs() >= cut + kSilentGraceMs;
            },
            2 * kSilentGraceMs + UnderLoadMs(30000));
        stop = true;
        reopener.join();
        std::printf("%s: at most %d of %d silent connections of one address held past the grace (reopened %ld); "
                    "%d of %d newcomers unserved or late, the worst waited %.3f s (bound %.3f s)\n",
                    modes[fibers], most, kFlood, reopened.load(), unserved, newcomers, worst, bound / 1000.0);
        // Beside its share: the newcomer from elsewhere, and those of the
        // flood accepted a moment before they are refused (one for each
        // accepting worker at most).
        EXPECT_LE(most, kMaxSlowHeadsPerAddress + 16);
        EXPECT_EQ(unserved, 0);
        for (int fd : flood)
            ::close(fd);
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }
}

// Silent connections from 40 addresses past the descriptor limit, each
// opened again as soon as it is closed: honest GETs from other addresses,
// whose requests may still wait in the kernel when room is made, are all
// answered (fiber mode, where the eviction once took them for silent).
TEST_F(ClientLimitsTest, AReopeningSilentFloodLeavesEveryHonestGetAnswered)
{
#if defined(VELMORA_SANITIZE) || defined(__SANITIZE_ADDRESS__)
    // A sanitized server accepts several times slower than the flood
    // reopens: its listening queue stays full, and an honest client's
    // connect is dropped by the kernel and retried past curl's time-out
    // before the server ever sees it.
    GTEST_SKIP() << "the sanitized server cannot accept as fast as the flood reopens";
#endif
    constexpr int kFlood = 1500;
    constexpr int kAddresses = 40;
    constexpr int kHonest = 25;
    if (!e2e::RaiseOpenFileLimit(kFlood + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kFlood + 256;
    m_server.SetDword("ConnTimeout", 300);
    m_server.SetDword("UseFibers", 1);
    const std::string limit = std::to_string(kShellLimit);
    ASSERT_GT(StartUnder(limit + ":" + limit), 0);
    ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000));

    auto source = [](int i) { return "127.0.0." + std::to_string(10 + i % kAddresses); };
    std::vector<int> flood(kFlood, -1);
    for (int i = 0; i < kFlood; ++i)
        flood[i] = ConnectFrom(source(i), m_port);
    std::atomic<bool> stop{false};
    std::atomic<long> reopened{0};
    std::thread reopener([&] {
        std::vector<pollfd> watched(kFlood);
        while (!stop.load()) {
            for (int i = 0; i < kFlood; ++i)
                watched[i] = {flood[i], POLLIN, 0};
            if (::poll(watched.data(), watched.size(), 20) <= 0)
                continue;
            for (int i = 0; i < kFlood; ++i) {
                if (flood[i] >= 0 && watched[i].revents == 0)
                    continue;
                if (flood[i] >= 0)
                    ::close(flood[i]);
                flood[i] = ConnectFrom(source(i), m_port);
                ++reopened;
            }
        }
    });

    int answered = 0;
    for (int i = 0; i < kHonest; ++i) {
        Got got = GetFromElsewhere(m_port, "/", "127.0.0." + std::to_string(100 + i));
        answered += got.body == "service page\n";
    }
    stop = true;
    reopener.join();
    for (int fd : flood)
        if (fd >= 0)
            ::close(fd);
    std::printf("%d of %d honest GETs answered beside %d silent connections reopened %ld times\n", answered,
                kHonest, kFlood, reopened.load());
    EXPECT_EQ(answered, kHonest);
    EXPECT_GT(reopened.load(), 0) << "the flood was never cut: no room was made";
}

// A crowd from many addresses just past the descriptor limit, each
// connection sending a logon that waits its turn behind checks that take
// longer than a turn may be waited for (a PAM stack whose directory hangs):
// a newcomer from another address is answered within a second all the
// same, and once the crowd is gone the server holds no more descriptors
// than before.
TEST_F(ClientLimitsTest, AtTheDescriptorLimitLogonsWaitingTheirTurnGiveWayToANewcomer)
{
    constexpr int kAddresses = 200;
    // Connections past what the server has room for.
    constexpr int kPast = 32;
    constexpr std::uint32_t kStackMs = platform::kMaxLogonWaitMs + 2000;
    // Longer than a head may take before it counts as slow.
    constexpr std::uint64_t kQueuedMs = 3000;
    if (!e2e::RaiseOpenFileLimit(kShellLimit + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kShellLimit + 256;
    SlowPamStack stack(kStackMs);
    ASSERT_TRUE(stack.Written());
    m_server.SetDword("UseNTAuthentication", 1);
    m_server.SetDword("ConnTimeout", 300);
    const std::string logon =
        "GET / HTTP/1.0\r\nAuthorization: Basic " + BasicCredentials("velmora-nobody:wrong") + "\r\n\r\n";
    const char* modes[] = {"threads", "fibers"};
    for (std::uint32_t fibers : {0u, 1u}) {
        SCOPED_TRACE(modes[fibers]);
        m_server.SetDword("UseFibers", fibers);
        const std::string limit = std::to_string(kShellLimit);
        const pid_t service = StartUnder(limit + ":" + limit);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000));
        const std::size_t before = OpenDescriptorsOf(service);

        // The first checks take every logon thread; the other logons wait.
        const int crowdSize = kShellLimit - static_cast<int>(before) + kPast;
        std::vector<int> crowd;
        for (int i = 0; i < crowdSize; ++i) {
            int fd = ConnectFrom("127.0.0." + std::to_string(10 + i % kAddresses), m_port);
            ASSERT_GE(fd, 0) << "connection " << i;
            crowd.push_back(fd);
            e2e::SendAll(fd, logon);
        }
        const std::uint64_t sent = platform::MonotonicMs();
        EXPECT_TRUE(Eventually([&] { return OpenDescriptorsOf(service) + 96 >= kShellLimit; }, 30000))
            << OpenDescriptorsOf(service) << " descriptors open";
        // Slowness is a matter of time alone: the logons wait until they
        // have waited longer than a head may.
        Eventually([&] { return platform::MonotonicMs() >= sent + kQueuedMs; }, kQueuedMs);

        const std::uint64_t bound = UnderLoadMs(1000);
        Got got = GetFromElsewhere(m_port, "/");
        EXPECT_EQ(got.body, "service page\n") << "curl exit " << got.curlExit;
        EXPECT_LE(got.seconds * 1000, bound);
        std::printf("GET / from 127.0.0.2 beside %d logons from %d addresses (%s): %s in %.3f s (bound %.3f s)\n",
                    crowdSize, kAddresses, modes[fibers], got.status.c_str(), got.seconds, bound / 1000.0);
        // Dropped logons leave nothing behind; the checks under way end.
        // The one more is the socket to the logon checker, which the server
        // keeps from its first logon on.
        for (int fd : crowd)
            ::close(fd);
        EXPECT_TRUE(Eventually([&] { return OpenDescriptorsOf(service) <= before + 1; }, kStackMs + UnderLoadMs(30000)))
            << OpenDescriptorsOf(service) << " descriptors open, " << before << " before";
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }
}

// An idle server in fiber mode holds a small share of its descriptor limit
// however many workers it is asked for: the machinery of the workers that
// stand by takes none, and those that take clients follow the limit.
TEST_F(ClientLimitsTest, AnIdleServerHoldsASmallShareOfItsDescriptorsWhateverItsWorkers)
{
    struct Case {
        std::uint32_t workers; // 1: the default, 20 per processor
        int limit;
        std::size_t held; // at most
    };
    // An eighth of the limit at 1,024, a sixteenth at 4,096: the share
    // shrinks as the limit grows, whatever the workers.
    const Case cases[] = {{1, kShellLimit, kShellLimit / 8}, {400, 4096, 4096 / 16}};
    m_server.SetDword("UseFibers", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE("Workers " + std::to_string(c.workers) + ", limit " + std::to_string(c.limit));
        m_product.SetDword("Workers", c.workers);
        const std::string limit = std::to_string(c.limit);
        const pid_t service = StartUnder(limit + ":" + limit);
        ASSERT_GT(service, 0);
        ASSERT_TRUE(Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000));
        const std::size_t held = OpenDescriptorsOf(service);
        std::printf("idle, Workers %u, limit %d: %zu descriptors held\n", c.workers, c.limit, held);
        EXPECT_LE(held, c.held);
        Remove();
    }
}

// The resident memory of a process in KiB (VmRSS), 0 when unknown.
long ResidentKiB(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

// Connections by the thousand, each half way through a long head, then
// gone: once the server is quiet, the memory they took goes back to the
// system (what stays is the workers' own). Threads keep theirs while they
// wait their idle minute for more work. The worker pool keeps its records a
// minute for reuse too, but what the connections touched (buffers, stacks,
// the port's registrations) goes back within seconds, so what the records
// hold meanwhile is a small part of what the flood took.
TEST_F(ClientLimitsTest, TheMemoryOfAFloodGoesBackOnceItIsOver)
{
#if defined(VELMORA_SANITIZE) || defined(__SANITIZE_ADDRESS__)
    // The sanitizers' allocator keeps freed blocks in quarantine and is not
    // the C library's: what the server hands back cannot be seen there.
    GTEST_SKIP() << "memory handed back is not measurable under the sanitizers";
#endif
    constexpr int kFlood = 3000;
    if (!e2e::RaiseOpenFileLimit(kFlood + 256))
        GTEST_SKIP() << "the hard limit on open files is below " << kFlood + 256;
    struct Case {
        bool fibers;
        int keptTenths;         // of what the flood took, at most
        std::uint64_t waitMs;   // for that, on a quiet machine
        std::uint64_t atMostMs; // however loaded the machine
    };
    // A fibers' wait stretched past the records' minute would see them go
    // and prove nothing.
    const Case cases[] = {
        {true, 4, 20000, kParkedRecordLifeMs * 3 / 4},
        {false, 5, 150000, UINT64_MAX},
    };
    m_server.SetDword("HeaderTimeout", 0);
    m_server.SetDword("ConnTimeout", 300);
    const std::string limit = std::to_string(kFlood + 512);
    const std::string head = "GET / HTTP/1.0\r\nX-Filler: " + std::string(16000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fibers ? "fibers" : "threads");
        m_server.SetDword("UseFibers", c.fibers);
        const pid_t server = StartUnder(limit + ":" + limit);
        ASSERT_GT(server, 0);
        ASSERT_EQ(GetFromElsewhere(m_port, "/").body, "service page\n");
        long resident = ResidentKiB(server);
        const long before = resident;
        // Looked at every 250 ms: reading /proc in a spin costs the server.
        auto watch = [&](auto holds, std::uint64_t ms) {
            for (const std::uint64_t end = platform::MonotonicMs() + ms;;) {
                if (holds(resident = ResidentKiB(server)))
                    return true;
                if (platform::MonotonicMs() >= end)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        };

        std::vector<int> flood;
        for (int i = 0; i < kFlood; ++i) {
            int fd = e2e::ConnectLoopback(m_port, false);
            ASSERT_GE(fd, 0) << "connection " << i;
            e2e::SendAll(fd, head);
            flood.push_back(fd);
        }
        // Well into the reading of the heads; the bound is a share of what
        // was taken by then.
        watch([&](long kib) { return kib >= before + kFlood * 16; }, UnderLoadMs(30000));
        const long peak = resident;
        for (int fd : flood)
            ::close(fd);
        const long bound = before + (peak - before) * c.keptTenths / 10;
        const std::uint64_t start = platform::MonotonicMs();
        const bool back = watch([&](long kib) { return kib <= bound; },
                                std::min(UnderLoadMs(c.waitMs), c.atMostMs));

        std::printf("[ memory ] %s: %ld KiB before, %ld KiB with %d connections, %ld KiB %.1f s after they went "
                    "(bound %ld)\n",
                    c.fibers ? "fibers" : "threads", before, peak, kFlood, resident,
                    static_cast<double>(platform::MonotonicMs() - start) / 1000, bound);
        EXPECT_TRUE(back) << "the flood's memory stays taken";
        EXPECT_EQ(GetFromElsewhere(m_port, "/").body, "service page\n");
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }
}

} // namespace
