/*
 * Keeps service entries as registry keys under the services key and turns them into systemd units.
 * Create checks its input and writes an entry's values inside one transaction; Delete removes the
 * entry and, when the service is not running, its status, socket and lock files; QueryConfig,
 * Exists and List read the entries back. SplitCommandLine and JoinCommandLine convert between a
 * command line and its arguments, with matching backslash and quote rules. WriteSystemdUnit
 * re-splits an entry's image path, escapes every piece for unit syntax and replaces the unit file
 * through a temporary file.
 */
#include "platform/service_database.h"

#include "platform/ascii.h"
#include "platform/paths.h"
#include "platform/registry.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool HasLineBreakOrNul(std::string_view text)
{
    // The explicit length 3 puts the NUL into the set; a plain literal would end at it and leave
    // only "\r\n".
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool HasControlCharacter(std::string_view text)
{
    // The cast makes bytes of 0x80 and above count as ordinary text; tab counts as a control
    // character.
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

int OpenServicesKey(RegistryKey& key, bool create)
{
    const RegistryKey& root = RegistryKey::LocalMachine();
    // Only Create passes create as true; every reader opens the key and fails if it is missing.
    return create ? root.Create(kServicesKeyPath, key) : root.Open(kServicesKeyPath, key);
}

// Registry "not found" means no such service for every caller here.
int NotFoundIsMissingService(int code)
{
    return code == kErrorFileNotFound ? kErrorServiceDoesNotExist : code;
}

std::string Env(const char* name)
{
    // An unset variable and an empty one both give an empty string.
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::string();
}

// A unit file name: the name folded to lower case with every byte outside
// [a-z0-9:_.-] (and a leading '.') written as \xNN, as systemd escapes names.
std::string UnitFileName(std::string_view name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = LowerAscii(name[i]);
        // For example "My Svc" becomes "my\x20svc.service", and ".x" becomes "\x2ex.service"
        // because only a dot after the first byte is kept as is.
        bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-' ||
                     (c == '.' && i > 0);
        if (plain) {
            out.push_back(c);
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += "\\x";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out + ".service";
}

// Specifiers and variables are expanded in unit texts; ours are literal.
std::string EscapeUnitText(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // "50% CPU" becomes "50%% CPU"; a control character becomes a space, so the text stays on
        // its one line.
        if (c == '%')
            out += "%%";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            out.push_back(' ');
        else
            out.push_back(c);
    }
    return out;
}

std::string QuoteExecArgument(std::string_view argument)
{
    std::string out = "\"";
    for (char c : argument) {
        // "a$b" becomes "\"a$$b\"", so neither a specifier nor a variable reference survives
        // expansion.
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '%': out += "%%"; break;
        case '$': out += "$$"; break;
        default: out.push_back(c);
        }
    }
    return out + "\"";
}

// Environment= takes C-style quoting and expands specifiers, not variables.
std::string QuoteEnvironmentAssignment(std::string_view assignment)
{
    // Unlike QuoteExecArgument, '$' is not doubled here.
    std::string out = "\"";
    for (char c : assignment) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '%': out += "%%"; break;
        default: out.push_back(c);
        }
    }
    return out + "\"";
}

// Where the hive, the run folder and the data sources are: the unit starts
// the service with what the installing shell had, so it serves the hive its
// entry was written in. Relative paths would name other files from '/'.
std::string UnitEnvironmentLines()
{
    static const char* const kNames[] = {"VELMORA_HOME", "VELMORA_REGISTRY", "VELMORA_RUN_DIR", "ODBCSYSINI",
                                         "ODBCINI", "VELMORA_LOG_DIR"};
    std::string lines;
    for (const char* name : kNames) {
        // A value with a control character is dropped rather than altered, so it cannot break the
        // line it would go on.
        std::string value = Env(name);
        if (value.empty() || HasControlCharacter(value))
            continue;
        std::error_code error;
        // With the current directory /home/u, "data/../hive" becomes "/home/u/hive"; when
        // absolute() fails, the raw value is written.
        std::filesystem::path absolute = std::filesystem::absolute(value, error);
        if (!error)
            value = absolute.lexically_normal().string();
        lines += "Environment=" + QuoteEnvironmentAssignment(std::string(name) + "=" + value) + "\n";
    }
    return lines;
}

