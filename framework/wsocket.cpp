/*
 * Wraps sockets and pipes for the framework's connections. WSocketBase owns the handle, counts
 * accepted clients, and turns a -1 result into a WSocketException when m_throwOnError is set.
 * CAsyncIO is a buffer with a start and an end; each transfer runs to completion through its
 * owner's SendAll or ReceiveSome, and Wait only reports the result. WSocket keeps raw buffers next
 * to the socket and application buffers above them, which are the raw ones unless an SSL layer
 * from the installed factory takes over with its own pair. Every wait goes to the socket's fiber
 * waiter, then the thread's waiter, then a plain platform wait.
 */
#include "framework/wsocket.h"

#include "framework/line_end.h"
#include "framework/memory.h"
#include "framework/text_buffer.h"
#include "framework/thread_data.h"
#include "platform/heap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

using platform::LastSocketError;
using platform::SetLastSocketError;

namespace {

// Atomic so it can be set and read from any thread; while it is null, SetSecure fails with
// kSSLUnavailableError.
std::atomic<SSLLayerFactory> g_sslFactory{nullptr};

} // namespace

void SetSSLLayerFactory(SSLLayerFactory factory) { g_sslFactory.store(factory); }
SSLLayerFactory GetSSLLayerFactory() { return g_sslFactory.load(); }

// Setup only asks the platform to ignore the broken-pipe signal, and it always reports success
// (0).
int BindSocketAPI()
{
    platform::IgnoreBrokenPipeSignal();
    return 0;
}

void UnbindSocketAPI() {}

// Always true: SendFile can fall back to copying through the buffers by itself.
bool HaveTransmitFile() { return true; }

// ---------------------------------------------------------------------------
// WSocketException

WSocketException::WSocketException(WSocketBase* failed, int code) : socket(failed), error(code)
{
    // The text holds only the code; snprintf cuts it to fit m_text.
    std::snprintf(m_text, sizeof m_text, "socket error %d", code);
}

