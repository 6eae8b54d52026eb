#pragma once
// Every accepted client of every server, whatever phase it is in and
// however it is run (a thread or a fiber), with its address and what it is
// waiting for. Nothing is done with it while descriptors last; when they
// run short, one connection gives way for each newcomer: from the
// addresses holding more than their share the one that costs the most and
// gives the least (the oldest silent, then the oldest idle kept-alive, then
// the oldest viewer or tunnel, then the oldest slow head), else the
// likeliest such of any address. It is shut down, and its owner, seeing
// its input end, closes it.
//
// The hot path only stores a phase: an entry is linked once per connection
// under one of many locks, and never allocated.

#include <atomic>
#include <cstdint>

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
    std::atomic<std::uint64_t> since{0};   // monotonic ms the phase began, as of the last tick
    std::atomic<bool> evicted{false};
    // Guarded by the entry's list lock.
    int handle = -1;
    CClientEntry* prev = nullptr;
    CClientEntry* next = nullptr;
    std::uint16_t list = 0;
    bool linked = false;
};

namespace client_census {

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
// Bytes came: a silent or idle connection is at work again.
inline void Spoke(CClientEntry& entry)
{
    ClientPhase now = entry.phase.load(std::memory_order_relaxed);
    if (now == ClientPhase::Silent || now == ClientPhase::Idle)
        Move(entry, ClientPhase::Busy);
}

// Descriptors run short: true when a connection was made to give way for
// a newcomer, or one that gave way a moment ago is still closing (one
// newcomer never costs two); false when none can.
bool MakeRoom();
// The same for a newcomer just accepted as handle (entered or not yet) from
// address near the limit; false (the newcomer is to be closed at once) when
// its address holds its share already, else true whether or not one could
// give way.
bool MakeRoomFor(std::uint32_t address, int handle);

} // namespace client_census