int WriteFileReplacing(const std::string& path, const std::string& text)
{
    // The process id in the name keeps two processes from writing the same temporary file.
    std::string temporary = path + "." + std::to_string(::getpid()) + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ServiceErrorFromErrno(errno);
    ::fchmod(fd, 0644);
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns zero is taken as EIO, so the loop cannot spin without making
        // progress.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The contents are flushed before the rename, and the rename puts the finished file in place
    // in one step, so the path holds either the old text or the new text.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    ::close(fd);
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    // On any failure the temporary file is removed and the target path keeps its old file, if it
    // had one.
    if (error != 0) {
        ::unlink(temporary.c_str());
        return ServiceErrorFromErrno(error);
    }
    return kServiceOk;
}

} // namespace

int ServiceDatabase::Create(std::string_view name, std::string_view displayName, std::string_view imagePath,
                            std::uint32_t startType, const std::vector<std::string>& dependencies)
{
    if (int code = ValidateServiceName(name); code != kServiceOk)
        return code;
    // A line break or NUL in the image path or display name is refused before the transaction
    // opens.
    if (imagePath.empty() || HasLineBreakOrNul(imagePath) || HasLineBreakOrNul(displayName))
        return kErrorInvalidParameter;
    if (startType != kServiceAutoStart && startType != kServiceDemandStart && startType != kServiceDisabled)
        return kErrorInvalidParameter;
    for (const std::string& dependency : dependencies)
        if (ValidateServiceName(dependency) != kServiceOk)
            return kErrorInvalidParameter;

    // The test for an existing entry and the writes are one transaction, so
    // two installers at once give one entry and one kErrorServiceExists.
    RegistryTransaction transaction;
    if (transaction.Status() != kErrorSuccess)
        return transaction.Status();
    RegistryKey services;
    if (int code = OpenServicesKey(services, true); code != kErrorSuccess)
        return code;
    RegistryKey entry;
    // Every early return from here on skips Commit.
    if (services.Open(name, entry) == kErrorSuccess)
        return kErrorServiceExists;
    if (int code = services.Create(name, entry); code != kErrorSuccess)
        return code;
    // An empty display name falls back to the service name.
    std::string shown(displayName.empty() ? name : displayName);
    int code = entry.SetDword("Type", kServiceWin32OwnProcess);
    if (code == kErrorSuccess)
        code = entry.SetDword("Start", startType);
    if (code == kErrorSuccess)
        code = entry.SetDword("ErrorControl", kServiceErrorNormal);
    if (code == kErrorSuccess)
        code = entry.SetString("ImagePath", imagePath, kRegExpandSz);
    if (code == kErrorSuccess)
        code = entry.SetString("DisplayName", shown);
    // The value is written only for a non-empty list; QueryConfig then gives no dependencies.
    if (code == kErrorSuccess && !dependencies.empty())
        code = entry.SetMultiString("DependOnService", dependencies);
    if (code == kErrorSuccess)
        code = entry.SetString("ObjectName", "LocalSystem");
    if (code != kErrorSuccess)
        return code;
    return transaction.Commit();
}

int ServiceDatabase::Delete(std::string_view name)
{
    if (int code = ValidateServiceName(name); code != kServiceOk)
        return code;
    RegistryKey services;
    if (int code = OpenServicesKey(services, false); code != kErrorSuccess)
        return NotFoundIsMissingService(code);
    // A missing services key or entry gives kErrorServiceDoesNotExist, not the registry's
    // not-found code.
    if (int code = services.DeleteTree(name); code != kErrorSuccess)
        return NotFoundIsMissingService(code);
    // A running service keeps its files until it stops; a stopped one's
    // leftovers would otherwise outlive the entry.
    if (!IsServiceProcessRunning(name)) {
        ::unlink(ServiceStatusPath(name).c_str());
        ::unlink(ServiceSocketPath(name).c_str());
        ::unlink(ServiceLockPath(name).c_str());
    }
    return kServiceOk;
}

