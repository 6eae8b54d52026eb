#pragma once
// The least a client must move in each phase of its connection to keep its
// descriptor once descriptors run short (client_census.h). Each phase has a
// grace and then a floor in bytes a second, measured over a window of the
// phase's own clock, never over one read: a client that sends or takes a
// byte now and then is below it however often it comes, and a burst at the
// phase's start (a first page sitting unread in the kernel) buys nothing
// once its grace is past. The clock of a head is the time spent in heads,
// summed over a kept-alive connection's requests, so heads sent slowly back
// to back stay slow; the clock of a request at work is the time the server
// waited for its client (for the body it reads, for room for the reply it
// writes), so a page or program that takes its time never counts against
// its client. So is a chat viewer's: what its room says, or leaves unsaid,
// is not its client's doing, but a client that does not take what it is
// sent keeps the server waiting.

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class ClientPhase : std::uint8_t {
    Busy,   // a request is read or answered
    Silent, // accepted, nothing sent yet
    Idle,   // kept alive between requests
    Viewer, // watching a pushed page
    Tunnel, // relaying a tunnel or a proxy fetch
    Head,   // sending a request head (or an SSL handshake, or waiting for a logon's turn)
};

namespace client_rates {

enum class Clock : std::uint8_t {
    None,    // no floor: idle kept-alive connections give way by age alone
    Phase,   // nothing came: below any floor once the grace is past
    Heads,   // time in heads over the connection's requests
    Waiting, // time the server waited for the client
    Stream,  // time in the phase
};

struct CPhaseRate {
    Clock clock;
    std::uint32_t graceMs;
    std::uint32_t floor; // bytes a second
};

// The rule, by phase. Bodies and replies have the 240 B/s after 5 s that
// well-known servers keep for request bodies and response data; a head the
// 500 B/s of a well-known header time-out's minimum rate after a second; a
// viewer must take 240 B/s of what it is sent while the server waits on it,
// and a tunnel or proxy fetch (both of whose ends its client chose) must
// move 240 B/s either way, so a byte a second never outranks an honest
// kilobyte a second.
inline constexpr CPhaseRate kPhaseRates[] = {
    /* Busy */ {Clock::Waiting, 5000, 240},
    /* Silent */ {Clock::Phase, 200, 0},
    /* Idle */ {Clock::None, 200, 0},
    /* Viewer */ {Clock::Waiting, 1000, 240},
    /* Tunnel */ {Clock::Stream, 1000, 240},
    /* Head */ {Clock::Heads, 1000, 500},
};
static_assert(std::size(kPhaseRates) == static_cast<std::size_t>(ClientPhase::Head) + 1);

constexpr const CPhaseRate& RateOf(ClientPhase phase) { return kPhaseRates[static_cast<std::size_t>(phase)]; }

// The window a rate is measured over, and the least of it judged before a
// first window is whole.
inline constexpr std::uint32_t kWindowMs = 4000;
inline constexpr std::uint32_t kFirstSpanMs = 1000;

// Bytes against a clock, window by window. Its owner (the connection's
// thread or fiber) starts and ticks it; anyone may ask whether it is below
// a floor. Clocks are milliseconds cut to 32 bits; differences are what
// count.
class CRateMeter {
public:
    // Counting from clock + graceMs on; what was moved until then (bytes
    // in all so far, and those still to come within the grace) is not its.
    void Start(std::uint32_t clock, std::uint32_t graceMs, std::uint64_t bytes);
    // The owner has moved bytes in all by clock.
    void Tick(std::uint32_t clock, std::uint64_t bytes);
    // Below floor at clock with bytes in all: false within the grace and
    // before a first span can be judged.
    bool Below(std::uint32_t floor, std::uint32_t clock, std::uint64_t bytes) const;

private:
    static constexpr std::uint32_t kNoRate = UINT32_MAX;
    static std::uint64_t Pack(std::uint32_t clock, std::uint64_t bytes)
    {
        return static_cast<std::uint64_t>(clock) << 32 | static_cast<std::uint32_t>(bytes);
    }
    // The window's start (high half) and the bytes then (low half), in one
    // word so a reader never pairs one window's start with another's bytes.
    std::atomic<std::uint64_t> m_mark{0};
    // Bytes a second over the last whole window (kNoRate: none yet).
    std::atomic<std::uint32_t> m_last{kNoRate};
    // When bytes last moved: a window rolls only as they move, so one that
    // moved much once and nothing since is below from a window after.
    std::atomic<std::uint32_t> m_moved{0};
    // The bytes at the last tick (the owner's own).
    std::uint32_t m_seen = 0;
};

} // namespace client_rates
