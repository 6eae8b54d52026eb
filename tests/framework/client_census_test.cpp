// Which client gives way at the descriptor limit, and which address is
// refused newcomers, as both run modes' accepts ask the census.
#include "framework/client_census.h"

#include "eventually.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace {

// Clients on socket pairs, entered in the census as the server enters them.
class Clients {
public:
    ~Clients()
    {
        for (auto& client : m_clients) {
            client_census::Leave(client->entry);
            ::close(client->ours);
            ::close(client->theirs);
        }
    }
    // A client of address in phase since phaseAgo ms, having moved bytes
    // movedAgo ms ago; a viewer or tunnel at rate bytes a second since its
    // phase began, a request having waited for its client waitedMs.
    CClientEntry& Add(std::uint32_t address, ClientPhase phase, std::uint64_t phaseAgo, std::uint64_t movedAgo,
                      std::uint64_t rate = 0, std::uint64_t waitedMs = 0)
    {
        auto client = std::make_unique<Client>();
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        client->ours = pair[0];
        client->theirs = pair[1];
        client_census::Enter(client->entry, client->ours);
        const std::uint64_t now = platform::CoarseMonotonicMs();
        client_census::SetAddress(client->entry, address);
        client->entry.moved.store(now - movedAgo);
        client_census::Move(client->entry, phase, now - phaseAgo);
        client->entry.waitFrom.store(waitedMs ? now - waitedMs : 0);
        client->entry.bytes.store(rate * phaseAgo / 1000);
        client_census::TickPhase(client->entry, now);
        m_clients.push_back(std::move(client));
        return m_clients.back()->entry;
    }
    // The one that gave way last, closed by its owner; null when none did.
    CClientEntry* GaveWay()
    {
        for (auto& client : m_clients) {
            if (client->entry.evicted.load() && client->entry.linked) {
                client_census::Leave(client->entry);
                return &client->entry;
            }
        }
        return nullptr;
    }

private:
    struct Client {
        CClientEntry entry;
        int ours = -1;
        int theirs = -1;
    };
    std::vector<std::unique_ptr<Client>> m_clients;
};

TEST(ClientCensus, BelowTheirFloorGiveWayFirstTheAddressHoldingMostFirst)
{
    Clients clients;
    // One address holds many, working and moving a kilobyte a second; two
    // of its tunnels trickle a byte a second, one of its readers takes a
    // byte a second of what it is sent; others hold one slow or idle each.
    const std::uint32_t crowded = 0x0a000001;
    for (int i = 0; i < 20; ++i)
        clients.Add(crowded, i % 2 ? ClientPhase::Busy : ClientPhase::Tunnel, 60000, 100, 1024);
    CClientEntry& trickle = clients.Add(crowded, ClientPhase::Tunnel, 60000, 2500, 1);
    CClientEntry& slowReader = clients.Add(crowded, ClientPhase::Busy, 50000, 50, 1, 40000);
    CClientEntry& olderTrickle = clients.Add(crowded, ClientPhase::Tunnel, 70000, 3500, 1);
    CClientEntry& idle = clients.Add(0x0a000002, ClientPhase::Idle, 5000, 5000);
    CClientEntry& olderIdle = clients.Add(0x0a000003, ClientPhase::Idle, 9000, 9000);
    CClientEntry& silent = clients.Add(0x0a000004, ClientPhase::Silent, 3000, 3000);
    CClientEntry& slowHead = clients.Add(0x0a000005, ClientPhase::Head, 4000, 50);

    // The crowded address's first, before older ones of others, while it
    // holds the most; then by age.
    const CClientEntry* expected[] = {&slowReader, &olderTrickle, &slowHead, &silent, &trickle, &olderIdle, &idle};
    for (const CClientEntry* next : expected) {
        ASSERT_TRUE(client_census::MakeRoom());
        EXPECT_EQ(clients.GaveWay(), next);
    }
    // What is left works or keeps its floor: nothing gives way.
    EXPECT_FALSE(client_census::MakeRoom());
    EXPECT_EQ(clients.GaveWay(), nullptr);
}

