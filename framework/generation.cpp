/*
 * A counter and a closed flag, both guarded by the wait queue's lock. Advance and Close move the
 * counter and wake every waiter, and Park loops under that lock, checking for close, change and a
 * connection giving way before each wait. WaitForChangeOrInput looks for input between short
 * parks.
 */
#include "framework/generation.h"

#include "framework/wsocket.h"
#include "platform/clock.h"
#include "platform/net.h"

#include <algorithm>

std::uint64_t CGeneration::Current()
{
    m_queue.Lock();
    std::uint64_t value = m_generation;
    m_queue.Unlock();
    return value;
}

bool CGeneration::IsClosed()
{
    m_queue.Lock();
    bool closed = m_closed;
    m_queue.Unlock();
    return closed;
}

void CGeneration::Advance()
{
    m_queue.Lock();
    ++m_generation;
    m_queue.WakeAll();
    m_queue.Unlock();
}

void CGeneration::Close()
{
    m_queue.Lock();
    m_closed = true;
    // Close moves the counter as well, so anyone who compares a noted generation with Current sees
    // that it moved.
    ++m_generation;
    m_queue.WakeAll();
    m_queue.Unlock();
}

void CGeneration::Reopen()
{
    m_queue.Lock();
    // The counter stays where Close left it, so a generation noted before the close still reads as
    // changed.
    m_closed = false;
    m_queue.Unlock();
}

CGeneration::WaitResult CGeneration::Park(const std::uint64_t* seen, WSocket* connection, std::uint64_t deadlineMs)
{
    // Registered before the wait, so a connection made to give way can find this generation and
    // wake its owner.
    if (connection)
        connection->ParkOn(this);
    m_queue.Lock();
    WaitResult result = WaitResult::TimedOut;
    for (;;) {
        // When several conditions hold at once, Closed wins over Changed, and both win over giving
        // way.
        if (m_closed) {
            result = WaitResult::Closed;
            break;
        }
        if (seen && m_generation != *seen) {
            result = WaitResult::Changed;
            break;
        }
        // A client made to give way is shut down: it learns so now, not at
        // its next look, so its descriptor comes back at once. Looked at
        // under the lock that WakeWaiter takes after marking it.
        if (connection && connection->GaveWay()) {
            result = WaitResult::Input;
            break;
        }
        // False is taken as the deadline passing, and the loop ends with TimedOut; a wake goes
        // round the loop to look again.
        if (!m_queue.Wait(deadlineMs, connection ? connection->WakeTag() : nullptr))
            break;
    }
    m_queue.Unlock();
    if (connection)
        connection->ParkOn(nullptr);
    return result;
}

CGeneration::WaitResult CGeneration::WaitForChange(std::uint64_t seen, std::uint64_t deadlineMs)
{
    return Park(&seen, nullptr, deadlineMs);
}

CGeneration::WaitResult CGeneration::WaitForClose(std::uint64_t deadlineMs, WSocket* connection)
{
    return Park(nullptr, connection, deadlineMs);
}

void CGeneration::WakeWaiter(const void* tag)
{
    m_queue.Lock();
    m_queue.WakeTagged(tag);
    m_queue.Unlock();
}

CGeneration::WaitResult CGeneration::WaitForChangeOrInput(std::uint64_t seen, WSocket& connection,
                                                          std::uint64_t deadlineMs)
{
    for (;;) {
        // A zero-time look never parks: input already buffered, or the
        // handle readable (data or the peer's close).
        if (connection.GetAppInput().GetHeld() > 0 ||
            (connection.IsOpen() && platform::WaitHandle(connection.GetHandle(), false, 0) > 0))
            return WaitResult::Input;
        std::uint64_t now = platform::MonotonicMs();
        if (now >= deadlineMs)
            return WaitResult::TimedOut;
        // Each park lasts at most kInputPollMs, so input that moves no generation is still seen
        // within 250 ms.
        std::uint64_t slice = std::min<std::uint64_t>(deadlineMs, now + kInputPollMs);
        const WaitResult result = Park(&seen, &connection, slice);
        if (result != WaitResult::TimedOut)
            return result;
    }
}
