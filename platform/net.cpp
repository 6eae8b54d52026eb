/*
 * Wraps Linux sockets and descriptors behind WinSock-style error numbers, kept per thread and read
 * back with LastSocketError. Setup calls map errno through WinSockErrorFromErrno, while
 * byte-moving calls go through the narrower TransferErrorFromErrno and are retried on EINTR.
 * WaitHandle's poll loop gives the time-outs, including ConnectIPv4's. Name look-ups run on
 * detached threads through CallWithDeadline, so a caller can stop waiting while the thread
 * finishes; at most kMaxPendingCalls such threads exist at once. ShutDownSocketThreadWaitsOn reads
 * /proc to find the socket another thread is blocked on, then shuts it down so that thread wakes.
 */
#include "platform/net.h"

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/security.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

// The platform constants are passed straight to socket(), so they must equal the system's values.
static_assert(platform::kAddressFamilyInet == AF_INET);
static_assert(platform::kSocketStream == SOCK_STREAM);
static_assert(platform::kSocketDatagram == SOCK_DGRAM);

namespace platform {

namespace {

// Failures in this file leave their number here. WaitHandle's time-out also leaves one, though it
// returns 0.
thread_local int t_lastSocketError = 0;

// Records errno's WinSock number at once, before anything can change errno.
int FailSetup()
{
    // Returns -1, so a handle-returning caller such as OpenSocket can return its result directly.
    t_lastSocketError = WinSockErrorFromErrno(errno);
    return -1;
}

// Any errno not listed in TransferErrorFromErrno becomes "connection aborted". The return type is
// long to match byte counts.
long FailTransfer()
{
    t_lastSocketError = TransferErrorFromErrno(errno);
    return -1;
}

// The address is taken as already in network order, as ParseIPv4 and the look-ups give it. Only
// the port is converted: port 80 is stored as htons(80).
sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = address;
    return sa;
}

// One transfer call, repeated while a signal interrupts it; the byte count or
// -1 with the error recorded.
template <typename Transfer>
long RetryInterrupted(Transfer transfer)
{
    // A count of 0, such as recv on a closed peer, is returned as 0, not treated as a failure.
    // errno is read straight after the call.
    for (;;) {
        ssize_t done = transfer();
        if (done >= 0)
            return static_cast<long>(done);
        if (errno != EINTR)
            return FailTransfer();
    }
}

// getsockname or getpeername as an IPv4 address and host-order port;
// inetOnly refuses a socket of another family.
int SocketAddress(int (*query)(int, sockaddr*, socklen_t*), SocketHandle socket, bool inetOnly,
                  std::uint32_t* address, std::uint16_t* port)
{
    // The kernel truncates a longer address to sizeof sa. LocalAddress passes inetOnly, so a
    // socket of another family is refused with kWsaeAfNoSupport.
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    if (query(socket, reinterpret_cast<sockaddr*>(&sa), &length) < 0)
        return FailSetup();
    if (inetOnly && sa.sin_family != AF_INET) {
        t_lastSocketError = kWsaeAfNoSupport;
        return -1;
    }
    if (address)
        *address = sa.sin_addr.s_addr;
    if (port)
        *port = ntohs(sa.sin_port);
    return 0;
}

// EAI_SYSTEM keeps its cause in errno. Any other status not listed is reported as unrecoverable.
// EAI_NODATA is guarded because not every C library defines it.
int LookupErrorFromGai(int status)
{
    switch (status) {
    case EAI_NONAME:
        return kWsaHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA:
        return kWsaNoData;
#endif
    case EAI_AGAIN:
        return kWsaTryAgain;
    case EAI_MEMORY:
        return kWsaeNoBufs;
    case EAI_SYSTEM:
        return WinSockErrorFromErrno(errno);
    default:
        return kWsaNoRecovery;
    }
}

// A look-up that has not answered within its deadline still occupies a
// thread; past this many the next caller fails at once rather than piling
// threads onto a dead name server.
constexpr int kMaxPendingCalls = 64;
// Counts look-up threads started and not yet finished, including those whose callers have stopped
// waiting.
std::atomic<int> g_pendingCalls{0};

// Shared by the waiting caller and the worker thread through a shared_ptr, so it lives until
// whichever leaves last. done is guarded by mutex.
struct PendingCall {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int result = 0;
    std::function<int()> call;
};

} // namespace

