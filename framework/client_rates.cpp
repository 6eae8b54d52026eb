/*
 * Bytes against a clock, in windows: Start sets the first window to open at the grace's end, Tick
 * rolls a window once it spans kWindowMs and keeps its rate, and Below judges the open one.
 */
#include "framework/client_rates.h"

#include <algorithm>

namespace client_rates {

void CRateMeter::Start(std::uint32_t clock, std::uint32_t graceMs, std::uint64_t bytes)
{
    m_last.store(kNoRate, std::memory_order_relaxed);
    m_moved.store(clock, std::memory_order_relaxed);
    m_seen = static_cast<std::uint32_t>(bytes);
    // Stored last with release, so a reader that acquires this mark also sees the reset rate and
    // move time.
    m_mark.store(Pack(clock + graceMs, bytes), std::memory_order_release);
}

void CRateMeter::Tick(std::uint32_t clock, std::uint64_t bytes)
{
    const std::uint64_t mark = m_mark.load(std::memory_order_relaxed);
    const auto start = static_cast<std::uint32_t>(mark >> 32);
    // A signed difference of 32-bit clocks, so it is negative before the window's start (in the
    // grace) and still right across a wrap.
    const auto into = static_cast<std::int32_t>(clock - start);
    if (m_seen != static_cast<std::uint32_t>(bytes)) {
        m_seen = static_cast<std::uint32_t>(bytes);
        m_moved.store(clock, std::memory_order_relaxed);
    }
    if (into < 0) {
        // Still in its grace: these bytes are not counted.
        if (static_cast<std::uint32_t>(mark) != static_cast<std::uint32_t>(bytes))
            m_mark.store(Pack(start, bytes), std::memory_order_release);
        return;
    }
    if (static_cast<std::uint32_t>(into) < kWindowMs)
        return;
    const std::uint64_t moved = static_cast<std::uint32_t>(bytes) - static_cast<std::uint32_t>(mark);
    // Bytes a second over the window: 2000 bytes over 5000 ms gives 400. It is capped one short of
    // kNoRate, so a rate is never taken for none.
    m_last.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(moved * 1000 / static_cast<std::uint32_t>(into),
                                                                    kNoRate - 1)),
                 std::memory_order_relaxed);
    m_mark.store(Pack(clock, bytes), std::memory_order_release);
}

bool CRateMeter::Below(std::uint32_t floor, std::uint32_t clock, std::uint64_t bytes) const
{
    const std::uint64_t mark = m_mark.load(std::memory_order_acquire);
    const std::uint32_t last = m_last.load(std::memory_order_relaxed);
    const auto into = static_cast<std::int32_t>(clock - static_cast<std::uint32_t>(mark >> 32));
    if (into < 0)
        return false;
    const auto span = static_cast<std::uint64_t>(into);
    // Once a first span has run, a whole window with nothing moved is below any floor, whatever
    // the byte count.
    if (span >= kFirstSpanMs &&
        static_cast<std::int32_t>(clock - m_moved.load(std::memory_order_relaxed)) >= static_cast<std::int32_t>(kWindowMs))
        return true;
    // Bytes older than the mark (a tick in between) wrap to a large count:
    // a race makes a rate look higher, never lower.
    const std::uint64_t moved = static_cast<std::uint32_t>(bytes) - static_cast<std::uint32_t>(mark);
    // With a floor of 240, 1000 ms into the window, 100 bytes moved and a last rate of 300: 100000
    // + 300 × 3000 = 1000000, which is not below 960000.
    if (span < kWindowMs && last != kNoRate) {
        // The last window stands in for the part of this one not yet run.
        return moved * 1000 + static_cast<std::uint64_t>(last) * (kWindowMs - span) <
               static_cast<std::uint64_t>(floor) * kWindowMs;
    }
    if (span < kFirstSpanMs)
        return false;
    return moved * 1000 < static_cast<std::uint64_t>(floor) * span;
}

} // namespace client_rates
