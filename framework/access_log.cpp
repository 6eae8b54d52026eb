#include "framework/access_log.h"

#include "framework/descriptor_reserve.h"
#include "framework/server.h"
#include "framework/server_log.h"
#include "framework/thread_data.h"
#include "platform/clock.h"
#include "platform/descriptor_room.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/security.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<CAccessLog::UnixClock> g_logClock{nullptr};

// Lines queued behind a writer beyond this hold their threads up until the
// file took them.
constexpr std::size_t kLogQueueBytes = 1u << 20;
// A writer's buffer up to this size is kept for the next batch.
constexpr std::size_t kLogBatchKeptBytes = 64u << 10;

std::int64_t LogClockSeconds()
{
    CAccessLog::UnixClock clock = g_logClock.load();
    return clock ? clock() : platform::UnixTimeSeconds();
}

void LogWarning(std::string_view text) { LogMessage(platform::kEventTypeWarning, kEventWarningText, {text}); }

} // namespace

void CAccessLog::SetClockForTesting(UnixClock clock) { g_logClock.store(clock); }

void CAccessLog::Reset()
{
    CEventLockHolder log(m_logLock);
    CloseLogFile();
    // The first hit after a start expands the name at once, and says again
    // when it cannot open it.
    m_logExpanded = false;
    m_failedName.clear();
}

void CAccessLog::Close()
{
    CEventLockHolder log(m_logLock);
    if (m_openLog && platform::IsUnlinked(m_openLog->handle.load()))
        m_openLog->ReportLost("was deleted while in use; the hits logged since are lost");
    CloseLogFile();
    // No hit runs any more: what threads' copies still hold is closed
    // now, so the next start (or another server) can open the name.
    for (const auto& retired : m_retiredLogs)
        if (auto file = retired.lock())
            file->Close();
    m_retiredLogs.clear();
}

void CAccessLog::Write(std::string_view line)
{
    std::shared_ptr<const LogFile> file;
    // While the expanded name is not due for another look, the open file is
    // taken without the logging lock, which every hit would otherwise queue on.
    if (m_logValidUntilMs.load(std::memory_order_acquire) > platform::MonotonicMs() &&
        m_logValidMinute.load(std::memory_order_relaxed) == LogClockSeconds() / 60) {
        file = m_logFile.Get();
    } else {
        if (!m_logLock.Lock(kLogMutexWaitMs)) {
            LogWarning("Timeout waiting to claim logging mutex (1); hit will not be logged.");
            return;
        }
        struct Release {
            CEventLock& lock;
            ~Release() { lock.Unlock(); }
        } release{m_logLock};
        OpenLogFile();
        file = m_openLog;
    }
    if (!file || line.empty())
        return;
    // Written outside the lock, and the file stays open until its last
    // writer is done even if the name changes meanwhile.
    file->Append(line);
}

void CAccessLog::LogFile::Close() const
{
    int error;
    {
        std::lock_guard writing(m_writing);
        CHeapSwitch shared;
        // Nothing logged later can fill a gap any more: all of it goes out.
        Gather(m_queueLock, m_queued);
        for (Shard& shard : m_shards)
            Gather(shard.lock, shard.lines);
        error = WritePending(true);
        int open = handle.exchange(-1);
        if (open >= 0)
            platform::CloseHandle(open);
    }
    ReportWriteFailure(error);
}

// The access logs a batching thread has kept lines for since its last write.
struct CAccessLog::ThreadHits {
    bool batching = false;
    std::size_t shard = 0;
    std::vector<std::shared_ptr<const LogFile>> kept;
};
thread_local CAccessLog::ThreadHits CAccessLog::t_hits;

void CAccessLog::BatchThreadHits(bool on, std::size_t index)
{
    if (!on)
        WriteThreadHits();
    t_hits.batching = on;
    t_hits.shard = index % LogFile::kShards;
}

void CAccessLog::WriteThreadHits()
{
    if (t_hits.kept.empty())
        return;
    CHeapSwitch shared;
    // Taken out first: a failed write is reported through a wait that may
    // run another fiber of this thread, which may log hits or come here.
    const std::size_t shard = t_hits.shard;
    std::vector<std::shared_ptr<const LogFile>> kept;
    kept.swap(t_hits.kept);
    for (const auto& file : kept)
        file->WriteShard(shard);
}