int LastSocketError() { return t_lastSocketError; }
void SetLastSocketError(int code) { t_lastSocketError = code; }

// Several errno values fold into one number, for example EPERM into kWsaeAcces, ENFILE into
// kWsaeMFile, EPIPE into kWsaeConnAborted and ENOMEM into kWsaeNoBufs. Any unlisted value also
// becomes kWsaeConnAborted; 0 stays 0.
int WinSockErrorFromErrno(int error)
{
    switch (error) {
    case 0: return 0;
    case EINTR: return kWsaeIntr;
    case EBADF: return kWsaeBadF;
    case EACCES: return kWsaeAcces;
    case EPERM: return kWsaeAcces;
    case EFAULT: return kWsaeFault;
    case EINVAL: return kWsaeInval;
    case EMFILE: return kWsaeMFile;
    case ENFILE: return kWsaeMFile;
    case EAGAIN: return kWsaeWouldBlock;
    case EINPROGRESS: return kWsaeInProgress;
    case EALREADY: return kWsaeAlready;
    case ENOTSOCK: return kWsaeNotSock;
    case EDESTADDRREQ: return kWsaeDestAddrReq;
    case EMSGSIZE: return kWsaeMsgSize;
    case EPROTOTYPE: return kWsaeProtoType;
    case ENOPROTOOPT: return kWsaeNoProtoOpt;
    case EPROTONOSUPPORT: return kWsaeProtoNoSupport;
    case ESOCKTNOSUPPORT: return kWsaeSocktNoSupport;
    case EOPNOTSUPP: return kWsaeOpNotSupp;
    case ENOSYS: return kWsaeOpNotSupp;
    case EPFNOSUPPORT: return kWsaePfNoSupport;
    case EAFNOSUPPORT: return kWsaeAfNoSupport;
    case EADDRINUSE: return kWsaeAddrInUse;
    case EADDRNOTAVAIL: return kWsaeAddrNotAvail;
    case ENETDOWN: return kWsaeNetDown;
    case ENETUNREACH: return kWsaeNetUnreach;
    case ENETRESET: return kWsaeNetReset;
    case ECONNABORTED: return kWsaeConnAborted;
    case EPIPE: return kWsaeConnAborted;
    case ECONNRESET: return kWsaeConnReset;
    case ENOBUFS: return kWsaeNoBufs;
    case ENOMEM: return kWsaeNoBufs;
    case EISCONN: return kWsaeIsConn;
    case ENOTCONN: return kWsaeNotConn;
    case ESHUTDOWN: return kWsaeShutdown;
    case ETOOMANYREFS: return kWsaeTooManyRefs;
    case ETIMEDOUT: return kWsaeTimedOut;
    case ECONNREFUSED: return kWsaeConnRefused;
    case ELOOP: return kWsaeLoop;
    case ENAMETOOLONG: return kWsaeNameTooLong;
    case EHOSTDOWN: return kWsaeHostDown;
    case EHOSTUNREACH: return kWsaeHostUnreach;
    default: return kWsaeConnAborted;
    }
}

// Only would-block, interrupted, timed-out, reset and not-connected are told apart. EPIPE, for
// one, falls to kWsaeConnAborted.
int TransferErrorFromErrno(int error)
{
    switch (error) {
    case 0: return 0;
    case EAGAIN: return kWsaeWouldBlock;
    case EINTR: return kWsaeIntr;
    case ETIMEDOUT: return kWsaeTimedOut;
    case ECONNRESET: return kWsaeConnReset;
    case ENOTCONN: return kWsaeNotConn;
    default: return kWsaeConnAborted;
    }
}

