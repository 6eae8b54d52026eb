#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// The install's folders relative to its prefix, as GNUInstallDirs named them.
#ifndef VELMORA_INSTALL_BINDIR
#define VELMORA_INSTALL_BINDIR "bin"
#endif
#ifndef VELMORA_INSTALL_SBINDIR
#define VELMORA_INSTALL_SBINDIR "sbin"
#endif
#ifndef VELMORA_INSTALL_PREFIX
#define VELMORA_INSTALL_PREFIX "/usr/local"
#endif
#ifndef VELMORA_INSTALL_LIBEXECDIR
#define VELMORA_INSTALL_LIBEXECDIR "libexec"
#endif
#ifndef VELMORA_INSTALL_SYSCONFDIR
#define VELMORA_INSTALL_SYSCONFDIR "etc"
#endif

namespace platform {

namespace {

// The variables that say where a service is found: one given means the
// caller chose its service.
const char* const kLocationVariables[] = {"VELMORA_REGISTRY", "VELMORA_HOME", "VELMORA_RUN_DIR"};
const char* const kAdoptedVariables[] = {"VELMORA_REGISTRY", "VELMORA_HOME", "VELMORA_RUN_DIR", "VELMORA_LOG_DIR",
                                         "ODBCSYSINI", "ODBCINI"};

bool EndsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The prefix this program was installed under, or "" when it does not run
// from an install's program folder (a build tree, say).
std::string InstalledPrefix()
{
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    std::string folder = self.parent_path().lexically_normal().string();
    for (std::string_view dir : {VELMORA_INSTALL_BINDIR, VELMORA_INSTALL_SBINDIR}) {
        if (dir.empty() || dir.front() == '/') {
            if (folder == dir)
                return VELMORA_INSTALL_PREFIX;
            continue;
        }
        std::string tail = "/" + std::string(dir);
        if (EndsWith(folder, tail)) {
            std::string prefix = folder.substr(0, folder.size() - tail.size());
            return prefix.empty() ? "/" : prefix;
        }
    }
    return {};
}

// The configuration folder for a prefix, as GNUInstallDirs makes it
// absolute: /usr and / keep it at the top, /opt/NAME under /etc/opt/NAME.
std::string ConfigurationFolder(const std::string& prefix)
{
    std::string dir = VELMORA_INSTALL_SYSCONFDIR;
    if (!dir.empty() && dir.front() == '/')
        return dir;
    if (prefix == "/" || prefix == "/usr")
        return "/" + dir;
    if (prefix.rfind("/opt/", 0) == 0 && prefix.rfind("/opt/homebrew/", 0) != 0)
        return "/" + dir + prefix;
    return JoinPath(prefix, dir);
}

std::string Unquoted(std::string value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

} // namespace

bool OnlyRootOrAccountMayWrite(const std::string& path, std::uint32_t account)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == account) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string InstalledHelperFolder()
{
    std::string prefix = InstalledPrefix();
    if (prefix.empty())
        return {};
    std::string dir = VELMORA_INSTALL_LIBEXECDIR;
    return JoinPath(!dir.empty() && dir.front() == '/' ? dir : JoinPath(prefix, dir), "velmora");
}

std::string AdoptInstalledEnvironment(const char* program)
{
    for (const char* name : kLocationVariables)
        if (const char* value = std::getenv(name); value && *value)
            return {};
    std::string prefix = InstalledPrefix();
    if (prefix.empty())
        return {};
    std::string path = JoinPath(ConfigurationFolder(prefix), "velmora/velmora.env");
    // Where the hive is comes from this file: only one that no other user
    // can write. One set aside says why, or the tools would only say that
    // the running service does not exist. A user's own places stay theirs
    // beside another user's install without a word.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return {};
    const uid_t self = ::geteuid();
    if (st.st_uid != self && self != 0)
        return {};
    const char* refusal = nullptr;
    if (st.st_uid != self)
        refusal = "it belongs to another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refusal = "its group or others may write it";
    if (refusal) {
        std::fprintf(stderr, "%s: the install's environment file %s is not used: %s.\n", program, path.c_str(),
                     refusal);
        return {};
    }
    std::ifstream in(path);
    std::string line;
    bool adopted = false;
    while (std::getline(in, line)) {
        std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        for (const char* known : kAdoptedVariables) {
            if (name != known)
                continue;
            std::string value = Unquoted(line.substr(equals + 1));
            if (!value.empty() && ::setenv(known, value.c_str(), 0) == 0)
                adopted = true;
        }
    }
    return adopted ? path : std::string();
}

} // namespace platform