void CAccessLog::LogFile::Lines::Add(std::uint64_t number, std::string_view line)
{
    const auto begin = static_cast<std::uint32_t>(text.size());
    text.append(line);
    text += '\n';
    marks.push_back({number, begin, static_cast<std::uint32_t>(text.size())});
}

void CAccessLog::LogFile::Lines::Add(std::atomic<std::uint64_t>& next, std::string_view line)
{
    // The room first: a number taken for a line that then could not be
    // kept would be a gap that holds every later line back until stop.
    Reserve(line.size() + 1, 1);
    Add(next.fetch_add(1, std::memory_order_relaxed), line);
}

void CAccessLog::LogFile::Lines::Reserve(std::size_t bytes, std::size_t lines)
{
    if (text.capacity() - text.size() < bytes)
        text.reserve(std::max(text.size() + bytes, 2 * text.capacity()));
    if (marks.capacity() - marks.size() < lines)
        marks.reserve(std::max(marks.size() + lines, 2 * marks.capacity()));
}

void CAccessLog::LogFile::Lines::Append(const Lines& other)
{
    // Whole or not at all: the lines stay where they were when it fails.
    Reserve(other.text.size(), other.marks.size());
    const auto base = static_cast<std::uint32_t>(text.size());
    text.append(other.text);
    for (const Mark& mark : other.marks)
        marks.push_back({mark.number, mark.begin + base, mark.end + base});
}

void CAccessLog::LogFile::Lines::Clear()
{
    text.clear();
    marks.clear();
    // A burst's backlog is not kept for the quiet that follows.
    if (text.capacity() > kLogBatchKeptBytes) {
        CHeapSwitch shared;
        Lines().Swap(*this);
    }
}

void CAccessLog::LogFile::Append(std::string_view line) const
{
    // The number is taken with the line's place in its shard or the queue,
    // so each holds its lines in the order of their numbers.
    if (t_hits.batching) {
        Shard& shard = m_shards[t_hits.shard];
        std::size_t kept;
        {
            std::lock_guard hold(shard.lock);
            CHeapSwitch shared;
            shard.lines.Add(m_nextNumber, line);
            kept = shard.lines.text.size();
        }
        // A round with much to log writes it as it goes.
        if (kept > kLogBatchKeptBytes) {
            WriteShard(t_hits.shard);
            return;
        }
        if (std::find_if(t_hits.kept.begin(), t_hits.kept.end(),
                         [this](const auto& file) { return file.get() == this; }) == t_hits.kept.end()) {
            CHeapSwitch shared;
            t_hits.kept.push_back(shared_from_this());
        }
        return;
    }
    bool backlog;
    {
        std::lock_guard queue(m_queueLock);
        CHeapSwitch shared;
        m_queued.Add(m_nextNumber, line);
        backlog = m_queued.text.size() > kLogQueueBytes;
    }
    WriteQueue(backlog);
}

void CAccessLog::LogFile::WriteQueue(bool wait) const
{
    // A file that takes writes slower than hits come holds its writers up,
    // as a write of their own would, instead of queueing without end.
    // Whoever holds the writer's lock looks at the queue again after letting
    // go of it, so a line queued while it wrote is never left behind.
    for (;;) {
        std::unique_lock writing(m_writing, std::defer_lock);
        if (wait)
            writing.lock();
        else if (!writing.try_lock())
            return;
        int error;
        {
            CHeapSwitch shared;
            Gather(m_queueLock, m_queued);
            // Waited for, or held up behind a line still kept by a thread
            // whose round goes on: every shard's lines are fetched.
            if (wait || m_pending.text.size() > kLogQueueBytes)
                for (Shard& shard : m_shards)
                    Gather(shard.lock, shard.lines);
            error = WritePending(false);
        }
        writing.unlock();
        ReportWriteFailure(error);
        wait = false;
        std::lock_guard queue(m_queueLock);
        if (m_queued.marks.empty())
            return;
    }
}

void CAccessLog::LogFile::Flush() const { WriteQueue(true); }