// Maps a number back to an errno value so the system's strerror text can be reused.
std::string WinSockErrorText(int code)
{
    // The errno each number stands for; the first of two that share one.
    static constexpr int kErrnoOf[][2] = {
        {kWsaeIntr, EINTR}, {kWsaeBadF, EBADF}, {kWsaeAcces, EACCES}, {kWsaeFault, EFAULT},
        {kWsaeInval, EINVAL}, {kWsaeMFile, EMFILE}, {kWsaeWouldBlock, EAGAIN}, {kWsaeInProgress, EINPROGRESS},
        {kWsaeAlready, EALREADY}, {kWsaeNotSock, ENOTSOCK}, {kWsaeDestAddrReq, EDESTADDRREQ},
        {kWsaeMsgSize, EMSGSIZE}, {kWsaeProtoType, EPROTOTYPE}, {kWsaeNoProtoOpt, ENOPROTOOPT},
        {kWsaeProtoNoSupport, EPROTONOSUPPORT}, {kWsaeSocktNoSupport, ESOCKTNOSUPPORT},
        {kWsaeOpNotSupp, EOPNOTSUPP}, {kWsaePfNoSupport, EPFNOSUPPORT}, {kWsaeAfNoSupport, EAFNOSUPPORT},
        {kWsaeAddrInUse, EADDRINUSE}, {kWsaeAddrNotAvail, EADDRNOTAVAIL}, {kWsaeNetDown, ENETDOWN},
        {kWsaeNetUnreach, ENETUNREACH}, {kWsaeNetReset, ENETRESET}, {kWsaeConnAborted, ECONNABORTED},
        {kWsaeConnReset, ECONNRESET}, {kWsaeNoBufs, ENOBUFS}, {kWsaeIsConn, EISCONN}, {kWsaeNotConn, ENOTCONN},
        {kWsaeShutdown, ESHUTDOWN}, {kWsaeTooManyRefs, ETOOMANYREFS}, {kWsaeTimedOut, ETIMEDOUT},
        {kWsaeConnRefused, ECONNREFUSED}, {kWsaeLoop, ELOOP}, {kWsaeNameTooLong, ENAMETOOLONG},
        {kWsaeHostDown, EHOSTDOWN}, {kWsaeHostUnreach, EHOSTUNREACH},
    };
    // Linear search over the table. A number not in it, such as 12345, gives "error 12345".
    for (const auto& entry : kErrnoOf)
        if (entry[0] == code)
            return std::strerror(entry[1]);
    return "error " + std::to_string(code);
}

// The lambda runs once, at the first call, under C++'s thread-safe static initialisation. Later
// calls do nothing. SIGPIPE is then ignored by the whole process, and a failed sigaction is not
// tried again.
void IgnoreBrokenPipeSignal()
{
    static const bool ignored = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGPIPE, &action, nullptr) == 0;
    }();
    (void)ignored;
}

// inet_aton also accepts short and non-decimal forms such as "127.1". *address is written only on
// success, in network order. Null text gives false.
bool ParseIPv4(const char* text, std::uint32_t* address)
{
    in_addr parsed{};
    if (!text || inet_aton(text, &parsed) == 0)
        return false;
    *address = parsed.s_addr;
    return true;
}

SocketHandle OpenSocket(int family, int type, int protocol)
{
    // SOCK_CLOEXEC is set in the same call that creates the socket, so no window exists in which a
    // concurrent exec could inherit it.
    int handle = socket(family, type | SOCK_CLOEXEC, protocol);
    return handle < 0 ? FailSetup() : handle;
}

// Reads the descriptor flags and adds FD_CLOEXEC, keeping any other flags set.
int SetCloseOnExec(int handle)
{
    int flags = fcntl(handle, F_GETFD);
    if (flags < 0 || fcntl(handle, F_SETFD, flags | FD_CLOEXEC) < 0)
        return FailSetup();
    return 0;
}

int SetNonBlocking(int handle, bool on)
{
    // The second fcntl is skipped when O_NONBLOCK is already as wanted.
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0)
        return FailSetup();
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(handle, F_SETFL, wanted) < 0)
        return FailSetup();
    return 0;
}

