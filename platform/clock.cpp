/*
 * Reads the system clocks as milliseconds or seconds, and sleeps without waking early on signals,
 * parking only the calling fiber on a thread that runs fibers.
 */
#include "platform/clock.h"

#include "platform/sync.h"

#include <cerrno>
#include <ctime>

namespace platform {

namespace {

std::uint64_t ReadMs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    // Seconds are scaled to milliseconds and the whole milliseconds of tv_nsec are added: 2 s and
    // 1,500,000 ns give 2001.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

} // namespace

std::uint64_t MonotonicMs() { return ReadMs(CLOCK_MONOTONIC); }

std::uint64_t CoarseMonotonicMs() { return ReadMs(CLOCK_MONOTONIC_COARSE); }

std::int64_t UnixTimeSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

void SleepMs(std::uint32_t milliseconds)
{
    if (ThreadHasWaitSeam()) {
        // A thread that runs fibers: the wait parks the calling fiber only.
        Event never(true, false);
        // Nothing sets this event, so the wait runs to its time-out.
        never.Wait(milliseconds);
        return;
    }
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // An interrupted sleep resumes with the time left, so signals don't shorten it.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace platform
