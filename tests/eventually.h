#pragma once
// Shared by the tests of waits and locks: bounded polling and the slack that
// "returned promptly" allows on a loaded machine.

#include "platform/clock.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <thread>

// The threads runnable at this moment (/proc/loadavg's fourth field): a
// burst of work that began seconds ago has barely moved the averages.
inline double RunnableNow()
{
    double average = 0;
    long runnable = 0;
    std::FILE* file = std::fopen("/proc/loadavg", "re");
    if (file == nullptr)
        return 0;
    const bool read = std::fscanf(file, "%lf %*f %*f %ld/", &average, &runnable) == 2;
    std::fclose(file);
    return read ? static_cast<double>(runnable) : 0;
}

// The sanitizers' checks slow every step between two wake-ups.
#ifdef VELMORA_SANITIZE
inline constexpr double kSanitizerSlowdown = 2;
#else
inline constexpr double kSanitizerSlowdown = 1;
#endif

// A quiet machine's bound on a wake-up, stretched by how far the run queue
// (the last minute's or this moment's, whichever is longer) exceeds the
// processors, since a busy machine delays every wake-up alike.
inline std::uint64_t UnderLoadMs(std::uint64_t quietMs)
{
    double load = 0;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    double factor = 1;
    if (::getloadavg(&load, 1) == 1 && processors > 0)
        factor = std::max(load, RunnableNow()) / static_cast<double>(processors);
    return static_cast<std::uint64_t>(static_cast<double>(quietMs) * std::max(1.0, factor) * kSanitizerSlowdown);
}

// "Promptly": 400 ms on a quiet machine.
inline std::uint64_t SlackMs() { return UnderLoadMs(400); }

// Waits (bounded) until pred holds; false when the limit passed first. The
// default bound is a loaded machine's: a wait returns as soon as pred holds.
template <class Pred>
bool Eventually(Pred pred, std::uint64_t limitMs = 30000)
{
    const std::uint64_t end = platform::MonotonicMs() + limitMs;
    while (!pred()) {
        if (platform::MonotonicMs() > end)
            return false;
        std::this_thread::yield();
    }
    return true;
}
