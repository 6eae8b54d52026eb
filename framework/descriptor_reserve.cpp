#include "framework/descriptor_reserve.h"

#include "framework/client_census.h"
#include "framework/server.h"
#include "framework/server_log.h"
#include "framework/thread_data.h"
#include "platform/descriptor_room.h"
#include "platform/errors.h"
#include "platform/eventlog.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Tries of one open while descriptors run short.
constexpr int kMaxShortageTries = 10;
// How long an open with no spare left waits for a connection giving way.
constexpr std::uint32_t kRoomWaitMs = 20;

std::mutex g_lock;
std::vector<int> g_spares;
// Servers running, which the spares are kept for.
int g_keepers = 0;
std::atomic<bool> g_missing{true};
// Opens trying again with a spare given up or room being made.
std::atomic<int> g_taking{0};
// The kinds already said in the log.
std::set<std::string> g_said;

// The reserve for the opens below the servers (platform/descriptor_room.h).
int OpenFromReserve(const char* what, const std::function<int()>& open)
{
    CShortage shortage(what);
    for (;;) {
        const int result = open();
        if (result >= 0)
            return result;
        const int error = errno;
        if (!shortage.Retry(platform::IsDescriptorShortageErrno(error))) {
            errno = error;
            return -1;
        }
    }
}

} // namespace

void KeepSpareDescriptors()
{
    if (!g_missing.load(std::memory_order_relaxed))
        return;
    std::lock_guard hold(g_lock);
    if (g_keepers == 0)
        return;
    CHeapSwitch shared;
    while (static_cast<int>(g_spares.size()) < kSpareDescriptors) {
        int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (spare < 0)
            return;
        g_spares.push_back(spare);
    }
    g_missing.store(false, std::memory_order_relaxed);
}

void BeginKeepingSpares()
{
    platform::SetDescriptorReserve(OpenFromReserve);
    {
        std::lock_guard hold(g_lock);
        ++g_keepers;
        g_missing.store(true, std::memory_order_relaxed);
    }
    KeepSpareDescriptors();
}

void EndKeepingSpares()
{
    std::lock_guard hold(g_lock);
    if (g_keepers > 0 && --g_keepers > 0)
        return;
    for (int spare : g_spares)
        ::close(spare);
    g_spares.clear();
}

namespace {

// False when nothing will make room.
bool UseSpareDescriptor(const char* what)
{
    int spare = -1;
    bool first = false;
    {
        std::lock_guard hold(g_lock);
        if (!g_spares.empty()) {
            spare = g_spares.back();
            g_spares.pop_back();
            g_missing.store(true, std::memory_order_relaxed);
        }
        // Kept past this request: not on its connection's heap.
        CHeapSwitch shared;
        first = g_said.insert(what).second;
    }
    if (first) {
        rlimit limit{};
        std::string count = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::to_string(limit.rlim_cur) : "?";
        LogMessage(platform::kEventTypeWarning, kEventWarningText,
                   {"No descriptor left (limit " + count + ") for " + what + ": one kept in reserve is used."});
    }
    // Whoever holds more than its share gives one back (client_census.h),
    // for the spare just used or for this open when none was left.
    const bool making = client_census::MakeRoom();
    if (spare >= 0) {
        ::close(spare);
        return true;
    }
    if (!making)
        return false;
    // The connection giving way closes in a moment; a fiber only parks.
    platform::Event moment(true, false);
    moment.Wait(kRoomWaitMs);
    return true;
}

} // namespace

bool SpareBeingTaken() { return g_taking.load(std::memory_order_relaxed) > 0; }

bool CShortage::Retry(bool shortage)
{
    Settle();
    if (!shortage || ++m_tries > kMaxShortageTries)
        return false;
    // Held before the spare is closed, so an accept that looks afterwards
    // holds off; one already past its look (a listener blocked in accept)
    // may still take the descriptor, and the open then tries again.
    g_taking.fetch_add(1, std::memory_order_relaxed);
    m_holding = true;
    if (UseSpareDescriptor(m_what))
        return true;
    Settle();
    return false;
}

void CShortage::Settle()
{
    if (m_holding) {
        m_holding = false;
        g_taking.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool IsDescriptorShortage(int winsockError)
{
    return winsockError == platform::kWsaeMFile || winsockError == platform::kWsaeNoBufs;
}
