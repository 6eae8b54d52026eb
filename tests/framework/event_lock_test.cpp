#include "eventually.h"
#include "framework/event_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using platform::MonotonicMs;

// Stands in for "no time-out" where a lost wake-up must fail the test, not hang it.
constexpr std::uint32_t kLongMs = 5000;

TEST(EventLockTest, FreeLockIsTakenAtOnceAndTurnsInOneThreadNeverWait)
{
    CEventLock lock;
    EXPECT_FALSE(lock.IsLocked());
    for (int i = 0; i < 10000; ++i) {
        ASSERT_TRUE(lock.Lock(0)); // 0: would fail rather than wait
        ASSERT_TRUE(lock.IsLocked());
        lock.Unlock();
    }
    ASSERT_TRUE(lock.Lock());
    EXPECT_FALSE(lock.Lock(0)); // not recursive
    lock.Unlock();
    EXPECT_FALSE(lock.IsLocked());
}

TEST(EventLockTest, ALockReleasedByAnotherThreadIsFree)
{
    CEventLock lock;
    ASSERT_TRUE(lock.Lock());
    std::thread([&] { lock.Unlock(); }).join();
    EXPECT_TRUE(lock.Lock(0));
    // And the other way round, with a waiter queued meanwhile.
    std::atomic<bool> got{false};
    std::thread waiter([&] { got = lock.Lock(kLongMs); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::thread([&] { lock.Unlock(); }).join();
    waiter.join();
    EXPECT_TRUE(got);
    std::thread([&] { lock.Unlock(); }).join(); // the waiter's hold, released elsewhere
    EXPECT_TRUE(lock.Lock(0));
    lock.Unlock();
}

TEST(EventLockTest, LockWaitsUntilTheHolderUnlocks)
{
    CEventLock lock;
    ASSERT_TRUE(lock.Lock());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        got = lock.Lock();
        lock.Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got) << "the waiter went in while the lock was held";
    const std::uint64_t start = MonotonicMs();
    lock.Unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_LT(MonotonicMs() - start, SlackMs());
    EXPECT_FALSE(lock.IsLocked());
}

TEST(EventLockTest, TimedLockReportsTheTimeOutAndLeavesTheLockAsItWas)
{
    CEventLock lock;
    ASSERT_TRUE(lock.Lock());
    for (std::uint32_t ms : {1u, 30u, 60u}) {
        std::atomic<int> result{-1};
        std::uint64_t elapsed = 0;
        std::thread waiter([&] {
            const std::uint64_t start = MonotonicMs();
            result = lock.Lock(ms) ? 1 : 0;
            elapsed = MonotonicMs() - start;
        });
        waiter.join();
        EXPECT_EQ(result.load(), 0) << ms;
        EXPECT_GE(elapsed, ms);
        EXPECT_LT(elapsed, ms + SlackMs());
        EXPECT_TRUE(lock.IsLocked()); // still the holder's
    }
    lock.Unlock();
    // No wake-up was left behind for the departed waiters: the lock is simply free,
    // and a new holder keeps others out.
    ASSERT_TRUE(lock.Lock(0));
    std::atomic<int> intruder{-1};
    std::thread([&] { intruder = lock.Lock(30) ? 1 : 0; }).join();
    EXPECT_EQ(intruder.load(), 0);
    lock.Unlock();
}

TEST(EventLockTest, ATimedOutWaiterNeitherStealsNorLosesTheNextWakeUp)
{
    CEventLock lock;
    ASSERT_TRUE(lock.Lock());
    std::atomic<int> early{-1};
    std::atomic<int> patient{-1};
    std::atomic<int> late{-1};
    std::thread first([&] { early = lock.Lock(40) ? 1 : 0; });      // queued first, gives up
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread second([&] { patient = lock.Lock(kLongMs) ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::thread third([&] { late = lock.Lock(60) ? 1 : 0; });       // queued behind, gives up
    first.join();
    third.join();
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(patient.load(), -1);
    const std::uint64_t start = MonotonicMs();
    lock.Unlock();
    second.join();
    EXPECT_EQ(patient.load(), 1);
    EXPECT_LT(MonotonicMs() - start, SlackMs());
    EXPECT_TRUE(lock.IsLocked()); // handed to the patient waiter
    lock.Unlock();
    EXPECT_TRUE(lock.Lock(0));
    lock.Unlock();
}

// Many threads mixing tries, short time-outs and long waits: never two
// inside, every long wait succeeds, and the lock ends free.
TEST(EventLockTest, TimedWaitsUnderHeavyContentionKeepTheLockSound)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 1500;
    CEventLock lock;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    long counter = 0; // guarded by the lock only
    std::atomic<long> entries{0};
    std::atomic<long> timeouts{0};
    std::atomic<long> failedLongWaits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A stuck lock ends every thread's run at its first failed long wait.
            for (int round = 0; round < kRounds && failedLongWaits == 0; ++round) {
                const int pick = (t + round) % 4;
                const std::uint32_t ms = pick == 0 ? 0 : pick == 1 ? 1 : pick == 2 ? 2 : kLongMs;
                if (!lock.Lock(ms)) {
                    ++timeouts;
                    if (ms == kLongMs)
                        ++failedLongWaits;
                    continue;
                }
                if (inside.fetch_add(1) != 0)
                    overlap = true;
                ++counter;
                if (round % 16 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(100)); // let waiters queue and time out
                inside.fetch_sub(1);
                ++entries;
                lock.Unlock();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(failedLongWaits.load(), 0);
    EXPECT_EQ(counter, entries.load());
    if (failedLongWaits == 0) {
        EXPECT_EQ(entries.load() + timeouts.load(), long{kThreads} * kRounds);
    }
    EXPECT_GT(timeouts.load(), 0) << "the test did not provoke any time-out";
    EXPECT_FALSE(lock.IsLocked());
    EXPECT_TRUE(lock.Lock(0));
    lock.Unlock();
}

// A plain counter bumped under the lock by many threads loses no increment,
// from a pair of threads up to many more threads than cores.
TEST(EventLockTest, NoIncrementIsLostUnderContention)
{
    struct Case {
        int threads;
        int iterations;
    };
    for (const Case c : {Case{2, 50000}, Case{8, 20000}, Case{32, 4000}}) {
        CEventLock lock;
        long counter = 0;
        std::atomic<bool> overlap{false};
        std::atomic<int> inside{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < c.iterations; ++i) {
                    ASSERT_TRUE(lock.Lock(kLongMs));
                    if (inside.fetch_add(1, std::memory_order_relaxed) != 0)
                        overlap = true;
                    ++counter;
                    inside.fetch_sub(1, std::memory_order_relaxed);
                    lock.Unlock();
                }
            });
        for (auto& t : threads)
            t.join();
        EXPECT_FALSE(overlap) << c.threads;
        EXPECT_EQ(counter, long{c.threads} * c.iterations) << c.threads;
        EXPECT_FALSE(lock.IsLocked());
    }
}

// Threads that take the lock back to back never leave it free for long; a
// waiter that only ever raced them for it could wait without end.
TEST(EventLockTest, AQueuedWaiterGetsTheLockSoonUnderABargingStorm)
{
    constexpr int kStormThreads = 4;
    constexpr int kProbes = 30;
    // Far above a wake-up plus a hand-over, far below what a waiter that
    // must win a race against the storm can count on; a busy machine
    // stretches every wake-up, the storm's and the waiter's alike.
    const std::uint64_t boundMs = UnderLoadMs(60);
    CEventLock lock;
    std::atomic<bool> stop{false};
    std::atomic<long> stormTurns{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < kStormThreads; ++t)
        storm.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                static_cast<void>(lock.Lock());
                // Longer than a waiter's spin, so that only a wake-up at the
                // right moment could win it the lock.
                const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
                while (std::chrono::steady_clock::now() < end) {
                }
                lock.Unlock();
                stormTurns.fetch_add(1, std::memory_order_relaxed);
            }
        });
    ASSERT_TRUE(Eventually([&] { return stormTurns.load() > 1000; }));
    std::uint64_t longest = 0;
    for (int probe = 0; probe < kProbes; ++probe) {
        const std::uint64_t start = MonotonicMs();
        const bool got = lock.Lock(kLongMs);
        longest = std::max(longest, MonotonicMs() - start);
        if (!got)
            break;
        lock.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stop = true;
    for (auto& t : storm)
        t.join();
    // The load the probes met counts as much as the load before them.
    EXPECT_LT(longest, std::max(boundMs, UnderLoadMs(60)));
    EXPECT_FALSE(lock.IsLocked());
}

