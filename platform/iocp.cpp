/*
 * Emulates a completion port on epoll. One owner thread arms handles for one-shot, edge-triggered
 * or exclusive-wakeup readiness, and Wait hands back one Completion at a time. Poll turns epoll
 * reports into Pending entries stamped with the registration's sequence number, so TakePending can
 * drop any report whose wait was disarmed or armed again since. Deadlines sit in an ordered map of
 * monotonic milliseconds that drives one absolute timerfd. Post makes no owner check: it queues
 * under m_postLock and raises an eventfd, which the owner drains.
 */
#include "platform/iocp.h"

#include "platform/errors.h"
#include "platform/net.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace platform {

namespace {

// epoll data of the port's own descriptors; handles are never this large.
constexpr std::uint64_t kPostTag = std::uint64_t{1} << 40;
// Handle tags are cast to uint32_t before they go into data.u64, so they stay below 2^32 and can
// never equal these two tags at 2^40 and 2^40+1.
constexpr std::uint64_t kTimerTag = kPostTag + 1;

// Records errno as the WinSock-style last socket error and returns -1, so callers can write either
// "return FailWithErrno(e)" or "return FailWithErrno(e), false".
int FailWithErrno(int error)
{
    SetLastSocketError(WinSockErrorFromErrno(error));
    return -1;
}

// Level-triggered and without EPOLLONESHOT: the port's own descriptors keep reporting until they
// are drained.
int AddToEpoll(int epoll, int fd, std::uint64_t tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// Reads a counter descriptor (eventfd, timerfd) down to zero.
void DrainCounter(int fd)
{
    // One read resets an eventfd (no semaphore flag) or a timerfd to zero. Both are nonblocking,
    // so an already-zero counter fails with EAGAIN instead of blocking. Only EINTR is retried.
    std::uint64_t count;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

} // namespace

CompletionPort::~CompletionPort() { Close(); }

void CompletionPort::Close()
{
    // Each descriptor is set to -1 after closing, so the destructor's Close after an explicit one
    // closes nothing twice.
    for (int* fd : {&m_timer, &m_postSignal, &m_epoll}) {
        if (*fd >= 0)
            CloseHandle(*fd);
        *fd = -1;
    }
}

bool CompletionPort::Open()
{
    if (IsOpen())
        return true;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        return FailWithErrno(errno), false;
    m_postSignal = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (m_postSignal < 0 || m_timer < 0 || AddToEpoll(m_epoll, m_postSignal, kPostTag) != 0 ||
        AddToEpoll(m_epoll, m_timer, kTimerTag) != 0) {
        // errno is saved first because Close runs close() calls that may overwrite it.
        const int error = errno;
        Close();
        return FailWithErrno(error), false;
    }
    return true;
}

void CompletionPort::CheckOwner()
{
    const std::thread::id self = std::this_thread::get_id();
    // The first thread to use the port becomes its owner for good, and any other thread then gets
    // a logic_error.
    if (m_owner == std::thread::id())
        m_owner = self;
    else if (m_owner != self)
        throw std::logic_error("completion port used by another thread than its worker");
}

bool CompletionPort::Post(std::uintptr_t key, std::uint32_t bytes, void* pointer)
{
    if (!IsOpen()) {
        SetLastSocketError(kWsaeBadF);
        return false;
    }
    bool raise;
    {
        std::lock_guard<std::mutex> hold(m_postLock);
        m_posted.push_back(Posted{key, bytes, pointer});
        // Only the first Post after a drain writes the eventfd. Three posts before the owner
        // drains cause one write. DrainPosted clears the flag under the same lock, so a post after
        // its swap signals again.
        raise = !m_postSignalled;
        m_postSignalled = true;
    }
    if (!raise)
        return true;
    const std::uint64_t one = 1;
    for (;;) {
        // EAGAIN: the counter is already huge, so the owner wakes anyway.
        if (write(m_postSignal, &one, sizeof one) >= 0 || errno == EAGAIN)
            return true;
        if (errno != EINTR) {
            FailWithErrno(errno);
            return false;
        }
    }
}

int CompletionPort::Arm(int handle, bool forWrite, std::uint64_t deadlineMs, std::uint64_t cookie)
{
    if (!CheckHandle(handle))
        return -1;
    // created tells the failure path below whether to erase the entry or roll back an existing
    // one.
    auto [it, created] = m_registrations.try_emplace(handle);
    Registration& registration = it->second;
    if (registration.watched || registration.edge) {
        // A watch cannot be modified into a one-shot wait, and an edge
        // registration may belong to an earlier handle of the same number.
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, handle, nullptr);
        registration.watched = registration.edge = false;
        registration.inEpoll = false;
    }

    epoll_event event{};
    event.events = (forWrite ? EPOLLOUT : EPOLLIN) | EPOLLONESHOT;
    event.data.u64 = static_cast<std::uint32_t>(handle);
    // inEpoll chooses between modifying the kernel entry and adding it.
    int rc = epoll_ctl(m_epoll, registration.inEpoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, handle, &event);
    // The number may have been closed and reused since it was last armed,
    // or registered by a wait this port forgot: try the other operation.
    if (rc != 0 && errno == ENOENT)
        rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, handle, &event);
    else if (rc != 0 && errno == EEXIST)
        rc = epoll_ctl(m_epoll, EPOLL_CTL_MOD, handle, &event);
    if (rc != 0) {
        const int error = errno;
        if (created) {
            m_registrations.erase(it);
        } else {
            // Whatever was armed before is gone with the failed change.
            DropDeadline(registration);
            if (registration.armed)
                --m_armedCount;
            registration.armed = false;
            // Bumping the sequence makes any report of the old wait that is still queued stale for
            // TakePending.
            ++registration.sequence;
        }
        return FailWithErrno(error);
    }
    registration.inEpoll = true;
    DropDeadline(registration);
    // m_armedCount changes only when armed flips, so arming an armed handle again leaves the count
    // alone.
    if (!registration.armed)
        ++m_armedCount;
    registration.armed = true;
    registration.cookie = cookie;
    registration.sequence = ++m_nextSequence;
    SetDeadline(registration, handle, deadlineMs);
    return 0;
}