// True only for the six listed codes (interrupted, aborted, reset, not connected, shut down, timed
// out).
bool IsQuietSocketError(int code)
{
    switch (code) {
    case platform::kWsaeIntr:
    case platform::kWsaeConnAborted:
    case platform::kWsaeConnReset:
    case platform::kWsaeNotConn:
    case platform::kWsaeShutdown:
    case platform::kWsaeTimedOut:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// WSocketBase

namespace {
// Raised by AttachAccepted and lowered by CloseHeld or CloseSocket. Each of those clears m_client
// first, so a socket is subtracted only once.
std::atomic<long> g_openClients{0};
// Set by FillRaw when a client sends bytes, and cleared by TakeClientTraffic.
std::atomic<bool> g_clientTraffic{false};
// Installed by SetThreadIOWaiter. WaitReady uses it for sockets not in fiber mode, and
// WaitForHandle uses it always; while it is null, waits go straight to the platform.
thread_local CIOWaiter* t_threadWaiter = nullptr;

// The thread's waiter forgets the handle before its number is free for
// another socket.
int CloseWaitedHandle(int handle)
{
    if (t_threadWaiter)
        t_threadWaiter->Forget(handle);
    return platform::CloseHandle(handle);
}
} // namespace

// Relaxed: a passing snapshot, not ordered with any other data.
long OpenClientSockets() { return g_openClients.load(std::memory_order_relaxed); }

// The read and the clear happen in one step, so traffic between two calls is reported exactly
// once.
bool TakeClientTraffic() { return g_clientTraffic.exchange(false, std::memory_order_relaxed); }

// CloseHeld, not Close: nothing is flushed at this level.
WSocketBase::~WSocketBase() { CloseHeld(true); }

// Leaves the client count first, then closes the handle only when it is owned; an unowned handle
// is just forgotten. Returns the close result, or 0 when nothing was held or the handle was not
// owned. It never goes through Check, so it never throws.
int WSocketBase::CloseHeld(bool withShutdown)
{
    int result = 0;
    if (m_client) {
        m_client = false;
        client_census::Leave(m_census);
        g_openClients.fetch_sub(1, std::memory_order_relaxed);
    }
    if (m_handle != platform::kInvalidSocket) {
        // Saved so that a close that succeeds does not overwrite an error a caller may still read.
        int saved = LastSocketError();
        if (m_owned) {
            if (withShutdown && !m_isFileHandle)
                platform::ShutdownSocket(m_handle);
            result = CloseWaitedHandle(m_handle);
        }
        m_handle = platform::kInvalidSocket;
        if (result == 0)
            SetLastSocketError(saved);
    }
    return result;
}

// Any held handle is dropped first without a shutdown. The new socket is owned and is not a file
// handle.
int WSocketBase::Create(int family, int type, int protocol)
{
    CloseHeld(false);
    int handle = platform::OpenSocket(family, type, protocol);
    if (handle < 0)
        return Check(-1);
    m_handle = handle;
    m_isFileHandle = false;
    m_owned = true;
    return 0;
}

int WSocketBase::Bind(std::uint16_t port, std::uint32_t address)
{
    return Check(platform::BindIPv4(m_handle, port, address));
}

int WSocketBase::Listen(int backlog)
{
    return Check(platform::ListenSocket(m_handle, backlog));
}

// With a time-out, it first waits for the listening socket to become readable. A time-out (0) or a
// failed wait both return -1 through Check. On success it returns the accepted handle.
int WSocketBase::Accept(std::uint32_t* peerAddress, bool nonBlocking)
{
    if (m_timeout != 0) {
        int ready = platform::WaitHandle(m_handle, false, m_timeout);
        if (ready <= 0)
            return Check(-1);
    }
    return Check(platform::AcceptSocket(m_handle, peerAddress, nullptr, nonBlocking));
}

// CloseHeld never throws, so turning throwing off around it only matters for the flag's value
// afterwards, which is put back as it was.
int WSocketBase::Abort()
{
    bool saved = m_throwOnError;
    m_throwOnError = false;
    int result = CloseHeld(true);
    m_throwOnError = saved;
    return result;
}

// Unlike CloseHeld, this closes even an unowned handle, skips the shutdown, and passes a failed
// close through Check.
int WSocketBase::CloseSocket()
{
    if (m_client) {
        m_client = false;
        client_census::Leave(m_census);
        g_openClients.fetch_sub(1, std::memory_order_relaxed);
    }
    if (m_handle == platform::kInvalidSocket)
        return 0;
    int result = CloseWaitedHandle(m_handle);
    m_handle = platform::kInvalidSocket;
    return Check(result);
}

// Reset-on-close is set only on an owned socket (not a file), and the close skips the orderly
// shutdown.
int WSocketBase::AbortWithReset()
{
    if (m_handle != platform::kInvalidSocket && m_owned && !m_isFileHandle)
        platform::SetResetOnClose(m_handle);
    return CloseHeld(false);
}

// Returns 0 when there is no handle or it is a file. The result bypasses Check, so this never
// throws.
int WSocketBase::Shutdown()
{
    if (m_handle == platform::kInvalidSocket || m_isFileHandle)
        return 0;
    return platform::ShutdownSocket(m_handle);
}

int WSocketBase::GetLocalAddress(std::uint32_t* address, std::uint16_t* port)
{
    return Check(platform::LocalAddress(m_handle, address, port));
}

// Returns 0 when the look-up fails, which cannot be told apart from an address of 0.
std::uint32_t WSocketBase::GetLocalAddress()
{
    std::uint32_t address = 0;
    return GetLocalAddress(&address) == 0 ? address : 0;
}

// Only -1 counts as failure; the exception carries the socket's last error.
int WSocketBase::Check(int result)
{
    if (result == -1 && m_throwOnError)
        throw WSocketException(this, LastSocketError());
    return result;
}

// Sets the code as the last error first, so both the exception and a caller reading the error see
// it.
int WSocketBase::Fail(int code)
{
    SetLastSocketError(code);
    return Check(-1);
}

// ---------------------------------------------------------------------------
// CAsyncIO

namespace {

// Transfer buffers a thread gave back, for its next socket: a kept-alive
// connection gives its buffers back while it waits and takes them again
// for each request.
thread_local platform::SpareBlocks<4, FreeMemory> t_spareBuffers;

// Uses a block the thread kept for this size when it has one; otherwise allocates on the shared
// heap.
char* TakeBuffer(int size)
{
    if (void* kept = t_spareBuffers.Take(static_cast<std::size_t>(size)))
        return static_cast<char*>(kept);
    // The shared heap: a socket may outlive the private heap of the thread that built it.
    CHeapSwitch shared;
    return static_cast<char*>(AllocMemory(static_cast<std::size_t>(size)));
}

// A null pointer is ignored. A block the thread's spares will not keep is freed.
void GiveBuffer(char* data, int size)
{
    if (data && !t_spareBuffers.Keep(data, static_cast<std::size_t>(size)))
        FreeMemory(data);
}

} // namespace

// The old buffer is given back first. m_done is set with zero bytes and no error, so a Wait before
// any transfer returns 0.
void CAsyncIO::Init(WSocket* owner, int size)
{
    Free();
    m_data = TakeBuffer(size);
    m_capacity = size;
    m_owner = owner;
    m_start = m_end = 0;
    m_done = true;
    m_bytes = 0;
    m_lastError = 0;
}

// A null m_data afterwards is what RestoreBuffers checks to know a buffer must be taken again.
void CAsyncIO::Free()
{
    GiveBuffer(m_data, m_capacity);
    m_data = nullptr;
    m_capacity = m_start = m_end = 0;
}

void CAsyncIO::Complete(long bytes, int error)
{
    m_bytes = bytes;
    m_lastError = error;
    m_done = true;
}

// A null source means the bytes held from start to end. The transfer is synchronous: SendAll
// finishes or fails within the owner's Deadline before Complete records it. The buffer is not
// rewound here; FlushOutput does that. If n is 0 or less, the socket is not touched.
void CAsyncIO::StartWrite(const char* bytes, int n)
{
    if (!bytes) {
        bytes = m_data + m_start;
        n = GetHeld();
    }
    m_done = false;
    if (n <= 0) {
        Complete(0, 0);
        return;
    }
    long written = m_owner->SendAll(bytes, static_cast<std::size_t>(n), false, m_owner->Deadline());
    Complete(written, written < 0 ? LastSocketError() : 0);
}

// A null target means reading into the free room after m_end, and only then is m_end advanced. One
// ReceiveSome runs, bounded by ReadDeadline, and may return fewer bytes than asked.
void CAsyncIO::StartRead(char* bytes, int n)
{
    bool intoBuffer = bytes == nullptr;
    if (intoBuffer) {
        bytes = m_data + m_end;
        n = GetFree();
    }
    m_done = false;
    if (n <= 0) {
        Complete(0, 0);
        return;
    }
    long got = m_owner->ReceiveSome(bytes, static_cast<std::size_t>(n), m_owner->ReadDeadline());
    if (got > 0 && intoBuffer)
        m_end += static_cast<int>(got);
    // The end of the input is reported as "not connected", as a closed pipe was.
    Complete(got, got < 0 ? LastSocketError() : got == 0 ? platform::kWsaeNotConn : 0);
}

// Never blocks, because the transfer is already done. It puts the recorded error back as the last
// socket error so that a following Check reports it.
int CAsyncIO::Wait()
{
    SetLastSocketError(m_lastError);
    return static_cast<int>(m_bytes);
}

// All or nothing: with 10 bytes free, n = 12 returns false and copies nothing.
bool CAsyncIO::Append(const void* bytes, int n)
{
    if (n < 0 || n > GetFree())
        return false;
    if (n > 0)
        std::memcpy(m_data + m_end, bytes, static_cast<std::size_t>(n));
    m_end += n;
    return true;
}

// Moves the held bytes to the front so the free room after the end is as large as it can be. For
// example, start 100 and end 150 become start 0 and end 50.
void CAsyncIO::Compact()
{
    if (m_start == 0)
        return;
    int held = GetHeld();
    if (held > 0)
        std::memmove(m_data, m_data + m_start, static_cast<std::size_t>(held));
    m_start = 0;
    m_end = held;
}

// ---------------------------------------------------------------------------
// WSocket: construction, handles and waits

WSocket::WSocket()
{
    // Both raw buffers are taken before ResetBuffers, whose DropSecure points the application
    // buffers at them.
    m_rawOutput.Init(this, kOutputBufferSize);
    m_rawInput.Init(this, kInputBufferSize);
    ResetBuffers();
}

WSocket::~WSocket()
{
    // Close flushes pending output before closing; the base destructor then finds no handle left.
    Close();
}

// The previous handle is closed and flushed, buffers freed by ReleaseIdleBuffers are taken back,
// and old input is emptied so it cannot be read as the new peer's.
void WSocket::TakeHandle(int handle, bool owned, bool isFile)
{
    Close();
    RestoreBuffers();
    m_handle = handle;
    m_owned = owned;
    m_isFileHandle = isFile;
    m_rawInput.Rewind();
    // Only when the application input is a separate buffer does it need emptying as well.
    if (m_appInput != &m_rawInput)
        m_appInput->Rewind();
}

// On failure, -1 goes through Check, but the handle stays attached.
int WSocket::Attach(int socket, bool owned)
{
    TakeHandle(socket, owned, false);
    // Every socket transfer is non-blocking so that each wait is ours to bound.
    if (platform::SetCloseOnExec(socket) < 0 || platform::SetNonBlocking(socket, true) < 0)
        return Check(-1);
    return 0;
}

// Marked as a client, so it is counted in the census and in g_openClients until CloseHeld or
// CloseSocket removes it.
int WSocket::AttachAccepted(int socket)
{
    TakeHandle(socket, true, false);
    m_client = true;
    client_census::Enter(m_census, socket);
    g_openClients.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A file handle: Shutdown is skipped, reads and writes use ReadHandle and WriteHandle, and a
// bounded transfer waits before each attempt.
int WSocket::AttachHandle(int handle, bool owned)
{
    TakeHandle(handle, owned, true);
    // A handle we do not own keeps its flags: it may be meant for a child.
    if (owned && platform::SetCloseOnExec(handle) < 0)
        return Check(-1);
    return 0;
}

// Looks up an IPv4 address within kNameLookupDeadlineMs, creates a socket if none is held, and
// connects within m_timeout. Only then is the socket made non-blocking for transfers.
int WSocket::Connect(const char* host, std::uint16_t port)
{
    std::uint32_t address = 0;
    int looked;
    {
        // The look-up's thread may outlive this fiber's heap (see host_name.cpp).
        CHeapSwitch shared;
        looked = platform::LookupIPv4Address(host, kNameLookupDeadlineMs, &address);
    }
    if (looked < 0)
        return Check(-1);
    // Create returns -1 only when throwing is off; otherwise it has already thrown.
    if (m_handle == platform::kInvalidSocket && Create() < 0)
        return -1;
    if (platform::ConnectIPv4(m_handle, address, port, m_timeout) < 0) {
        // A socket whose connect failed is unusable; the next Connect starts afresh.
        CloseHeld(false);
        return Check(-1);
    }
    if (platform::SetNonBlocking(m_handle, true) < 0)
        return Check(-1);
    return 0;
}

// 0 means no limit. Otherwise the deadline is now plus m_timeout times units; for example,
// m_timeout 30000 and units 3 give now + 90000.
std::uint64_t WSocket::Deadline(std::uint64_t units) const
{
    if (m_timeout == 0)
        return 0;
    return platform::MonotonicMs() + static_cast<std::uint64_t>(m_timeout) * units;
}

// Passing null puts back plain platform waits for this thread.
void SetThreadIOWaiter(CIOWaiter* waiter) { t_threadWaiter = waiter; }

int WaitForHandle(int handle, bool forWrite, std::uint32_t milliseconds)
{
    return t_threadWaiter ? t_threadWaiter->WaitForIOCompletion(handle, forWrite, milliseconds)
                          : platform::WaitHandle(handle, forWrite, milliseconds);
}

// Turns an absolute deadline into the milliseconds left, capped one below kInfinite so a finite
// deadline never becomes an endless wait. A deadline already past gives a 0 ms poll. Returns more
// than 0 when ready, 0 on a time-out (with kWsaeTimedOut set), and less than 0 on failure.
int WSocket::WaitReady(bool forWrite, std::uint64_t deadline)
{
    std::uint32_t milliseconds = platform::kInfinite;
    if (deadline != 0) {
        std::uint64_t now = platform::MonotonicMs();
        std::uint64_t left = deadline > now ? deadline - now : 0;
        milliseconds = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, platform::kInfinite - 1));
    }
    CIOWaiter* waiter = (m_fiberMode && m_waiter) ? m_waiter : t_threadWaiter;
    // The time a client keeps the server waiting is the clock its request's
    // rate runs on (client_rates.h).
    if (m_client)
        client_census::WaitStarts(m_census);
    int ready = waiter ? waiter->WaitForIOCompletion(m_handle, forWrite, milliseconds)
                       : platform::WaitHandle(m_handle, forWrite, milliseconds);
    if (m_client)
        client_census::WaitEnds(m_census);
    if (ready == 0)
        SetLastSocketError(platform::kWsaeTimedOut);
    return ready;
}

// Returns the first read that is not negative, where 0 is the end of input. A socket reads first
// and waits only on would-block; a bounded or fiber-mode pipe waits before each read. The loop
// ends on data, end of input, a real error, or a failed wait.
long WSocket::ReceiveSome(char* destination, std::size_t n, std::uint64_t deadline)
{
    if (m_handle == platform::kInvalidSocket) {
        SetLastSocketError(platform::kWsaeNotConn);
        return -1;
    }
    // A pipe is read in its own blocking mode, so a bounded wait comes first.
    const bool waitFirst = m_isFileHandle && (m_timeout != 0 || m_fiberMode);
    for (;;) {
        if (waitFirst && WaitReady(false, deadline) <= 0)
            return -1;
        long got = m_isFileHandle ? platform::ReadHandle(m_handle, destination, n)
                                  : platform::ReceiveBytes(m_handle, destination, n);
        if (got >= 0)
            return got;
        if (LastSocketError() != platform::kWsaeWouldBlock)
            return -1;
        if (!waitFirst && WaitReady(false, deadline) <= 0)
            return -1;
    }
}

// Returns n or -1, never a partial count. A send of 0 bytes counts as an aborted connection, and
// moreToCome goes with every piece.
long WSocket::SendAll(const char* bytes, std::size_t n, bool moreToCome, std::uint64_t deadline)
{
    if (m_handle == platform::kInvalidSocket) {
        SetLastSocketError(platform::kWsaeNotConn);
        return -1;
    }
    const bool waitFirst = m_isFileHandle && (m_timeout != 0 || m_fiberMode);
    std::size_t done = 0;
    while (done < n) {
        if (waitFirst && WaitReady(true, deadline) <= 0)
            return -1;
        long sent = m_isFileHandle ? platform::WriteHandle(m_handle, bytes + done, n - done)
                                   : platform::SendBytes(m_handle, bytes + done, n - done, moreToCome);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            // A short count means the queue is full: asking again at once
            // would only be refused.
            if (done < n && !waitFirst && WaitReady(true, deadline) <= 0)
                return -1;
            continue;
        }
        if (sent == 0) {
            SetLastSocketError(platform::kWsaeConnAborted);
            return -1;
        }
        if (LastSocketError() != platform::kWsaeWouldBlock)
            return -1;
        if (!waitFirst && WaitReady(true, deadline) <= 0)
            return -1;
    }
    return static_cast<long>(n);
}