TEST(ClientCensus, AnAddressIsRefusedForItsSilentAndSlowClientsNeverForItsIdleOnes)
{
    struct Case {
        const char* name;
        ClientPhase phase;
        int held;
        bool gaveWay; // they gave way to newcomers of elsewhere first
        bool working; // beside them, only connections at work: none can give way
        bool refused;
    };
    constexpr int kFew = client_census::kCostlyRefused;
    const Case cases[] = {
        {"silent, held", ClientPhase::Silent, kFew, false, false, true},
        {"silent, given way", ClientPhase::Silent, kFew, true, false, true},
        {"slow heads, given way", ClientPhase::Head, kFew, true, false, true},
        {"a head under way a second, and none can give way", ClientPhase::Head, 1, false, true, true},
        {"idle kept-alive (users behind a NAT), held", ClientPhase::Idle, kFew, false, false, false},
        {"idle kept-alive, given way", ClientPhase::Idle, kFew, true, false, false},
        {"stalled viewers, given way", ClientPhase::Viewer, kFew, true, false, false},
        {"a request at work, and none can give way", ClientPhase::Busy, 1, false, true, false},
    };
    std::uint32_t address = 0x0b000001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++address;
        Clients clients;
        for (int i = 0; i < c.held; ++i) {
            // Young enough not to give way, when none is to.
            const std::uint64_t age = c.working ? 1000 : 5000 + i;
            clients.Add(address, c.phase, age, age);
        }
        for (int i = 0; c.gaveWay && i < c.held; ++i) {
            ASSERT_TRUE(client_census::MakeRoomFor(0x0c000001, -1));
            ASSERT_NE(clients.GaveWay(), nullptr);
        }
        EXPECT_EQ(client_census::MakeRoomFor(address, -1), !c.refused);
        clients.GaveWay();
        // Another address is let in all the same.
        EXPECT_TRUE(client_census::MakeRoomFor(0x0c000001, -1));
        clients.GaveWay();
    }
}

// A kept-alive connection's time in heads counts across its requests: heads
// sent in pieces, each whole within any one head's grace, back to back,
// are below the heads' floor; heads that come whole never are.
TEST(ClientCensus, HeadsCountAcrossAKeptAliveConnectionsRequests)
{
    struct Case {
        const char* name;
        std::uint64_t headMs; // each head's time
        long bytes;           // each head's bytes
        bool slow;
    };
    const Case cases[] = {
        {"pieces over 1.5 s", 1500, 40, true},
        {"whole heads", 0, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        CClientEntry entry;
        client_census::Enter(entry, pair[0]);
        client_census::SetAddress(entry, 0x0f000001);
        const std::uint64_t now = platform::CoarseMonotonicMs();
        std::uint64_t at = now - 4 * (c.headMs + 10);
        for (int request = 0; request < 4; ++request) {
            client_census::Move(entry, ClientPhase::Head, at);
            at += c.headMs;
            client_census::Move(entry, ClientPhase::Busy, at);
            client_census::HeadBytes(entry, c.bytes);
            at += 10;
        }
        client_census::Move(entry, ClientPhase::Head, now);
        EXPECT_EQ(client_census::CostOf(entry, now) == client_census::Cost::Slow, c.slow);
        client_census::Leave(entry);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// An address charged for what its connections cost is remembered a while,
// but the table of charges has a bound: a crowd of many addresses makes it
// forget the stalest rather than grow (and be walked) without end.
TEST(ClientCensus, ChargesAreRememberedForABoundedNumberOfAddresses)
{
    CClientEntry entry;
    // Its silent connections give way, enough times to have it refused.
    auto charge = [&](std::uint32_t address) {
        for (int i = 0; i < client_census::kCostlyRefused; ++i) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
            client_census::Enter(entry, pair[0]);
            client_census::SetAddress(entry, address);
            client_census::Move(entry, ClientPhase::Silent, platform::CoarseMonotonicMs() - 3000);
            EXPECT_TRUE(client_census::MakeRoom());
            client_census::Leave(entry);
            ::close(pair[0]);
            ::close(pair[1]);
        }
    };
    const std::uint32_t first = 0x0d000001;
    charge(first);
    EXPECT_FALSE(client_census::MakeRoomFor(first, -1));
    for (std::uint32_t i = 0; i < 12000; ++i)
        charge(0x0e000000 + i);
    EXPECT_TRUE(client_census::MakeRoomFor(first, -1));
}

// The server's writes to a viewer go into the kernel until the client's
// window shuts: one whose client reads nothing gives way all the same.
TEST(ClientCensus, AViewerWhoseClientReadsNothingGivesWayWhateverTheServerWrote)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 4096;
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ::fcntl(server, F_SETFL, O_NONBLOCK);

    CClientEntry viewer;
    client_census::Enter(viewer, server);
    client_census::SetAddress(viewer, htonl(INADDR_LOOPBACK));
    const std::uint64_t began = platform::CoarseMonotonicMs() - 10000;
    client_census::Move(viewer, ClientPhase::Viewer, began);
    // Pages pushed well into its phase, taken by the client's kernel until
    // its window shuts; bytes moved a moment ago whenever it is looked at.
    static const char page[4096] = {};
    bool shut = Eventually([&] {
        while (::send(server, page, sizeof page, MSG_NOSIGNAL) > 0) {
        }
        client_census::Moved(viewer, sizeof page);
        return client_census::MakeRoom();
    }, UnderLoadMs(10000));
    EXPECT_TRUE(shut);
    EXPECT_TRUE(viewer.evicted.load());
    client_census::Leave(viewer);
    ::close(server);
    ::close(client);
    ::close(listener);
}

} // namespace