// Returns 1 when the wanted edge was already seen (ready now, nothing armed), 0 when armed, -1 on
// failure. The kernel entry covers both directions and stays across waits, so later calls only
// change bookkeeping.
int CompletionPort::ArmEdge(int handle, bool forWrite, std::uint64_t deadlineMs, std::uint64_t cookie)
{
    if (!CheckHandle(handle))
        return -1;
    auto it = m_registrations.find(handle);
    if (it == m_registrations.end() || !it->second.edge) {
        // Drops any one-shot wait or watch entirely, registration included, before the
        // edge-triggered entry is added.
        Disarm(handle);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        event.data.u64 = static_cast<std::uint32_t>(handle);
        int rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, handle, &event);
        if (rc != 0 && errno == EEXIST)
            rc = epoll_ctl(m_epoll, EPOLL_CTL_MOD, handle, &event);
        if (rc != 0)
            return FailWithErrno(errno);
        // The kernel reports a handle that is ready already as a first edge.
        it = m_registrations.try_emplace(handle).first;
        it->second.edge = true;
        it->second.inEpoll = true;
    }
    Registration& registration = it->second;
    DropDeadline(registration);
    if (registration.armed)
        --m_armedCount;
    registration.armed = false;
    // Any report of an earlier wait still queued is stale from here on.
    registration.sequence = ++m_nextSequence;
    // A remembered edge is consumed by this wait. Without it the wait would sleep, since an edge
    // that already came is not reported again.
    bool& edgeSeen = forWrite ? registration.writable : registration.readable;
    if (edgeSeen) {
        edgeSeen = false;
        return 1;
    }
    ++m_armedCount;
    registration.armed = true;
    registration.forWrite = forWrite;
    registration.cookie = cookie;
    SetDeadline(registration, handle, deadlineMs);
    return 0;
}

int CompletionPort::Watch(int handle, std::uint64_t cookie)
{
    if (!CheckHandle(handle))
        return -1;
    // An exclusive registration cannot be modified, only added anew.
    Disarm(handle);
    epoll_event event{};
    // Level-triggered and never armed. It takes no deadline and does not touch m_armedCount. Each
    // report queues kReady and leaves the watch in place.
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = static_cast<std::uint32_t>(handle);
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, handle, &event) != 0)
        return FailWithErrno(errno);
    Registration& registration = m_registrations[handle];
    registration.watched = true;
    registration.inEpoll = true;
    registration.cookie = cookie;
    registration.sequence = ++m_nextSequence;
    return 0;
}