int BindIPv4(SocketHandle socket, std::uint16_t port, std::uint32_t address)
{
    // Windows lets a restarted server bind a port whose old connections are
    // still in TIME_WAIT; on Linux that takes SO_REUSEADDR (which, unlike
    // Windows' option of that name, never lets two listeners share a port).
    int type = 0;
    // SO_REUSEADDR is set only on stream sockets. If getsockopt or setsockopt fails, nothing is
    // reported and the bind goes ahead.
    socklen_t length = sizeof type;
    if (getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM) {
        int on = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    sockaddr_in sa = MakeAddress(address, port);
    if (bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
        return FailSetup();
    return 0;
}

int ListenSocket(SocketHandle socket, int backlog)
{
    return listen(socket, backlog) < 0 ? FailSetup() : 0;
}

SocketHandle AcceptSocket(SocketHandle listener, std::uint32_t* peerAddress, std::uint16_t* peerPort,
                          bool nonBlocking)
{
    // accept4 applies close-on-exec, and non-blocking when asked, to the new descriptor in one
    // call. The peer port is returned in host order; the address stays in network order.
    const int flags = SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
    for (;;) {
        sockaddr_in sa{};
        socklen_t length = sizeof sa;
        int handle = accept4(listener, reinterpret_cast<sockaddr*>(&sa), &length, flags);
        if (handle >= 0) {
            if (peerAddress)
                *peerAddress = sa.sin_addr.s_addr;
            if (peerPort)
                *peerPort = ntohs(sa.sin_port);
            return handle;
        }
        if (errno != EINTR)
            return FailSetup();
    }
}

int ConnectIPv4(SocketHandle socket, std::uint32_t address, std::uint16_t port, std::uint32_t timeoutMs)
{
    // A non-blocking connect waited for by poll gives the time-out, and an
    // interrupted connect is simply waited for instead of being restarted.
    int flags = fcntl(socket, F_GETFL);
    if (flags < 0)
        return FailSetup();
    // A blocking socket is switched to non-blocking only for the connect and switched back at the
    // end. A socket that was already non-blocking is left as it was.
    if (!(flags & O_NONBLOCK) && fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0)
        return FailSetup();
    sockaddr_in sa = MakeAddress(address, port);
    int result = 0;
    if (connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        // On Linux an interrupted connect keeps going in the background, so EINTR is waited for
        // just like EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) {
            result = FailSetup();
        } else {
            // Here a timeoutMs of 0 means no limit. WaitHandle itself would treat 0 as a single
            // poll.
            int ready = WaitHandle(socket, true, timeoutMs == 0 ? kInfinite : timeoutMs);
            // WaitHandle has already recorded the reason: kWsaeTimedOut on 0, or the poll failure
            // on -1.
            if (ready <= 0) {
                result = -1;
            } else {
                // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 means
                // it connected.
                int error = 0;
                socklen_t length = sizeof error;
                if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) < 0) {
                    result = FailSetup();
                } else if (error != 0) {
                    t_lastSocketError = WinSockErrorFromErrno(error);
                    result = -1;
                }
            }
        }
    }
    // The result of restoring the flags is not reported. The caller sees the connect's outcome and
    // its error number.
    if (!(flags & O_NONBLOCK)) {
        int saved = t_lastSocketError;
        fcntl(socket, F_SETFL, flags);
        t_lastSocketError = saved;
    }
    return result;
}

int ShutdownSocket(SocketHandle socket)
{
    return shutdown(socket, SHUT_RDWR) < 0 ? FailSetup() : 0;
}

int SetNoDelay(SocketHandle socket, bool on)
{
    int value = on ? 1 : 0;
    return setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) < 0 ? FailSetup() : 0;
}

// With TCP_NOTSENT_LOWAT set, the socket reports writable only when fewer than bytes unsent bytes
// remain queued in the kernel.
int SetUnsentLimit(SocketHandle socket, int bytes)
{
    return setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes) < 0 ? FailSetup() : 0;
}

// Linger on with a zero time: close discards unsent data and sends a reset instead of an orderly
// close.
int SetResetOnClose(SocketHandle socket)
{
    linger value{};
    value.l_onoff = 1;
    value.l_linger = 0;
    return setsockopt(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value) < 0 ? FailSetup() : 0;
}

int CloseHandle(int handle)
{
    return close(handle) < 0 ? FailSetup() : 0;
}

int LocalAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port)
{
    return SocketAddress(getsockname, socket, true, address, port);
}

int PeerAddress(SocketHandle socket, std::uint32_t* address, std::uint16_t* port)
{
    return SocketAddress(getpeername, socket, false, address, port);
}