// A null waiter leaves fiber mode, and WaitReady falls back to the thread's waiter.
void WSocket::SetFiberMode(CIOWaiter* waiter)
{
    m_waiter = waiter;
    m_fiberMode = waiter != nullptr;
}

// ---------------------------------------------------------------------------
// WSocket: output

int WSocket::Send(const void* bytes, int n, bool buffered)
{
    // A negative count fails with kWsaeInval through Fail.
    if (n < 0)
        return Fail(platform::kWsaeInval);
    // Flushes when the send is unbuffered or does not fit. For example, with 100 free, a buffered
    // 300 flushes first and is appended if it fits afterwards; otherwise it goes to Write.
    if ((!buffered || m_appOutput->GetFree() < n) && Flush() < 0)
        return -1;
    if (buffered && n <= m_appOutput->GetFree()) {
        m_appOutput->Append(bytes, n);
        return n;
    }
    // Reached when the send is unbuffered or still too large for the buffer.
    return Write(bytes, n, buffered);
}

int WSocket::SendText(std::string_view text, bool buffered)
{
    return Send(text.data(), static_cast<int>(text.size()), buffered);
}

int WSocket::SendLine(const char* text, int n, bool buffered)
{
    // Both parts go through the buffer so a short line leaves in one write.
    if (Send(text, n, true) < 0 || Send("\r\n", 2, true) < 0)
        return -1;
    // Flushes only when unbuffered. The count returned includes the two line-end bytes.
    if (!buffered && Flush() < 0)
        return -1;
    return n + 2;
}

