#include "framework/client_census.h"

#include "framework/generation.h"
#include "platform/net.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>

namespace client_census {
namespace {

// Enough shards that accepts, phase changes and closes on many threads
// seldom meet.
constexpr std::size_t kShards = 64;
constexpr std::size_t kPhases = 6;
// Address buckets of silent and slow connections.
constexpr std::size_t kBuckets = 1024;
// Entries looked at past a list's head (ones with a request already in the
// kernel, or viewers whose client's window may have shut), and in an
// address bucket: a bound, not a walk.
constexpr int kLookAhead = 4;
constexpr int kBucketLook = 256;
// Entries put in their place per list and choice (see BestOf).
constexpr int kMendLimit = 64;
// A connection that gave way is expected closed within this; past it
// another may give way (its owner may be slow to look).
constexpr std::uint64_t kEvictionPatienceMs = 250;
// Addresses whose charges are remembered at most.
constexpr std::size_t kChargedAddresses = 4096;
constexpr std::uint8_t kUnlisted = 0xff;

// A list in order of placing: the longest placed at the head.
struct Chain {
    CClientEntry* head = nullptr;
    CClientEntry* tail = nullptr;
};

struct Shard {
    std::mutex lock;
    std::array<Chain, kPhases> phases;
};
std::array<Shard, kShards>& Shards()
{
    static std::array<Shard, kShards> shards;
    return shards;
}

struct Bucket {
    std::mutex lock;
    Chain chain;
};
std::array<Bucket, kBuckets>& Buckets()
{
    static std::array<Bucket, kBuckets> buckets;
    return buckets;
}

std::uint16_t BucketOf(std::uint32_t address)
{
    return static_cast<std::uint16_t>((address * 2654435761u) >> 22 & (kBuckets - 1));
}

// Links entry into chain at the place of key, looked for from the back: a
// newcomer to a list is nearly always its youngest. Next and prev are the
// link members used.
template <CClientEntry* CClientEntry::* Prev, CClientEntry* CClientEntry::* Next>
void Place(Chain& chain, CClientEntry& entry, std::uint64_t key)
{
    CClientEntry* after = chain.tail;
    while (after && after->placed.load(std::memory_order_relaxed) > key)
        after = after->*Prev;
    entry.*Prev = after;
    entry.*Next = after ? after->*Next : chain.head;
    (after ? after->*Next : chain.head) = &entry;
    (entry.*Next ? entry.*Next->*Prev : chain.tail) = &entry;
}

template <CClientEntry* CClientEntry::* Prev, CClientEntry* CClientEntry::* Next>
void Unplace(Chain& chain, CClientEntry& entry)
{
    (entry.*Prev ? entry.*Prev->*Next : chain.head) = entry.*Next;
    (entry.*Next ? entry.*Next->*Prev : chain.tail) = entry.*Prev;
    entry.*Prev = entry.*Next = nullptr;
}

// Every phase with a floor may fall below it; idle kept-alive connections
// never count against their address (users behind one NAT).
bool CountsAgainstAddress(ClientPhase phase) { return phase != ClientPhase::Idle; }

// With the entry's shard held: out of its lists.
void Unlist(CClientEntry& entry)
{
    if (const std::uint8_t listed = entry.listed.load(std::memory_order_relaxed); listed != kUnlisted) {
        Unplace<&CClientEntry::prev, &CClientEntry::next>(Shards()[entry.shard].phases[listed], entry);
        entry.listed.store(kUnlisted, std::memory_order_relaxed);
    }
    if (entry.inBucket) {
        Bucket& bucket = Buckets()[entry.bucket];
        std::lock_guard hold(bucket.lock);
        Unplace<&CClientEntry::addressPrev, &CClientEntry::addressNext>(bucket.chain, entry);
        entry.inBucket = false;
    }
}

// With the entry's shard held: into the lists of its phase, placed at key.
void List(CClientEntry& entry, ClientPhase phase, std::uint64_t key)
{
    entry.placed.store(key, std::memory_order_relaxed);
    entry.listed.store(static_cast<std::uint8_t>(phase), std::memory_order_relaxed);
    Place<&CClientEntry::prev, &CClientEntry::next>(Shards()[entry.shard].phases[static_cast<std::size_t>(phase)], entry,
                                                    key);
    if (CountsAgainstAddress(phase)) {
        entry.bucket = BucketOf(entry.address.load(std::memory_order_relaxed));
        Bucket& bucket = Buckets()[entry.bucket];
        std::lock_guard hold(bucket.lock);
        Place<&CClientEntry::addressPrev, &CClientEntry::addressNext>(bucket.chain, entry, key);
        entry.inBucket = true;
    }
}

// Where a viewer or tunnel stands: its phase's start or its last bytes.
std::uint64_t PlaceOf(ClientPhase phase, std::uint64_t since, std::uint64_t moved)
{
    return phase == ClientPhase::Viewer || phase == ClientPhase::Tunnel ? std::max(since, moved) : since;
}

std::atomic<long> g_inFlight{0};
std::atomic<std::uint64_t> g_lastEviction{0};
// One chooser at a time: two at once would pick the same victim.
std::mutex g_choosing;

// What an address's connections below their floor cost lately: a table
// of fixed size, looked up in a set of a few slots, so neither a charge
// nor a newcomer's look walks more than those however many addresses are
// charged; past its room the stalest in the set is forgotten.
struct Charge {
    std::uint32_t address = 0;
    int times = 0;
    std::uint64_t last = 0;
};
constexpr std::size_t kChargeWays = 8;
constexpr std::size_t kChargeSets = kChargedAddresses / kChargeWays;
std::mutex g_chargeLock;
std::array<Charge, kChargedAddresses> g_charges;

Charge* ChargeSet(std::uint32_t address)
{
    return &g_charges[((address * 2654435761u) >> 16) % kChargeSets * kChargeWays];
}

void ChargeFor(std::uint32_t address, std::uint64_t now, int times)
{
    std::lock_guard hold(g_chargeLock);
    Charge* set = ChargeSet(address);
    Charge* slot = nullptr;
    for (std::size_t i = 0; i < kChargeWays && !slot; ++i)
        slot = set[i].times > 0 && set[i].address == address ? &set[i] : nullptr;
    if (!slot) {
        slot = set;
        for (std::size_t i = 1; i < kChargeWays; ++i)
            slot = set[i].last < slot->last ? &set[i] : slot;
        *slot = {address, 0, 0};
    }
    if (now >= slot->last + kChargeMemoryMs)
        slot->times = 0;
    slot->times += times;
    slot->last = now;
}

bool Charged(std::uint32_t address, std::uint64_t now)
{
    std::lock_guard hold(g_chargeLock);
    const Charge* set = ChargeSet(address);
    for (std::size_t i = 0; i < kChargeWays; ++i) {
        if (set[i].times > 0 && set[i].address == address)
            return set[i].times >= kCostlyRefused && now < set[i].last + kChargeMemoryMs;
    }
    return false;
}

// A request already in the kernel, or a peer that said goodbye, is not
// silent: its owner is about to look.
bool HasInput(int handle)
{
    pollfd watched{handle, POLLIN, 0};
    return ::poll(&watched, 1, 0) != 0;
}

// The client's window is shut: it has read nothing of what it was sent
// until its buffers filled, whatever the server's writes before. Bytes the
// server wrote say only that the client's kernel took them.
bool TakesNothing(int handle)
{
    constexpr std::uint8_t kEstablished = 1;
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(handle, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return false;
    if (size >= offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)
        return info.tcpi_snd_wnd == 0 && info.tcpi_state == kEstablished;
    // Without the window: bytes wait and none is on its way.
    return info.tcpi_notsent_bytes > 0 && info.tcpi_unacked == 0;
}

// A viewer or tunnel below its floor gives way first as any, but is never
// held against its address: a quiet room's viewers behind one NAT are no
// attack on the server.
bool Chargeable(ClientPhase phase) { return phase != ClientPhase::Viewer && phase != ClientPhase::Tunnel; }

// Its connections below their floor (a logon waiting its turn is a head
// without bytes), only those held against it unless streams (when its
// silent ones and heads count, whatever their rate). Counted in the
// address's bucket, oldest first, up to most.
int SlowOf(std::uint32_t address, int newcomerHandle, std::uint64_t now, int most, bool streams)
{
    Bucket& bucket = Buckets()[BucketOf(address)];
    std::lock_guard hold(bucket.lock);
    int slow = 0;
    int looked = 0;
    for (CClientEntry* entry = bucket.chain.head; entry && slow < most && looked < kBucketLook;
         entry = entry->addressNext, ++looked) {
        // The rest came later: none is past the least grace.
        if (now < entry->placed.load(std::memory_order_relaxed) + kQuietMs)
            break;
        if (entry->address.load(std::memory_order_relaxed) != address || entry->handle == newcomerHandle)
            continue;
        const ClientPhase phase = entry->phase.load(std::memory_order_acquire);
        // A head need not be slow yet to be held against its address: one
        // whose connections keep coming back young is refused too.
        slow += (!streams && (phase == ClientPhase::Silent || phase == ClientPhase::Head)) ||
                ((streams || Chargeable(phase)) && CostOf(*entry, now) == Cost::Slow);
    }
    return slow;
}

// The best to give way so far: the cheapest, longest placed first.
struct Candidate {
    Cost cost = Cost::Never;
    std::uint64_t placed = 0;

    bool Beaten(Cost other, std::uint64_t otherPlaced) const
    {
        return cost != other ? other < cost : otherPlaced < placed;
    }
};

// What a connection of phase costs at best.
Cost CheapestOf(ClientPhase phase) { return phase == ClientPhase::Idle ? Cost::Idle : Cost::Slow; }

// Judged by a rate: its list is in order of entry, not of cost, so past
// one that keeps its floor another may not.
bool Measured(ClientPhase phase)
{
    const client_rates::Clock clock = client_rates::RateOf(phase).clock;
    return clock != client_rates::Clock::None && clock != client_rates::Clock::Phase;
}

// With the shard held: the entry of one phase's list (of address, when
// not 0) to give way before best (best made its), or null. The list is in
// order of placing, so past an entry that may not give way for its age
// none may: a few more are looked at only for what the time does not show.
CClientEntry* BestOf(Chain& chain, ClientPhase listed, Candidate& best, int newcomerHandle, std::uint64_t now,
                     std::uint32_t address)
{
    // None of this list can be cheaper than the best already found.
    if (best.cost < CheapestOf(listed))
        return nullptr;
    int looked = 0;
    int mended = 0;
    for (CClientEntry *entry = chain.head, *next; entry && looked < kLookAhead; entry = next) {
        next = entry->next;
        if (entry->handle == newcomerHandle)
            continue;
        const ClientPhase phase = entry->phase.load(std::memory_order_acquire);
        const std::uint64_t since = entry->since.load(std::memory_order_relaxed);
        const std::uint64_t placed = entry->placed.load(std::memory_order_relaxed);
        const bool streams = phase == ClientPhase::Viewer || phase == ClientPhase::Tunnel;
        // A request's turns touch no list (see Move): one gone to work, or
        // idle again since it was placed, is put where it belongs now.
        // Bounded: the next choice goes on.
        if (phase != listed || (!streams && since != placed)) {
            if (++mended > kMendLimit)
                return nullptr;
            Unlist(*entry);
            List(*entry, phase, PlaceOf(phase, since, entry->moved.load(std::memory_order_relaxed)));
            continue;
        }
        ++looked;
        if (address != 0 && entry->address.load(std::memory_order_relaxed) != address)
            continue;
        Cost cost = CostOf(*entry, now);
        // Bytes the server wrote say only that the client's kernel took
        // them: one whose client has read nothing until its window shut
        // moves nothing.
        if ((cost == Cost::Never || cost == Cost::Quiet) && streams && TakesNothing(entry->handle))
            cost = Cost::Slow;
        if (cost == Cost::Never) {
            if (!Measured(phase))
                return nullptr;
            continue;
        }
        if (!best.Beaten(cost, placed)) {
            // A viewer the server waits on may stand behind ones that
            // keep up with a quiet room.
            if (cost == Cost::Quiet)
                continue;
            return nullptr;
        }
        if ((phase == ClientPhase::Silent || phase == ClientPhase::Idle) && HasInput(entry->handle))
            continue;
        best = {cost, placed};
        return entry;
    }
    return nullptr;
}

// The phases that may give way.
constexpr ClientPhase kGivers[] = {ClientPhase::Head, ClientPhase::Silent, ClientPhase::Busy,
                                   ClientPhase::Viewer, ClientPhase::Tunnel, ClientPhase::Idle};

// With the shard held: its entry (of address, when not 0) to give way
// before best, or null.
CClientEntry* BestOf(Shard& shard, Candidate& best, int newcomerHandle, std::uint64_t now, std::uint32_t address = 0)
{
    CClientEntry* found = nullptr;
    for (ClientPhase phase : kGivers) {
        if (CClientEntry* entry =
                BestOf(shard.phases[static_cast<std::size_t>(phase)], phase, best, newcomerHandle, now, address))
            found = entry;
    }
    return found;
}

// A shard's best below its floor, and its address.
struct SlowFound {
    Shard* shard;
    std::uint64_t placed;
    std::uint32_t address;
};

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
    // Each shard is held only while its heads are looked at; the one holding
    // the best is looked at again, as its entries may have moved or left.
    // Looking puts the heads of lazy turns in their places and buckets
    // first, so the addresses' counts below see their heads.
    Candidate best;
    Shard* where = nullptr;
    std::array<SlowFound, kShards> slow;
    std::size_t slowFound = 0;
    for (Shard& shard : Shards()) {
        std::lock_guard hold(shard.lock);
        // Once one below its floor is found, only such are looked for.
        Candidate mine = best.cost == Cost::Slow ? Candidate{Cost::Slow, UINT64_MAX} : Candidate{};
        CClientEntry* found = BestOf(shard, mine, newcomerHandle, now);
        if (!found)
            continue;
        if (mine.cost == Cost::Slow)
            slow[slowFound++] = {&shard, mine.placed, found->address.load(std::memory_order_relaxed)};
        if (best.Beaten(mine.cost, mine.placed)) {
            best = mine;
            where = &shard;
        }
    }
    // Its address holds connections below their floor enough already: it
    // is refused meanwhile, and its next newcomers without a look.
    const int costly = known ? SlowOf(newcomer, newcomerHandle, now, kCostlyRefused, false) : 0;
    if (costly >= kCostlyRefused) {
        ChargeFor(newcomer, now, kCostlyRefused);
        return Choice::Refused;
    }
    // With none to give way for it this moment, a newcomer whose address
    // holds such already is refused too: closed at once, a crowd's
    // newcomers drain from the listener's queue at the pace of accepts, and
    // a newcomer from elsewhere behind them is not held up.
    const Choice nothing = costly > 0 ? Choice::Refused : closing ? Choice::Closing : Choice::None;
    if (closing || !where)
        return nothing;
    // Below their floor: the address holding the most of them gives way
    // first, its oldest; one address cannot shelter behind another's.
    std::uint32_t address = 0;
    if (slowFound > 0) {
        int most = -1;
        std::uint64_t oldest = UINT64_MAX;
        for (std::size_t i = 0; i < slowFound; ++i) {
            // Each address once, at its oldest found.
            bool seen = false;
            std::size_t first = i;
            for (std::size_t k = 0; k < slowFound && !seen; ++k) {
                seen = k < i && slow[k].address == slow[i].address;
                if (slow[k].address == slow[i].address && slow[k].placed < slow[first].placed)
                    first = k;
            }
            if (seen)
                continue;
            const int held = SlowOf(slow[i].address, newcomerHandle, now, kBucketLook, true);
            if (held > most || (held == most && slow[first].placed < oldest)) {
                most = held;
                oldest = slow[first].placed;
                address = slow[i].address;
                where = slow[first].shard;
            }
        }
    }
    std::lock_guard hold(where->lock);
    Candidate again = slowFound > 0 ? Candidate{Cost::Slow, UINT64_MAX} : Candidate{};
    CClientEntry* victim = BestOf(*where, again, newcomerHandle, now, address);
    if (!victim)
        return nothing;
    victim->evicted.store(true, std::memory_order_relaxed);
    // Out of the lists: it is not looked at again while it closes.
    Unlist(*victim);
    g_inFlight.fetch_add(1, std::memory_order_relaxed);
    g_lastEviction.store(now, std::memory_order_relaxed);
    if (again.cost == Cost::Slow && Chargeable(victim->phase.load(std::memory_order_relaxed)))
        ChargeFor(victim->address.load(std::memory_order_relaxed), now, 1);
    // Its owner sees its input end, whatever it waits for, and closes it;
    // one parked on a generation (a viewer) is woken there.
    platform::ShutdownSocket(victim->handle);
    if (CGeneration* parked = victim->parkedOn.load(std::memory_order_acquire))
        parked->WakeWaiter(victim);
    return Choice::Evicted;
}

} // namespace

Cost CostOf(const CClientEntry& entry, std::uint64_t now)
{
    const ClientPhase phase = entry.phase.load(std::memory_order_acquire);
    const std::uint64_t since = entry.since.load(std::memory_order_relaxed);
    const std::uint64_t in = now > since ? now - since : 0;
    const client_rates::CPhaseRate& rate = client_rates::RateOf(phase);
    const std::uint64_t bytes = entry.bytes.load(std::memory_order_relaxed);
    bool below = false;
    switch (rate.clock) {
    case client_rates::Clock::None: return in >= rate.graceMs ? Cost::Idle : Cost::Young;
    case client_rates::Clock::Phase: return in >= rate.graceMs ? Cost::Slow : Cost::Never;
    case client_rates::Clock::Heads:
        below = entry.headRate.Below(rate.floor,
                                     entry.headMs.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(in),
                                     entry.headBytes.load(std::memory_order_relaxed));
        break;
    case client_rates::Clock::Waiting:
        below = entry.phaseRate.Below(rate.floor, WaitClock(entry, now), bytes);
        // A viewer keeping its floor gives way when nothing else can (a
        // crowd of viewers of a quiet room would otherwise hold every
        // descriptor).
        if (!below && phase == ClientPhase::Viewer)
            return Cost::Quiet;
        break;
    case client_rates::Clock::Stream:
        below = entry.phaseRate.Below(rate.floor, static_cast<std::uint32_t>(now), bytes);
        break;
    }
    return below ? Cost::Slow : Cost::Never;
}

void HeadBytes(CClientEntry& entry, long count)
{
    const std::uint64_t bytes = entry.headBytes.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(count);
    entry.headBytes.store(bytes, std::memory_order_relaxed);
    if (entry.phase.load(std::memory_order_relaxed) != ClientPhase::Head)
        return;
    const std::uint64_t now = platform::CoarseMonotonicMs();
    const std::uint64_t since = entry.since.load(std::memory_order_relaxed);
    entry.headRate.Tick(entry.headMs.load(std::memory_order_relaxed) +
                            static_cast<std::uint32_t>(now > since ? now - since : 0),
                        bytes);
}

void WaitEnds(CClientEntry& entry)
{
    const std::uint64_t now = platform::CoarseMonotonicMs();
    entry.waitedMs.store(WaitClock(entry, now), std::memory_order_relaxed);
    entry.waitFrom.store(0, std::memory_order_relaxed);
    TickPhase(entry, now);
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
    entry.bytes.store(0, std::memory_order_relaxed);
    entry.headBytes.store(0, std::memory_order_relaxed);
    entry.headMs.store(0, std::memory_order_relaxed);
    entry.waitedMs.store(0, std::memory_order_relaxed);
    entry.waitFrom.store(0, std::memory_order_relaxed);
    entry.headRate.Start(0, client_rates::RateOf(ClientPhase::Head).graceMs, 0);
    entry.handle = handle;
    entry.shard = static_cast<std::uint16_t>(static_cast<unsigned>(handle) % kShards);
    Shard& shard = Shards()[entry.shard];
    std::lock_guard hold(shard.lock);
    List(entry, ClientPhase::Silent, now);
    entry.linked = true;
}

void SetAddress(CClientEntry& entry, std::uint32_t address)
{
    if (!entry.linked) {
        entry.address.store(address, std::memory_order_relaxed);
        return;
    }
    Shard& shard = Shards()[entry.shard];
    std::lock_guard hold(shard.lock);
    const bool inBucket = entry.inBucket;
    if (inBucket) {
        Bucket& old = Buckets()[entry.bucket];
        std::lock_guard holdOld(old.lock);
        Unplace<&CClientEntry::addressPrev, &CClientEntry::addressNext>(old.chain, entry);
        entry.inBucket = false;
    }
    entry.address.store(address, std::memory_order_relaxed);
    if (inBucket) {
        entry.bucket = BucketOf(address);
        Bucket& bucket = Buckets()[entry.bucket];
        std::lock_guard holdNew(bucket.lock);
        Place<&CClientEntry::addressPrev, &CClientEntry::addressNext>(bucket.chain, entry,
                                                                      entry.placed.load(std::memory_order_relaxed));
        entry.inBucket = true;
    }
}

void Leave(CClientEntry& entry)
{
    Shard& shard = Shards()[entry.shard];
    {
        std::lock_guard hold(shard.lock);
        if (!entry.linked)
            return;
        Unlist(entry);
        entry.linked = false;
        entry.handle = -1;
    }
    if (entry.evicted.exchange(false, std::memory_order_relaxed))
        g_inFlight.fetch_sub(1, std::memory_order_relaxed);
}

namespace {

// The owner's side of a move: the time a head took is added to its
// heads', and a measured phase's rate starts.
void StartPhase(CClientEntry& entry, ClientPhase phase, std::uint64_t since)
{
    if (entry.phase.load(std::memory_order_relaxed) == ClientPhase::Head) {
        const std::uint64_t began = entry.since.load(std::memory_order_relaxed);
        if (since > began)
            entry.headMs.store(entry.headMs.load(std::memory_order_relaxed) + static_cast<std::uint32_t>(since - began),
                               std::memory_order_relaxed);
    }
    const client_rates::CPhaseRate& rate = client_rates::RateOf(phase);
    const std::uint64_t bytes = entry.bytes.load(std::memory_order_relaxed);
    if (rate.clock == client_rates::Clock::Stream)
        entry.phaseRate.Start(static_cast<std::uint32_t>(since), rate.graceMs, bytes);
    else if (rate.clock == client_rates::Clock::Waiting)
        entry.phaseRate.Start(WaitClock(entry, platform::CoarseMonotonicMs()), rate.graceMs, bytes);
}

} // namespace

void Move(CClientEntry& entry, ClientPhase phase, std::uint64_t since)
{
    StartPhase(entry, phase, since);
    // Every kept-alive request turns to its head, to work and back to idle:
    // those turns take no lock and touch no list, or the census would cost
    // each request a shared lock (its address's bucket, shared by all users
    // behind one address) several times. An entry's place only ever lags
    // its phase's start, so the chooser meets such an entry before any of
    // its age and puts it in its place then; the since-before-phase order
    // lets it read them as a pair.
    if (!entry.linked ||
        (since >= entry.placed.load(std::memory_order_relaxed) &&
         (phase == ClientPhase::Busy || phase == ClientPhase::Head ||
          (phase == ClientPhase::Idle &&
           entry.listed.load(std::memory_order_relaxed) == static_cast<std::uint8_t>(ClientPhase::Idle))))) {
        entry.since.store(since, std::memory_order_relaxed);
        entry.phase.store(phase, std::memory_order_release);
        return;
    }
    Shard& shard = Shards()[entry.shard];
    std::lock_guard hold(shard.lock);
    entry.since.store(since, std::memory_order_relaxed);
    entry.phase.store(phase, std::memory_order_release);
    // One that gave way stays out of the lists until it is closed.
    if (entry.listed.load(std::memory_order_relaxed) == kUnlisted)
        return;
    Unlist(entry);
    List(entry, phase, PlaceOf(phase, since, entry.moved.load(std::memory_order_relaxed)));
}

void Requeue(CClientEntry& entry)
{
    if (!entry.linked)
        return;
    Shard& shard = Shards()[entry.shard];
    std::lock_guard hold(shard.lock);
    const ClientPhase phase = entry.phase.load(std::memory_order_relaxed);
    if (entry.listed.load(std::memory_order_relaxed) != static_cast<std::uint8_t>(phase))
        return;
    Unlist(entry);
    List(entry, phase,
         PlaceOf(phase, entry.since.load(std::memory_order_relaxed), entry.moved.load(std::memory_order_relaxed)));
}

bool OverSilentShare(std::uint32_t address, int handle, int share)
{
    const std::uint64_t now = platform::CoarseMonotonicMs();
    if (address == 0 || !Charged(address, now))
        return false;
    int silent = 0;
    {
        Bucket& bucket = Buckets()[BucketOf(address)];
        std::lock_guard hold(bucket.lock);
        int looked = 0;
        for (CClientEntry* entry = bucket.chain.head; entry && silent < share && looked < kBucketLook;
             entry = entry->addressNext, ++looked) {
            silent += entry->address.load(std::memory_order_relaxed) == address && entry->handle != handle &&
                      entry->phase.load(std::memory_order_relaxed) == ClientPhase::Silent;
        }
    }
    if (silent < share)
        return false;
    ChargeFor(address, now, 1);
    return true;
}

bool MakeRoom() { return Choose(0, -1, false) != Choice::None; }

bool MakeRoomFor(std::uint32_t newcomer, int handle) { return Choose(newcomer, handle, true) != Choice::Refused; }

} // namespace client_census
