#include "framework/client_census.h"

#include "framework/thread_data.h"
#include "platform/clock.h"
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
// A head (or handshake) under way counts as slow, and may give way, only
// after this.
constexpr std::uint64_t kSlowHeadMs = 2000;
// A connection just accepted (or just answered) may not have had the time
// to send its request: silent or idle only after this.
constexpr std::uint64_t kQuietMs = 200;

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

// What giving way costs, lowest first; -1: it may not.
int Rank(const CClientEntry& entry, std::uint64_t now)
{
    const std::uint64_t since = entry.since.load(std::memory_order_relaxed);
    switch (entry.phase.load(std::memory_order_relaxed)) {
    case ClientPhase::Silent: return now >= since + kQuietMs ? 0 : -1;
    case ClientPhase::Idle: return now >= since + kQuietMs ? 1 : -1;
    case ClientPhase::Viewer:
    case ClientPhase::Tunnel: return 2;
    case ClientPhase::Head:
        return now >= since + kSlowHeadMs ? 3 : -1;
    case ClientPhase::Busy: return -1;
    }
    return -1;
}

// A request already in the kernel, or a peer that said goodbye, is not
// silent: its owner is about to look.
bool HasInput(int handle)
{
    pollfd watched{handle, POLLIN, 0};
    return ::poll(&watched, 1, 0) != 0;
}

} // namespace

void Enter(CClientEntry& entry, int handle)
{
    Leave(entry);
    entry.evicted.store(false, std::memory_order_relaxed);
    entry.address.store(0, std::memory_order_relaxed);
    entry.phase.store(ClientPhase::Silent, std::memory_order_relaxed);
    entry.since.store(platform::CoarseMonotonicMs(), std::memory_order_relaxed);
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

namespace {

enum class Choice { Refused, Evicted, Closing, None };

// Clients by address as last counted, and the newcomers let in since: a
// count takes every list, too much to pay for every newcomer of a crowd
// being closed at once. Guarded by g_choosing; on the shared heap, as a
// connection's own may be freed before the next count.
struct Counts {
    std::unordered_map<std::uint32_t, long> byAddress;
    long total = 0;
    std::uint64_t at = 0;
    bool taken = false;

    // An address holding more than the average holds more than its share:
    // at the limit it gets no more. A newcomer from elsewhere counts as one
    // more address, so one address alone holds more than its share too.
    long Share() const { return total / std::max<long>(2, static_cast<long>(byAddress.size())); }
    long Held(std::uint32_t address) const
    {
        auto found = byAddress.find(address);
        return found == byAddress.end() ? 0 : found->second;
    }
};
Counts g_counts;
// How long a count serves the newcomers that follow it.
constexpr std::uint64_t kCountFreshMs = 20;

// Every list held: no entry leaves (and no handle is closed) meanwhile.
class HoldingAll {
public:
    HoldingAll()
    {
        for (List& list : Lists())
            list.lock.lock();
    }
    ~HoldingAll()
    {
        for (List& list : Lists())
            list.lock.unlock();
    }
    HoldingAll(const HoldingAll&) = delete;
    HoldingAll& operator=(const HoldingAll&) = delete;
};

// With every list held; the newcomer's own entry, if in already, is not counted.
void Count(std::uint64_t now, int newcomerHandle)
{
    CHeapSwitch shared;
    g_counts.byAddress.clear();
    g_counts.total = 0;
    for (List& list : Lists()) {
        for (CClientEntry* entry = list.head; entry; entry = entry->next) {
            if (entry->evicted.load(std::memory_order_relaxed) || entry->handle == newcomerHandle)
                continue;
            ++g_counts.byAddress[entry->address.load(std::memory_order_relaxed)];
            ++g_counts.total;
        }
    }
    g_counts.at = now;
    g_counts.taken = true;
}

// MakeRoom, and with known, MakeRoomFor(newcomer).
Choice Choose(std::uint32_t newcomer, int newcomerHandle, bool known)
{
    std::lock_guard choosing(g_choosing);
    const std::uint64_t now = platform::MonotonicMs();
    // One newcomer, one connection: while the last to give way is still
    // closing, the descriptor it frees is on its way.
    const bool closing = g_inFlight.load(std::memory_order_relaxed) > 0 &&
                         now < g_lastEviction.load(std::memory_order_relaxed) + kEvictionPatienceMs;
    if (closing && !known)
        return Choice::Closing;

    auto stale = [now] { return !g_counts.taken || now >= g_counts.at + kCountFreshMs; };
    if (known) {
        if (stale()) {
            HoldingAll holding;
            Count(now, newcomerHandle);
        }
        // Its address holds its share already: with the newcomer it would
        // hold more. Closed at once, a crowd's newcomers drain from the
        // listener's queue at the pace of accepts, however many they are.
        if (g_counts.total > 0 && g_counts.Held(newcomer) >= g_counts.Share())
            return Choice::Refused;
        {
            CHeapSwitch shared;
            ++g_counts.byAddress[newcomer];
            ++g_counts.total;
        }
        if (closing)
            return Choice::Closing;
    }

    HoldingAll holding;
    // A newcomer's count just taken serves the choice too.
    if (stale())
        Count(now, -1);
    if (g_counts.total == 0)
        return Choice::None;
    const long share = g_counts.Share();
    CClientEntry* victim = nullptr;
    bool victimOver = false;
    int victimRank = 0;
    std::uint64_t victimSince = 0;
    for (List& list : Lists()) {
        for (CClientEntry* entry = list.head; entry; entry = entry->next) {
            if (entry->evicted.load(std::memory_order_relaxed))
                continue;
            const int rank = Rank(*entry, now);
            if (rank < 0)
                continue;
            const bool over = g_counts.Held(entry->address.load(std::memory_order_relaxed)) > share;
            const std::uint64_t since = entry->since.load(std::memory_order_relaxed);
            if (victim && (victimOver != over ? victimOver : victimRank != rank ? victimRank < rank
                                                                                 : victimSince <= since))
                continue;
            if (rank <= 1 && HasInput(entry->handle))
                continue;
            victim = entry;
            victimOver = over;
            victimRank = rank;
            victimSince = since;
        }
    }
    if (!victim)
        return Choice::None;
    victim->evicted.store(true, std::memory_order_relaxed);
    g_inFlight.fetch_add(1, std::memory_order_relaxed);
    g_lastEviction.store(now, std::memory_order_relaxed);
    // Its owner sees its input end, whatever it waits for, and closes it.
    platform::ShutdownSocket(victim->handle);
    return Choice::Evicted;
}

} // namespace

bool MakeRoom() { return Choose(0, -1, false) != Choice::None; }

bool MakeRoomFor(std::uint32_t newcomer, int handle) { return Choose(newcomer, handle, true) != Choice::Refused; }

} // namespace client_census
