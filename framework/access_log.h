#pragma once
// CAccessLog: one server's access log, one line a hit, in a file whose name
// is a configured text expanded again now and then (a name with the date in
// it moves on to a new file by itself).
//
// Who hands it lines, and when:
// - Every hit, through CServer::LogHit, on whatever thread or fiber served
//   it: the HTTP request loop once the reply went out, the proxy, the chat
//   room. The file is opened on the way when its name is due for a look.
// - A thread that serves many connections in rounds (a fiber worker) calls
//   BatchThreadHits(true, index) once before its first round: its hits are
//   then kept until it calls WriteThreadHits, which it must do when a round
//   ends, before it may wait, and whenever a connection closes (so a client
//   that saw its connection end finds its hits in the log).
// - CServer::Start calls Reset, so the first hit opens the file by name;
//   CServer::Stop calls Close once no hit runs any more.
// - A log rotation's SIGHUP calls Reopen (ReopenAllLogFiles), and the next
//   hit opens what the name names now.

#include "framework/event_lock.h"
#include "framework/snapshot.h"
#include "platform/sync.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The logging mutex: a hit that cannot take it within this time is dropped.
inline constexpr std::uint32_t kLogMutexWaitMs = 5000;
// The log-file name is expanded again after this long, or in a new UTC minute.
inline constexpr std::uint64_t kLogReexpandMs = 61440;

class CAccessLog {
public:
    // The log's file name as configured now, expanded; empty: no log.
    using NameSource = std::function<std::string()>;
    explicit CAccessLog(NameSource name) : m_name(std::move(name)) {}
    CAccessLog(const CAccessLog&) = delete;
    CAccessLog& operator=(const CAccessLog&) = delete;

    // Writes one line (nothing for an empty line); the file is opened, and
    // reopened when its expanded name changes, on the way.
    void Write(std::string_view line);
    void Flush();
    // Makes the next hit open the log by name again: a log that was renamed
    // (rotated) keeps its new name, and the name gets a new file.
    void Reopen();
    // The name of the open log; empty when none is open.
    std::string FileName() const;
    // A start: whatever was open is closed, and the first hit expands the name at once.
    void Reset();
    // A stop, once no hit runs: every file is closed, those that threads'
    // copies still hold included.
    void Close();

    // Tests move the clock the log reads (UTC seconds); null restores it.
    using UnixClock = std::int64_t (*)();
    static void SetClockForTesting(UnixClock clock);

    // A thread that serves many connections in rounds (a fiber worker)
    // keeps the lines of its round and writes them in one append when the
    // round ends, instead of meeting every other such thread on one queue
    // per hit. WriteThreadHits must be called before it waits. Threads of
    // different index keep their lines apart.
    static void BatchThreadHits(bool on, std::size_t index = 0);
    static void WriteThreadHits();

private:
    // One open log; writers hold it while they append.
    struct LogFile : std::enable_shared_from_this<LogFile> {
        LogFile(int file, std::string fileName) : handle(file), name(std::move(fileName)) {}
        ~LogFile() { Close(); }
        LogFile(const LogFile&) = delete;
        LogFile& operator=(const LogFile&) = delete;
        // Once no hit can write any more (Stop), though copies remain.
        // What was queued is written first.
        void Close() const;
        // Says once in the server log that hits written to it are lost.
        void ReportLost(std::string_view why) const;
        // On a batching thread, keeps the line in the thread's shard until
        // WriteThreadHits. Elsewhere, queues the line and writes what is
        // queued unless another thread is writing: that one takes the line
        // along. Each line takes a number as it is logged, and lines reach
        // the file in the order of their numbers: one kept by a thread
        // whose round goes on holds back those logged after it, not the
        // threads that log them.
        void Append(std::string_view line) const;
        // Writes what is queued and kept, waiting for a writer that is at it.
        void Flush() const;
        // Writes what the batching threads of one shard kept.
        void WriteShard(std::size_t index) const;
        static constexpr std::size_t kShards = 16;
        mutable std::atomic<int> handle;
        const std::string name;
        mutable std::atomic<bool> lostReported{false};

    private:
        // Lines, each with its number and its place in text.
        struct Lines {
            struct Mark {
                std::uint64_t number;
                std::uint32_t begin;
                std::uint32_t end;
            };
            std::string text;
            std::vector<Mark> marks;
            void Add(std::uint64_t number, std::string_view line);
            // Adds line with the next number, taken once nothing can fail.
            void Add(std::atomic<std::uint64_t>& next, std::string_view line);
            // Room for bytes and lines more, so adding them cannot throw.
            void Reserve(std::size_t bytes, std::size_t lines);
            void Append(const Lines& other);
            void Clear();
            void Swap(Lines& other)
            {
                text.swap(other.text);
                marks.swap(other.marks);
            }
        };
        // Lines kept by the batching threads that share a shard.
        struct alignas(64) Shard {
            platform::SpinLock lock; // held for a copy only
            Lines lines;
        };
        // Moves what lines holds to the writer's pending lines; the caller
        // holds m_writing.
        void Gather(platform::SpinLock& lock, Lines& lines) const;
        // Writes the pending lines in order, up to the first number that is
        // not among them yet (past every gap when all). The caller holds
        // m_writing. Returns the error of a write that failed, or 0.
        int WritePending(bool all) const;
        // Writes the queue unless another thread is at it (wait: waits for
        // it), which then takes it along.
        void WriteQueue(bool wait) const;
        void ReportWriteFailure(int error) const;
        // The next line's number, taken by every hit of every thread.
        alignas(64) mutable std::atomic<std::uint64_t> m_nextNumber{0};
        alignas(64) mutable std::mutex m_writing;
        mutable platform::SpinLock m_queueLock; // held for a copy only
        mutable Lines m_queued;
        // The writer's, under m_writing: lines waiting for an earlier one,
        // the number to write next, and a batch put together in order.
        mutable Lines m_pending;
        mutable std::uint64_t m_nextWritten = 0;
        mutable std::string m_batch;
        mutable std::array<Shard, kShards> m_shards;
    };
    struct ThreadHits;
    static thread_local ThreadHits t_hits;

    void OpenLogFile();
    void CloseLogFile();
    void PublishLogFile(std::shared_ptr<const LogFile> file);

    const NameSource m_name;
    // Under the logging lock.
    mutable CEventLock m_logLock;
    // What hits write to, read without any lock on every hit; each thread's
    // copy keeps a swapped-out file alive until that thread's next hit.
    CSnapshot<LogFile> m_logFile{nullptr};
    // The file m_logFile publishes, and swapped-out ones that some thread's
    // copy may still hold open (and flock'ed): a name that comes back takes
    // its file back, and Stop closes them all.
    std::shared_ptr<const LogFile> m_openLog;
    std::vector<std::weak_ptr<const LogFile>> m_retiredLogs;
    // Until then (monotonic ms) and within that minute of the log clock the
    // open file is the right one and hits take it without the lock.
    std::atomic<std::uint64_t> m_logValidUntilMs{0};
    std::atomic<std::int64_t> m_logValidMinute{0};
    // The name whose failed open was said, until a name opens.
    std::string m_failedName;
    bool m_logExpanded = false;
    std::uint64_t m_lastExpansionMs = 0;
    std::int64_t m_lastExpansionMinute = 0;
};
