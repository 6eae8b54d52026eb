#include "framework/client_census.h"

#include "framework/generation.h"
#include "framework/thread_data.h"
#include "platform/net.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

namespace client_census {
namespace {

// Enough lists that accepts and closes on many threads seldom meet.
constexpr std::size_t kLists = 64;
// A connection that gave way is expected closed within this; past it
// another may give way (its owner may be slow to look).
constexpr std::uint64_t kEvictionPatienceMs = 250;
// Addresses charged before the stale ones are forgotten.
constexpr std::size_t kChargedAddresses = 4096;

struct List {
    std::mutex lock;
    CClientEntry* head = nullptr;
};
std::array<List, kLists>& Lists()
{
    static std::array<List, kLists> lists;
    return lists;
}

std::atomic<long> g_inFlight{0};
std::atomic<std::uint64_t> g_lastEviction{0};
// One chooser at a time: two at once would pick the same victim.
std::mutex g_choosing;

// What an address's silent and slow connections cost lately.
struct Charge {
    int times = 0;
    std::uint64_t last = 0;
};
std::mutex g_chargeLock;
// On the shared heap: a connection's own may be freed before the next look.
std::unordered_map<std::uint32_t, Charge>& Charges()
{
    static auto* charges = new std::unordered_map<std::uint32_t, Charge>;
    return *charges;
}

void ChargeFor(std::uint32_t address, std::uint64_t now, int times)
{
    std::lock_guard hold(g_chargeLock);
    CHeapSwitch shared;
    auto& charges = Charges();
    if (charges.size() >= kChargedAddresses) {
        for (auto it = charges.begin(); it != charges.end();)
            it = now >= it->second.last + kChargeMemoryMs ? charges.erase(it) : std::next(it);
    }
    Charge& charge = charges[address];
    if (now >= charge.last + kChargeMemoryMs)
        charge.times = 0;
    charge.times += times;
    charge.last = now;
}

bool Charged(std::uint32_t address, std::uint64_t now)
{
    std::lock_guard hold(g_chargeLock);
    auto& charges = Charges();
    auto found = charges.find(address);
    return found != charges.end() && found->second.times >= kCostlyRefused &&
           now < found->second.last + kChargeMemoryMs;
}

// A request already in the kernel, or a peer that said goodbye, is not
// silent: its owner is about to look.
bool HasInput(int handle)
{
    pollfd watched{handle, POLLIN, 0};
    return ::poll(&watched, 1, 0) != 0;
}

// Held against its address when a newcomer of it comes: one that has sent
// nothing, or is still in its head (or waiting for a logon's turn), past the
// moment a request takes to arrive. A head need not be slow yet to count:
// an address whose connections keep coming back young must be refused too.
bool CostsItsAddress(const CClientEntry& entry, std::uint64_t now)
{
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    return (phase == ClientPhase::Silent || phase == ClientPhase::Head) &&
           now >= entry.since.load(std::memory_order_relaxed) + kQuietMs;
}

// The best to give way so far: the cheapest, oldest first.
struct Candidate {
    Cost cost = Cost::Never;
    std::uint64_t since = 0;

