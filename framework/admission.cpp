#include "framework/admission.h"

#include "framework/client_census.h"
#include "framework/descriptor_reserve.h"
#include "framework/error_reply.h"
#include "framework/server.h"
#include "framework/server_log.h"
#include "framework/slow_heads.h"
#include "framework/thread_data.h"
#include "framework/wsocket.h"
#include "platform/clock.h"
#include "platform/eventlog.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

namespace {

// The soft limit on open descriptors when a server last started (the
// service lifts it first); no ceiling until then.
std::atomic<long> g_descriptorCeiling{LONG_MAX};
// What the process holds besides its clients' sockets (its files, logs,
// pipes, listeners), as last counted near the limit.
std::atomic<long> g_otherDescriptors{0};
// How long a count of them serves: counting reads every descriptor's name.
constexpr std::uint64_t kRecountMs = 100;

std::string LimitText()
{
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::to_string(limit.rlim_cur) : "?";
}

// Descriptors open in the process; -1 when they cannot be counted (the
// count itself needs one).
long OpenDescriptors()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return -1;
    long count = 0;
    while (const dirent* entry = ::readdir(folder))
        count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count - 1; // the folder's own
}

// Said once: the newcomers of addresses holding silent and slow
// connections are refused.
void ReportRefusal()
{
    static std::atomic<bool> reported{false};
    if (reported.exchange(true))
        return;
    LogMessage(platform::kEventTypeWarning, kEventWarningText,
               {"Out of descriptors: newcomers of addresses holding silent or slow clients get 503."});
}

// Reads of a refused newcomer's input at most: a client that keeps
// sending as fast as it is read must not hold the accepting thread.
constexpr int kRefusedReads = 16;

// The refused newcomer hears why before it is closed. What it sent already
// is read first (within a bound), so that the close does not reset the
// connection under the reply; nothing here waits.
void AnswerRefused(int handle)
{
    // Made once on the shared heap, whichever heap the first caller has.
    static const std::string reply = [] {
        CHeapSwitch shared;
        return FormatErrorReply(503, "<html><body>The server is out of connections, and this address's silent or "
                                     "slow connections had to give way. Try again shortly.</body></html>",
                                "Retry-After: 10\r\nConnection: close\r\n");
    }();
    char ignored[4096];
    for (int reads = 0; reads < kRefusedReads && ::recv(handle, ignored, sizeof ignored, MSG_DONTWAIT) > 0; ++reads) {
    }
    ::send(handle, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(handle, SHUT_WR);
}

} // namespace

void NoteDescriptorCeiling()
{
    if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(LONG_MAX))
        g_descriptorCeiling.store(static_cast<long>(limit.rlim_cur));
}

bool LeavesTooFewDescriptors(int handle)
{
    static std::atomic<std::uint64_t> counted{0};
    const long room = g_descriptorCeiling.load(std::memory_order_relaxed) - kDescriptorReserve;
    const long clients = OpenClientSockets();
    if (handle >= room) {
        // Every handle below this one is taken: what is not a client's is
        // the server's own.
        g_otherDescriptors.store(handle + 1 - clients, std::memory_order_relaxed);
    } else if (clients + g_otherDescriptors.load(std::memory_order_relaxed) < room) {
        // Room again: a spare given up is taken back.
        KeepSpareDescriptors();
        return false;
    } else if (const std::uint64_t now = platform::CoarseMonotonicMs();
               now >= counted.load(std::memory_order_relaxed) + kRecountMs) {
        // The server's own may have closed since (the files of replies a
        // burst of readers took): counted again, or an address would be
        // refused, and clients made to give way, far below the limit.
        counted.store(now, std::memory_order_relaxed);
        if (const long open = OpenDescriptors(); open >= 0) {
            const long others = std::max(0L, open - OpenClientSockets());
            g_otherDescriptors.store(others, std::memory_order_relaxed);
            if (clients + others < room) {
                KeepSpareDescriptors();
                return false;
            }
        }
    }
    ReportDescriptorsRunOut();
    return true;
}

void ReportDescriptorsRunOut()
{
    static std::atomic<bool> reported{false};
    if (reported.exchange(true))
        return;
    LogMessage(platform::kEventTypeWarning, kEventWarningText,
               {"Out of descriptors (limit " + LimitText() + "): the clients that cost most and give least give way."});
}

bool AdmitAccepted(int handle, std::uint32_t peer)
{
    if (!client_census::OverSilentShare(peer, handle, kMaxSlowHeadsPerAddress) &&
        (!LeavesTooFewDescriptors(handle) || client_census::MakeRoomFor(peer, handle)))
        return true;
    ReportRefusal();
    AnswerRefused(handle);
    return false;
}
