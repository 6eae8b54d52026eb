// Where a statement runs and waits: the ODBC request thread and its queue,
// the statement threads of async-sql callers in fibers, and SQLQuery, which
// picks one, has the statement's connection lent or waited for where its
// caller waits, and tries once more when the first try never reached the
// database.
//
// Owns: the request queue, the one thread that takes its requests in turn,
// the statement threads, their queue and each source's share of them, the
// ODBC environment, the closing list through which every disconnect runs on
// that thread, and the settings (time-outs, ceiling; each unit reads them
// inline from odbc_thread.h). A statement's try is owned by its ODBCHold
// (odbc_pool.h), made in SQLQuery and ended there:
// whatever carries it (the request thread, a statement thread) runs it as
// the hold's identity and, as it ends, gives back through the hold what it
// held. May call: the pool (odbc_pool.cpp) to lend a connection and take it
// back, the watchdog (odbc_watch.cpp) to start, stop and cancel, the
// connect's unit (odbc_connect.cpp) for a close on the thread, and
// ExecuteSQLQuery (sql_macros.cpp), which runs one try of a statement on
// the connection it is given.
//
// Lock order (as in odbc_pool.cpp): a source's connect turn -> the pool's
// lock -> a waiter's lock -> the statement threads' lock, which is why a
// parked statement answered under the first two may queue itself here. The
// request queue's lock and a request's or job's completion lock are taken
// with none of the pool's held; the watchdog's locks stand apart.

#include "macro/odbc_thread.h"

#include "framework/server_log.h"
#include "framework/thread_data.h"
#include "macro/macro_context.h"
#include "macro/macro_exception.h"
#include "macro/odbc_pool.h"
#include "macro/odbc_watch.h"
#include "macro/registry_values.h"
#include "macro/sql_macros.h"
#include "platform/net.h"
#include "platform/security.h"
#include "platform/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::uint16_t kLogWarning = 2;
constexpr std::uint16_t kLogError = 1;
constexpr std::uint32_t kEventODBCThreadDied = 0xC0004001;
// How long a caller whose turn is near spins at least and at most.
constexpr std::uint64_t kSpinMinNs = 500000;
constexpr std::uint64_t kSpinMaxNs = 2000000;
// How long a stop waits, after cancelling, for a request in flight.
constexpr std::uint32_t kStopCancelWaitMs = 30000;

enum class Code { AllocEnv, Stop, Flush, Query, Close };

// Takes a node that is in it out of a singly linked queue.
template <typename Node>
void Unlink(Node*& head, Node*& tail, Node& node)
{
    Node* previous = nullptr;
    for (Node* at = head; at != &node; at = at->next)
        previous = at;
    (previous ? previous->next : head) = node.next;
    if (tail == &node)
        tail = previous;
}