    // Whether entry, costing cost, would give way before this one.
    bool Beaten(Cost other, std::uint64_t otherSince) const
    {
        return cost != other ? other < cost : otherSince < since;
    }
};

// With the list held: its entry to give way before best (and best made its),
// or null. Counts the costly connections of address into *costly.
CClientEntry* BestOf(List& list, Candidate& best, int newcomerHandle, std::uint64_t now, std::uint32_t address = 0,
                     int* costly = nullptr)
{
    CClientEntry* found = nullptr;
    for (CClientEntry* entry = list.head; entry; entry = entry->next) {
        if (entry->evicted.load(std::memory_order_relaxed) || entry->handle == newcomerHandle)
            continue;
        const std::uint64_t since = entry->since.load(std::memory_order_relaxed);
        const std::uint64_t moved = entry->moved.load(std::memory_order_relaxed);
        const Cost cost = CostOf(entry->phase.load(std::memory_order_relaxed), since, moved,
                                 entry->heard.load(std::memory_order_relaxed), now);
        if (costly && entry->address.load(std::memory_order_relaxed) == address && CostsItsAddress(*entry, now))
            ++*costly;
        // A head's age is its phase's, however it drips; a viewer's or a
        // tunnel's is the time it last moved bytes: one quiet for a minute
        // before one quiet for a second.
        const std::uint64_t last = cost == Cost::Stalled ? std::max(since, moved) : since;
        if (cost == Cost::Never || !best.Beaten(cost, last))
            continue;
        const ClientPhase phase = entry->phase.load(std::memory_order_relaxed);
        if ((phase == ClientPhase::Silent || phase == ClientPhase::Idle) && HasInput(entry->handle))
            continue;
        found = entry;
        best = {cost, last};
    }
    return found;
}

enum class Choice { Refused, Evicted, Closing, None };

Choice Choose(std::uint32_t newcomer, int newcomerHandle, bool known)
{
    const std::uint64_t now = platform::CoarseMonotonicMs();
    // An address refused for what its connections cost: closed at once, a
    // crowd's newcomers drain from the listener's queue at the pace of
    // accepts, however many they are.
    if (known && Charged(newcomer, now))
        return Choice::Refused;
    std::lock_guard choosing(g_choosing);
    // One newcomer, one connection: while the last to give way is still
    // closing, the descriptor it frees is on its way.
    const bool closing = g_inFlight.load(std::memory_order_relaxed) > 0 &&
                         now < g_lastEviction.load(std::memory_order_relaxed) + kEvictionPatienceMs;
    if (closing && !known)
        return Choice::Closing;

    // Each list is held only while it is looked through; the one holding the
    // best is looked through again, as its entries may have moved or left.
    Candidate best;
    List* where = nullptr;
    int costly = 0;
    for (List& list : Lists()) {
        std::lock_guard hold(list.lock);
        if (BestOf(list, best, newcomerHandle, now, newcomer, known ? &costly : nullptr))
            where = &list;
    }
    // Its address holds silent and slow connections enough already: it is
    // refused meanwhile, and its next newcomers without a look.
    if (costly >= kCostlyRefused) {
        ChargeFor(newcomer, now, kCostlyRefused);
        return Choice::Refused;
    }
    // With none to give way for it this moment, a newcomer whose address
    // holds silent or slow connections already is refused too: closed at
    // once, a crowd's newcomers drain from the listener's queue at the pace
    // of accepts, and a newcomer from elsewhere behind them is not held up.
    const Choice nothing = costly > 0 ? Choice::Refused : Choice::None;
    // A newcomer already accepted holds a descriptor of the reserve: one
    // gives way for it even while another is closing (that one's descriptor
    // is another accept's), or a crowd's queue would eat the reserve and
    // leave a newcomer from elsewhere no descriptor to be accepted with.
    if (!where)
        return nothing;
    std::lock_guard hold(where->lock);
    Candidate again;
    CClientEntry* victim = BestOf(*where, again, newcomerHandle, now);
    if (!victim)
        return nothing;
    victim->evicted.store(true, std::memory_order_relaxed);
    g_inFlight.fetch_add(1, std::memory_order_relaxed);
    g_lastEviction.store(now, std::memory_order_relaxed);
    if (again.cost == Cost::Costly)
        ChargeFor(victim->address.load(std::memory_order_relaxed), now, 1);
    // Its owner sees its input end, whatever it waits for, and closes it;
    // one parked on a generation (a viewer) is woken there.
    platform::ShutdownSocket(victim->handle);
    if (CGeneration* parked = victim->parkedOn.load(std::memory_order_acquire))
        parked->WakeWaiter(victim);
    return Choice::Evicted;
}

} // namespace

Cost CostOf(ClientPhase phase, std::uint64_t since, std::uint64_t moved, std::uint64_t heard, std::uint64_t now)
{
    switch (phase) {
    case ClientPhase::Silent: return now >= since + kQuietMs ? Cost::Costly : Cost::Never;
    case ClientPhase::Head: return now >= since + kSlowHeadMs ? Cost::Costly : Cost::Never;
    case ClientPhase::Idle: return now >= since + kQuietMs ? Cost::Idle : Cost::Never;
    case ClientPhase::Viewer:
    case ClientPhase::Tunnel:
        // What went out as the phase began (a viewer's first page, a
        // tunnel's greeting) may sit unread in the kernel: only bytes from
        // the client, or bytes moved well into the phase, show a client
        // that takes part.
        return now < moved + kMovingMs && (heard > since || moved >= since + kMovingMs) ? Cost::Never
                                                                                          : Cost::Stalled;
    case ClientPhase::Busy: return Cost::Never;
    }
    return Cost::Never;
}

void Enter(CClientEntry& entry, int handle)
{
    Leave(entry);
    entry.evicted.store(false, std::memory_order_relaxed);
    entry.address.store(0, std::memory_order_relaxed);
    entry.phase.store(ClientPhase::Silent, std::memory_order_relaxed);
    const std::uint64_t now = platform::CoarseMonotonicMs();
    entry.since.store(now, std::memory_order_relaxed);
    entry.moved.store(now, std::memory_order_relaxed);
    entry.heard.store(0, std::memory_order_relaxed);
    entry.handle = handle;
    entry.list = static_cast<std::uint16_t>(static_cast<unsigned>(handle) % kLists);
    List& list = Lists()[entry.list];
    std::lock_guard hold(list.lock);
    entry.prev = nullptr;
    entry.next = list.head;
    if (list.head)
        list.head->prev = &entry;
    list.head = &entry;
    entry.linked = true;
}

void Leave(CClientEntry& entry)
{
    List& list = Lists()[entry.list];
    {
        std::lock_guard hold(list.lock);
        if (!entry.linked)
            return;
        (entry.prev ? entry.prev->next : list.head) = entry.next;
        if (entry.next)
            entry.next->prev = entry.prev;
        entry.prev = entry.next = nullptr;
        entry.linked = false;
        entry.handle = -1;
    }
    if (entry.evicted.exchange(false, std::memory_order_relaxed))
        g_inFlight.fetch_sub(1, std::memory_order_relaxed);
}

void Move(CClientEntry& entry, ClientPhase phase)
{
    entry.since.store(platform::CoarseMonotonicMs(), std::memory_order_relaxed);
    entry.phase.store(phase, std::memory_order_relaxed);
}

bool MakeRoom() { return Choose(0, -1, false) != Choice::None; }

bool MakeRoomFor(std::uint32_t newcomer, int handle) { return Choose(newcomer, handle, true) != Choice::Refused; }

} // namespace client_census
