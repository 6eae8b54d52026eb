// What choosing the connection that gives way costs at the descriptor limit,
// with 10,000 and 50,000 clients of 200 addresses in the census: one newcomer
// admitted and one connection made to give way per iteration, as an accept
// at the limit does. The handles are numbers no descriptor has, so nothing
// is polled or shut down for real.
#include "framework/client_census.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kFirstHandle = 1 << 22;

void BM_MakeRoomFor(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    std::unique_ptr<CClientEntry[]> entries(new CClientEntry[clients]);
    for (int i = 0; i < clients; ++i) {
        client_census::Enter(entries[i], kFirstHandle + i);
        client_census::SetAddress(entries[i], 0x7f000000u + 10 + i % 200);
        // Viewers that give way without a look at their input.
        client_census::Move(entries[i], ClientPhase::Viewer);
    }
    const int newcomer = kFirstHandle + clients;
    // Each newcomer from an address of its own, as a crowd's honest
    // neighbours come.
    std::uint32_t address = 0x0a000000u;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client_census::MakeRoomFor(++address, newcomer));
        state.PauseTiming();
        // The one that gave way closes, and a client of its address comes back.
        for (int i = 0; i < clients; ++i) {
            if (entries[i].evicted.load()) {
                const std::uint32_t address = entries[i].address.load();
                client_census::Leave(entries[i]);
                client_census::Enter(entries[i], kFirstHandle + i);
                client_census::SetAddress(entries[i], address);
                client_census::Move(entries[i], ClientPhase::Viewer);
            }
        }
        state.ResumeTiming();
    }
    for (int i = 0; i < clients; ++i)
        client_census::Leave(entries[i]);
}
BENCHMARK(BM_MakeRoomFor)
    ->ArgName("clients")
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

// What an accept and a close (a client entered and gone) cost while
// newcomers at the limit have the census choose, back to back, on another
// thread: the slowest of them is the stall a choice puts on every other
// connection's coming and going.
void BM_EnterLeaveBesideChoices(benchmark::State& state)
{
    const int clients = static_cast<int>(state.range(0));
    std::unique_ptr<CClientEntry[]> entries(new CClientEntry[clients]);
    for (int i = 0; i < clients; ++i) {
        client_census::Enter(entries[i], kFirstHandle + i);
        client_census::SetAddress(entries[i], 0x7f000000u + 10 + i % 200);
        // Working: none gives way, so every choice looks through them all.
        client_census::Move(entries[i], ClientPhase::Busy);
    }
    std::atomic<bool> stop{false};
    std::thread chooser([&] {
        while (!stop.load())
            benchmark::DoNotOptimize(client_census::MakeRoomFor(0x7f000002u, kFirstHandle + clients));
    });
    CClientEntry comer;
    double slowest = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        client_census::Enter(comer, kFirstHandle + clients + 1);
        client_census::Leave(comer);
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - began;
        slowest = std::max(slowest, took.count());
    }
    stop = true;
    chooser.join();
    state.counters["slowest_us"] = slowest;
    for (int i = 0; i < clients; ++i)
        client_census::Leave(entries[i]);
}
BENCHMARK(BM_EnterLeaveBesideChoices)
    ->ArgName("clients")
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000);

} // namespace
