#include "framework/outgoing_connect.h"

#include "framework/descriptor_reserve.h"
#include "framework/thread_data.h"
#include "platform/async_connect.h"
#include "platform/clock.h"

#include <mutex>
#include <optional>

namespace {

// A connect waiting for its answer, listed with the client it is made for.
// A stop shuts its clients' connections down; a connect to a machine that
// never answers would otherwise hold its thread (or fiber) through the stop
// until its time-out. Entries live on their waiters' stacks.
struct PendingConnect {
    int client;
    int handle;
    PendingConnect* next;
    PendingConnect* previous;
};

std::mutex g_pendingLock;
PendingConnect* g_pending = nullptr;

class PendingConnectScope {
public:
    PendingConnectScope(int client, int handle) : m_entry{client, handle, nullptr, nullptr}
    {
        if (client < 0)
            return;
        std::lock_guard hold(g_pendingLock);
        m_entry.next = g_pending;
        if (g_pending)
            g_pending->previous = &m_entry;
        g_pending = &m_entry;
        m_listed = true;
    }
    // Before the handle is closed or handed on, so an end never reaches
    // a descriptor that has become another's.
    ~PendingConnectScope()
    {
        if (!m_listed)
            return;
        std::lock_guard hold(g_pendingLock);
        if (m_entry.previous)
            m_entry.previous->next = m_entry.next;
        else
            g_pending = m_entry.next;
        if (m_entry.next)
            m_entry.next->previous = m_entry.previous;
    }
    PendingConnectScope(const PendingConnectScope&) = delete;
    PendingConnectScope& operator=(const PendingConnectScope&) = delete;

private:
    PendingConnect m_entry;
    bool m_listed = false;
};

// Waits for a handle until the absolute deadline (0: none): 1, 0 (10060) or -1.
int WaitUntil(int handle, bool forWrite, std::uint64_t deadline)
{
    std::uint32_t left = platform::kInfinite;
    if (deadline != 0) {
        std::uint64_t now = platform::MonotonicMs();
        left = static_cast<std::uint32_t>(deadline > now ? deadline - now : 0);
    }
    int ready = WaitForHandle(handle, forWrite, left);
    if (ready == 0)
        platform::SetLastSocketError(platform::kWsaeTimedOut);
    return ready;
}

// After a failed try: true when a spare may serve another, else false with
// the try's own error kept.
bool RetrySparing(CShortage& shortage)
{
    const int error = platform::LastSocketError();
    if (shortage.Retry(IsDescriptorShortage(error)))
        return true;
    platform::SetLastSocketError(error);
    return false;
}

// Tries open (a descriptor, or 0; -1 with the socket error set) again while
// a spare may serve it. The hold on accepts ends with the open.
template <typename Open>
int OpenSparing(CShortage& shortage, Open open)
{
    for (;;) {
        const int result = open();
        if (result >= 0) {
            shortage.Taken();
            return result;
        }
        if (!RetrySparing(shortage))
            return -1;
    }
}

// The look-up's signal and the socket each need a descriptor: when clients
// hold every other, a spare serves each in turn. Accepts hold off only
// while one is opened, never through the look-up's or the connect's wait:
// a newcomer is not to wait on a far machine (nor on one that never
// answers).
int ConnectOnce(WSocket& socket, const std::string& host, std::uint16_t port, std::uint32_t lookupMs)
{
    CShortage shortage("an upstream connection");
    // The look-up's thread may drop its state after this fiber and its
    // private heap are gone, so the state comes from the shared heap.
    std::optional<platform::PendingLookup> pending;
    std::uint32_t address = 0;
    for (;;) {
        const int started = OpenSparing(shortage, [&] {
            CHeapSwitch shared;
            pending.emplace();
            return pending->Start(host, lookupMs);
        });
        if (started < 0)
            return socket.Check(-1);
        platform::PendingLookup& lookup = *pending;
        std::uint64_t lookupDeadline = platform::MonotonicMs() + lookupMs;
        while (!lookup.IsDone()) {
            if (WaitUntil(lookup.GetHandle(), false, lookupDeadline) <= 0)
                return socket.Check(-1);
        }
        if (lookup.GetResult(&address) == 0)
            break;
        // The resolver's own files and sockets ran short: it is asked again
        // once a spare is given up (a look-up that answered never is).
        if (!RetrySparing(shortage))
            return socket.Check(-1);
    }

    socket.Close();
    int handle = OpenSparing(
        shortage, [] { return platform::OpenSocket(platform::kAddressFamilyInet, platform::kSocketStream, 0); });
    if (handle < 0)
        return socket.Check(-1);
    int started = platform::StartConnectIPv4(handle, address, port);
    if (started == 1) {
        PendingConnectScope listed(GetClientHandle(), handle);
        std::uint64_t deadline = socket.GetTimeout() ? platform::MonotonicMs() + socket.GetTimeout() : 0;
        started = WaitUntil(handle, true, deadline) > 0 ? platform::FinishConnect(handle) : -1;
    }
    if (started < 0) {
        int error = platform::LastSocketError();
        platform::CloseHandle(handle);
        platform::SetLastSocketError(error);
        return socket.Check(-1);
    }
    return socket.Attach(handle);
}

} // namespace

int ConnectOutgoing(WSocket& socket, const std::string& host, std::uint16_t port, std::uint32_t lookupMs)
{
    bool thrown = socket.GetThrowOnError();
    socket.SetThrowOnError(false);
    int result = ConnectOnce(socket, host, port, lookupMs);
    socket.SetThrowOnError(thrown);
    if (result == 0)
        return 0;
    return socket.Check(-1);
}

void EndOutgoingConnectsOf(int client)
{
    if (client < 0)
        return;
    std::lock_guard hold(g_pendingLock);
    // A connect under way ends at once with 10054, as a reset one does.
    for (PendingConnect* entry = g_pending; entry; entry = entry->next)
        if (entry->client == client)
            platform::ShutdownSocket(entry->handle);
}

int ListenOnFreePort(WSocketBase& socket, std::uint32_t address, std::uint16_t* port, int backlog)
{
    if (socket.Create() < 0 || socket.Bind(0, address) < 0 || socket.Listen(backlog) < 0)
        return -1;
    std::uint32_t local = 0;
    return socket.GetLocalAddress(&local, port) < 0 ? -1 : 0;
}
