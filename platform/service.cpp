/*
 * Runs a service program's control side: it holds the service's run-time lock file, writes its
 * status record, listens on a Unix control socket and turns signals into controls.
 * RunServiceDispatcher opens a ServiceDispatcher and publishes it in g_dispatcher, so
 * RegisterServiceControlHandler can find it. Run then starts serviceMain through StartThread and
 * polls the socket, a signal pipe and an eventfd until serviceMain returns. Controls from the
 * socket, from signals and from a held stop all pass through Deliver on the dispatcher thread, one
 * at a time, checked against the last status's accepted controls. Reports go through
 * ServiceStatusHandle::Report, which writes the record, notifies systemd and wakes the poll loop,
 * all under the handle's lock.
 */
#include "platform/service.h"

#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/security.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <system_error>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace platform {

// The protocol of the control socket, one exchange a connection:
//   client:  "control <code>\n"
//   service: "<result> <type> <state> <controls> <exit> <specific> <checkpoint> <waithint> <pid>\n"
// The service answers after its handler returned, with the status then.

namespace {

// A request is one short line; a longer one is not ours.
constexpr std::size_t kMaxControlRequestBytes = 32;
// Pending connections beyond this wait in connect (bounded by the client).
constexpr int kControlBacklog = 16;

// Signals arrive on a pipe that the dispatcher thread polls, so the handler
// runs on the dispatcher thread whichever thread took the signal.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it only writes one byte naming the signal to the pipe. errno is saved
// and restored because write may change it under the interrupted code. The pipe is non-blocking,
// so when it is full the byte is dropped rather than the handler blocking.
void OnControlSignal(int signalNumber)
{
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

// Indexed in step with m_previous, so Close restores each signal's earlier action by the same
// index.
constexpr int kControlSignals[] = {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP};

// Builds the sd_notify text for a status. For the two pending states a positive waitHint in
// milliseconds becomes microseconds: 3000 gives EXTEND_TIMEOUT_USEC=3000000, and the cast to 64
// bits keeps the product from overflowing. Running sends READY=1 with the pid; stopped and any
// other state fall to the default line with the exit code.
std::string NotificationFor(const ServiceStatus& status)
{
    std::string text;
    auto extend = [&text, &status] {
        if (status.waitHint > 0)
            text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t(status.waitHint) * 1000);
    };
    switch (status.currentState) {
    case kServiceStartPending:
        text = "STATUS=Starting";
        extend();
        break;
    case kServiceRunning:
        text = "READY=1\nSTATUS=Running\nMAINPID=" + std::to_string(status.processId);
        break;
    case kServiceContinuePending: text = "STATUS=Continuing"; break;
    case kServicePausePending: text = "STATUS=Pausing"; break;
    case kServicePaused: text = "STATUS=Paused"; break;
    case kServiceStopPending:
        text = "STOPPING=1\nSTATUS=Stopping";
        extend();
        break;
    default: text = "STATUS=Stopped (exit code " + std::to_string(status.win32ExitCode) + ")"; break;
    }
    return text;
}

// One datagram to $NOTIFY_SOCKET ('@' names an abstract socket); nothing
// when it is unset or does not fit an address.
void NotifySystemd(const ServiceStatus& status)
{
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (!socketPath || !*socketPath)
        return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::size_t length = std::strlen(socketPath);
    // The name must leave room within sun_path; the bytes after it stay zero from the
    // value-initialisation. The length given to sendto is counted from the string, so an abstract
    // name is not padded with those zeros.
    if (length >= sizeof(address.sun_path))
        return;
    std::memcpy(address.sun_path, socketPath, length);
    // A leading '@' becomes the NUL that marks the abstract namespace; a path that is neither
    // abstract nor absolute is skipped.
    if (address.sun_path[0] == '@')
        address.sun_path[0] = '\0';
    else if (address.sun_path[0] != '/')
        return;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    std::string text = NotificationFor(status);
    ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    ::close(fd);
}

} // namespace

