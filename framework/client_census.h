#pragma once
// Every accepted client of every server, whatever phase it is in and
// however it is run (a thread or a fiber), with its address and what it is
// waiting for. Nothing is done with it while descriptors last; when they
// run short, one connection gives way for each newcomer, ranked by what it
// costs and gives, never by how many its address holds: one that moved
// bytes a moment ago (a reader that reads, a tunnel that relays) never;
// first the oldest silent one or slow head, then the oldest idle kept-alive
// one, then the oldest viewer or tunnel that moves nothing, of any address.
// It is shut down, and its owner, seeing its input end, closes it. An
// address that holds silent and slow connections, or whose such had to give
// way a moment ago, is refused newcomers meanwhile: what it is charged is
// what it costs, never the number of users behind it.
//
// The hot path only stores a phase and a time: an entry is linked once per
// connection under one of many locks, and never allocated.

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
    std::atomic<bool> evicted{false};
    // What its owner waits on, so that giving way wakes it (tagged with the entry).
    std::atomic<CGeneration*> parkedOn{nullptr};
    // Guarded by the entry's list lock.
    int handle = -1;
    CClientEntry* prev = nullptr;
    CClientEntry* next = nullptr;
    std::uint16_t list = 0;
    bool linked = false;
};

namespace client_census {

// A connection just accepted (or just answered) may not have had the time
// to send its request: silent or idle only after this.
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
// for it) before Idle before Stalled; Never may not give way.
enum class Cost { Costly, Idle, Stalled, Never };
// The rule itself, on a connection's phase and the coarse times it began
// it, last moved bytes and last heard from its client.
Cost CostOf(ClientPhase phase, std::uint64_t since, std::uint64_t moved, std::uint64_t heard, std::uint64_t now);

// An accepted client: counted as silent until it sends.
void Enter(CClientEntry& entry, int handle);
// Before its handle is closed: from then on nobody shuts it down.
void Leave(CClientEntry& entry);
void Move(CClientEntry& entry, ClientPhase phase);
inline void SetPhase(CClientEntry& entry, ClientPhase phase)
{
    if (entry.phase.load(std::memory_order_relaxed) != phase)
        Move(entry, phase);
}
// Bytes went either way.
inline void Moved(CClientEntry& entry, std::uint64_t now = platform::CoarseMonotonicMs())
{
    if (entry.moved.load(std::memory_order_relaxed) != now)
        entry.moved.store(now, std::memory_order_relaxed);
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
