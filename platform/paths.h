#pragma once
// Where the system keeps its files on Linux.
//   state directory: $VELMORA_HOME, else /var/lib/velmora for root and
//                    $XDG_STATE_HOME/velmora (default ~/.local/state/velmora) otherwise;
//                    it stands where the original put things in the Windows directory.
//   log directory:   $VELMORA_LOG_DIR, else <state directory>/log
//   TEMP:            $TEMP, else $TMPDIR, else /tmp

#include <cstdint>
#include <string>

namespace platform {

std::string StateDirectory();
// The state directory no variable moved: where the default service keeps
// its hive.
std::string DefaultStateDirectory();
std::string LogDirectory();
std::string TempDirectory();

// Creates the directory and every missing parent (mode 0700 for the state
// tree, as it holds the hive). Returns 0 or the errno of the failing mkdir.
int CreateDirectories(const std::string& path, unsigned mode = 0755);

// A program run from an installed tree (PREFIX/bin or PREFIX/sbin) whose
// environment names no hive, state or run folder takes them from the
// install's environment file, the one its service unit reads, so that a
// shell or a desktop entry finds the installed service as it runs. The file
// is taken only when it is the running user's (root's for root) and nobody
// else may write it; one set aside (another user's only for root) is named
// on standard error, after program. Returns the file taken, or "" when
// none was.
std::string AdoptInstalledEnvironment(const char* program);

// Whether no one but root or account may write the file at path: a regular
// file (a link is followed) owned by one of them, with no write bit for its
// group or others. Root takes settings, and code they name, only from such.
bool OnlyRootOrAccountMayWrite(const std::string& path, std::uint32_t account);

// The install's folder of helper programs (PREFIX/libexec/velmora) when
// this program runs from an install's program folder, else "".
std::string InstalledHelperFolder();

// Joins two path pieces with exactly one '/'.
std::string JoinPath(const std::string& left, const std::string& right);

} // namespace platform