int ServiceDatabase::QueryConfig(std::string_view name, ServiceConfig& config)
{
    if (int code = ValidateServiceName(name); code != kServiceOk)
        return code;
    RegistrySnapshot snapshot;
    RegistryKey services;
    if (int code = OpenServicesKey(services, false); code != kErrorSuccess)
        return NotFoundIsMissingService(code);
    RegistryKey entry;
    if (int code = services.Open(name, entry); code != kErrorSuccess)
        return NotFoundIsMissingService(code);

    ServiceConfig result;
    std::string path;
    // The name comes from the key's own path, after its last backslash; with no backslash, rfind
    // gives npos and npos + 1 is 0, so the whole path is used.
    if (entry.QueryPath(path) == kErrorSuccess)
        result.name = path.substr(path.rfind('\\') + 1);
    else
        result.name = std::string(name);
    // Each of these results is ignored, so a missing value keeps ServiceConfig's default.
    entry.QueryString("DisplayName", result.displayName);
    entry.QueryString("ImagePath", result.imagePath);
    entry.QueryDword("Type", result.serviceType);
    entry.QueryDword("Start", result.startType);
    entry.QueryDword("ErrorControl", result.errorControl);
    entry.QueryString("ObjectName", result.account);
    RegistryValue dependencies;
    // The bytes are split at each NUL and empty pieces are skipped: "a\0b\0\0" gives {"a", "b"},
    // and a last piece with no terminator is still kept.
    if (entry.QueryValue("DependOnService", dependencies) == kErrorSuccess) {
        std::string item;
        for (std::uint8_t byte : dependencies.data) {
            if (byte != 0) {
                item.push_back(static_cast<char>(byte));
            } else if (!item.empty()) {
                result.dependencies.push_back(item);
                item.clear();
            }
        }
        if (!item.empty())
            result.dependencies.push_back(item);
    }
    // config is written only on success.
    config = std::move(result);
    return kServiceOk;
}

bool ServiceDatabase::Exists(std::string_view name)
{
    // An invalid name reads as absent instead of giving an error code.
    if (ValidateServiceName(name) != kServiceOk)
        return false;
    RegistryKey services, entry;
    return OpenServicesKey(services, false) == kErrorSuccess && services.Open(name, entry) == kErrorSuccess;
}

std::vector<std::string> ServiceDatabase::List()
{
    std::vector<std::string> names;
    RegistrySnapshot snapshot;
    RegistryKey services;
    // A missing services key gives an empty list; enumeration stops at the first index that fails.
    if (OpenServicesKey(services, false) != kErrorSuccess)
        return names;
    std::string name;
    for (std::uint32_t index = 0; services.EnumKey(index, name) == kErrorSuccess; ++index)
        names.push_back(name);
    return names;
}

std::vector<std::string> SplitCommandLine(std::string_view line)
{
    std::vector<std::string> arguments;
    // Only spaces and tabs outside quotes separate arguments; an empty or blank line gives no
    // arguments.
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= n)
            break;
        std::string argument;
        bool quoted = false;
        while (i < n) {
            char c = line[i];
            if ((c == ' ' || c == '\t') && !quoted)
                break;
            if (c == '\\') {
                std::size_t run = 0;
                while (i + run < n && line[i + run] == '\\')
                    ++run;
                // Backslashes are halved only before a quote, and an odd count also makes that
                // quote literal: a\"b gives a"b, while a\\"b c" gives a\b c. Other backslashes, as
                // in C:\dir\x, are kept as written.
                if (i + run < n && line[i + run] == '"') {
                    argument.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        argument.push_back('"');
                        i += run + 1;
                    } else {
                        i += run;
                    }
                } else {
                    argument.append(run, '\\');
                    i += run;
                }
                continue;
            }
            if (c == '"') {
                // Inside quotes, a doubled quote gives one literal quote and keeps the quoted run
                // open.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    argument.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            argument.push_back(c);
            ++i;
        }
        // An argument is pushed even when it is empty, so "" on its own gives one empty argument.
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