bool CompletionPort::Disarm(int handle) { return Drop(handle, true); }

bool CompletionPort::Forget(int handle) { return Drop(handle, false); }

// Forget passes false and drops only the port's own records. Either way, reports still queued for
// the handle find no registration and are discarded.
bool CompletionPort::Drop(int handle, bool removeFromEpoll)
{
    CheckOwner();
    auto it = m_registrations.find(handle);
    if (it == m_registrations.end())
        return false;
    Registration& registration = it->second;
    // Errors are of no interest: the handle may be closed already.
    if (registration.inEpoll && removeFromEpoll)
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, handle, nullptr);
    DropDeadline(registration);
    if (registration.armed)
        --m_armedCount;
    m_registrations.erase(it);
    return true;
}

bool CompletionPort::CheckHandle(int handle)
{
    CheckOwner();
    if (!IsOpen()) {
        SetLastSocketError(kWsaeBadF);
        return false;
    }
    // An owner check and an open check come before the handle test, so a wrong thread throws even
    // with a bad handle.
    if (handle < 0)
        return FailWithErrno(EBADF), false;
    return true;
}

void CompletionPort::SetDeadline(Registration& registration, int handle, std::uint64_t deadlineMs)
{
    if (deadlineMs == kNoDeadline)
        return;
    // The entry's iterator is kept so DropDeadline erases exactly this deadline, even when other
    // handles share the same time.
    registration.deadline = m_deadlines.emplace(deadlineMs, handle);
    registration.hasDeadline = true;
    ProgramTimer();
}

void CompletionPort::DropDeadline(Registration& registration)
{
    if (registration.hasDeadline)
        m_deadlines.erase(registration.deadline);
    registration.hasDeadline = false;
}

void CompletionPort::ProgramTimer()
{
    if (m_deadlines.empty())
        return;
    // m_timerAt is when the timerfd is set to fire, or kNoDeadline after it fired. With the timer
    // at 5000, a deadline of 3000 moves it to 3000, and one of 7000 leaves it.
    const std::uint64_t earliest = m_deadlines.begin()->first;
    // A timer set for later than needed is moved forward. One set for
    // earlier is left alone: it just wakes the port once for nothing.
    if (earliest >= m_timerAt)
        return;
    itimerspec spec{};
    // Absolute time: earliest 12345 gives tv_sec 12 and tv_nsec 345000000.
    spec.it_value.tv_sec = static_cast<time_t>(earliest / 1000);
    spec.it_value.tv_nsec = static_cast<long>(earliest % 1000) * 1000000L;
    // An all-zero value would disarm the timer instead of firing it.
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
        spec.it_value.tv_nsec = 1;
    // On failure m_timerAt is kept, so the next call tries again.
    if (timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &spec, nullptr) == 0)
        m_timerAt = earliest;
}

void CompletionPort::ExpireDeadlines(std::uint64_t now)
{
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        const int handle = m_deadlines.begin()->second;
        m_deadlines.erase(m_deadlines.begin());
        // at() relies on every deadline entry having a registration. Drop and DropDeadline erase
        // the entry before the registration goes.
        Registration& registration = m_registrations.at(handle);
        registration.hasDeadline = false;
        registration.armed = false;
        --m_armedCount;
        // The one-shot interest stays enabled in the kernel; a report that
        // comes later finds the wait disarmed and is dropped.
        Completion completion;
        completion.kind = Completion::kTimedOut;
        completion.handle = handle;
        completion.cookie = registration.cookie;
        // The sequence is left unchanged and armed is now false, so TakePending accepts this
        // report unless the handle is armed again first.
        m_pending.push_back(Pending{completion, registration.sequence});
    }
}

void CompletionPort::DrainPosted()
{
    DrainCounter(m_postSignal);
    std::vector<Posted> posted;
    {
        std::lock_guard<std::mutex> hold(m_postLock);
        // The list is swapped out under the lock, so completions are built without holding it and
        // posters are not kept waiting.
        posted.swap(m_posted);
        m_postSignalled = false;
    }
    for (const Posted& item : posted) {
        Completion completion;
        completion.kind = Completion::kPosted;
        completion.key = item.key;
        completion.bytes = item.bytes;
        completion.pointer = item.pointer;
        // Sequence 0 is never checked: posted completions skip the staleness test.
        m_pending.push_back(Pending{completion, 0});
    }
}