// The state range is checked before the lock is taken. Under m_lock the record is written first,
// and m_status is replaced only when that write succeeds. Holding the lock across the whole
// sequence keeps reports from several threads in the order they were made. m_onReport runs with
// the lock held; in the dispatcher it only writes the eventfd.
int ServiceStatusHandle::Report(const ServiceStatus& status)
{
    if (status.currentState < kServiceStopped || status.currentState > kServicePaused)
        return kErrorInvalidData;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopped)
        return kErrorServiceNotActive;
    ServiceStatus record = status;
    // The pid is always the reporting process's, whatever the caller put there.
    record.processId = static_cast<std::int32_t>(::getpid());
    if (int code = WriteServiceStatusRecord(m_name, record); code != kServiceOk)
        return code;
    m_status = record;
    if (record.currentState == kServiceStopped)
        m_stopped = true;
    NotifySystemd(record);
    if (m_onReport)
        m_onReport(record);
    return kServiceOk;
}

ServiceStatus ServiceStatusHandle::Current() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_status;
}

// One per process while RunServiceDispatcher runs.
class ServiceDispatcher {
public:
    explicit ServiceDispatcher(std::string_view name) { m_handle.m_name = std::string(name); }
    ~ServiceDispatcher() { Close(); }

    // On failure after the lock was taken, stopped is reported with the error.
    int Open()
    {
        int code = OpenParts();
        if (code != kServiceOk && m_locked) {
            ServiceStatus stopped;
            stopped.win32ExitCode = static_cast<std::uint32_t>(code);
            m_handle.Report(stopped);
        }
        return code;
    }
    void Run(ServiceMainFunction& serviceMain);
    void Close();

    // ASCII case-insensitive equality with lengths compared first: "MySvc" matches "mysvc", but
    // "MySvc" and "MySvc2" differ.
    bool NameMatches(std::string_view name) const
    {
        const std::string& own = m_handle.m_name;
        if (own.size() != name.size())
            return false;
        for (std::size_t i = 0; i < own.size(); ++i)
            if (LowerAscii(own[i]) != LowerAscii(name[i]))
                return false;
        return true;
    }
    // Replaces any earlier handler. The returned handle lives inside the dispatcher, so it is
    // valid only while the dispatcher exists.
    ServiceStatusHandle* Register(ServiceControlHandler handler)
    {
        std::lock_guard<std::mutex> hold(m_handlerLock);
        m_handler = std::move(handler);
        return &m_handle;
    }

private:
    int OpenParts();
    int Deliver(std::uint32_t control, ServiceStatus& after);
    void ServeClient();
    void TakeSignals();
    void DeliverPendingStop();
    // Adds 1 to the eventfd counter; the loop drains the whole counter with one read, so several
    // wakes cost one pass.
    void Wake()
    {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    }

    ServiceStatusHandle m_handle;
    std::mutex m_handlerLock;
    ServiceControlHandler m_handler;
    int m_lockFd = -1;
    bool m_locked = false;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    bool m_signalsInstalled = false;
    struct sigaction m_previous[std::size(kControlSignals)] = {};
    // Atomic because the serviceMain thread sets it while the dispatcher loop reads it.
    std::atomic<bool> m_mainDone{false};
    // A stop signal that came while stops were not accepted yet.
    bool m_pendingStop = false;
};

namespace {

std::mutex g_dispatcherLock;
ServiceDispatcher* g_dispatcher = nullptr;
std::atomic<bool> g_keepLockUntilExit{false};

} // namespace