void CAccessLog::LogFile::WriteShard(std::size_t index) const
{
    // Into the queue, whose writer takes it along as it takes single lines.
    Shard& shard = m_shards[index];
    bool backlog;
    {
        std::lock_guard hold(shard.lock);
        if (shard.lines.marks.empty())
            return;
        std::lock_guard queue(m_queueLock);
        CHeapSwitch shared;
        // Copied, not swapped: the shard's buffer stays warm in its
        // thread's cache instead of moving from core to core.
        m_queued.Append(shard.lines);
        shard.lines.Clear();
        backlog = m_queued.text.size() > kLogQueueBytes;
    }
    WriteQueue(backlog);
}

void CAccessLog::LogFile::ReportWriteFailure(int error) const
{
    // Said outside the writer's lock: a wait for the server log's lock is
    // not to hold up this file's writers too.
    if (error)
        ReportLost(std::string("cannot be written (") + std::strerror(error) + "); hits are not logged");
}

void CAccessLog::LogFile::Gather(platform::SpinLock& lock, Lines& lines) const
{
    std::lock_guard hold(lock);
    if (m_pending.marks.empty()) {
        m_pending.Swap(lines);
    } else {
        m_pending.Append(lines);
        lines.Clear();
    }
}

int CAccessLog::LogFile::WritePending(bool all) const
{
    std::vector<Lines::Mark>& marks = m_pending.marks;
    if (marks.empty())
        return 0;
    auto byNumber = [](const Lines::Mark& a, const Lines::Mark& b) { return a.number < b.number; };
    // Each shard's and the queue's lines come in order, but a shard handed
    // over late lands behind lines numbered after its own.
    const bool inPlace = std::is_sorted(marks.begin(), marks.end(), byNumber);
    if (!inPlace)
        std::sort(marks.begin(), marks.end(), byNumber);
    // Up to the first line whose number is still kept by another thread.
    std::size_t ready = 0;
    for (; ready < marks.size(); ++ready, ++m_nextWritten) {
        if (marks[ready].number != m_nextWritten) {
            if (!all)
                break;
            m_nextWritten = marks[ready].number;
        }
    }
    if (ready == 0)
        return 0;
    std::string_view out;
    if (inPlace) {
        out = std::string_view(m_pending.text).substr(0, marks[ready - 1].end);
    } else {
        m_batch.clear();
        for (std::size_t n = 0; n < ready; ++n)
            m_batch.append(m_pending.text, marks[n].begin, marks[n].end - marks[n].begin);
        out = m_batch;
    }
    // One append of whole lines lands in one piece.
    int error = 0;
    if (!platform::WriteAll(handle.load(std::memory_order_relaxed), out) && handle.load() >= 0)
        error = errno;
    if (ready == marks.size()) {
        m_pending.Clear();
    } else {
        // What waits for an earlier line stays, in order.
        Lines rest;
        for (std::size_t n = ready; n < marks.size(); ++n)
            rest.Add(marks[n].number,
                     std::string_view(m_pending.text).substr(marks[n].begin, marks[n].end - marks[n].begin - 1));
        m_pending.Swap(rest);
    }
    if (m_batch.capacity() > kLogBatchKeptBytes)
        std::string().swap(m_batch);
    return error;
}

void CAccessLog::LogFile::ReportLost(std::string_view why) const
{
    if (!lostReported.exchange(true))
        LogWarning("The access log " + name + " " + std::string(why) + ".");
}

void CAccessLog::Flush()
{
    if (!m_logLock.Lock(kLogMutexWaitMs)) {
        LogWarning("Timeout waiting to claim logging mutex (2); hit will not be logged.");
        return;
    }
    std::shared_ptr<const LogFile> file = m_openLog;
    m_logLock.Unlock();
    // Outside the lock: a slow disk holds up this caller, not every hit.
    if (file)
        file->Flush();
}

std::string CAccessLog::FileName() const
{
    CEventLockHolder held(m_logLock);
    return m_openLog ? m_openLog->name : std::string();
}

