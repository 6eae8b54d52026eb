/*
 * Keeps finished fibers per thread for reuse. Take and Give work at the back of the spare list,
 * while Trim and DiscardCold age and free from the front.
 */
#include "platform/fiber_pool.h"

#include <algorithm>
#include <utility>

namespace platform {

FiberPool::FiberPool(std::size_t hotSet, std::size_t stackSize) : m_hotSet(hotSet), m_stackSize(stackSize) {}

std::unique_ptr<Fiber> FiberPool::Take(Fiber::Entry entry)
{
    std::unique_ptr<Fiber> fiber;
    if (!m_spares.empty()) {
        Spare& spare = m_spares.back();
        // Reuses the most recently given spare, leaving the oldest at the front for Trim to free.
        spare.fiber->Restart(std::move(entry));
        fiber = std::move(spare.fiber);
        if (spare.cold)
            --m_cold;
        m_spares.pop_back();
    } else {
        fiber = std::make_unique<Fiber>(std::move(entry), m_stackSize);
        ++m_created;
    }
    ++m_live;
    m_intervalPeak = std::max(m_intervalPeak, m_live);
    return fiber;
}

void FiberPool::Give(std::unique_ptr<Fiber> fiber)
{
    if (!fiber)
        return;
    // Keeps the live count from wrapping below zero if more fibers come back than were counted.
    if (m_live)
        --m_live;
    // Spares plus live fibers never exceed the peak, so every finished one
    // is kept until Trim decides the peak has passed.
    if (fiber->IsFinished())
        m_spares.push_back(Spare{std::move(fiber), false});
}

std::size_t FiberPool::Trim()
{
    // A quarter rounded up, so that a small peak decays to nothing too.
    m_peak = std::max({m_intervalPeak, m_live, m_peak - (m_peak + 3) / 4});
    m_intervalPeak = m_live;
    // Keeps room for the peak beyond the live fibers, never fewer than the hot set; the oldest
    // spares go first.
    const std::size_t keep = std::max(m_hotSet, m_peak - m_live);
    std::size_t freed = 0;
    while (m_spares.size() > keep) {
        if (m_spares.front().cold)
            --m_cold;
        m_spares.pop_front();
        ++freed;
    }
    DiscardCold();
    return freed;
}

void FiberPool::DiscardCold()
{
    // Only spares in front of the last m_hotSet become cold; one whose DiscardStack fails stays
    // warm and is tried again on the next call.
    const std::size_t coldEnd = m_spares.size() > m_hotSet ? m_spares.size() - m_hotSet : 0;
    for (std::size_t i = 0; i < coldEnd; ++i) {
        Spare& spare = m_spares[i];
        if (!spare.cold && spare.fiber->DiscardStack()) {
            spare.cold = true;
            ++m_cold;
        }
    }
}

std::size_t FiberPool::Clear()
{
    std::size_t freed = m_spares.size();
    m_spares.clear();
    m_cold = 0;
    return freed;
}

} // namespace platform
