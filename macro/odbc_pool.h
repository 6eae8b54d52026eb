#pragma once
// Inside the ODBC module: the connection pool (odbc_pool.cpp), and what the
// pool asks of the request thread (odbc_thread.cpp). The module's interface
// is odbc_thread.h.

#include "framework/thread_data.h"
#include "macro/odbc_thread.h"
#include "platform/security.h"
#include "platform/socket_census.h"
#include "platform/sync.h"

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>


// Whose a lent connection is: a thread's own, or, for a statement a fiber
// sends to a statement thread, the statement's.
// Statements of one holder (one nested in another's row text) share their
// connection, as the inner cannot wait for the outer to end.
// Asked at every step of a statement's path, so read here, inline.
using ODBCHolder = std::uint64_t;
inline constexpr ODBCHolder kNoODBCHolder = 0;
namespace odbc_holders {
inline std::atomic<ODBCHolder> next{1};
inline thread_local ODBCHolder own = kNoODBCHolder;
inline thread_local ODBCHolder statement = kNoODBCHolder;
} // namespace odbc_holders
inline ODBCHolder NewODBCHolder()
{
    return odbc_holders::next.fetch_add(1, std::memory_order_relaxed);
}
// The statement's the thread runs now (ODBCHolderScope), else the thread's.
inline ODBCHolder CurrentODBCHolder()
{
    if (odbc_holders::statement != kNoODBCHolder)
        return odbc_holders::statement;
    if (odbc_holders::own == kNoODBCHolder)
        odbc_holders::own = NewODBCHolder();
    return odbc_holders::own;
}
struct ODBCHolderScope {
    explicit ODBCHolderScope(ODBCHolder holder) : previous(odbc_holders::statement)
    {
        odbc_holders::statement = holder;
    }
    ~ODBCHolderScope() { odbc_holders::statement = previous; }
    ODBCHolderScope(const ODBCHolderScope&) = delete;
    ODBCHolderScope& operator=(const ODBCHolderScope&) = delete;
    ODBCHolder previous;
};

// Reads source's definition and connects hdbc by that one reading, both as
// the service, in the source's turn where its driver needs one; in the
// turn, mayConnect (if any) runs first, and false from it makes no connect,
// and made (if any) is told the connect's answer. rc is that answer
// (SQL_ERROR when none was made); a failure the handle's records cannot
// tell (no such source) is said in error. False, with nothing tried, when
// the turn did not come by the deadline.
bool ConnectInTurn(SQLHDBC hdbc, const ODBCSource& source, std::uint64_t deadline,
                   const std::function<bool()>& mayConnect, const std::function<void(SQLRETURN)>& made, SQLRETURN& rc,
                   std::string& error);
// The next connects read every source's definition as it stands.
void ForgetODBCSettings();
// The socket a new connection's driver talks on, among those that appeared
// during its connect (none for a driver without a server); forgotten at its
// close.
void NoteODBCWire(SQLHDBC hdbc, const std::vector<platform::SocketMark>& added);
void ForgetODBCWire(SQLHDBC hdbc);
// Whether a connected handle's driver is SQLite's, told by its name: none,
// when the driver says none.
std::optional<bool> SQLiteDriver(SQLHDBC hdbc);
// How long a SQLite statement waits for a lock another process holds, with
// a query time-out (0: none, and the data source says).
std::uint64_t SQLiteQueryLockWaitMs();
// What a statement needs of its connection's driver, asked once as it
// starts: whether that is SQLite's, and for SQLite's, a lock wait no longer
// than what is left of the page's deadline (SQLite waits in a sleep of its
// own that no cancel reaches), put back as the statement ends.
class ODBCStatementDriver {
public:
    ODBCStatementDriver(SQLHDBC hdbc, const SQLHSTMT& statement);
    ~ODBCStatementDriver()
    {
        if (m_cut != SQL_NULL_HDBC)
            PutBackLockWait();
    }
    ODBCStatementDriver(const ODBCStatementDriver&) = delete;
    ODBCStatementDriver& operator=(const ODBCStatementDriver&) = delete;
    bool SQLite() const { return m_sqlite; }

private:
    void PutBackLockWait();
    const SQLHSTMT& m_statement;
    bool m_sqlite = false;
    SQLHDBC m_cut = SQL_NULL_HDBC;
    std::uint64_t m_usual = 0;
};
// Disconnects and frees a connection (answering SQLFreeHandle's code), or
// leaves that to the cancel still running on one of its statements.
SQLRETURN FreeODBCHandle(SQLHDBC hdbc);

// Lends holder a connection of source: the pooled one, an idle spare, one
// given back while it waited at the source's ceiling, or a new one; the
// answer is also the lease's result. The wait ends at the query time-out,
// counted from this call; a caller on the request thread (a query nested in
// another's row text) does not wait at the ceiling. waited: the caller
// waited at the ceiling before (a refused connect is then tried again).
// Answers as AcquireConnection.
SQLRETURN PoolAcquire(const char* source, ODBCHolder holder, ODBCLease& lease, bool waited = false);
// Lends what is open and free for holder now (the pooled connection, one
// holder already has, an idle spare); false, with nothing lent, when a
// connect or a wait would be needed.
bool PoolLendNow(const char* source, ODBCHolder holder, ODBCLease& lease);
void PoolFlush(const char* source);
// Closes everything, retired connections too (the thread stops).
void PoolClear();
// Closes idle spares the recent demand no longer needs; answers when it
// should run again (platform::kNoDeadline: no spare is open).
std::uint64_t PoolTrim();
// When PoolTrim should run first (platform::kNoDeadline: no spare is open).
std::uint64_t PoolNextTrim();
bool PoolInspect(const char* source, ODBCPoolEntryInfo& info);
std::size_t PoolSize();

