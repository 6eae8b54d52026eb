#pragma once
// DirectoryWatcher: tells a waiting thread that something changed below a
// set of directory trees (a file or directory created, deleted, renamed,
// written or given a new time). Built on inotify, which watches single
// directories: the watcher keeps one watch per directory of each tree and
// adds the directories created later. It also watches the names on the way
// to each root (a link swapped or a folder renamed above it) and the mount
// table, and knows each watched folder by device and inode, not by name.
// When the kernel's event queue overflows the watcher still reports a
// change, so the caller re-checks everything it holds (a full flush) and
// nothing is missed.
//
// Wait, Stop and WatchTrees may be called from different threads; Open,
// Restart and destruction belong to the owner.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct inotify_event;

namespace platform {

class DirectoryWatcher {
public:
    // A tree deeper or wider than this is watched in part: every watch costs
    // kernel memory, and the user's watch limit is shared by all programs.
    static constexpr std::size_t kMaxWatches = 8192;

    enum WaitResult { kChanged, kStopped, kTimedOut, kFailed };

    DirectoryWatcher();
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Creates the inotify instance and the stop signal. False with errno's
    // Win32 number in GetLastError when the system refuses.
    bool Open();
    // Drops every watch and watches each root with the directories below
    // it. A root that cannot be watched is skipped; returns how many roots
    // are watched.
    std::size_t WatchTrees(const std::vector<std::string>& roots);
    std::size_t GetWatchCount() const
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_watches.size();
    }

    // Waits until a change arrives (the pending events are all consumed),
    // Stop is called or timeoutMs passes (kInfinite from clock.h: no limit).
    // Without any watch it still waits, for Stop or the time-out.
    WaitResult Wait(std::uint32_t timeoutMs);
    // Waits only for Stop: true when stopped, false when timeoutMs passed.
    bool WaitForStop(std::uint32_t timeoutMs);
    // Wakes Wait for good: every later Wait returns kStopped at once.
    void Stop();
    // Clears the stop signal so the watcher can serve again.
    void Restart();

    int GetLastError() const { return m_lastError; }

    // Lets a caller skip looking at a file again while nothing changed: 0
    // while events wait to be read or the mount table changed, else a count
    // that moves before events are read and again once they are acted on
    // (new directories watched). A file found unchanged after a mark was
    // taken is unchanged for as long as ChangeMark answers that mark, if
    // Reports vouched for its folder. The kernel queues an event before the
    // change's own call returns, so no change is seen late. A mount makes no
    // event: the mount table is polled instead.
    std::uint64_t ChangeMark() const;
    // True when every change of names and contents in directory reaches the
    // watcher: root (as given to WatchTrees) still names, through the same
    // links, the very folder watched for it, and every folder from there to
    // directory is a watched folder itself (device and inode, not a link),
    // on a file system that only this machine writes. Names count for
    // nothing: a folder renamed, replaced by a link or covered by a mount is
    // not the one watched. False, without waiting, while the watches are
    // being changed, and after news the watches may have missed (a root or
    // a folder above it renamed, a lost event, a mount) until Rewatch.
    bool Reports(const std::string& root, const std::string& directory) const;
    // The watches must be rebuilt before Reports vouches for anything again.
    bool NeedsRewatch() const { return m_stale.load(); }
    // WatchTrees again with the same roots.
    void Rewatch();

private:
    struct FolderId {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool operator==(const FolderId&) const = default;
    };
    struct FolderIdHash {
        std::size_t operator()(const FolderId& id) const { return std::hash<std::uint64_t>()(id.inode * 31 + id.device); }
    };
    struct Watch {
        std::string path;
        FolderId id;
        bool root = false;
    };
    struct Root {
        FolderId id;
        // Every folder whose names lead to it is watched.
        bool reached = false;
    };

    // Watches top and the folders below it; topFolder, when not -1, is
    // top's folder, watched already (AddTree closes it).
    void AddTree(const std::string& top, int topFolder);
    // Watches directory as a tree folder; the descriptor of the folder
    // watched (for its listing) or -1.
    int AddOne(const std::string& directory, bool isRoot, bool followLinks);
    // Watches the folders whose names lead to root; false when one cannot be.
    bool AddWayTo(const std::string& root);
    void WatchTreesLocked(const std::vector<std::string>& roots);
    // Reads the queued events; true when any of them is a change.
    bool Drain();
    // Reads the events of the folders and links on the way to the roots:
    // moved when one of them moved or went (the watches are stale then),
    // busy without reading when another thread reads them and wait is false.
    enum WayNews { kWayQuiet, kWayMoved, kWayBusy };
    WayNews DrainWay(bool wait);
    // Marks the watches stale, moves the mark and wakes the waiting thread.
    void Unsettle();
    // True when the event counts as a change; marks the watches stale when
    // it may move a root.
    bool Note(const inotify_event& event);
    void Close();

    int m_inotify = -1;
    int m_stop = -1;
    // The folders and links on the way to the roots, in a queue of their
    // own: their news must not wait for the waiting thread, so requests
    // read it themselves.
    int m_wayInotify = -1;
    // Wakes the waiting thread when a request found the watches stale.
    int m_nudge = -1;
    // Two readings of the mount table: poll reports its change once per
    // open file, to the requests' checks and to the waiting thread each.
    int m_mountsForChecks = -1;
    int m_mountsForWait = -1;
    std::atomic<int> m_lastError{0};
    // Guards the watch table: WatchTrees runs beside a Wait that drains.
    mutable std::mutex m_mutex;
    std::unordered_map<int, Watch> m_watches;
    // The watches of the folders and links on the way to a root.
    std::mutex m_wayMutex;
    std::unordered_set<int> m_way;
    // The tree folders Reports answers for, by identity.
    std::unordered_map<FolderId, int, FolderIdHash> m_reported;
    std::unordered_map<std::string, Root> m_roots;
    std::vector<std::string> m_rootList;
    // ChangeMark, const for its callers, moves them on news of a mount.
    mutable std::atomic<bool> m_stale{false};
    mutable std::atomic<std::uint64_t> m_mark{1};
};

} // namespace platform
