#pragma once
// Every accepted client of every server, whatever phase it is in and
// however it is run (a thread or a fiber), with its address and what it
// moved. Nothing is done with it while descriptors last; when they run
// short, one connection gives way for each newcomer. Every phase has a
// minimum rate (client_rates.h): first one below its phase's floor, of the
// address holding the most of such (as one address holding many is what a
// per-address connection limit stops), each time the oldest of it; then
// the oldest idle kept-alive one, of any address; then one kept alive that
// was answered a moment ago, as a fast crowd of kept-alive clients would
// otherwise take the descriptors the work of requests needs; last, a viewer
// that takes all it is sent, the one caught up longest ago, as a viewer of
// a quiet room costs no more than an idle connection but its user loses
// more. Never another that keeps its floor. It is shut down, and its owner,
// seeing its input end, closes it. An address that holds connections below
// their floor, or whose such had to give way a moment ago, is refused
// newcomers meanwhile: what it is charged is what it costs, never the
// number of users behind it.
//
// Each of many shards keeps a list per phase in the order its entries came
// into it (a tunnel goes to the back again as it moves bytes, a viewer as
// it has written all it had, so the tunnels that move least and the viewers
// the server is left waiting on come first), and each address bucket a list
// of the ones that may fall below a floor: a phase change moves an entry
// between lists under its shard's lock, and choosing looks at the heads of
// the lists only, whatever the number of clients. Nothing is allocated.

#include "framework/client_rates.h"
#include "platform/clock.h"

#include <atomic>
#include <cstdint>

class CGeneration;


struct CClientEntry {
    std::atomic<ClientPhase> phase{ClientPhase::Busy};
    std::atomic<std::uint32_t> address{0}; // network order
    std::atomic<std::uint64_t> since{0};   // coarse monotonic ms the phase began
    std::atomic<std::uint64_t> moved{0};   // coarse monotonic ms bytes last went either way
    // Written by its owner only. Bytes moved either way, and of them those
    // of heads; ms spent in heads before the present one, and waiting for
    // the client before the present wait, begun at waitFrom (0: none).
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> headBytes{0};
    std::atomic<std::uint32_t> headMs{0};
    std::atomic<std::uint32_t> waitedMs{0};
    std::atomic<std::uint64_t> waitFrom{0};
    // Its heads' rate over their summed time, and the present phase's.
    client_rates::CRateMeter headRate;
    client_rates::CRateMeter phaseRate;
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
inline constexpr std::uint64_t kQuietMs = client_rates::RateOf(ClientPhase::Idle).graceMs;
// An address holding this many connections below their floor, or whose
// such gave way this many times...
inline constexpr int kCostlyRefused = 4;
// ...within this, is refused newcomers until it has cost nothing for as long.
inline constexpr std::uint64_t kChargeMemoryMs = 10000;

// What a connection costs for giving way: Slow (below its phase's floor:
// its address is charged for it) before Idle before Young (idle a moment
// only: its next request may be on its way) before Quiet (a viewer that
// keeps its floor); Never may not give way.
enum class Cost { Slow, Idle, Young, Quiet, Never };
// The rule (client_rates.h) on an entry at now.
Cost CostOf(const CClientEntry& entry, std::uint64_t now);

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
// The owner has written all it had and waits for more to send: a viewer's
// place is its last bytes from now, so one whose client keeps the server
// waiting is left behind those that take all at once.
inline void CaughtUp(CClientEntry& entry)
{
    if (entry.phase.load(std::memory_order_relaxed) == ClientPhase::Viewer &&
        entry.moved.load(std::memory_order_relaxed) >= entry.placed.load(std::memory_order_relaxed) + kRequeueMs)
        Requeue(entry);
}
// The owner's clock of time waited for the client, at now.
inline std::uint32_t WaitClock(const CClientEntry& entry, std::uint64_t now)
{
    const std::uint64_t from = entry.waitFrom.load(std::memory_order_relaxed);
    return entry.waitedMs.load(std::memory_order_relaxed) +
           static_cast<std::uint32_t>(from != 0 && now > from ? now - from : 0);
}
// The present phase's rate moved on.
inline void TickPhase(CClientEntry& entry, std::uint64_t now)
{
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    const client_rates::Clock clock = client_rates::RateOf(phase).clock;
    if (clock == client_rates::Clock::Stream)
        entry.phaseRate.Tick(static_cast<std::uint32_t>(now), entry.bytes.load(std::memory_order_relaxed));
    else if (clock == client_rates::Clock::Waiting)
        entry.phaseRate.Tick(WaitClock(entry, now), entry.bytes.load(std::memory_order_relaxed));
}
// Bytes went either way.
inline void Moved(CClientEntry& entry, long count, std::uint64_t now = platform::CoarseMonotonicMs())
{
    entry.bytes.store(entry.bytes.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(count),
                      std::memory_order_relaxed);
    TickPhase(entry, now);
    if (entry.moved.load(std::memory_order_relaxed) == now)
        return;
    entry.moved.store(now, std::memory_order_relaxed);
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    if (phase == ClientPhase::Tunnel && now >= entry.placed.load(std::memory_order_relaxed) + kRequeueMs)
        Requeue(entry);
}
// Bytes came: a silent or idle connection is at work again.
inline void Spoke(CClientEntry& entry, long count)
{
    const std::uint64_t now = platform::CoarseMonotonicMs();
    Moved(entry, count, now);
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    if (phase == ClientPhase::Silent || phase == ClientPhase::Idle)
        Move(entry, ClientPhase::Busy);
}
// Bytes of a head came (after Spoke, with the head's phase begun).
void HeadBytes(CClientEntry& entry, long count);
// The owner waits for its client (a read, or room to write) and is done.
inline void WaitStarts(CClientEntry& entry)
{
    entry.waitFrom.store(platform::CoarseMonotonicMs(), std::memory_order_relaxed);
}
void WaitEnds(CClientEntry& entry);

// A newcomer accepted as handle from address, charged for what its
// connections cost, that holds share silent connections
// already: true, and it is charged again. Whether descriptors run short or
// not, as a flood reopening what is closed would otherwise fill them again
// at once each time room is made.
bool OverSilentShare(std::uint32_t address, int handle, int share);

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