bool CompletionPort::TakePending(Completion& completion)
{
    while (!m_pending.empty()) {
        Pending next = m_pending.front();
        m_pending.pop_front();
        if (next.completion.kind != Completion::kPosted) {
            // Disarmed or armed again since the report was taken: stale.
            auto it = m_registrations.find(next.completion.handle);
            // A registration that is armed again has a new sequence as well, so either test drops
            // its old reports. Watch reports pass as long as no Watch or Arm has come since.
            if (it == m_registrations.end() || it->second.sequence != next.sequence || it->second.armed)
                continue;
        }
        completion = next.completion;
        return true;
    }
    return false;
}

bool CompletionPort::Poll(int timeoutMs)
{
    epoll_event events[kMaxEventsPerWait];
    int count = epoll_wait(m_epoll, events, kMaxEventsPerWait, timeoutMs);
    if (count < 0)
        return errno == EINTR ? true : (FailWithErrno(errno), false);
    bool timerFired = false;
    bool posted = false;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t tag = events[i].data.u64;
        if (tag == kPostTag) {
            posted = true;
            continue;
        }
        if (tag == kTimerTag) {
            timerFired = true;
            continue;
        }
        auto it = m_registrations.find(static_cast<int>(tag));
        if (it == m_registrations.end())
            continue;
        Registration& registration = it->second;
        if (registration.edge) {
            // Remembered until a wait takes it: edges come only once.
            const std::uint32_t got = events[i].events;
            // Hang-up and error set both flags, so a wait in either direction sees a closed or
            // failed socket.
            if (got & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                registration.readable = true;
            if (got & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                registration.writable = true;
            bool& edgeSeen = registration.forWrite ? registration.writable : registration.readable;
            if (!registration.armed || !edgeSeen)
                continue;
            edgeSeen = false;
        } else if (!(registration.armed || registration.watched)) {
            continue;
        }
        if (registration.watched) {
            Completion completion;
            completion.kind = Completion::kReady;
            completion.handle = it->first;
            completion.cookie = registration.cookie;
            m_pending.push_back(Pending{completion, registration.sequence});
            continue;
        }
        // A one-shot wait ends with its report: its deadline goes, and a later report finds it
        // disarmed.
        DropDeadline(registration);
        registration.armed = false;
        --m_armedCount;
        Completion completion;
        completion.kind = Completion::kReady;
        completion.handle = it->first;
        completion.cookie = registration.cookie;
        m_pending.push_back(Pending{completion, registration.sequence});
    }
    // Only reading the timerfd stops its level-triggered report. m_timerAt is reset so
    // ProgramTimer sets the timer again for the next deadline.
    if (timerFired) {
        DrainCounter(m_timer);
        m_timerAt = kNoDeadline;
    }
    // Checked on every return, not only when the timer fired: a deadline due
    // now is not left waiting for the timer's own report.
    ExpireDeadlines(MonotonicMs());
    ProgramTimer();
    // Posted items are drained last, so they queue behind the readiness and timeout reports of
    // this round.
    if (posted)
        DrainPosted();
    return true;
}

bool CompletionPort::Wait(std::uint32_t timeoutMs, Completion& completion)
{
    CheckOwner();
    if (!IsOpen()) {
        SetLastSocketError(kWsaeBadF);
        return false;
    }
    const std::uint64_t deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        if (TakePending(completion))
            return true;
        int waitMs = -1;
        // Without a deadline, waitMs stays -1 and epoll_wait blocks until something arrives.
        // Otherwise the rest of the wait is clamped to INT32_MAX.
        if (deadline != kNoDeadline) {
            const std::uint64_t now = MonotonicMs();
            waitMs = now >= deadline ? 0 : static_cast<int>(std::min<std::uint64_t>(deadline - now, INT32_MAX));
        }
        if (!Poll(waitMs))
            return false;
        // A timeout is reported only after a zero-length poll queued nothing. Queued reports that
        // are all stale are discarded on the next pass before it gives up.
        if (waitMs == 0 && m_pending.empty()) {
            SetLastSocketError(kWsaeTimedOut);
            return false;
        }
    }
}

} // namespace platform