int WSocket::SendTextLine(std::string_view text, bool buffered)
{
    return SendLine(text.data(), static_cast<int>(text.size()), buffered);
}

// Without SSL, buffered output is flushed and the bytes are sent synchronously in pieces of
// kWritePieceSize; buffered has no effect on that path. With SSL, the bytes fill the application
// output, and each time it fills up the layer writes a record.
int WSocket::Write(const void* bytes, int n, bool buffered)
{
    if (n < 0)
        return Fail(platform::kWsaeInval);
    const char* source = static_cast<const char*>(bytes);
    if (!m_sslActive) {
        // What is buffered goes first, so bytes leave in the order given.
        if (FlushOutput() < 0)
            return -1;
        for (int done = 0; done < n;) {
            int piece = std::min(n - done, kWritePieceSize);
            m_rawOutput.StartWrite(source + done, piece);
            int written = m_rawOutput.Wait();
            if (written < 0)
                return Check(-1);
            Sent(written);
            // SendAll returns either the whole piece or -1, so a success always advances by the
            // full piece.
            done += piece;
        }
        return n;
    }
    // The tail that does not fill the buffer stays buffered unless the write is unbuffered.
    for (int done = 0; done < n;) {
        int piece = std::min(n - done, m_appOutput->GetFree());
        m_appOutput->Append(source + done, piece);
        done += piece;
        if (m_appOutput->GetFree() == 0) {
            if (m_ssl->WriteRecord() < 0)
                return -1;
            if (m_appOutput->GetFree() == 0)
                return Fail(platform::kWsaeConnAborted); // a layer that took nothing would loop forever
        }
    }
    if (!buffered && Flush() < 0)
        return -1;
    return n;
}