std::string JoinCommandLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty())
            line.push_back(' ');
        // A non-empty argument without space, tab or quote is written bare; others are quoted so
        // that SplitCommandLine returns them unchanged.
        if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
            line += argument;
            continue;
        }
        line.push_back('"');
        std::size_t backslashes = 0;
        for (char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are doubled only where a quote follows them.
            line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
            backslashes = 0;
            line.push_back(c);
        }
        line.append(backslashes * 2, '\\');
        line.push_back('"');
    }
    return line;
}

bool SystemdIsRunning()
{
    struct stat info {};
    // lstat means a symbolic link at this path does not count, only a real directory.
    return ::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

std::string SystemdUnitDirectory()
{
    // For other users the unit goes to XDG_CONFIG_HOME/systemd/user or HOME/.config/systemd/user
    // (/tmp/.config/systemd/user when HOME is empty).
    if (::geteuid() == 0)
        return "/etc/systemd/system";
    std::string config = Env("XDG_CONFIG_HOME");
    if (config.empty())
        config = JoinPath(Env("HOME").empty() ? std::string("/tmp") : Env("HOME"), ".config");
    return JoinPath(config, "systemd/user");
}

std::string SystemdUnitText(const ServiceConfig& config)
{
    std::string exec;
    // Each argument is split from the stored image path and then quoted for ExecStart, so any
    // quoting in the stored command line is not carried over.
    for (const std::string& argument : SplitCommandLine(config.imagePath)) {
        if (!exec.empty())
            exec.push_back(' ');
        exec += QuoteExecArgument(argument);
    }
    std::string text = "[Unit]\n";
    text += "Description=" + EscapeUnitText(config.displayName.empty() ? config.name : config.displayName) + "\n";
    text += "After=network-online.target\nWants=network-online.target\n\n";
    text += "[Service]\n";
    // The dispatcher says READY=1 once the service reports running.
    text += "Type=notify\nNotifyAccess=main\n";
    text += UnitEnvironmentLines();
    text += "ExecStart=" + exec + "\n";
    text += "KillSignal=SIGTERM\n";
    // A stop may take the service's own 60-second watchdog and a little more.
    text += "TimeoutStopSec=75\n";
    // Only an auto-start entry gets an [Install] section; the target follows the same root test
    // that SystemdUnitDirectory uses.
    if (config.startType == kServiceAutoStart) {
        text += "\n[Install]\n";
        text += ::geteuid() == 0 ? "WantedBy=multi-user.target\n" : "WantedBy=default.target\n";
    }
    return text;
}

int WriteSystemdUnit(const ServiceConfig& config, const std::string& directory, std::string* unitPath)
{
    if (int code = ValidateServiceName(config.name); code != kServiceOk)
        return code;
    // A line break in the command would start a directive of its own.
    if (HasControlCharacter(config.imagePath) || SplitCommandLine(config.imagePath).empty())
        return kErrorInvalidParameter;
    if (int error = CreateDirectories(directory, 0755); error != 0)
        return ServiceErrorFromErrno(error);
    std::string path = JoinPath(directory, UnitFileName(config.name));
    // The file name comes from config.name, so two entries whose names differ only in case share
    // one unit file.
    if (int code = WriteFileReplacing(path, SystemdUnitText(config)); code != kServiceOk)
        return code;
    // unitPath is optional and is set only when the file has been written.
    if (unitPath)
        *unitPath = path;
    return kServiceOk;
}

} // namespace platform
