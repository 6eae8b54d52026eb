#pragma once
// Every accepted client of every server, whatever phase it is in and
// however it is run (a thread or a fiber), with its address and what it is
// waiting for. Nothing is done with it while descriptors last; when they
// run short, one connection gives way for each newcomer, ranked by what it
// costs and gives, never by how many its address holds: one that moved
// bytes a moment ago (a reader that reads, a tunnel that relays) never;
// first the oldest silent one or slow head, then the oldest idle kept-alive
// one, then the viewer or tunnel that moved nothing longest (or whose
// client's window has shut: it reads nothing), of any address; last, one
// kept alive that was answered a moment ago, as a fast crowd of kept-alive
// clients would otherwise take the descriptors the work of requests needs.
// It is shut down, and its owner, seeing its input end, closes it. An
// address that holds silent and slow connections, or whose such had to give
// way a moment ago, is refused newcomers meanwhile: what it is charged is
// what it costs, never the number of users behind it.
//
// Each of many shards keeps a list per phase in the order its entries came
// into it (a viewer or tunnel goes to the back again as it moves bytes), and
// each address bucket a list of the silent and slow ones: a phase change
// moves an entry between lists under its shard's lock, and choosing looks
// at the heads of the lists only, whatever the number of clients. Nothing
// is allocated.

#include "platform/clock.h"

#include <atomic>
#include <cstdint>

class CGeneration;

enum class ClientPhase : std::uint8_t {
    Busy,    // a request is read or answered: never given way
    Silent,  // accepted, nothing sent yet
    Idle,    // kept alive between requests
    Viewer,  // watching a pushed page
    Tunnel,  // relaying a tunnel
    Head,    // sending a request head (or an SSL handshake)
};

struct CClientEntry {
    std::atomic<ClientPhase> phase{ClientPhase::Busy};
    std::atomic<std::uint32_t> address{0}; // network order
    std::atomic<std::uint64_t> since{0};   // coarse monotonic ms the phase began
    std::atomic<std::uint64_t> moved{0};   // coarse monotonic ms bytes last went either way
    std::atomic<std::uint64_t> heard{0};   // coarse monotonic ms bytes last came from the client
    // Coarse ms its place in its phase's list stands for (its phase's start,
    // or a viewer's or tunnel's last bytes).
    std::atomic<std::uint64_t> placed{0};
    std::atomic<bool> evicted{false};
    // What its owner waits on, so that giving way wakes it (tagged with the entry).
    std::atomic<CGeneration*> parkedOn{nullptr};
    // Guarded by the entry's shard lock (the address links also by their
    // bucket's).
    int handle = -1;
    CClientEntry* prev = nullptr; // in its phase's list
    CClientEntry* next = nullptr;
    CClientEntry* addressPrev = nullptr; // in its address bucket's list
    CClientEntry* addressNext = nullptr;
    std::uint16_t shard = 0;
    std::uint16_t bucket = 0;
    // The phase whose list holds it (0xff: none); written under the shard
    // lock, read by its owner without it.
    std::atomic<std::uint8_t> listed{0xff};
    bool inBucket = false;
    bool linked = false;
};

namespace client_census {

// A connection just accepted (or just answered) may not have had the time
// to send its request: silent or idle only after this (one just answered
// gives way before that only when nothing else can).
inline constexpr std::uint64_t kQuietMs = 200;
// A head (or handshake) under way counts as slow, and may give way, only
// after this.
inline constexpr std::uint64_t kSlowHeadMs = 2000;
// Bytes moved within this keep a viewer or tunnel: bytes from its client,
// or bytes either way this long into its phase (what went out as it began
// may sit unread).
inline constexpr std::uint64_t kMovingMs = 2000;
// An address holding this many silent or slow connections, or whose
// connections of the kind gave way this many times...
inline constexpr int kCostlyRefused = 4;
// ...within this, is refused newcomers until it has cost nothing for as long.
inline constexpr std::uint64_t kChargeMemoryMs = 10000;

// What a connection costs for giving way: Costly (its address is charged
// for it) before Idle before Stalled before Young (idle a moment only: its
// next request may be on its way); Never may not give way.
enum class Cost { Costly, Idle, Stalled, Young, Never };
// The rule itself, on a connection's phase and the coarse times it began
// it, last moved bytes and last heard from its client.
Cost CostOf(ClientPhase phase, std::uint64_t since, std::uint64_t moved, std::uint64_t heard, std::uint64_t now);

// An accepted client: counted as silent until it sends.
void Enter(CClientEntry& entry, int handle);
// Its address became known.
void SetAddress(CClientEntry& entry, std::uint32_t address);
// Before its handle is closed: from then on nobody shuts it down.
void Leave(CClientEntry& entry);
// Into phase, begun at since.
void Move(CClientEntry& entry, ClientPhase phase, std::uint64_t since = platform::CoarseMonotonicMs());
inline void SetPhase(CClientEntry& entry, ClientPhase phase)
{
    if (entry.phase.load(std::memory_order_relaxed) != phase)
        Move(entry, phase);
}
// A viewer or tunnel that moved bytes goes to the back of its list.
void Requeue(CClientEntry& entry);
// How far behind its last bytes a viewer's or tunnel's place may lag.
inline constexpr std::uint64_t kRequeueMs = 100;
// Bytes went either way.
inline void Moved(CClientEntry& entry, std::uint64_t now = platform::CoarseMonotonicMs())
{
    if (entry.moved.load(std::memory_order_relaxed) == now)
        return;
    entry.moved.store(now, std::memory_order_relaxed);
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    if ((phase == ClientPhase::Viewer || phase == ClientPhase::Tunnel) &&
        now >= entry.placed.load(std::memory_order_relaxed) + kRequeueMs)
        Requeue(entry);
}
// Bytes came: a silent or idle connection is at work again.
inline void Spoke(CClientEntry& entry)
{
    const std::uint64_t now = platform::CoarseMonotonicMs();
    Moved(entry, now);
    if (entry.heard.load(std::memory_order_relaxed) != now)
        entry.heard.store(now, std::memory_order_relaxed);
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    if (phase == ClientPhase::Silent || phase == ClientPhase::Idle)
        Move(entry, ClientPhase::Busy);
}

// Descriptors run short: true when a connection was made to give way for
// a newcomer, or one that gave way a moment ago is still closing (one
// newcomer never costs two); false when none can.
bool MakeRoom();
// The same for a newcomer just accepted as handle (entered or not yet) from
// address near the limit; false (the newcomer is to be closed at once) when
// its address is refused for what its connections cost, else true whether
// or not one could give way.
bool MakeRoomFor(std::uint32_t address, int handle);

} // namespace client_census