// Waiting goes through the thread's wait seam, where a fiber scheduler plugs in.
struct ParkCounter {
    static inline std::atomic<int> parks{0};
    static void Prepare(platform::WaitNode& node) { platform::ThreadWaitSeam().prepare(node); }
    static bool Park(platform::WaitNode& node, std::uint64_t deadline)
    {
        ++parks;
        return platform::ThreadWaitSeam().park(node, deadline);
    }
    static void Wake(platform::WaitNode& node) { platform::ThreadWaitSeam().wake(node); }
    static constexpr platform::WaitSeam kSeam{Prepare, Park, Wake};
};

TEST(EventLockTest, AWaiterQueuedLongIsHandedTheLockWithoutARace)
{
    ParkCounter::parks = 0;
    CEventLock lock;
    ASSERT_TRUE(lock.Lock());
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        platform::SetThreadWaitSeam(&ParkCounter::kSeam);
        got = lock.Lock(kLongMs);
        platform::SetThreadWaitSeam(nullptr);
    });
    ASSERT_TRUE(Eventually([&] { return ParkCounter::parks.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.Unlock();
    // The lock went to the sleeping waiter without ever being free.
    const bool barged = lock.Lock(0);
    EXPECT_FALSE(barged);
    if (barged)
        lock.Unlock();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(ParkCounter::parks.load(), 1) << "the wait went through the thread's seam, once";
    EXPECT_TRUE(lock.IsLocked());
    lock.Unlock();
}

// A seam that holds a woken thread back before it may race for the lock, as
// a busy scheduler does, so that the test can take the lock meanwhile.
struct HeldBackWake {
    static inline std::atomic<int> parks{0};
    static inline std::atomic<int> returns{0};
    static inline std::atomic<bool> freeAtWake{false};
    static inline std::atomic<bool> release{false};
    static inline CEventLock* lock = nullptr;
    static void Reset(CEventLock& l)
    {
        parks = 0;
        returns = 0;
        freeAtWake = false;
        release = false;
        lock = &l;
    }
    static bool Park(platform::WaitNode& node, std::uint64_t deadline)
    {
        ++parks;
        const bool woken = platform::ThreadWaitSeam().park(node, deadline);
        if (returns.load() == 0) {
            // Free means woken to race; held means the lock was handed over.
            freeAtWake = !lock->IsLocked();
            ++returns;
            if (freeAtWake)
                static_cast<void>(Eventually([] { return release.load(); }, kLongMs));
        } else {
            ++returns;
        }
        return woken;
    }
    static constexpr platform::WaitSeam kSeam{ParkCounter::Prepare, Park, ParkCounter::Wake};
};

// A waiter is woken, but the lock is taken before it gets to run, and a
// second waiter queues meanwhile. Either the first waits again ahead of the
// second and gets the lock on the next Unlock, or its time runs out and the
// next Unlock wakes the second instead.
TEST(EventLockTest, AWakeUpLostToABargerKeepsTheTurnOrPassesItOn)
{
    struct Case {
        const char* name;
        std::uint32_t firstTimeoutMs;
    };
    for (const Case c : {Case{"first waits again", kLongMs}, Case{"first times out", 30}}) {
        CEventLock lock;
        bool provoked = false;
        // The wake-up (rather than a hand-over) needs the Unlock within a
        // millisecond of the first waiter queueing; a loaded machine may miss it.
        for (int attempt = 0; attempt < 200 && !provoked; ++attempt) {
            HeldBackWake::Reset(lock);
            ParkCounter::parks = 0;
            std::vector<int> order; // guarded by the lock
            ASSERT_TRUE(lock.Lock());
            std::atomic<int> first{-1};
            std::thread firstWaiter([&] {
                platform::SetThreadWaitSeam(&HeldBackWake::kSeam);
                const bool got = lock.Lock(c.firstTimeoutMs);
                platform::SetThreadWaitSeam(nullptr);
                if (got) {
                    order.push_back(1);
                    lock.Unlock();
                }
                first = got ? 1 : 0;
            });
            ASSERT_TRUE(Eventually([] { return HeldBackWake::parks.load() == 1; }));
            lock.Unlock();
            ASSERT_TRUE(Eventually([] { return HeldBackWake::returns.load() == 1; }));
            if (!HeldBackWake::freeAtWake) {
                firstWaiter.join(); // handed over: try again
                continue;
            }
            provoked = true;
            ASSERT_TRUE(lock.Lock(0)) << "a woken waiter kept a free lock from a newcomer";
            std::atomic<int> second{-1};
            std::thread secondWaiter([&] {
                platform::SetThreadWaitSeam(&ParkCounter::kSeam);
                const bool got = lock.Lock(kLongMs);
                platform::SetThreadWaitSeam(nullptr);
                if (got) {
                    order.push_back(2);
                    lock.Unlock();
                }
                second = got ? 1 : 0;
            });
            ASSERT_TRUE(Eventually([] { return ParkCounter::parks.load() == 1; }));
            if (c.firstTimeoutMs != kLongMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(c.firstTimeoutMs + 10));
            HeldBackWake::release = true;
            if (c.firstTimeoutMs == kLongMs) {
                ASSERT_TRUE(Eventually([] { return HeldBackWake::parks.load() == 2; })) << c.name;
            } else {
                firstWaiter.join();
                EXPECT_EQ(first.load(), 0) << c.name;
            }
            const std::uint64_t start = MonotonicMs();
            lock.Unlock();
            if (firstWaiter.joinable())
                firstWaiter.join();
            secondWaiter.join();
            EXPECT_LT(MonotonicMs() - start, SlackMs()) << c.name;
            EXPECT_EQ(second.load(), 1) << c.name;
            if (c.firstTimeoutMs == kLongMs) {
                EXPECT_EQ(order, (std::vector<int>{1, 2})) << c.name;
            } else {
                EXPECT_EQ(order, std::vector<int>{2}) << c.name;
            }
            EXPECT_FALSE(lock.IsLocked()) << c.name;
        }
        if (!provoked)
            GTEST_SKIP() << c.name << ": skipped, the machine is too loaded to unlock within a millisecond of a "
                                      "waiter queueing, so every Unlock handed the lock over";
    }
}

TEST(EventLockHolderTest, ReleasesOnceOnEveryPath)
{
    CEventLock lock;
    try {
        CEventLockHolder holder(lock);
        EXPECT_TRUE(holder.IsHeld());
        EXPECT_TRUE(lock.IsLocked());
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(lock.IsLocked());

    {
        CEventLockHolder holder(lock);
        holder.Release();
        EXPECT_FALSE(holder.IsHeld());
        ASSERT_TRUE(lock.Lock(0)); // someone else takes it now
        holder.Release();          // a second release must not free their hold
        EXPECT_TRUE(lock.IsLocked());
    }
    EXPECT_TRUE(lock.IsLocked()); // nor must the destructor
    lock.Unlock();

    {
        CEventLockHolder outer(lock);
        CEventLockHolder moved(std::move(outer));
        EXPECT_FALSE(outer.IsHeld());
        EXPECT_TRUE(moved.IsHeld());
    }
    EXPECT_FALSE(lock.IsLocked());
}

} // namespace