// Of the request thread, for the pool. Every disconnect runs there, as
// before the pool had a lock of its own: drivers such as SQLite's do not
// take a disconnect while connects run on other threads.
bool OnODBCRequestThread();
// Closes hdbc on the request thread: at once when called there or when the
// thread is not running, else soon after, without waiting.
void CloseODBCHandleLater(SQLHDBC hdbc);
// A spare was left idle with no trim due: the thread sets its timer.
void WakeODBCThreadForTrim();

// The module's one T, made on the shared heap and never freed: it outlives
// every engine start and stop, and every caller's heap.
template <typename T>
T& LastingState()
{
    static T* state = [] {
        CHeapSwitch shared;
        return new T;
    }();
    return *state;
}

// Where a caller parks until its request is answered. The answerer may still
// hold the lock it answered under when the caller goes on, so the caller's
// record is not freed before that lock is let go. Last among its holder's
// members, so that it is let go first.
struct AnswerQueue : platform::WaitQueue {
    AnswerQueue() = default;
    AnswerQueue(const AnswerQueue&) = delete;
    AnswerQueue& operator=(const AnswerQueue&) = delete;
    ~AnswerQueue()
    {
        Lock();
        Unlock();
    }
};

// What a caller asking for a connection is answered.
enum class ODBCGrant {
    Got,      // lent
    Connect,  // a place under the ceiling is kept: connect, then adopt
    Wait,     // at the ceiling: queued for a connection given back
    Refused,  // the source's connect timed out a moment ago
    Retry,    // the source's entry went meanwhile: ask again
    TimedOut, // its wait passed its deadline before its thread could end it
};

// A caller queued at its source's ceiling; lives with its caller until
// answered or withdrawn. Answers are given under the pool's lock.
struct ODBCWaiter {
    ODBCHolder holder = kNoODBCHolder;     // whose the connection will be
    ODBCHolder self = CurrentODBCHolder(); // who waits
    std::uint64_t deadline = platform::kNoDeadline;
    bool answered = false; // under wake's lock
    ODBCGrant grant = ODBCGrant::Retry;
    SQLHDBC hdbc = SQL_NULL_HDBC;
    std::string error;
    std::uint32_t errorNumber = 0;
    // Set for a statement that waits with no thread of its own: called, on
    // the answering thread under the pool's lock and wake's, in place of a
    // wake-up, to send the statement on to run.
    void (*ready)(ODBCWaiter& waiter) = nullptr;
    void* context = nullptr;
    AnswerQueue wake;
};

// A place under a source's ceiling kept for a connect not made yet. Whoever
// was given it (by a Connect answer) owns it until its connect takes it;
// one that never connects (withdrawn, failed before) gives it back by its
// end, to the source's next waiter.
class ODBCPlace {
public:
    ODBCPlace() = default;
    ~ODBCPlace() { GiveBack(); }
    ODBCPlace(const ODBCPlace&) = delete;
    ODBCPlace& operator=(const ODBCPlace&) = delete;
    void Keep(const char* source) { m_source = source; }
    bool Kept() const { return m_source != nullptr; }
    // The connect that uses it takes it over (its adoption gives it back).
    void Take() { m_source = nullptr; }
    void GiveBack();

private:
    const char* m_source = nullptr;
};

// What one try of a statement holds from its ask to its end, with one
// owner: its connection, its place under the ceiling (until its connect
// takes it), and the identity it runs as, its page's (the logged-on user,
// the anonymous account, or none: the service), whichever thread carries
// it. The thread that ran the statement gives back as it ends (GiveBack),
// so the next statement in line finds the connection free; the hold's end
// gives back, on every other path, what is still held.
struct ODBCHold {
    explicit ODBCHold(const char* source) : source(source) {}
    ~ODBCHold()
    {
        if (place.Kept() || lease.hdbc != SQL_NULL_HDBC)
            GiveBack();
    }
    void GiveBack();
    ODBCHold(const ODBCHold&) = delete;
    ODBCHold& operator=(const ODBCHold&) = delete;
    const char* source;
    const platform::LogonTokenPtr identity = platform::CurrentImpersonation();
    ODBCLease lease;
    ODBCPlace place;
};

// For a statement that waits with no thread: lends what it can at once
// (Got), keeps it a place to connect in with PoolConnect (Connect), fails
// (Refused: the lease says why), or queues parked at the ceiling (Wait),
// where its ready is called once it is answered. The wait ends at deadline.
ODBCGrant PoolTry(const char* source, ODBCHolder holder, std::uint64_t deadline, ODBCWaiter& parked, ODBCLease& lease);
// Takes a parked statement out of its source's queue; false when it was
// answered first (its ready has run).
bool PoolWithdraw(const char* source, ODBCWaiter& parked);
// Connects in the place a Connect answer kept (place takes it over);
// waited: the statement waited at the ceiling first (a refused connect is
// then tried again).
SQLRETURN PoolConnect(const char* source, ODBCHolder holder, std::uint64_t deadline, bool waited, ODBCPlace& place,
                      ODBCLease& lease);
// What a statement whose wait at the ceiling timed out is told.
std::string CeilingTimedOutText();