// With SSL and nothing held, returns 0 without calling the layer.
int WSocket::Flush()
{
    if (m_sslActive) {
        if (m_appOutput->GetHeld() == 0)
            return 0;
        return m_ssl->WriteRecord();
    }
    return FlushOutput();
}

// Returns the bytes written, 0 when nothing was held, or -1 through Check.
int WSocket::FlushOutput()
{
    if (m_rawOutput.GetHeld() == 0)
        return 0;
    m_rawOutput.StartWrite();
    int written = m_rawOutput.Wait();
    // Emptied even on failure: a broken connection must not be written twice.
    m_rawOutput.Rewind();
    if (written < 0)
        return Check(-1);
    Sent(written);
    return written;
}

// Writes into the raw output, below any SSL layer. It flushes first when the bytes do not fit; if
// they still exceed an empty buffer, they are sent directly.
int WSocket::WriteBlock(const void* bytes, int n)
{
    if (n < 0)
        return Fail(platform::kWsaeInval);
    if (m_rawOutput.GetFree() < n && FlushOutput() < 0)
        return -1;
    if (m_rawOutput.Append(bytes, n))
        return n;
    // Larger than a whole buffer: written as it is.
    m_rawOutput.StartWrite(static_cast<const char*>(bytes), n);
    int written = m_rawOutput.Wait();
    if (written < 0)
        return Check(-1);
    Sent(written);
    return n;
}

// ---------------------------------------------------------------------------
// WSocket: input

