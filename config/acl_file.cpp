/*
 * Reads, writes, deletes and stamps the .~ACL~ files with direct POSIX calls. ReadACLFile
 * assembles lines across fixed-size reads, trims them and drops comments, and turns an overlong
 * line or file into an Unreadable status while keeping the lines before it. WriteACLFile builds
 * the whole text in memory, writes it to a temporary file in the same directory, flushes it, marks
 * it hidden and renames it over the target, then syncs the directory. StampACLFile records what
 * stat shows so the cache can tell, through StillHolds, whether a list read earlier still matches
 * the file.
 */
#include "config/acl_file.h"

#include "framework/descriptor_reserve.h"
#include "platform/files.h"

// No platform facility yet covers whole-file replacement and extended
// attributes, so the few calls it takes are made here.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr const char* kWhiteSpace = " \t\r\n\v\f";
// Read size of one read(2); lines are assembled across reads.
constexpr std::size_t kReadChunk = 4096;

// A read cut short by a signal is retried; the result is the byte count, 0 at end of file, or
// negative on any other error with errno set.
long ReadRetrying(int fd, void* buffer, std::size_t n)
{
    long got;
    do
        got = ::read(fd, buffer, n);
    while (got < 0 && errno == EINTR);
    return got;
}

// Takes one raw line (without its LF): trims it and keeps it unless it is a comment.
void AddLine(std::vector<std::string>& lines, std::string_view raw)
{
    // A line of nothing but white space is dropped here.
    std::size_t begin = raw.find_first_not_of(kWhiteSpace);
    if (begin == std::string_view::npos)
        return;
    std::size_t end = raw.find_last_not_of(kWhiteSpace);
    // CR belongs to kWhiteSpace, so a CR LF ending loses its CR here: "  Allow-user: GET,bob,* \r"
    // becomes "Allow-user: GET,bob,*".
    std::string_view line = raw.substr(begin, end - begin + 1);
    // The trimmed line holds at least one character, so its first one can be tested.
    if (line[0] == '/' || line[0] == ';')
        return;
    lines.emplace_back(line);
}

std::string DirectoryOf(const std::string& file)
{
    // Examples: "a.~ACL~" gives ".", "/a.~ACL~" gives "/", "d/e/a.~ACL~" gives "d/e".
    std::size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return file.substr(0, slash);
}