// The order matters. The eventfd exists before the first report so m_onReport can wake the loop.
// The socket file is replaced only after the lock is held. A failing step returns with the earlier
// parts still open, and Close releases each one.
int ServiceDispatcher::OpenParts()
{
    const std::string& name = m_handle.m_name;
    std::string socketPath = ServiceSocketPath(name);
    sockaddr_un address{};
    if (socketPath.size() >= sizeof(address.sun_path))
        return kErrorFilenameTooLong;
    if (int error = CreateDirectories(ServiceRunDirectory(), 0755); error != 0)
        return ServiceErrorFromErrno(error);

    m_lockFd = ::open(ServiceLockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (m_lockFd < 0)
        return ServiceErrorFromErrno(errno);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    // An open-file-description lock belongs to this descriptor rather than the process.
    // F_SETLK-style, it fails at once instead of waiting. A zero l_start and l_len cover the whole
    // file, and EAGAIN or EACCES mean another holder.
    if (::fcntl(m_lockFd, F_OFD_SETLK, &whole) != 0)
        return errno == EAGAIN || errno == EACCES ? kErrorServiceAlreadyRunning : ServiceErrorFromErrno(errno);
    m_locked = true;

    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        return ServiceErrorFromErrno(errno);
    // Captures this; Close clears the callback under the handle's lock, so no report calls into a
    // dispatcher being torn down.
    m_handle.m_onReport = [this](const ServiceStatus&) { Wake(); };
    ServiceStatus first;
    first.currentState = kServiceStartPending;
    if (int code = m_handle.Report(first); code != kServiceOk)
        return code;

    // We hold the lock, so a socket file left here is a dead run's.
    ::unlink(socketPath.c_str());
    m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listenFd < 0)
        return ServiceErrorFromErrno(errno);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    if (::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return ServiceErrorFromErrno(errno);
    // Until the chmod the umask decides; the peer check below covers that moment.
    ::chmod(socketPath.c_str(), 0600);
    if (::listen(m_listenFd, kControlBacklog) != 0)
        return ServiceErrorFromErrno(errno);

    // O_NONBLOCK applies to both ends: the handler's write never blocks, and the read loop in
    // TakeSignals ends on EAGAIN once the pipe is drained.
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return ServiceErrorFromErrno(errno);
    struct sigaction action {};
    action.sa_handler = OnControlSignal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, restartable system calls that a signal interrupts resume instead of failing
    // with EINTR.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kControlSignals); ++i)
        ::sigaction(kControlSignals[i], &action, &m_previous[i]);
    m_signalsInstalled = true;
    return kServiceOk;
}

// Can run twice (from RunServiceDispatcher and the destructor), since each part is reset once
// released. Signal actions are restored before the pipe closes, so the handler never writes to a
// closed descriptor.
void ServiceDispatcher::Close()
{
    if (m_signalsInstalled) {
        for (std::size_t i = 0; i < std::size(kControlSignals); ++i)
            ::sigaction(kControlSignals[i], &m_previous[i], nullptr);
        m_signalsInstalled = false;
    }
    for (int& fd : g_signalPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(ServiceSocketPath(m_handle.m_name).c_str());
        m_listenFd = -1;
    }
    if (m_wakeFd >= 0) {
        ::close(m_wakeFd);
        m_wakeFd = -1;
    }
    {
        // Reports after this point only write the record.
        std::lock_guard<std::mutex> hold(m_handle.m_lock);
        m_handle.m_onReport = nullptr;
    }
    // Closing releases the run-time lock: from now on the service reads as
    // stopped. Kept, the process's end releases it.
    if (m_lockFd >= 0) {
        // When kept, the descriptor is only forgotten, not closed, so the lock lasts until the
        // process ends.
        if (!g_keepLockUntilExit.load())
            ::close(m_lockFd);
        m_lockFd = -1;
    }
}

// Refuses without calling the handler: after stopped, for codes outside the standard and own
// ranges, for stop or pause/continue when the matching accept bit is clear, and when no handler is
// registered yet. The handler is copied under m_handlerLock and called outside it, so a handler
// that registers again does not deadlock. after holds the status from before and, on success, from
// after the handler, for the reply.
int ServiceDispatcher::Deliver(std::uint32_t control, ServiceStatus& after)
{
    ServiceStatus now = m_handle.Current();
    after = now;
    if (now.currentState == kServiceStopped)
        return kErrorServiceNotActive;
    // The service's own controls go to its handler as they are.
    const bool own = control >= kServiceControlUserFirst && control <= kServiceControlUserLast;
    if (!own && (control < kServiceControlStop || control > kServiceControlInterrogate))
        return kErrorInvalidServiceControl;
    if (control == kServiceControlStop && !(now.controlsAccepted & kServiceAcceptStop))
        return kErrorServiceCannotAcceptControl;
    if ((control == kServiceControlPause || control == kServiceControlContinue) &&
        !(now.controlsAccepted & kServiceAcceptPauseContinue))
        return kErrorServiceCannotAcceptControl;
    ServiceControlHandler handler;
    {
        std::lock_guard<std::mutex> hold(m_handlerLock);
        handler = m_handler;
    }
    if (!handler)
        return kErrorServiceCannotAcceptControl;
    handler(control);
    after = m_handle.Current();
    return kServiceOk;
}

// Serves one connection. The peer must have the service's effective uid or be root; a refused peer
// is still read and gets kErrorAccessDenied with the current status.
void ServiceDispatcher::ServeClient()
{
    int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    ucred peer{};
    socklen_t peerSize = sizeof peer;
    bool allowed = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == 0 &&
                   (peer.uid == ::geteuid() || peer.uid == 0);

    // Read one line, bounded in size and time.
    char request[kMaxControlRequestBytes + 1] = {};
    std::size_t filled = 0;
    const std::uint64_t deadline = MonotonicMs() + kServiceRequestReadTimeoutMs;
    bool complete = false;
    // The deadline bounds the whole read, not each call: 1500 ms into a 2000 ms budget, poll waits
    // only the remaining 500.
    while (filled < kMaxControlRequestBytes) {
        std::uint64_t now = MonotonicMs();
        if (now >= deadline)
            break;
        pollfd wait{client, POLLIN, 0};
        int ready = ::poll(&wait, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = ::recv(client, request + filled, kMaxControlRequestBytes - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        filled += static_cast<std::size_t>(n);
        // request has one spare byte that stays zero, so the text is NUL-terminated for strncmp
        // and strtoul.
        if (std::memchr(request, '\n', filled)) {
            complete = true;
            break;
        }
    }
    std::uint32_t control = 0;
    int result = kErrorInvalidServiceControl;
    ServiceStatus status = m_handle.Current();
    if (complete) {
        char* end = nullptr;
        const char* digits = request + std::strlen("control ");
        unsigned long parsed = 0;
        // The text must be "control " then a digit, and strtoul must stop exactly at '\n' with a
        // value within 32 bits. "control 5\n" gives 5. "control 5 \n" stops at the space and is
        // refused, as is "control -1\n". "control 4294967296\n" exceeds UINT32_MAX.
        bool wellFormed = std::strncmp(request, "control ", 8) == 0 && *digits >= '0' && *digits <= '9';
        if (wellFormed) {
            parsed = std::strtoul(digits, &end, 10);
            wellFormed = *end == '\n' && parsed <= UINT32_MAX;
        }
        control = wellFormed ? static_cast<std::uint32_t>(parsed) : 0;
        if (!allowed)
            result = kErrorAccessDenied;
        else if (wellFormed)
            result = Deliver(control, status);
    }
    // A client that sent nothing before closing or timing out gets no reply. One that sent a
    // partial or malformed line gets kErrorInvalidServiceControl with the current status.
    if (complete || filled > 0) {
        std::string reply = std::to_string(result) + " " + std::to_string(status.serviceType) + " " +
                            std::to_string(status.currentState) + " " + std::to_string(status.controlsAccepted) +
                            " " + std::to_string(status.win32ExitCode) + " " +
                            std::to_string(status.serviceSpecificExitCode) + " " +
                            std::to_string(status.checkPoint) + " " + std::to_string(status.waitHint) + " " +
                            std::to_string(status.processId) + "\n";
        // A reply this short fits an empty socket buffer, so this cannot block for long.
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(client);
}

// Reads until the pipe is empty, several signals per read, in arrival order. Only a refused
// SIGTERM is remembered; a refused pause, continue or reopen-logs is dropped.
void ServiceDispatcher::TakeSignals()
{
    unsigned char signals[16];
    ssize_t n;
    while ((n = ::read(g_signalPipe[0], signals, sizeof signals)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            ServiceStatus ignored;
            switch (signals[i]) {
            case SIGTERM:
                if (Deliver(kServiceControlStop, ignored) == kErrorServiceCannotAcceptControl)
                    m_pendingStop = true;
                break;
            case SIGUSR1: Deliver(kServiceControlPause, ignored); break;
            case SIGUSR2: Deliver(kServiceControlContinue, ignored); break;
            case SIGHUP: Deliver(kServiceControlReopenLogs, ignored); break;
            }
        }
    }
}

// Runs after every loop pass. Each report wakes the loop, so a held stop goes out on the first
// pass after a report sets kServiceAcceptStop. It is dropped once the service is already stopping
// or stopped.
void ServiceDispatcher::DeliverPendingStop()
{
    if (!m_pendingStop)
        return;
    ServiceStatus now = m_handle.Current();
    if (now.currentState == kServiceStopped || now.currentState == kServiceStopPending) {
        m_pendingStop = false;
        return;
    }
    if (now.controlsAccepted & kServiceAcceptStop) {
        m_pendingStop = false;
        ServiceStatus ignored;
        Deliver(kServiceControlStop, ignored);
    }
}

// serviceMain is captured by reference; it lives in RunServiceDispatcher for the whole of Run. If
// no thread can start, stopped is reported with kErrorServiceNoThread.
void ServiceDispatcher::Run(ServiceMainFunction& serviceMain)
{
    std::vector<std::string> arguments{m_handle.m_name};
    std::thread mainThread;
    try {
        mainThread = StartThread([this, &serviceMain, arguments] {
            serviceMain(arguments);
            m_mainDone = true;
            Wake();
        });
    } catch (const std::system_error&) {
        ServiceStatus stopped;
        stopped.win32ExitCode = kErrorServiceNoThread;
        m_handle.Report(stopped);
        return;
    }
    // m_mainDone is set before Wake, so the pass that wakes sees it. Each pass drains the eventfd,
    // then handles signals, then one client, then a held stop.
    while (!m_mainDone) {
        pollfd waits[3] = {{m_listenFd, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // A failed poll, such as EINTR from a control signal, is simply retried.
        int ready = ::poll(waits, 3, -1);
        if (ready < 0)
            continue;
        if (waits[2].revents) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
        }
        if (waits[1].revents)
            TakeSignals();
        if (waits[0].revents)
            ServeClient();
        DeliverPendingStop();
    }
    mainThread.join();
    ServiceStatus last = m_handle.Current();
    // serviceMain returned without reporting stopped. Its exit codes are kept, while the accepted
    // controls, checkpoint and wait hint are cleared.
    if (last.currentState != kServiceStopped) {
        last.currentState = kServiceStopped;
        last.controlsAccepted = 0;
        last.checkPoint = 0;
        last.waitHint = 0;
        m_handle.Report(last);
    }
}

// Open runs under g_dispatcherLock, so two threads cannot both open a dispatcher. On failure, the
// dispatcher's destructor closes what was opened. g_dispatcher is cleared before Close, so a later
// registration finds nothing. kServiceOk is returned however serviceMain ended; its exit code is
// in the status record.
int RunServiceDispatcher(std::string_view name, ServiceMainFunction serviceMain)
{
    if (int code = ValidateServiceName(name); code != kServiceOk)
        return code;
    ServiceDispatcher dispatcher(name);
    {
        std::lock_guard<std::mutex> hold(g_dispatcherLock);
        // One service a process: a second dispatcher would fight over the signals.
        if (g_dispatcher)
            return kErrorServiceAlreadyRunning;
        if (int code = dispatcher.Open(); code != kServiceOk)
            return code;
        g_dispatcher = &dispatcher;
    }
    dispatcher.Run(serviceMain);
    {
        std::lock_guard<std::mutex> hold(g_dispatcherLock);
        g_dispatcher = nullptr;
    }
    dispatcher.Close();
    return kServiceOk;
}

// Read only when Close runs, so it must be set before the run ends.
void KeepServiceLockUntilExit() { g_keepLockUntilExit.store(true); }

// Holding g_dispatcherLock keeps the dispatcher from being unpublished during the lookup.
ServiceStatusHandle* RegisterServiceControlHandler(std::string_view name, ServiceControlHandler handler)
{
    std::lock_guard<std::mutex> hold(g_dispatcherLock);
    if (!g_dispatcher || !g_dispatcher->NameMatches(name))
        return nullptr;
    return g_dispatcher->Register(std::move(handler));
}

} // namespace platform