// MSG_NOSIGNAL prevents SIGPIPE for this call. MSG_DONTWAIT makes this call non-blocking whatever
// the socket's mode, so a full buffer gives kWsaeWouldBlock. MSG_MORE holds back a partial segment
// for the next send.
long SendBytes(SocketHandle socket, const void* bytes, std::size_t n, bool moreToCome)
{
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (moreToCome ? MSG_MORE : 0);
    return RetryInterrupted([&] { return send(socket, bytes, n, flags); });
}

// Returns 0 once the peer has closed its side; a socket with no data gives kWsaeWouldBlock.
long ReceiveBytes(SocketHandle socket, void* bytes, std::size_t n)
{
    return RetryInterrupted([&] { return recv(socket, bytes, n, MSG_DONTWAIT); });
}

// Has no MSG_DONTWAIT, so it blocks when the descriptor is in blocking mode.
long ReadHandle(int handle, void* bytes, std::size_t n)
{
    return RetryInterrupted([&] { return read(handle, bytes, n); });
}

// write takes no MSG_NOSIGNAL, so SIGPIPE is ignored process-wide before a write to a closed pipe
// or socket.
long WriteHandle(int handle, const void* bytes, std::size_t n)
{
    IgnoreBrokenPipeSignal();
    return RetryInterrupted([&] { return write(handle, bytes, n); });
}

// pread does not move the file's own offset, so several readers can share one descriptor.
long ReadFileAt(int file, void* bytes, std::size_t n, std::int64_t offset)
{
    return RetryInterrupted([&] { return pread(file, bytes, n, static_cast<off_t>(offset)); });
}

long SendFileRange(SocketHandle socket, int file, std::int64_t offset, std::size_t n)
{
    // sendfile takes no MSG_NOSIGNAL.
    IgnoreBrokenPipeSignal();
    for (;;) {
        // sendfile advances position, not the descriptor's offset. Each retry starts again from
        // offset, and a partial count is returned as is.
        off_t position = static_cast<off_t>(offset);
        ssize_t sent = sendfile(socket, file, &position, n);
        if (sent >= 0)
            return static_cast<long>(sent);
        if (errno == EINTR)
            continue;
        // A source sendfile cannot read from (a pipe, some file systems):
        // reported as "not supported" so the caller can read and send instead.
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) {
            t_lastSocketError = kWsaeOpNotSupp;
            return -1;
        }
        return FailTransfer();
    }
}

// A poll with a zero timeout only looks at the state. POLLRDHUP means the peer shut down its
// sending side; POLLHUP and POLLERR are reported even though not asked for. EINTR is retried.
bool PeerHungUp(int handle)
{
    pollfd entry{handle, POLLRDHUP, 0};
    int ready;
    do
        ready = poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR);
    return ready > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int CurrentThreadId()
{
    // This is the kernel thread id, the number /proc/self/task uses, which
    // ShutDownSocketThreadWaitsOn expects.
    return static_cast<int>(::syscall(SYS_gettid));
}

namespace {

// The line /proc gives for a thread's system call: its number and six
// arguments; false when the thread runs or is not in a call.
bool BlockingCall(int tid, unsigned long call[7])
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", tid);
    // The "e" mode opens the file close-on-exec. A line with fewer than seven fields, such as one
    // for a running thread, gives false.
    FILE* file = std::fopen(path, "re");
    if (!file)
        return false;
    const int fields = std::fscanf(file, "%lu %lx %lx %lx %lx %lx %lx", &call[0], &call[1], &call[2], &call[3], &call[4],
                                 &call[5], &call[6]);
    std::fclose(file);
    return fields == 7;
}

