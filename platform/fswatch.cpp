#include "platform/fswatch.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform {

namespace {

// What counts as a change: names created, deleted or moved, contents
// written, times or attributes set, a watched directory itself gone.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_ATTRIB |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// On the way to a root each folder and link is watched itself, for its own
// move or removal only: its parent's other entries (a busy /tmp) make no
// event. A name changes only by moving or removing what it named (a link
// renamed over counts as a change of its link count), or by a mount.
constexpr std::uint32_t kWayMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr std::uint32_t kWayLinkMask = kWayMask | IN_ATTRIB;
constexpr std::uint32_t kSelfGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
// As the kernel bounds a path's links.
constexpr int kMaxLinksOnTheWay = 40;

int Win32FromErrno(int error)
{
    switch (error) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE: return 8;
    default: return 31; // ERROR_GEN_FAILURE
    }
}

// File systems whose every change passes through this kernel and so its
// events; a network or FUSE file system's owner can change files unseen.
bool OnlyThisMachineWrites(int directory)
{
    constexpr unsigned long kZfsMagic = 0x2fc12fc1;
    struct statfs about {};
    if (::fstatfs(directory, &about) != 0)
        return false;
    switch (static_cast<unsigned long>(about.f_type)) {
    case EXT4_SUPER_MAGIC: // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kZfsMagic:
        return true;
    default:
        return false;
    }
}

std::string WithoutTrailingSlash(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folders, each reached without links, whose names lead to path, with
// the name taken in each: a link on the way adds the folders its target
// passes through. Empty when path is not absolute or loops.
std::vector<std::pair<std::string, std::string>> WayTo(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> way;
    if (path.empty() || path[0] != '/')
        return way;
    std::vector<std::string> parts = SplitPath(path);
    std::deque<std::string> rest(parts.begin(), parts.end());
    std::string at = "/";
    for (int links = 0; !rest.empty();) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (name == ".")
            continue;
        if (name == "..") {
            std::size_t slash = at.rfind('/');
            at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
            continue;
        }
        way.emplace_back(at, name);
        std::string next = Join(at, name);
        struct stat status {};
        if (::lstat(next.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            if (++links > kMaxLinksOnTheWay)
                return {};
            std::string target(PATH_MAX, '\0');
            ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
            if (n <= 0)
                return {};
            target.resize(static_cast<std::size_t>(n));
            std::vector<std::string> targetParts = SplitPath(target);
            rest.insert(rest.begin(), targetParts.begin(), targetParts.end());
            if (target[0] == '/')
                at = "/";
            continue;
        }
        at = std::move(next);
    }
    return way;
}

// poll(2) on the descriptors (one of -1 is skipped); EINTR retried within
// the same deadline. The events found are in each one's revents.
int PollAll(pollfd* fds, nfds_t count, std::uint32_t timeoutMs)
{
    const std::uint64_t deadline = timeoutMs == kInfinite ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (deadline != 0) {
            std::uint64_t now = MonotonicMs();
            wait = now >= deadline ? 0 : static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX));
        }
        int n = ::poll(fds, count, wait);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

int OpenMountTable()
{
    return ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

} // namespace

DirectoryWatcher::DirectoryWatcher() = default;

DirectoryWatcher::~DirectoryWatcher() { Close(); }

void DirectoryWatcher::Close()
{
    for (int* descriptor : {&m_inotify, &m_stop, &m_wayInotify, &m_nudge, &m_mountsForChecks, &m_mountsForWait}) {
        if (*descriptor >= 0)
            ::close(*descriptor);
        *descriptor = -1;
    }
    m_watches.clear();
    m_way.clear();
    m_reported.clear();
    m_roots.clear();
}

bool DirectoryWatcher::Open()
{
    Close();
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotify < 0) {
        m_lastError = Win32FromErrno(errno);
        return false;
    }
    m_stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_wayInotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_nudge = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_stop < 0 || m_wayInotify < 0 || m_nudge < 0) {
        m_lastError = Win32FromErrno(errno);
        Close();
        return false;
    }
    // Without the mount table a mount would go unseen: ChangeMark then
    // never answers, and every use looks at the disk.
    m_mountsForChecks = OpenMountTable();
    m_mountsForWait = OpenMountTable();
    return true;
}

