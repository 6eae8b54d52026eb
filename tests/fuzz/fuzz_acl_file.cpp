// Feeds arbitrary bytes as a .~ACL~ file to the reader of access-list files
// and evaluates the lines read for a request. Checks: every line kept is
// trimmed, not empty, no comment and within the line cap; the verdict is
// allow, reject or none; and a list lost at its first line refuses.

#include "config/access_list.h"
#include "config/acl_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One file in memory for the whole run, rewritten for each input.
int MemoryFile()
{
    static const int fd = ::memfd_create("fuzz.~ACL~", MFD_CLOEXEC);
    return fd;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = MemoryFile();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    ACLFileContents contents = ReadACLFile("/proc/self/fd/" + std::to_string(fd));
    if (contents.status == ACLFileStatus::Missing)
        std::abort();
    for (const std::string& line : contents.lines) {
        if (line.empty() || line.size() > kMaxACLLineBytes || IsBlank(line.front()) || IsBlank(line.back()) ||
            line.front() == '/' || line.front() == ';')
            std::abort();
        static_cast<void>(CAccessLine::Parse(line));
    }
    const std::size_t unreadableAt =
        contents.status == ACLFileStatus::Unreadable ? contents.lines.size() : CAccessList::kReadable;
    // Not a dotted address: no host name is looked up for it.
    for (const char* access : {"GET", "PUT", "EXEC"}) {
        int verdict = CAccessList::Evaluate(contents.lines, unreadableAt, access, "guest", "client.invalid",
                                            nullptr, nullptr);
        if (verdict < -1 || verdict > 1)
            std::abort();
    }
    if (CAccessList::Evaluate(contents.lines, 0, "GET", "guest", "client.invalid", nullptr, nullptr) != 0)
        std::abort();
    return 0;
}