int WSocket::FillRaw()
{
    // Compacted first so all free room can be read into. A full buffer returns its held count
    // without reading, so no new bytes are counted.
    m_rawInput.Compact();
    if (m_rawInput.GetFree() == 0)
        return m_rawInput.GetHeld();
    // The clock is read only when a body pace is being kept.
    const std::uint64_t began = m_bodyPace.Active() ? platform::MonotonicMs() : 0;
    m_rawInput.StartRead();
    int got = m_rawInput.Wait();
    // A body silent for a whole time-out ends as every timed-out read does,
    // quietly and without a reply; only one behind its pace hears 408.
    if (m_bodyPace.Active())
        m_bodyPace.Waited(platform::MonotonicMs() - began, got);
    if (got < 0)
        return Check(-1);
    // The end of a connection that gave way to a newcomer is our own
    // shutdown, not its client's: what came before it is no whole request,
    // and serving it would cost the descriptors room was made for.
    if (got == 0 && GaveWay())
        return Fail(platform::kWsaeShutdown);
    // Counts every byte received, whether or not the socket is a client.
    m_bytesReceived += got;
    if (got > 0 && m_client) {
        client_census::Spoke(m_census, got);
        // Read first: a busy server writes the shared flag once a round only.
        if (!g_clientTraffic.load(std::memory_order_relaxed))
            g_clientTraffic.store(true, std::memory_order_relaxed);
    }
    // When AdmitHeadBytes refuses the bytes, the connection is aborted rather than the head read
    // on.
    if (got > 0 && m_headActive) {
        if (!AdmitHeadBytes())
            return Fail(platform::kWsaeConnAborted);
        if (m_client)
            client_census::HeadBytes(m_census, got);
    }
    // The same applies to body bytes while they are being counted.
    if (got > 0 && m_bodyCounting && !AdmitBodyBytes())
        return Fail(platform::kWsaeConnAborted);
    return got;
}

// With SSL, the application input is compacted and the layer reads one record, whose result is
// returned.
int WSocket::Fill()
{
    if (m_sslActive) {
        m_appInput->Compact();
        return m_ssl->ReadRecord();
    }
    return FillRaw();
}

// Fills only when the buffer is empty, so a call never waits once bytes are held. Returns up to n
// bytes, 0 for n ≤ 0 or end of input, and -1 on error. With peek, the bytes stay in the buffer.
int WSocket::Read(void* destination, int n, bool peek)
{
    if (n <= 0)
        return 0;
    if (m_appInput->GetHeld() == 0) {
        int got = Fill();
        if (got <= 0)
            return got;
    }
    int take = std::min(n, m_appInput->GetHeld());
    std::memcpy(destination, m_appInput->GetData() + m_appInput->GetStart(), static_cast<std::size_t>(take));
    if (!peek)
        m_appInput->SetStart(m_appInput->GetStart() + take);
    return take;
}

// Returns the count copied, which is below n when input ends or fails; only the last error tells
// the two apart.
int WSocket::ReadExact(void* destination, int n)
{
    char* target = static_cast<char*>(destination);
    int copied = 0;
    while (copied < n) {
        int got = Read(target + copied, n - copied);
        if (got <= 0)
            break;
        copied += got;
    }
    return copied;
}

// Reads the raw input below any SSL layer, filling it as needed.
int WSocket::ReadRaw(void* destination, int n)
{
    char* target = static_cast<char*>(destination);
    int copied = 0;
    while (copied < n) {
        if (m_rawInput.GetHeld() == 0 && FillRaw() <= 0)
            break;
        int take = std::min(n - copied, m_rawInput.GetHeld());
        std::memcpy(target + copied, m_rawInput.GetData() + m_rawInput.GetStart(), static_cast<std::size_t>(take));
        m_rawInput.SetStart(m_rawInput.GetStart() + take);
        copied += take;
    }
    return copied;
}

// Appends to text up to and including the line feed. If input ends first, it returns Fill's 0 or
// -1, and the part already appended stays in text. A line whose total exceeds kMaxLineLength fails
// with kLineTooLongError after its earlier pieces were appended and consumed.
int WSocket::ReadLine(CTextBuffer& text, bool strip)
{
    int added = 0;
    for (;;) {
        if (m_appInput->GetHeld() == 0) {
            int got = Fill();
            if (got <= 0)
                return got;
            continue;
        }
        const char* start = m_appInput->GetData() + m_appInput->GetStart();
        const int held = m_appInput->GetHeld();
        const char* lineFeed = static_cast<const char*>(std::memchr(start, '\n', static_cast<std::size_t>(held)));
        const int take = lineFeed ? static_cast<int>(lineFeed - start) + 1 : held;
        if (take > kMaxLineLength - added)
            return Fail(kLineTooLongError);
        text.Append(start, take);
        m_appInput->SetStart(m_appInput->GetStart() + take);
        added += take;
        if (lineFeed)
            break;
    }
    // StripLineEnd gets the count added by this call, not the length of text.
    return strip ? StripLineEnd(text, added) : added;
}

// True at once when either buffer holds bytes. kInfinite becomes deadline 0, which means no limit.
bool WSocket::WaitForInput(std::uint32_t milliseconds)
{
    if (m_appInput->GetHeld() > 0 || m_rawInput.GetHeld() > 0)
        return true;
    if (m_handle == platform::kInvalidSocket)
        return false;
    std::uint64_t deadline = milliseconds == platform::kInfinite ? 0 : platform::MonotonicMs() + milliseconds;
    return WaitReady(false, deadline) > 0;
}

// ---------------------------------------------------------------------------
// WSocket: files