std::size_t DirectoryWatcher::WatchTrees(const std::vector<std::string>& roots)
{
    if (m_inotify < 0)
        return 0;
    std::lock_guard<std::mutex> hold(m_mutex);
    m_rootList = roots;
    WatchTreesLocked(roots);
    std::size_t watched = 0;
    for (const auto& [name, root] : m_roots)
        watched += root.id.inode != 0 ? 1 : 0;
    return watched;
}

void DirectoryWatcher::Rewatch()
{
    if (m_inotify < 0)
        return;
    std::lock_guard<std::mutex> hold(m_mutex);
    WatchTreesLocked(m_rootList);
}

void DirectoryWatcher::WatchTreesLocked(const std::vector<std::string>& roots)
{
    for (const auto& [descriptor, watch] : m_watches)
        ::inotify_rm_watch(m_inotify, descriptor);
    m_watches.clear();
    m_reported.clear();
    m_roots.clear();
    {
        std::lock_guard<std::mutex> way(m_wayMutex);
        for (int descriptor : m_way)
            ::inotify_rm_watch(m_wayInotify, descriptor);
        m_way.clear();
    }
    // Cleared before the walk: news of a move during it makes another.
    // Events of the old watches may still be queued; they only cause one
    // extra check.
    m_stale = false;
    for (const std::string& given : roots) {
        const std::string root = WithoutTrailingSlash(given.empty() ? "/" : given);
        // The way first: a swap after it is seen, one before the root is
        // opened is not missed.
        Root& entry = m_roots[root];
        entry.reached = AddWayTo(root);
        int folder = AddOne(root, true, true);
        if (folder < 0)
            continue;
        struct stat status {};
        if (::fstat(folder, &status) == 0)
            entry.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
        AddTree(root, folder);
    }
    // Marks taken while the watches were missing must not be answered.
    m_mark.fetch_add(1);
}

bool DirectoryWatcher::AddWayTo(const std::string& root)
{
    const auto way = WayTo(root);
    if (way.empty())
        return root == "/";
    std::lock_guard<std::mutex> hold(m_wayMutex);
    for (const auto& [folder, name] : way) {
        const std::string step = Join(folder, name);
        struct stat status {};
        if (::lstat(step.c_str(), &status) != 0)
            return false;
        int descriptor =
            ::inotify_add_watch(m_wayInotify, step.c_str(), S_ISLNK(status.st_mode) ? kWayLinkMask : kWayMask);
        if (descriptor < 0) {
            m_lastError = Win32FromErrno(errno);
            return false;
        }
        m_way.insert(descriptor);
    }
    return true;
}

int DirectoryWatcher::AddOne(const std::string& directory, bool isRoot, bool followLinks)
{
    if (m_watches.size() >= kMaxWatches)
        return -1;
    // The watch is put on the folder opened, through its descriptor, so the
    // identity kept is the very folder watched whatever its name does.
    int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (folder < 0) {
        m_lastError = Win32FromErrno(errno);
        return -1;
    }
    struct stat status {};
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    int descriptor =
        ::fstat(folder, &status) == 0 ? ::inotify_add_watch(m_inotify, self.c_str(), kWatchMask | IN_ONLYDIR) : -1;
    if (descriptor < 0) {
        m_lastError = Win32FromErrno(errno);
        ::close(folder);
        return -1;
    }
    Watch& watch = m_watches[descriptor];
    watch.path = directory;
    watch.id = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
    watch.root = watch.root || isRoot;
    if (OnlyThisMachineWrites(folder))
        m_reported[watch.id] = descriptor;
    return folder;
}