// Flushing the directory makes the rename itself durable; a directory that cannot be opened is
// passed over.
void SyncDirectory(const std::string& directory)
{
    int fd = platform::OpenFile(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

void MarkHidden(int fd)
{
    // At most 15 bytes are read into 16 zeroed ones, so the text stays terminated for strtoul.
    char text[16] = {};
    long got = ::fgetxattr(fd, kAttributesXattrName, text, sizeof text - 1);
    // Bits already stored are kept and the hidden bit added: stored text "32" becomes 32 | 2 = 34,
    // written back as "34".
    unsigned bits = got > 0 ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
    bits |= kFileAttributeHidden;
    int n = std::snprintf(text, sizeof text, "%u", bits);
    // A file system without user attributes (tmpfs on old kernels, some
    // network mounts) simply keeps the file unmarked.
    (void)::fsetxattr(fd, kAttributesXattrName, text, static_cast<std::size_t>(n), 0);
}

} // namespace

ACLFileContents ReadACLFile(const std::string& file)
{
    ACLFileContents result;
    int fd = platform::OpenFile(file.c_str(), O_RDONLY);
    // errno is saved at once, before the shortage object's calls can change it.
    int error = fd < 0 ? errno : 0;
    {
        // Clients hold every other descriptor: a spare reads the list, which
        // would otherwise refuse the request as unreadable. Accepts hold off
        // for the open alone, not the read after it (a slow disk or share).
        CShortage shortage("an access list");
        // Retry is told whether the failure was descriptor exhaustion; the loop ends when the open
        // succeeds or Retry declines.
        while (fd < 0 && shortage.Retry(error == EMFILE || error == ENFILE)) {
            fd = platform::OpenFile(file.c_str(), O_RDONLY);
            error = fd < 0 ? errno : 0;
        }
    }
    if (fd < 0) {
        // A path through a non-directory counts as missing too, giving an empty list rather than
        // an unreadable one.
        result.status = error == ENOENT || error == ENOTDIR ? ACLFileStatus::Missing : ACLFileStatus::Unreadable;
        return result;
    }
    result.status = ACLFileStatus::Read;
    std::string pending;
    // Counts every byte read, comments and blank lines included, against kMaxACLFileBytes.
    std::size_t total = 0;
    char buffer[kReadChunk];
    for (;;) {
        long got = ReadRetrying(fd, buffer, sizeof buffer);
        if (got < 0) {
            result.status = ACLFileStatus::Unreadable;
            break;
        }
        if (got == 0) {
            // A last line without a final LF still counts.
            if (!pending.empty())
                AddLine(result.lines, pending);
            break;
        }
        total += static_cast<std::size_t>(got);
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        bool tooLong = false;
        for (std::size_t lf; (lf = chunk.find('\n')) != std::string_view::npos;) {
            pending.append(chunk.substr(0, lf));
            // The length is checked before the line is kept, so an overlong line never reaches the
            // list.
            if (pending.size() > kMaxACLLineBytes) {
                tooLong = true;
                break;
            }
            AddLine(result.lines, pending);
            pending.clear();
            chunk.remove_prefix(lf + 1);
        }
        if (!tooLong) {
            pending.append(chunk);
            // A partial line already over the limit is refused before its LF arrives, so the
            // pending buffer cannot grow past one chunk beyond the limit.
            tooLong = pending.size() > kMaxACLLineBytes;
        }
        // Breaking out keeps the lines already gathered, and the status makes the list refuse from
        // that point on.
        if (tooLong || total > kMaxACLFileBytes) {
            result.status = ACLFileStatus::Unreadable;
            break;
        }
    }
    ::close(fd);
    return result;
}

bool WriteACLFile(const std::string& file, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    // The temporary name keeps the .~ACL~ extension, so directory listings
    // leave it out while it exists.
    std::string directory = DirectoryOf(file);
    // mkstemps replaces the six X characters and keeps the last six characters, the ".~ACL~"
    // suffix, as they are.
    std::string temp = directory + "/.~tmpXXXXXX.~ACL~";
    int fd = ::mkstemps(temp.data(), 6);
    if (fd < 0)
        return false;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    struct stat old {};
    // The new file takes the permission bits of the file it replaces, or 0644 when there is none
    // yet.
    mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
    // Permissions, contents and the flush to disk all come before the rename, so the rename only
    // ever exposes a complete file.
    bool ok = ::fchmod(fd, mode) == 0 && platform::WriteAll(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (ok)
        MarkHidden(fd);
    // A failed close counts as a failed write.
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(temp.c_str(), file.c_str()) != 0)
        ok = false;
    // On any failure the temporary file is removed and the target was never renamed over.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The directory sync's outcome is not checked; the replacement already took place.
    SyncDirectory(directory);
    return true;
}

bool DeleteACLFile(const std::string& file)
{
    // errno is looked at only when unlink failed; a file already absent counts as deleted.
    return ::unlink(file.c_str()) == 0 || errno == ENOENT;
}

bool ACLFileStamp::StillHolds(const ACLFileStamp& now) const
{
    // A list not read from a file holds whatever the file shows.
    if (kind == Kind::None)
        return true;
    // The whole stamp must match, kind included: a file replaced by rename shows a new inode, a
    // rewrite in place a new size or times, and a Missing stamp matches only another Missing one.
    return kind != Kind::Unsure && *this == now;
}

ACLFileStamp StampACLFile(const std::string& file)
{
    ACLFileStamp stamp;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        // Any other stat failure gives Unsure, which never holds, so the file is tried again at
        // the next request.
        stamp.kind = errno == ENOENT || errno == ENOTDIR ? ACLFileStamp::Kind::Missing : ACLFileStamp::Kind::Unsure;
        return stamp;
    }
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedSeconds = st.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = st.st_mtim.tv_nsec;
    stamp.changedSeconds = st.st_ctim.tv_sec;
    stamp.changedNanoseconds = st.st_ctim.tv_nsec;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Example: changed 1 second ago gives age 1 and Unsure; changed 3 seconds ago gives Present; a
    // change time more than 2 seconds in the future also counts as settled.
    std::int64_t age = static_cast<std::int64_t>(now.tv_sec) - stamp.changedSeconds;
    bool settled = age > kACLStampSettleSeconds || age < -kACLStampSettleSeconds;
    stamp.kind = settled ? ACLFileStamp::Kind::Present : ACLFileStamp::Kind::Unsure;
    return stamp;
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

unsigned ReadExtraAttributes(const std::string& file)
{
    char text[16] = {};
    long got = ::getxattr(file.c_str(), kAttributesXattrName, text, sizeof text - 1);
    // Text that is not a number parses as 0.
    return got > 0 ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 0;
}