std::int64_t WSocket::SendFile(int file, std::int64_t length, const char* memory, std::int64_t offset,
                               bool keepConnection)
{
    (void)keepConnection;
    // A negative length or offset fails with kWsaeInval.
    if (length < 0 || offset < 0)
        return Fail(platform::kWsaeInval);
    // Memory, an SSL stream or a pipe cannot use sendfile, so they are copied through the buffers.
    if (memory || m_sslActive || m_isFileHandle)
        return SendThroughBuffers(file, length, memory, offset);
    return SendWithSendfile(file, length, offset);
}

// The bytes go through Send or Write buffered, so the tail may still be held when this returns.
std::int64_t WSocket::SendThroughBuffers(int file, std::int64_t length, const char* memory, std::int64_t offset)
{
    // Read with pread rather than mapped: another process may truncate the
    // file while it is being sent, which would fault a mapping.
    constexpr int kChunk = 65536;
    if (m_appOutput->GetFree() < length && Flush() < 0)
        return -1;
    if (memory) {
        // A block that fits the free room is just appended, for a later flush.
        if (length <= m_appOutput->GetFree()) {
            m_appOutput->Append(memory + offset, static_cast<int>(length));
            return length;
        }
        for (std::int64_t done = 0; done < length;) {
            int piece = static_cast<int>(std::min<std::int64_t>(length - done, kWritePieceSize));
            if (Write(memory + offset + done, piece, true) < 0)
                return -1;
            done += piece;
        }
        return length;
    }
    std::unique_ptr<char[]> chunk(new char[kChunk]);
    for (std::int64_t done = 0; done < length;) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kChunk));
        // Each chunk is read at offset plus done, so the file's own position is never used.
        long got = platform::ReadFileAt(file, chunk.get(), want, offset + done);
        if (got < 0)
            return Check(-1);
        if (got == 0)
            return Fail(platform::kWsaeConnAborted); // the file is shorter than promised
        if (Send(chunk.get(), static_cast<int>(got), true) < 0)
            return -1;
        done += got;
    }
    return length;
}

std::int64_t WSocket::SendWithSendfile(int file, std::int64_t length, std::int64_t offset)
{
    // One time-out per started unit, and at least one: an empty file must
    // not get a zero wait limit.
    std::uint64_t units = std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(length) + kSendFileUnit - 1) / kSendFileUnit);
    const std::uint64_t whole = Deadline(units);
    // Each wait for room is bounded by one time-out too, as every buffered
    // write is: the whole file's allowance would otherwise let a client that
    // reads a byte a second hold the connection for hours.
    auto stall = [this, whole] {
        const std::uint64_t one = Deadline();
        // The earlier of one time-out from now and the whole deadline, where 0 means none.
        return whole == 0 || (one != 0 && one < whole) ? one : whole;
    };
    const std::uint64_t deadline = stall();
    // A small file is read in behind any held head and leaves with it in one SendAll.
    if (length <= kCopiedFileBytes && length <= m_rawOutput.GetFree()) {
        const int end = m_rawOutput.GetEnd();
        const long got = platform::ReadFileAt(file, m_rawOutput.GetData() + end, static_cast<std::size_t>(length), offset);
        // A file shorter than promised is left to the sendfile path, which
        // reports it.
        if (got == length) {
            m_rawOutput.SetEnd(end + static_cast<int>(got));
            long sent = SendAll(m_rawOutput.GetData() + m_rawOutput.GetStart(),
                                static_cast<std::size_t>(m_rawOutput.GetHeld()), false, deadline);
            m_rawOutput.Rewind();
            if (sent < 0)
                return Check(-1);
            Sent(sent);
            return length;
        }
    }
    // The held head leaves first, flagged with more to come when file bytes follow it.
    if (m_rawOutput.GetHeld() > 0) {
        long head = SendAll(m_rawOutput.GetData() + m_rawOutput.GetStart(),
                            static_cast<std::size_t>(m_rawOutput.GetHeld()), length > 0, deadline);
        m_rawOutput.Rewind();
        if (head < 0)
            return Check(-1);
        Sent(head);
    }
    std::int64_t done = 0;
    while (done < length) {
        // Each call asks for at most 1 << 30 bytes.
        const std::size_t asked = static_cast<std::size_t>(std::min<std::int64_t>(length - done, 1 << 30));
        long sent = platform::SendFileRange(m_handle, file, offset + done, asked);
        if (sent > 0) {
            done += sent;
            Sent(sent);
            // As in SendAll.
            if (static_cast<std::size_t>(sent) < asked && WaitReady(true, stall()) <= 0)
                return Check(-1);
            continue;
        }
        if (sent == 0)
            return Fail(platform::kWsaeConnAborted); // the file is shorter than promised
        int error = LastSocketError();
        // The fallback runs only when nothing has been sent yet, so no byte is sent twice.
        if (error == platform::kWsaeOpNotSupp && done == 0) {
            // A source sendfile cannot take: read it and send it ourselves.
            std::unique_ptr<char[]> chunk(new char[kWritePieceSize]);
            while (done < length) {
                std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length - done, kWritePieceSize));
                long got = platform::ReadFileAt(file, chunk.get(), want, offset + done);
                if (got <= 0)
                    return got < 0 ? Check(-1) : Fail(platform::kWsaeConnAborted);
                if (SendAll(chunk.get(), static_cast<std::size_t>(got), false, stall()) < 0)
                    return Check(-1);
                done += got;
                Sent(got);
            }
            break;
        }
        // Only would-block waits for room; any other error ends the send.
        if (error != platform::kWsaeWouldBlock || WaitReady(true, stall()) <= 0)
            return Check(-1);
    }
    return done;
}