bool Succeeded(SQLRETURN rc)
{
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// Where a request is; changes only under the queue's lock.
enum class Stage { New, Queued, Running, Done, Failed };

struct Request {
    Code code = Code::Query;
    const ODBCQuery* query = nullptr;
    ODBCHold* hold = nullptr; // the query's connection and its page's user
    std::uint64_t deadline = platform::kNoDeadline; // the query's page's
    bool lendHere = false;      // lent on the thread, if it can be at once
    bool unlent = false;        // it could not
    bool mayRetry = false;
    SQLAttempt attempt = SQLAttempt::Done;
    const char* source = nullptr;
    SQLHDBC hdbc = SQL_NULL_HDBC;
    int result = 0;
    ThreadData threadData{};
    std::exception_ptr error;
    // Under the state's queue lock: the request's place in the queue.
    Stage stage = Stage::New;
    Request* next = nullptr;
    // The caller parks here alone; finished is set under its lock, and read
    // without it by a caller that spins.
    platform::WaitQueue completion;
    std::atomic<bool> finished{false};
    // Its turn is near (it is next in line or running): the caller spins
    // for a while before parking. Set once, under the completion's lock.
    std::atomic<bool> near{false};

    Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    // Whoever told this caller its turn was near may still hold the lock
    // (see TellNext): the request outlives that.
    ~Request()
    {
        completion.Lock();
        completion.Unlock();
    }
    // Not run: its client had left before its turn came.
    bool clientLeft = false;
};

struct ODBCState {
    // The requests not yet taken, oldest first. The queue's lock guards the
    // list, every request's stage, the closing list and the flags below it;
    // the thread sleeps on the queue while there is nothing to do.
    platform::WaitQueue queue;
    Request* head = nullptr;
    Request* tail = nullptr;
    bool accepting = false;
    std::vector<SQLHDBC> closing;
    bool trimWanted = false;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    // Whose the connections its queries wait for off the thread are.
    std::atomic<ODBCHolder> holder{kNoODBCHolder};
    std::atomic<bool> alive{false};
    SQLHENV env = SQL_NULL_HENV;
    // How long a request takes on the thread lately (moving average), for
    // how long a caller whose turn is near spins.
    std::atomic<std::uint64_t> requestNs{0};
    // Callers the thread had to wake as it finished their requests.
    std::atomic<std::uint64_t> callerWakeUps{0};
};

ODBCState& State()
{
    return LastingState<ODBCState>();
}

bool OnODBCThread()
{
    return State().alive.load() && State().threadId.load() == std::this_thread::get_id();
}

// ---- The work itself, always on the ODBC thread (or in place on it) ------

// Closes what the pool and the cancels left to close; the queue is locked
// and stays so.
void CloseLeftHandles(ODBCState& state)
{
    while (!state.closing.empty()) {
        std::vector<SQLHDBC> closing;
        {
            CHeapSwitch shared;
            closing.swap(state.closing);
        }
        state.queue.Unlock();
        for (SQLHDBC hdbc : closing)
            FreeODBCHandle(hdbc);
        {
            CHeapSwitch shared;
            closing.clear();
            closing.shrink_to_fit();
        }
        state.queue.Lock();
    }
}

// Gives back what a statement held as the thread that ran it ends it, on
// every path.
struct GiveBackAtEnd {
    ODBCHold& hold;
    ~GiveBackAtEnd() { hold.GiveBack(); }
};

// The statement and its row text run as its page's user, whichever thread
// carries them; what ran before on the thread was someone else's. Its
// connection goes back as it ends, on this thread.
SQLAttempt ExecuteAsPage(const ODBCQuery& query, ODBCHold& hold, std::uint64_t deadline, bool mayRetry)
{
    const GiveBackAtEnd giveBack{hold};
    // A page's statement gets what is left of its deadline when its thread
    // takes it: one that waited it all out behind others fails at once,
    // before it can write what its page will report as failed.
    if (ODBCQueryTimeoutSeconds() != 0 && deadline != platform::kNoDeadline && platform::MonotonicMs() >= deadline) {
        MacroError(query.out, query.scope, kODBCErrorType, 0,
                   ("(HYT00) Timeout expired: the statement waited its page's " +
                    std::to_string(ODBCQueryTimeoutSeconds()) + " seconds for its turn")
                       .c_str(),
                   1);
        return SQLAttempt::Done;
    }
    const ODBCPageDeadlineScope limit(deadline);
    const platform::IdentityScope page(hold.identity);
    if (page.Result() != 0) {
        MacroError(query.out, query.scope, kODBCErrorType, static_cast<unsigned>(page.Result()),
                   "(28000) The statement could not run as its page's user", 1);
        return SQLAttempt::Done;
    }
    return ExecuteSQLQuery(query, hold.lease, mayRetry);
}

// Runs one request on this thread, with the caller's thread record in place
// so that its heap, nesting depth and memory budget carry over.
void Dispatch(Request& request)
{
    ThreadData saved = GetThreadData();
    GetThreadData() = request.threadData;
    try {
        switch (request.code) {
        case Code::AllocEnv: {
            CHeapSwitch shared;
            SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &State().env);
            SQLSetEnvAttr(State().env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
            break;
        }
        case Code::Stop: {
            PoolClear();
            State().queue.Lock();
            CloseLeftHandles(State());
            State().queue.Unlock();
            SQLFreeHandle(SQL_HANDLE_ENV, State().env);
            State().env = SQL_NULL_HENV;
            break;
        }
        case Code::Flush:
            PoolFlush(request.source);
            break;
        case Code::Query:
            // The pooled connection is lent here as each query's turn comes
            // (so it is refreshed after its uses); a query that would need a
            // connect or a wait is sent back for its caller to do them.
            if (request.lendHere && !PoolLendNow(request.query->source, State().holder.load(), request.hold->lease)) {
                request.unlent = true;
                break;
            }
            request.attempt = ExecuteAsPage(*request.query, *request.hold, request.deadline, request.mayRetry);
            break;
        case Code::Close:
            request.result = FreeODBCHandle(request.hdbc);
            break;
        }
    } catch (...) {
        // Whatever the row text raised reaches the caller unchanged.
        request.error = std::current_exception();
    }
    request.threadData = GetThreadData();
    GetThreadData() = saved;
}

// ---- The queue between the callers and the thread ----------------------
//
// One request runs at a time, in the order asked. The thread takes the next
// request itself as soon as one is done, and wakes only the caller whose
// request it finished: a fiber parks on its own request, never on a lock the
// others wait for too.

enum class Outcome { Done, TimedOut, Gone };

// Wakes the caller of a request that is over (the state's queue lock is
// held, which Await relies on).
void Finish(Request& request, Stage stage)
{
    request.stage = stage;
    request.completion.Lock();
    request.finished.store(true, std::memory_order_release);
    if (!request.completion.IsEmpty())
        State().callerWakeUps.fetch_add(1, std::memory_order_relaxed);
    request.completion.WakeAll(); // none when the caller spins
    request.completion.Unlock();
}

// Fails what is still queued once the thread takes nothing more.
void FailQueued(ODBCState& state)
{
    while (Request* request = state.head) {
        state.head = request->next;
        Finish(*request, Stage::Failed);
    }
    state.tail = nullptr;
}

// Queues a request at the back, or at the front for a stop, which should
// not wait behind the pages. False when the thread takes no requests.
bool Enqueue(Request& request, bool first = false)
{
    ODBCState& state = State();
    state.queue.Lock();
    if (!state.accepting) {
        state.queue.Unlock();
        return false;
    }
    request.stage = Stage::Queued;
    request.next = nullptr;
    if (!state.head) {
        request.near.store(true, std::memory_order_relaxed); // next in line
        state.head = state.tail = &request;
    } else if (first) {
        request.near.store(true, std::memory_order_relaxed);
        request.next = state.head;
        state.head = &request;
    } else {
        state.tail->next = &request;
        state.tail = &request;
    }
    state.queue.WakeOne(); // the thread, when it sleeps
    state.queue.Unlock();
    return true;
}

// Spins while the request runs or is next, for a few times what a request
// takes lately: the page is then taken up without a wake-up through the
// worker's port, which costs the request thread more than the query's
// bookkeeping. True when it finished meanwhile.
bool SpinUntilFinished(Request& request)
{
    using Clock = std::chrono::steady_clock;
    const std::uint64_t lately = State().requestNs.load(std::memory_order_relaxed);
    const auto budget = std::chrono::nanoseconds(std::clamp<std::uint64_t>(4 * lately, kSpinMinNs, kSpinMaxNs));
    const auto until = Clock::now() + budget;
    for (unsigned round = 1; !request.finished.load(std::memory_order_acquire); ++round) {
        if (round % 64 == 0) {
            if (Clock::now() >= until)
                return false;
            // Other fibers of this worker run meanwhile.
            platform::YieldToReady();
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return true;
}

// Tells the caller of the request next in line that its turn is near, so
// that it spins instead of waiting to be woken by the request thread. Takes
// the queue locked and unlocks it; the wake-up, when the caller is parked,
// costs this caller's thread, not the request thread.
void TellNextAndUnlock(ODBCState& state)
{
    Request* next = state.head;
    if (!next || next->near.load(std::memory_order_relaxed)) {
        state.queue.Unlock();
        return;
    }
    // A queued request goes only through its completion's lock (Finish,
    // a timed-out wait, the destructor): held, it stays.
    next->completion.Lock();
    next->near.store(true, std::memory_order_relaxed);
    const bool parked = !next->completion.IsEmpty();
    state.queue.Unlock();
    if (parked)
        next->completion.WakeAll();
    next->completion.Unlock();
}

// Waits until the request is done or failed, or, while it is still queued,
// until the deadline (it then stays queued). A fiber parks; its worker
// runs on. A caller whose turn is near spins first.
Outcome Await(Request& request, std::uint64_t deadline)
{
    ODBCState& state = State();
    bool spun = false;
    request.completion.Lock();
    while (!request.finished.load(std::memory_order_relaxed)) {
        if (!spun && request.near.load(std::memory_order_relaxed)) {
            spun = true;
            request.completion.Unlock();
            SpinUntilFinished(request);
            request.completion.Lock();
            continue;
        }
        // Woken also when told its turn is near.
        if (request.completion.Wait(deadline))
            continue;
        request.completion.Unlock();
        state.queue.Lock();
        const bool queued = request.stage == Stage::Queued;
        state.queue.Unlock();
        if (queued)
            return Outcome::TimedOut;
        // A running request has no time-out: its statement can be cancelled.
        deadline = platform::kNoDeadline;
        request.completion.Lock();
    }
    request.completion.Unlock();
    // Finish runs under the queue lock: once this side has taken it, the
    // thread has let go of the request, which may then go.
    state.queue.Lock();
    const bool done = request.stage == Stage::Done;
    TellNextAndUnlock(state);
    return done ? Outcome::Done : Outcome::Gone;
}

// Takes a request that has not started out of the queue; false when the
// thread took it meanwhile.
bool Withdraw(Request& request)
{
    ODBCState& state = State();
    state.queue.Lock();
    const bool queued = request.stage == Stage::Queued;
    if (queued) {
        Unlink(state.head, state.tail, request);
        request.next = nullptr;
        request.stage = Stage::New;
    }
    state.queue.Unlock();
    return queued;
}

void ThreadProc()
{
    ODBCState& state = State();
    state.threadId = std::this_thread::get_id();
    state.holder = CurrentODBCHolder();
    std::uint64_t trimAt = platform::kNoDeadline;
    state.queue.Lock();
    for (;;) {
        while (!state.head && state.accepting) {
            // Each step lets go of the queue: what came meanwhile is seen
            // before the thread sleeps.
            if (!state.closing.empty()) {
                CloseLeftHandles(state);
                continue;
            }
            if (state.trimWanted) {
                state.trimWanted = false;
                state.queue.Unlock();
                trimAt = std::min(trimAt, PoolNextTrim());
                state.queue.Lock();
                continue;
            }
            if (state.queue.Wait(trimAt) || platform::MonotonicMs() < trimAt)
                continue;
            // No request came for a while: spares a past burst left idle
            // close now, not when a later page asks for that source.
            state.queue.Unlock();
            trimAt = PoolTrim();
            state.queue.Lock();
        }
        if (!state.accepting)
            break;
        Request& request = *state.head;
        state.head = request.next;
        if (!state.head)
            state.tail = nullptr;
        request.stage = Stage::Running;
        state.queue.Unlock();

        const bool stop = request.code == Code::Stop;
        bool died = false;
        const auto started = std::chrono::steady_clock::now();
        try {
            // A page whose client left while it waited is not worth a query.
            const int client = request.threadData.clientHandlePlusOne - 1;
            if (request.code == Code::Query && client >= 0 && platform::PeerHungUp(client))
                request.clientLeft = true;
            else
                Dispatch(request);
        } catch (...) {
            LogMessage(kLogError, kEventODBCThreadDied, {"Unexpected raw exception in ODBC hack-o-rama thread."});
            died = true;
        }
        const std::uint64_t took = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count());
        const std::uint64_t lately = state.requestNs.load(std::memory_order_relaxed);
        state.requestNs.store(lately - lately / 8 + took / 8, std::memory_order_relaxed);
        state.queue.Lock();
        if (stop || died)
            state.accepting = false;
        Finish(request, died || request.clientLeft ? Stage::Failed : Stage::Done);
    }
    state.alive = false;
    FailQueued(state);
    // Nothing is left for a thread that is gone.
    CloseLeftHandles(state);
    state.queue.Unlock();
}


// Runs a request in place on the ODBC thread itself, else through the
// thread in its turn. False on time-out or a dead thread.
bool Run(Request& request, const char* timeoutText)
{
    if (OnODBCThread()) {
        request.threadData = GetThreadData();
        Dispatch(request);
        GetThreadData() = request.threadData;
    } else {
        request.threadData = GetThreadData();
        if (!Enqueue(request))
            return false;
        Outcome outcome = Await(request, platform::DeadlineAfter(kODBCMutexWaitMs));
        if (outcome == Outcome::TimedOut) {
            if (Withdraw(request)) {
                LogMessage(kLogWarning, kEventODBCError, {timeoutText});
                return false;
            }
            outcome = Await(request, platform::kNoDeadline);
        }
        if (outcome != Outcome::Done)
            return false;
        GetThreadData() = request.threadData;
    }
    if (request.error)
        std::rethrow_exception(request.error);
    return true;
}

} // namespace

bool OnODBCRequestThread()
{
    return OnODBCThread();
}

void CloseODBCHandleLater(SQLHDBC hdbc)
{
    if (hdbc == SQL_NULL_HDBC)
        return;
    ODBCState& state = State();
    if (!OnODBCThread()) {
        state.queue.Lock();
        if (state.accepting) {
            {
                CHeapSwitch shared;
                state.closing.push_back(hdbc);
            }
            state.queue.WakeOne(); // the thread, when it sleeps
            state.queue.Unlock();
            return;
        }
        state.queue.Unlock();
    }
    FreeODBCHandle(hdbc);
}

void WakeODBCThreadForTrim()
{
    ODBCState& state = State();
    state.queue.Lock();
    state.trimWanted = true;
    state.queue.WakeOne();
    state.queue.Unlock();
}

int StartODBCThread()
{
    ODBCState& state = State();
    if (state.alive.load())
        return 1;
    state.queue.Lock();
    state.accepting = true;
    state.queue.Unlock();
    state.alive = true;
    try {
        StartWatchdog();
        state.thread = platform::StartThread(ThreadProc);
    } catch (...) {
        state.queue.Lock();
        state.accepting = false;
        state.queue.Unlock();
        state.alive = false;
        return 0;
    }
    Request request;
    request.code = Code::AllocEnv;
    request.threadData = GetThreadData();
    request.threadData.heap = nullptr;
    Outcome outcome = Outcome::Gone;
    if (Enqueue(request)) {
        outcome = Await(request, platform::DeadlineAfter(kODBCStartWaitMs));
        if (outcome == Outcome::TimedOut && !Withdraw(request))
            outcome = Await(request, platform::kNoDeadline);
    }
    if (outcome != Outcome::Done || state.env == SQL_NULL_HENV) {
        StopODBCThread();
        return 0;
    }
    return 1;
}

void StopODBCThread()
{
    ODBCState& state = State();
    if (!state.thread.joinable())
        return;
    Request request;
    request.code = Code::Stop;
    request.threadData = GetThreadData();
    bool stopped = true;
    if (Enqueue(request, true) &&
        Await(request, platform::DeadlineAfter(kODBCStopWaitMs)) == Outcome::TimedOut) {
        // A request is in flight: cancel its statements rather than wait
        // for them, then give it a while to end.
        CancelAllStatements();
        if (Await(request, platform::DeadlineAfter(kStopCancelWaitMs)) == Outcome::TimedOut) {
            if (Withdraw(request)) {
                stopped = false;
                state.queue.Lock();
                state.accepting = false; // the thread ends after its request
                state.queue.Unlock();
            } else {
                Await(request, platform::kNoDeadline);
            }
        }
    }
    if (stopped) {
        state.thread.join();
    } else {
        // Never killed: it ends by itself once its request is done, and
        // finds nothing more to do.
        LogMessage(kLogWarning, kEventODBCError, {"ODBC thread did not stop"});
        state.thread.detach();
    }
    state.alive = false;
    state.threadId = std::thread::id();
    StopWatchdog();
}

bool ODBCThreadRunning()
{
    return State().alive.load();
}

namespace {

// ---- The statement threads of callers in a fiber ----------------------
//
// An async-sql statement of a page served in a fiber runs, row text and
// all, on one of these threads while only its fiber waits: run on the
// worker, a statement that waits on its database would hold every other
// fiber of that worker, and with them the connections they were lent. A
// thread takes one statement at a time, and only one that can run: a
// statement at its source's ceiling waits parked in the pool, holding no
// thread, and the thread that gives a connection back sends it on to run at
// once, without a turn through its fiber. One idle a while ends.
//
// The threads are shared by every source, each up to an equal share: a
// source whose statements are slow waits for its own threads as they end.
// Besides, each source runs its first few statements whatever the others
// hold (up to twice the threads in all): a source that comes while slow ones
// hold every thread is served at once, not when one of theirs ends.

// On a statement thread, how deep in its statement's nested queries it is
// (0: the statement itself); -1 on every other thread.
thread_local int t_jobLevel = -1;

// One level deeper on a statement thread for a statement run in place.
struct NestedJob {
    const int level = t_jobLevel;
    NestedJob()
    {
        if (level >= 0)
            ++t_jobLevel;
    }
    ~NestedJob() { t_jobLevel = level; }
    NestedJob(const NestedJob&) = delete;
    NestedJob& operator=(const NestedJob&) = delete;
};

std::atomic<std::size_t> g_statementThreads{kODBCStatementThreads};

std::size_t MaxStatementThreads()
{
    return g_statementThreads.load(std::memory_order_relaxed);
}

// What a statement does before it runs, on its thread.
enum class Before { Nothing, Connect, Ask };

// A source's statements on the threads now, and queued for them.
struct SourceShare {
    std::size_t running = 0;
    std::size_t queued = 0;
};
using Shares = std::map<std::string, SourceShare>;

struct StatementJob {
    const ODBCQuery* query = nullptr;
    ODBCHold* hold = nullptr; // its connection, place and identity
    bool mayRetry = false;
    SQLAttempt attempt = SQLAttempt::Done;
    ODBCHolder holder = kNoODBCHolder; // the connection it was lent is its
    Before before = Before::Nothing;
    bool waited = false; // parked at the ceiling first
    std::uint64_t deadline = platform::kNoDeadline;
    ThreadData threadData{};
    std::exception_ptr error;
    StatementJob* next = nullptr;
    // Under the threads' lock: queued, taken by a thread, and its source's
    // share (set while it is queued or running).
    bool queued = false;
    bool taken = false;
    Shares::iterator share{};
    bool finished = false; // under completion's lock
    ODBCWaiter parked;
    // The caller parks here.
    AnswerQueue completion;
};

struct StatementThreads {
    std::mutex lock;
    std::condition_variable work;
    StatementJob* head = nullptr;
    StatementJob* tail = nullptr;
    std::size_t queued = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    Shares shares; // the sources with statements queued or running
};

StatementThreads& Runners()
{
    return LastingState<StatementThreads>();
}

// Statements each source may run whatever the others hold.
constexpr std::size_t kODBCThreadsOfEachSource = 2;

// Whether a source running running statements may start one more now.
bool MayTakeThread(const StatementThreads& runners, std::size_t running)
{
    const std::size_t threads = MaxStatementThreads();
    if (running < kODBCThreadsOfEachSource && runners.running < 2 * threads)
        return true;
    const std::size_t sources = std::max<std::size_t>(runners.shares.size(), 1);
    return runners.running < threads && running < std::max<std::size_t>(threads / sources, 1);
}

// A source with nothing queued or running leaves the shares; the others'
// grow, so the threads that wait are told.
void LeaveShare(StatementThreads& runners, Shares::iterator share)
{
    if (share->second.running != 0 || share->second.queued != 0)
        return;
    CHeapSwitch shared;
    runners.shares.erase(share);
    if (runners.queued != 0)
        runners.work.notify_all();
}

// Takes the first queued statement whose source may start one; null when
// none may.
StatementJob* TakeRunnable(StatementThreads& runners)
{
    StatementJob* previous = nullptr;
    for (StatementJob* job = runners.head; job; previous = job, job = job->next) {
        if (!MayTakeThread(runners, job->share->second.running))
            continue;
        (previous ? previous->next : runners.head) = job->next;
        if (runners.tail == job)
            runners.tail = previous;
        job->next = nullptr;
        --runners.queued;
        --job->share->second.queued;
        ++job->share->second.running;
        ++runners.running;
        job->queued = false;
        job->taken = true;
        return job;
    }
    return nullptr;
}

// One try of the statement, on the thread it runs on: its connect as the
// service (the thread itself), the statement as its page's user.
SQLAttempt RunJob(StatementJob& job)
{
    ODBCHolderScope own(job.holder);
    ODBCHold& hold = *job.hold;
    if (job.before == Before::Connect)
        PoolConnect(job.query->source, job.holder, job.deadline, job.waited, hold.place, hold.lease);
    else if (job.before == Before::Ask)
        PoolAcquire(job.query->source, job.holder, hold.lease, job.waited);
    return ExecuteAsPage(*job.query, hold, job.deadline, job.mayRetry);
}

void StatementThreadProc()
{
    StatementThreads& runners = Runners();
    std::unique_lock<std::mutex> hold(runners.lock);
    for (;;) {
        StatementJob* taken = TakeRunnable(runners);
        if (!taken) {
            ++runners.idle;
            const bool woken = runners.work.wait_for(hold, std::chrono::milliseconds(kODBCStatementThreadIdleMs),
                                                     [&] { return (taken = TakeRunnable(runners)) != nullptr; });
            --runners.idle;
            if (!woken) {
                --runners.threads;
                return;
            }
        }
        StatementJob& job = *taken;
        const Shares::iterator share = job.share;
        hold.unlock();
        GetThreadData() = job.threadData;
        t_jobLevel = 0;
        try {
            job.attempt = RunJob(job);
        } catch (...) {
            job.error = std::current_exception();
        }
        t_jobLevel = -1;
        job.threadData = GetThreadData();
        GetThreadData() = ThreadData{};
        // The share is let go before the caller is told: once told, the
        // job may be gone.
        hold.lock();
        --share->second.running;
        --runners.running;
        LeaveShare(runners, share);
        hold.unlock();
        job.completion.Lock();
        job.finished = true;
        job.completion.WakeAll();
        job.completion.Unlock();
        hold.lock();
    }
}

// Queues a statement for the threads, starting one when none is idle and
// its source is within its share, or, with byCaller, for the calling
// statement thread to take up next. False when there is no thread at all
// to take it (it is then not queued).
bool QueueJob(StatementJob& job, bool byCaller = false)
{
    StatementThreads& runners = Runners();
    CHeapSwitch shared;
    std::lock_guard<std::mutex> hold(runners.lock);
    job.share = runners.shares.try_emplace(ODBCPoolKey(job.query->source)).first;
    SourceShare& share = job.share->second;
    (runners.tail ? runners.tail->next : runners.head) = &job;
    runners.tail = &job;
    ++runners.queued;
    ++share.queued;
    job.queued = true;
    if (byCaller)
        return true;
    if (runners.queued > runners.idle && MayTakeThread(runners, share.running + share.queued - 1) &&
        runners.threads < 2 * MaxStatementThreads()) {
        try {
            platform::StartThread(StatementThreadProc).detach();
            ++runners.threads;
        } catch (const std::system_error&) {
            // The threads there are take it in turn.
        }
    }
    if (runners.threads == 0) {
        Unlink(runners.head, runners.tail, job);
        --runners.queued;
        --share.queued;
        job.queued = false;
        LeaveShare(runners, job.share);
        return false;
    }
    runners.work.notify_one();
    return true;
}

enum class Withdrawal { Withdrawn, Taken, NeverQueued };

// Takes a statement that no thread has taken out of the queue.
Withdrawal WithdrawJob(StatementJob& job)
{
    StatementThreads& runners = Runners();
    std::lock_guard<std::mutex> hold(runners.lock);
    if (job.taken)
        return Withdrawal::Taken;
    if (!job.queued)
        return Withdrawal::NeverQueued;
    Unlink(runners.head, runners.tail, job);
    --runners.queued;
    --job.share->second.queued;
    job.queued = false;
    LeaveShare(runners, job.share);
    return Withdrawal::Withdrawn;
}

// A parked statement was answered (on the giver's thread, under the pool's
// lock): it goes on to run, with its connection or with why it has none.
void SendOnParked(ODBCWaiter& parked)
{
    StatementJob& job = *static_cast<StatementJob*>(parked.context);
    ODBCLease& lease = job.hold->lease;
    job.waited = true;
    switch (parked.grant) {
    case ODBCGrant::Got:
        lease.hdbc = parked.hdbc;
        lease.pooled = 1;
        lease.result = SQL_SUCCESS;
        break;
    case ODBCGrant::Connect:
        job.before = Before::Connect;
        job.hold->place.Keep(job.query->source);
        break;
    case ODBCGrant::Retry:
        job.before = Before::Ask;
        break;
    case ODBCGrant::TimedOut:
        lease.error = CeilingTimedOutText();
        break;
    default:
        lease.error = parked.error;
        lease.errorNumber = parked.errorNumber;
        break;
    }
    // A connection given back as a statement thread's statement ends is
    // taken up by that thread, which is about to look for work: no other
    // thread is woken for it. With no thread to be had its fiber's wait
    // ends it.
    QueueJob(job, t_jobLevel == 0 && parked.grant == ODBCGrant::Got);
}

// One try of a query on a statement thread while the calling fiber waits.
// A query that finds no connection, or no thread free, by its deadline
// (its page's time-out, counted from its ask) is an error.
SQLAttempt RunOnStatementThread(const ODBCQuery& query, ODBCHold& hold, ODBCHolder holder, bool mayRetry,
                                std::uint64_t deadline)
{
    StatementJob job;
    job.query = &query;
    job.hold = &hold;
    job.mayRetry = mayRetry;
    job.holder = holder;
    job.threadData = GetThreadData();
    job.deadline = deadline;
    job.parked.ready = SendOnParked;
    job.parked.context = &job;
    bool parked = false;
    switch (PoolTry(query.source, holder, job.deadline, job.parked, hold.lease)) {
    case ODBCGrant::Got:
        break;
    case ODBCGrant::Connect:
        job.before = Before::Connect;
        hold.place.Keep(query.source);
        break;
    case ODBCGrant::Wait:
        parked = true; // sent on by whoever answers it
        break;
    default:
        // Without a connection only the error is left to raise.
        return ExecuteSQLQuery(query, hold.lease, mayRetry);
    }
    if (!parked && !QueueJob(job))
        return RunJob(job); // no thread to be had at all
    job.completion.Lock();
    while (!job.finished) {
        if (job.completion.Wait(deadline))
            continue;
        job.completion.Unlock();
        if (parked && PoolWithdraw(query.source, job.parked)) {
            MacroError(query.out, query.scope, kODBCErrorType, 0, CeilingTimedOutText().c_str(), 1);
            return SQLAttempt::Done;
        }
        // Answered meanwhile, and queued for a thread (or not, with none to
        // be had): its page's time is up all the same, so it waits no more
        // for one.
        parked = false;
        const Withdrawal withdrawal = WithdrawJob(job);
        // Answered when no thread was to be had at all: it runs here.
        if (withdrawal == Withdrawal::NeverQueued)
            return RunJob(job);
        if (withdrawal == Withdrawal::Withdrawn) {
            // What it was given (a connection, a place) its hold gives back.
            const std::uint32_t seconds = ODBCQueryTimeoutSeconds();
            MacroError(query.out, query.scope, kODBCErrorType, 0,
                       ("(HYT00) Timeout expired: the statement threads its data source may have were all busy for " +
                        std::to_string(seconds ? seconds : kODBCMutexWaitMs / 1000) + " seconds")
                           .c_str(),
                       1);
            return SQLAttempt::Done;
        }
        // Taken: it ends by its own time-out, or is cancelled.
        deadline = platform::kNoDeadline;
        job.completion.Lock();
    }
    job.completion.Unlock();
    GetThreadData() = job.threadData;
    if (job.error)
        std::rethrow_exception(job.error);
    return job.attempt;
}

// One try of a query on the request thread, in its turn.
SQLAttempt RunOnRequestThread(const ODBCQuery& query, ODBCHold& hold, bool mayRetry, std::uint64_t deadline)
{
    ODBCLease& lease = hold.lease;
    for (const bool lendHere : {true, false}) {
        Request request;
        request.code = Code::Query;
        request.query = &query;
        request.hold = &hold;
        request.deadline = deadline;
        request.lendHere = lendHere;
        request.mayRetry = mayRetry;
        // A query that could not run is a macro error: silent, the page would
        // show an empty result as if the query had found nothing.
        if (!Run(request, "Timeout waiting for mutex in SQLQuery")) {
            MacroError(query.out, query.scope, kODBCErrorType, 0,
                       request.clientLeft        ? "(HY008) Operation canceled: the client left"
                       : ODBCThreadRunning()     ? "(HYT00) Timeout waiting for mutex in SQLQuery"
                                                 : "(08003) ODBC services are not running",
                       1);
            return SQLAttempt::Done;
        }
        if (!request.unlent)
            return request.attempt;
        // Without a connection only the error is left to raise.
        if (!Succeeded(PoolAcquire(query.source, State().holder.load(), lease)))
            return ExecuteSQLQuery(query, lease, mayRetry);
    }
    return SQLAttempt::Done; // not reached: the second turn has its connection
}

enum class Where { Here, RequestThread, StatementThread };

Where WhereToRun(const ODBCQuery& query)
{
    // Nested in a query's row text on the request thread: in place, as the
    // thread takes one request at a time.
    if (OnODBCThread())
        return Where::Here;
    if (query.scope->FindMacro("async-sql") == nullptr)
        return Where::RequestThread;
    // A fiber's worker serves other connections; a thread of its own (thread
    // mode, or a statement thread running the outer query) waits alone.
    return platform::ThreadHasWaitSeam() ? Where::StatementThread : Where::Here;
}

} // namespace

void SQLQuery(const ODBCQuery& query)
{
    if (!ODBCThreadRunning()) {
        MacroError(query.out, query.scope, kODBCErrorType, 0, "(08003) ODBC services are not running", 1);
        return;
    }
    const Where where = WhereToRun(query);
    // A page's statement ends, its waits for a connection and a thread
    // included, at its query time-out counted once from here, however many
    // queues it passes.
    const std::uint32_t seconds = ODBCQueryTimeoutSeconds();
    const std::uint64_t deadline = platform::DeadlineAfter(seconds ? seconds * 1000 : kODBCMutexWaitMs);
    // A query takes the request thread or a statement thread only once it
    // can run: a connection that needs a connect or a wait is waited for
    // where its caller waits, or, for a fiber's, parked in the pool, so a
    // burst past the ceiling holds neither. A second try, on another
    // connection, only for a query that never reached the database.
    for (const bool first : {true, false}) {
        ODBCHold hold(query.source);
        SQLAttempt attempt;
        if (where == Where::RequestThread) {
            attempt = RunOnRequestThread(query, hold, first, deadline);
        } else if (where == Where::StatementThread) {
            attempt = RunOnStatementThread(query, hold, NewODBCHolder(), first, deadline);
        } else {
            PoolAcquire(query.source, CurrentODBCHolder(), hold.lease);
            const ODBCPageDeadlineScope limit(deadline);
            const NestedJob nested;
            // Given back still nested: a parked statement it sends on is
            // not kept for this thread, which goes on with its outer one.
            const GiveBackAtEnd giveBack{hold};
            attempt = ExecuteSQLQuery(query, hold.lease, first);
        }
        if (attempt == SQLAttempt::Done)
            return;
    }
}

SQLRETURN CloseConnection(SQLHDBC hdbc)
{
    Request request;
    request.code = Code::Close;
    request.hdbc = hdbc;
    if (!Run(request, "Timeout waiting for mutex in FlushConnection")) {
        // The thread is gone: nothing else touches the handle any more.
        if (!ODBCThreadRunning())
            FreeODBCHandle(hdbc);
        return -1;
    }
    return static_cast<SQLRETURN>(request.result);
}

void FlushConnection(const char* source)
{
    Request request;
    request.code = Code::Flush;
    request.source = source;
    Run(request, "Timeout waiting for mutex in FlushConnection");
}

SQLHENV ODBCEnvironment()
{
    return State().env;
}

void SetODBCTimeouts(std::optional<std::uint32_t> querySeconds, std::uint32_t loginSeconds)
{
    odbc_settings::queryTimeout = querySeconds.value_or(kODBCDefaultQueryTimeoutSeconds);
    odbc_settings::loginTimeout = loginSeconds ? loginSeconds : kODBCDefaultLoginTimeoutSeconds;
}

void SetODBCMaxConnections(std::optional<std::uint32_t> connections)
{
    odbc_settings::maxConnections = connections.value_or(kODBCDefaultMaxConnections);
}

bool ODBCPoolEntry(const char* source, ODBCPoolEntryInfo& info)
{
    return PoolInspect(source, info);
}

std::size_t ODBCPoolSize()
{
    return PoolSize();
}

std::size_t ODBCRequestsQueued()
{
    ODBCState& state = State();
    state.queue.Lock();
    std::size_t queued = 0;
    for (const Request* request = state.head; request; request = request->next)
        ++queued;
    state.queue.Unlock();
    return queued;
}

std::uint64_t ODBCCallerWakeUps()
{
    return State().callerWakeUps.load();
}

void SetODBCStatementThreadsForTesting(std::size_t threads)
{
    g_statementThreads = threads ? threads : kODBCStatementThreads;
}
