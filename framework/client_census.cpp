#include "framework/client_census.h"

#include "framework/generation.h"
#include "framework/thread_data.h"
#include "platform/net.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_map>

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
// Addresses charged before the stale ones are forgotten.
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

bool CountsAgainstAddress(ClientPhase phase) { return phase == ClientPhase::Silent || phase == ClientPhase::Head; }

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

// Held against its address when a newcomer of it comes: one that has sent
// nothing, or is still in its head (or waiting for a logon's turn), past the
// moment a request takes to arrive. A head need not be slow yet to count:
// an address whose connections keep coming back young must be refused too.
// Counted in the address's bucket, oldest first, up to the number refused.
int CostlyOf(std::uint32_t address, int newcomerHandle, std::uint64_t now)
{
    Bucket& bucket = Buckets()[BucketOf(address)];
    std::lock_guard hold(bucket.lock);
    int costly = 0;
    int looked = 0;
    for (CClientEntry* entry = bucket.chain.head; entry && costly < kCostlyRefused && looked < kBucketLook;
         entry = entry->addressNext, ++looked) {
        // The rest came later.
        if (now < entry->placed.load(std::memory_order_relaxed) + kQuietMs)
            break;
        // One at work may still be in the bucket: its turn touched no list.
        costly += entry->address.load(std::memory_order_relaxed) == address && entry->handle != newcomerHandle &&
                  CountsAgainstAddress(entry->phase.load(std::memory_order_acquire));
    }
    return costly;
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
Cost CheapestOf(ClientPhase phase)
{
    switch (phase) {
    case ClientPhase::Silent:
    case ClientPhase::Head: return Cost::Costly;
    case ClientPhase::Idle: return Cost::Idle;
    case ClientPhase::Viewer:
    case ClientPhase::Tunnel: return Cost::Stalled;
    case ClientPhase::Busy: break;
    }
    return Cost::Never;
}

// With the shard held: the entry of one phase's list to give way before
// best (best made its), or null. The list is in order of placing, so past
// an entry that may not give way for its age none may: a few more are
// looked at only for what the time does not show.
CClientEntry* BestOf(Chain& chain, ClientPhase listed, Candidate& best, int newcomerHandle, std::uint64_t now)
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
        // idle again since it was placed, is put where it belongs now. One
        // at work waits at the idle list's back, where its request's end
        // finds it (so no turn of its owner leaves it in a list never looked
        // at). Bounded: the next choice goes on.
        if (phase != listed || (!streams && since != placed)) {
            if (++mended > kMendLimit)
                return nullptr;
            Unlist(*entry);
            if (phase == ClientPhase::Busy)
                List(*entry, ClientPhase::Idle, now);
            else
                List(*entry, phase, PlaceOf(phase, since, entry->moved.load(std::memory_order_relaxed)));
            continue;
        }
        ++looked;
        Cost cost = CostOf(phase, since, entry->moved.load(std::memory_order_relaxed),
                           entry->heard.load(std::memory_order_relaxed), now);
        if (cost == Cost::Never && streams && TakesNothing(entry->handle))
            cost = Cost::Stalled;
        if (cost == Cost::Never) {
            if (!streams)
                return nullptr;
            continue;
        }
        if (!best.Beaten(cost, placed))
            return nullptr;
        if ((phase == ClientPhase::Silent || phase == ClientPhase::Idle) && HasInput(entry->handle))
            continue;
        best = {cost, placed};
        return entry;
    }
    return nullptr;
}

// The phases that may give way, cheapest first.
constexpr ClientPhase kGivers[] = {ClientPhase::Head, ClientPhase::Silent, ClientPhase::Idle, ClientPhase::Viewer,
                                   ClientPhase::Tunnel};

// With the shard held: its entry to give way before best, or null.
CClientEntry* BestOf(Shard& shard, Candidate& best, int newcomerHandle, std::uint64_t now)
{
    CClientEntry* found = nullptr;
    for (ClientPhase phase : kGivers) {
        if (CClientEntry* entry =
                BestOf(shard.phases[static_cast<std::size_t>(phase)], phase, best, newcomerHandle, now))
            found = entry;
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
    // Each shard is held only while its heads are looked at; the one holding
    // the best is looked at again, as its entries may have moved or left.
    // Looking puts the heads of lazy turns in their places and buckets
    // first, so the address's count below sees its heads.
    Candidate best;
    Shard* where = nullptr;
    for (Shard& shard : Shards()) {
        std::lock_guard hold(shard.lock);
        if (BestOf(shard, best, newcomerHandle, now))
            where = &shard;
    }
    // Its address holds silent and slow connections enough already: it is
    // refused meanwhile, and its next newcomers without a look.
    const int costly = known ? CostlyOf(newcomer, newcomerHandle, now) : 0;
    if (costly >= kCostlyRefused) {
        ChargeFor(newcomer, now, kCostlyRefused);
        return Choice::Refused;
    }
    // With none to give way for it this moment, a newcomer whose address
    // holds silent or slow connections already is refused too: closed at
    // once, a crowd's newcomers drain from the listener's queue at the pace
    // of accepts, and a newcomer from elsewhere behind them is not held up.
    const Choice nothing = costly > 0 ? Choice::Refused : closing ? Choice::Closing : Choice::None;
    if (closing || !where)
        return nothing;
    std::lock_guard hold(where->lock);
    Candidate again;
    CClientEntry* victim = BestOf(*where, again, newcomerHandle, now);
    if (!victim)
        return nothing;
    victim->evicted.store(true, std::memory_order_relaxed);
    // Out of the lists: it is not looked at again while it closes.
    Unlist(*victim);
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
    case ClientPhase::Idle: return now >= since + kQuietMs ? Cost::Idle : Cost::Young;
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

void Move(CClientEntry& entry, ClientPhase phase, std::uint64_t since)
{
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

bool MakeRoom() { return Choose(0, -1, false) != Choice::None; }

bool MakeRoomFor(std::uint32_t newcomer, int handle) { return Choose(newcomer, handle, true) != Choice::Refused; }

} // namespace client_census