// SO_TYPE fails on a descriptor that is no socket.
bool IsStreamSocket(int fd)
{
    int type = 0;
    socklen_t length = sizeof type;
    // A descriptor that is not a socket fails SO_TYPE, and one that is not a stream socket does
    // not match SOCK_STREAM.
    return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

namespace {

// Null in normal use. When set through SetShutDownPauseForTesting, it is called between pinning
// the socket and checking it again. It is atomic because another thread may set it.
std::atomic<void (*)(int)> g_shutDownPause{nullptr};

// The descriptor a blocked call waits on, from its /proc line; -1 for a
// call that waits on none, or on more than one.
int WaitedDescriptor(const unsigned long call[7])
{
    // For the read, write, send and receive calls, the first argument is the descriptor. For poll
    // and ppoll, call[1] is the address of the array and call[2] its count, so only a single-entry
    // wait is resolved.
    switch (call[0]) {
    case SYS_read:
    case SYS_write:
    case SYS_recvfrom:
    case SYS_sendto:
    case SYS_recvmsg:
    case SYS_sendmsg:
        return static_cast<int>(call[1]);
#ifdef SYS_poll
    case SYS_poll:
#endif
    case SYS_ppoll: {
        if (call[2] != 1)
            return -1;
        // The array is on the waiting thread's stack; read through the
        // kernel, so a call that just returned gives an error, not a fault.
        pollfd entry{};
        // The pollfd is read from the waiting thread's memory at the array's address.
        const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (memory < 0)
            return -1;
        const ssize_t got = ::pread(memory, &entry, sizeof entry, static_cast<off_t>(call[1]));
        ::close(memory);
        return got == static_cast<ssize_t>(sizeof entry) ? entry.fd : -1;
    }
    default:
        return -1;
    }
}

// Device and inode identify the open socket. A new socket given the same number has a different
// inode.
bool SameFile(int one, int other)
{
    struct stat first {};
    struct stat second {};
    return ::fstat(one, &first) == 0 && ::fstat(other, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

} // namespace

bool ShutDownSocketThreadWaitsOn(int tid)
{
    unsigned long call[7];
    if (tid <= 0 || !BlockingCall(tid, call))
        return false;
    const int fd = WaitedDescriptor(call);
    if (fd < 0)
        return false;
    // The number alone is not the socket: the thread may return and its
    // library close it, and another connection be given the same number,
    // before the shut-down. A duplicate pins the socket; the checks after
    // it tell whether the number still named the waited one when pinned.
    const int pinned = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (pinned < 0)
        return false;
    if (auto pause = g_shutDownPause.load())
        pause(fd);
    // The order matters. The descriptor is duplicated first, and only then is the call read again:
    // the same line, with the same arguments, and the number still naming the pinned socket.
    // Checking before pinning would leave a gap in which the number could be reused. The function
    // returns true only when the shutdown succeeded.
    unsigned long again[7];
    const bool same = IsStreamSocket(pinned) && BlockingCall(tid, again) && std::memcmp(call, again, sizeof call) == 0 &&
                      SameFile(fd, pinned);
    // shutdown acts on the socket, so the duplicate reaches the waiter.
    const bool shut = same && ::shutdown(pinned, SHUT_RDWR) == 0;
    ::close(pinned);
    return shut;
}

void SetShutDownPauseForTesting(void (*pause)(int descriptor))
{
    g_shutDownPause.store(pause);
}

int WaitHandle(int handle, bool forWrite, std::uint32_t timeoutMs)
{
    // The deadline is measured from start, so interruptions do not extend the total. For example,
    // with 3000 ms and an interruption after 1200 ms, the next poll waits 1800 ms. kInfinite polls
    // with -1.
    const std::uint64_t start = MonotonicMs();
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            std::uint64_t spent = MonotonicMs() - start;
            std::uint64_t left = spent >= timeoutMs ? 0 : timeoutMs - spent;
            // poll takes an int, so a longer remainder is capped at INT_MAX.
            wait = left > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
        }
        pollfd entry{handle, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
        int ready = poll(&entry, 1, wait);
        if (ready > 0) {
            if (entry.revents & POLLNVAL) {
                t_lastSocketError = kWsaeBadF;
                return -1;
            }
            // POLLHUP and POLLERR count as ready: the transfer call reports them.
            return 1;
        }
        if (ready == 0) {
            // poll may come back empty before the deadline, through rounding, and then loops
            // again. A timeoutMs of 0 polls once and returns 0 here.
            if (timeoutMs != kInfinite && MonotonicMs() - start >= timeoutMs) {
                t_lastSocketError = kWsaeTimedOut;
                return 0;
            }
            continue;
        }
        if (errno != EINTR)
            return FailSetup();
    }
}

int CallWithDeadline(std::function<int()> call, std::uint32_t timeoutMs, int* result)
{
    // fetch_add returns the earlier count, so calls are refused once 64 are already pending: the
    // 64th caller sees 63 and is let through. A refused caller undoes its increment and gets
    // kWsaTryAgain.
    if (g_pendingCalls.fetch_add(1) >= kMaxPendingCalls) {
        g_pendingCalls.fetch_sub(1);
        t_lastSocketError = kWsaTryAgain;
        return -1;
    }
    auto state = std::make_shared<PendingCall>();
    state->call = std::move(call);
    try {
        // The thread keeps state alive through its captured copy. After a time-out it runs to the
        // end, and only then lowers the counter. call must therefore own what it touches, which is
        // why the look-ups capture their Answer by shared_ptr.
        StartThread([state] {
            int answer = state->call();
            {
                std::lock_guard<std::mutex> hold(state->mutex);
                state->result = answer;
                state->done = true;
            }
            state->finished.notify_all();
            g_pendingCalls.fetch_sub(1);
        }).detach();
    } catch (const std::system_error&) {
        // Thread creation failed, so the slot is released and the failure is reported as
        // kWsaeNoBufs.
        g_pendingCalls.fetch_sub(1);
        t_lastSocketError = kWsaeNoBufs;
        return -1;
    }
    // 0 means the call ended, with its return value in *result. On a time-out the caller leaves
    // and result is not written.
    std::unique_lock<std::mutex> hold(state->mutex);
    auto isDone = [&] { return state->done; };
    if (timeoutMs == kInfinite)
        state->finished.wait(hold, isDone);
    else if (!state->finished.wait_for(hold, std::chrono::milliseconds(timeoutMs), isDone)) {
        t_lastSocketError = kWsaeTimedOut;
        return -1;
    }
    *result = state->result;
    return 0;
}

namespace {

// Runs a resolver call under the deadline; error is where the call leaves its
// code, read only once the call has ended.
int RunLookup(std::function<int()> lookup, std::uint32_t timeoutMs, const int& error)
{
    // error is read only after status < 0, which means the call has ended. After a time-out it is
    // not read, since the thread may still write it.
    int status = 0;
    if (CallWithDeadline(std::move(lookup), timeoutMs, &status) < 0)
        return -1;
    if (status < 0) {
        t_lastSocketError = error;
        return -1;
    }
    return 0;
}

} // namespace

int LookupIPv4Address(const char* host, std::uint32_t timeoutMs, std::uint32_t* address)
{
    // Null or empty text fails at once. Dotted text is parsed in place, with no thread.
    if (!host || !*host) {
        t_lastSocketError = kWsaHostNotFound;
        return -1;
    }
    if (ParseIPv4(host, address))
        return 0;
    struct Answer {
        std::string host;
        std::uint32_t address = 0;
        int error = 0;
    };
    auto answer = std::make_shared<Answer>();
    answer->host = host;
    // The lambda captures answer by value, so the thread's writes land in memory that stays valid
    // even after the caller has returned.
    auto lookup = [answer] {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        int gai = getaddrinfo(answer->host.c_str(), nullptr, &hints, &list);
        if (gai != 0) {
            answer->error = LookupErrorFromGai(gai);
            return -1;
        }
        // Only the first address is taken. The hints ask for AF_INET, so ai_addr is a sockaddr_in.
        answer->address = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(list);
        return 0;
    };
    if (RunLookup(lookup, timeoutMs, answer->error) < 0)
        return -1;
    *address = answer->address;
    return 0;
}

int LookupHostName(std::uint32_t address, std::uint32_t timeoutMs, std::string* name)
{
    struct Answer {
        std::uint32_t address = 0;
        std::string name;
        int error = 0;
    };
    auto answer = std::make_shared<Answer>();
    answer->address = address;
    auto lookup = [answer] {
        sockaddr_in sa = MakeAddress(answer->address, 0);
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address with no name a failure, instead of returning its dotted
        // text.
        int gai = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        if (gai != 0) {
            answer->error = LookupErrorFromGai(gai);
            return -1;
        }
        answer->name = host;
        return 0;
    };
    if (RunLookup(lookup, timeoutMs, answer->error) < 0)
        return -1;
    *name = answer->name;
    return 0;
}

} // namespace platform