void DirectoryWatcher::AddTree(const std::string& top, int topFolder)
{
    // Breadth first with an explicit queue: no recursion depth to exhaust,
    // and the watch cap ends the walk.
    std::vector<std::string> pending{top};
    for (std::size_t next = 0; next < pending.size(); ++next) {
        std::string directory = pending[next];
        // Symbolic links are not followed: a link cycle would never end.
        int folder = next == 0 && topFolder >= 0 ? topFolder : AddOne(directory, false, false);
        if (folder < 0)
            continue;
        DIR* stream = ::fdopendir(folder);
        if (!stream) {
            ::close(folder);
            continue;
        }
        while (dirent* item = ::readdir(stream)) {
            if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0)
                continue;
            std::string child = Join(directory, item->d_name);
            bool isDirectory = item->d_type == DT_DIR;
            if (item->d_type == DT_UNKNOWN) {
                struct stat status {};
                isDirectory = ::lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            if (isDirectory)
                pending.push_back(std::move(child));
        }
        ::closedir(stream);
    }
}

bool DirectoryWatcher::Note(const inotify_event& event)
{
    if (event.mask & IN_Q_OVERFLOW) {
        // Events were lost: the caller re-checks everything, and nothing
        // is vouched for until the watches are rebuilt.
        m_stale = true;
        return true;
    }
    auto found = m_watches.find(event.wd);
    if (found == m_watches.end())
        return false;
    Watch& watch = found->second;
    // A root moved or went: its name may name another folder now.
    if (watch.root && (event.mask & (kSelfGone | IN_IGNORED)) != 0)
        m_stale = true;
    if (event.mask & IN_IGNORED) {
        if (auto it = m_reported.find(watch.id); it != m_reported.end() && it->second == event.wd)
            m_reported.erase(it);
        m_watches.erase(found);
        return false;
    }
    if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)) && event.len > 0)
        AddTree(Join(watch.path, event.name), -1);
    return true;
}

DirectoryWatcher::WayNews DirectoryWatcher::DrainWay(bool wait)
{
    std::unique_lock<std::mutex> hold(m_wayMutex, std::defer_lock);
    if (wait)
        hold.lock();
    else if (!hold.try_lock())
        return kWayBusy;
    alignas(inotify_event) char buffer[4096];
    bool moved = false;
    for (;;) {
        ssize_t n = ::read(m_wayInotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // A folder or link on the way moved or went, or news was lost;
            // the ignored events of watches already dropped are not news.
            if ((event->mask & IN_Q_OVERFLOW) != 0 || m_way.contains(event->wd))
                moved = true;
        }
    }
    if (!moved)
        return kWayQuiet;
    Unsettle();
    return kWayMoved;
}

void DirectoryWatcher::Unsettle()
{
    m_stale = true;
    m_mark.fetch_add(1);
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(m_nudge, &one, sizeof one);
}

bool DirectoryWatcher::Drain()
{
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
        // Moved before the read empties the queue and again once the events
        // are acted on, so a mark taken in between is never answered again.
        m_mark.fetch_add(1);
        ssize_t n = ::read(m_inotify, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return changed;
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                changed = Note(*event) || changed;
            }
        }
        m_mark.fetch_add(1);
    }
}

std::uint64_t DirectoryWatcher::ChangeMark() const
{
    if (m_inotify < 0 || m_mountsForChecks < 0)
        return 0;
    // One call for all three: events waiting, news on the way to a root,
    // or the mount table changed.
    pollfd fds[3] = {{m_inotify, POLLIN, 0}, {m_wayInotify, POLLIN, 0}, {m_mountsForChecks, POLLPRI, 0}};
    int ready = ::poll(fds, 3, 0);
    if (ready == 0)
        return m_mark.load();
    if (ready < 0 || (fds[0].revents & POLLIN) != 0)
        return 0;
    auto* self = const_cast<DirectoryWatcher*>(this);
    if ((fds[2].revents & POLLPRI) != 0) {
        // This poll took the table's news from every later one: the mark
        // moves for all, and the watches are rebuilt.
        self->Unsettle();
        return 0;
    }
    // Read here, not left for the waiting thread: only the ignored events of
    // dropped watches are no news, and another request reading them may
    // yet find some.
    if ((fds[1].revents & POLLIN) == 0 || self->DrainWay(false) != kWayQuiet)
        return 0;
    return ::poll(fds, 2, 0) == 0 ? m_mark.load() : 0;
}