// ---------------------------------------------------------------------------
// WSocket: closing, reuse and SSL

int WSocket::Close()
{
    // Throwing is turned off, so Flush failures are ignored. The flag is put back at the end.
    bool saved = m_throwOnError;
    m_throwOnError = false;
    int result = 0;
    try {
        if (m_handle != platform::kInvalidSocket) {
            Flush();
            result = CloseHeld(true);
        }
    } catch (...) {
        // An SSL layer may throw on its own account; Close never does.
        result = CloseHeld(true);
    }
    // A file handle keeps its SSL state.
    if (!m_isFileHandle)
        DropSecure();
    m_throwOnError = saved;
    return result;
}

void WSocket::ResetBuffers()
{
    // A connection abandoned at a stop never ended its head, and its
    // server's count may be gone: forgotten, not left.
    m_slowHeads = nullptr;
    EndHeadDeadline();
    m_bodyPace = CBodyPace();
    // Counters are zeroed, throwing is turned off, and the time-out is cleared for the next
    // connection.
    m_bytesSent = m_bytesReceived = 0;
    DropSecure();
    m_rawOutput.Rewind();
    m_rawInput.Rewind();
    m_owned = true;
    m_throwOnError = false;
    m_timeout = 0;
    m_peerAddress = 0;
    // Fiber mode is dropped only when no handle is held.
    if (m_handle == platform::kInvalidSocket)
        SetFiberMode(nullptr);
}

bool WSocket::CanPause() const
{
    // Unread bytes belong to the next request, which is served at once.
    return m_pause && m_fiberMode && !m_sslActive && !m_isFileHandle && m_rawInput.GetHeld() == 0 &&
           m_rawOutput.GetHeld() == 0;
}

// m_pause is dereferenced without a check, so CanPause must have confirmed it first.
void WSocket::RequestPause(std::unique_ptr<CConnectionPause::State> state)
{
    m_pause->state = std::move(state);
    m_pause->requested = true;
}

// Frees the raw buffers only when both are empty, giving them back to the thread's spares;
// RestoreBuffers or TakeHandle takes them again.
void WSocket::ReleaseIdleBuffers()
{
    // The SSL layer's buffers stay: they are the layer's, not the socket's.
    if (m_sslActive || m_rawInput.GetHeld() > 0 || m_rawOutput.GetHeld() > 0)
        return;
    m_rawInput.Free();
    m_rawOutput.Free();
}

void WSocket::RestoreBuffers()
{
    if (!m_rawOutput.GetData())
        m_rawOutput.Init(this, kOutputBufferSize);
    if (!m_rawInput.GetData())
        m_rawInput.Init(this, kInputBufferSize);
}

void WSocket::DropSecure()
{
    // The layer is destroyed before the buffers it may use are freed.
    m_ssl.reset();
    m_sslOutput.Free();
    m_sslInput.Free();
    m_appOutput = &m_rawOutput;
    m_appInput = &m_rawInput;
    m_sslActive = false;
}

// Turning it off always succeeds, and turning it on again while active is a no-op returning 0.
int WSocket::SetSecure(bool on)
{
    if (!on) {
        DropSecure();
        return 0;
    }
    if (m_sslActive)
        return 0;
    SSLLayerFactory factory = GetSSLLayerFactory();
    if (!factory)
        return Fail(kSSLUnavailableError);
    // Buffers are allocated and switched in before the factory runs, so the layer is built on a
    // socket already in secure mode.
    m_sslOutput.Init(this, kSSLOutputSize);
    m_sslInput.Init(this, kSSLInputSize);
    m_appOutput = &m_sslOutput;
    m_appInput = &m_sslInput;
    m_sslActive = true;
    try {
        CHeapSwitch shared;
        m_ssl = factory(*this);
    } catch (...) {
        DropSecure();
        throw;
    }
    if (!m_ssl) {
        DropSecure();
        return Fail(kSSLUnavailableError);
    }
    return 0;
}

void WSocket::SetCertificate(const CByteBlock& certificate)
{
    // Without a layer, the certificate is ignored.
    if (m_ssl)
        m_ssl->SetCertificate(certificate);
}

int WSocket::SetPrivateKey(const CByteBlock& key)
{
    // Without a layer, returns 0.
    return m_ssl ? m_ssl->SetPrivateKey(key) : 0;
}

void WSocket::StartSecure()
{
    // Without a layer, no handshake runs.
    if (m_ssl)
        m_ssl->ServerHandshake();
}