void CAccessLog::OpenLogFile()
{
    std::uint64_t now = platform::MonotonicMs();
    std::int64_t minute = LogClockSeconds() / 60;
    if (m_logExpanded && now < m_lastExpansionMs + kLogReexpandMs && minute == m_lastExpansionMinute)
        return;
    m_logExpanded = true;
    m_lastExpansionMs = now;
    m_lastExpansionMinute = minute;
    struct Publish {
        CAccessLog& log;
        // Whatever the expansion found, it stands until the next look.
        ~Publish()
        {
            // A name that could not be opened is tried again by the next hit.
            if (!log.m_logExpanded)
                return;
            log.m_logValidMinute.store(log.m_lastExpansionMinute, std::memory_order_relaxed);
            log.m_logValidUntilMs.store(log.m_lastExpansionMs + kLogReexpandMs, std::memory_order_release);
        }
    } publish{*this};

    CHeapSwitch shared;
    // The log is the service's whoever the hit that comes to open it runs
    // as: a logged-on user's rights must not decide whether hits are logged.
    const platform::IdentityScope service(nullptr);
    std::string name;
    try {
        name = m_name();
    } catch (...) {
        name.clear();
    }
    // The name may have been given to a new file (a log rotated: renamed,
    // then reopened on SIGHUP): hits go to what the name names now.
    auto namesFile = [&name](const LogFile& file) {
        std::string path = name;
        std::replace(path.begin(), path.end(), '\\', '/');
        return platform::NamesOpenFile(path, file.handle.load());
    };
    const bool sameName = m_openLog && m_openLog->name == name;
    if (sameName) {
        const bool unlinked = platform::IsUnlinked(m_openLog->handle.load());
        if (!unlinked && namesFile(*m_openLog))
            return;
        // Deleted under us (a run folder removed to start again): hits went
        // nowhere since, and go to the name again from now on.
        if (unlinked)
            m_openLog->ReportLost("was deleted while in use; the hits logged since are lost, and it is written anew");
    }
    if (name.empty()) {
        CloseLogFile();
        return;
    }
    for (const auto& retired : m_retiredLogs) {
        auto file = retired.lock();
        if (file && file->name == name && !platform::IsUnlinked(file->handle.load()) && namesFile(*file)) {
            m_failedName.clear();
            CloseLogFile();
            PublishLogFile(std::move(file));
            return;
        }
    }
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        platform::CreateDirectories(path.substr(0, slash));
    int handle;
    int error = 0;
    {
        // Every hit's line is lost while it stays shut: at the limit it is
        // opened with a descriptor of the reserve.
        CShortage shortage("an access log");
        while ((handle = platform::OpenForAppend(path, true)) < 0) {
            error = errno;
            if (!shortage.Retry(platform::IsDescriptorShortageErrno(error)))
                break;
        }
    }
    if (handle < 0) {
        // Tried again by the next hit, not only at the next expansion.
        m_logExpanded = false;
        if (m_failedName != name) {
            m_failedName = name;
            LogWarning("The access log " + name + " cannot be opened (" +
                       (error == EWOULDBLOCK ? std::string("another writer has it") : std::strerror(error)) + "); " +
                       (sameName ? "lines go on to the file it had." : "hits are not logged."));
        }
        // A name that cannot be opened again (a folder left in its place by
        // a rotation) leaves its lines to the file it had, not to nothing.
        // Another name leaves none open, so a later expansion tries again.
        if (!sameName)
            CloseLogFile();
        return;
    }
    m_failedName.clear();
    CloseLogFile();
    PublishLogFile(std::make_shared<const LogFile>(handle, std::move(name)));
}

void CAccessLog::Reopen()
{
    CEventLockHolder hold(m_logLock);
    // The next hit expands the name and opens what it names now.
    m_logExpanded = false;
    m_logValidUntilMs.store(0);
}

void CAccessLog::PublishLogFile(std::shared_ptr<const LogFile> file)
{
    CHeapSwitch shared;
    m_openLog = std::move(file);
    m_logFile.Set(m_openLog);
}

void CAccessLog::CloseLogFile()
{
    m_logValidUntilMs.store(0);
    CHeapSwitch shared;
    if (m_openLog) {
        std::erase_if(m_retiredLogs, [](const auto& retired) { return retired.expired(); });
        m_retiredLogs.push_back(m_openLog);
    }
    m_openLog.reset();
    m_logFile.Set(nullptr);
}