bool DirectoryWatcher::Reports(const std::string& root, const std::string& directory) const
{
    if (m_stale.load())
        return false;
    // Looked at before the table is held: the folders the path passes now,
    // the root through its links, below it no link.
    const std::string key = WithoutTrailingSlash(root.empty() ? "/" : root);
    std::vector<FolderId> folders;
    struct stat status {};
    if (::stat(key.c_str(), &status) != 0)
        return false;
    folders.push_back({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
    if (directory.size() < root.size() || directory.compare(0, root.size(), root) != 0)
        return false;
    std::string path = key == "/" ? "" : key;
    for (const std::string& name : SplitPath(directory.substr(root.size()))) {
        path += '/';
        path += name;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            return false;
        folders.push_back({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
    }
    // Asked on the way of a request: never wait behind a drain or a rebuild
    // walking a tree. No is always safe; the next request asks again.
    std::unique_lock<std::mutex> hold(m_mutex, std::try_to_lock);
    if (!hold.owns_lock() || m_stale.load())
        return false;
    auto watched = m_roots.find(key);
    if (watched == m_roots.end() || !watched->second.reached || !(watched->second.id == folders.front()))
        return false;
    for (const FolderId& folder : folders)
        if (!m_reported.contains(folder))
            return false;
    return true;
}

DirectoryWatcher::WaitResult DirectoryWatcher::Wait(std::uint32_t timeoutMs)
{
    if (m_stop < 0)
        return kFailed;
    const std::uint64_t deadline = timeoutMs == kInfinite ? 0 : MonotonicMs() + timeoutMs;
    for (;;) {
        std::uint32_t left = kInfinite;
        if (deadline != 0) {
            std::uint64_t now = MonotonicMs();
            left = now >= deadline ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(deadline - now, kInfinite - 1));
        }
        pollfd fds[5] = {{m_stop, POLLIN, 0},
                         {m_inotify, POLLIN, 0},
                         {m_wayInotify, POLLIN, 0},
                         {m_nudge, POLLIN, 0},
                         {m_mountsForWait, POLLPRI, 0}};
        if (PollAll(fds, 5, left) < 0) {
            m_lastError = Win32FromErrno(errno);
            return kFailed;
        }
        if (fds[0].revents & POLLIN)
            return kStopped;
        bool changed = false;
        if (fds[4].revents & POLLPRI) {
            // A folder may now be covered, or uncovered: check everything.
            Unsettle();
        }
        if (fds[3].revents & POLLIN) {
            std::uint64_t value = 0;
            [[maybe_unused]] ssize_t got = ::read(m_nudge, &value, sizeof value);
        }
        if (fds[2].revents & POLLIN)
            DrainWay(true);
        changed = m_stale.load();
        if ((fds[1].revents & (POLLIN | POLLERR | POLLHUP)) && Drain())
            changed = true;
        if (changed)
            return kChanged;
        if (left == 0)
            return kTimedOut;
        // Only ignored events or other names: keep waiting.
    }
}

bool DirectoryWatcher::WaitForStop(std::uint32_t timeoutMs)
{
    if (m_stop < 0)
        return true;
    pollfd fds[1] = {{m_stop, POLLIN, 0}};
    if (PollAll(fds, 1, timeoutMs) < 0)
        return false;
    return (fds[0].revents & POLLIN) != 0;
}

void DirectoryWatcher::Stop()
{
    if (m_stop < 0)
        return;
    std::uint64_t one = 1;
    // The counter only grows; a full counter is still readable, so a failed
    // write still leaves the watcher stopped.
    [[maybe_unused]] ssize_t written = ::write(m_stop, &one, sizeof one);
}

void DirectoryWatcher::Restart()
{
    if (m_stop < 0)
        return;
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t got = ::read(m_stop, &value, sizeof value);
}

} // namespace platform
