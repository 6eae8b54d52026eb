#pragma once
// NT logon, impersonation and children started as a user.
//
// A logon is a PAM authentication (service "velmora") followed by the
// account check; its result is a LogonToken: the account's name, uid, gid
// and groups, immutable and shared, so a thread record can point to it.
//
// Impersonation changes only the CALLING THREAD's effective credentials.
// Linux keeps credentials per thread; glibc's setuid family hides that by
// changing every thread of the process, so this layer makes the raw system
// calls. The real and saved ids stay as they were (root, for a server), which
// is what lets a thread go back. Threads inherit the credentials of the thread
// that creates them, so the servers start every thread with StartThread,
// which starts it as the process itself whoever the caller impersonates.
//
// Every function reports a Win32 number (0 on success); errno and PAM codes
// never leave this layer.

#include "platform/heap.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

// The Win32 numbers the logon layer reports.
inline constexpr int kErrorNoLogonServers = 1311;     // the PAM stack could not reach its account data
inline constexpr int kErrorPrivilegeNotHeld = 1314;   // the process lacks the right (it is not root)
inline constexpr int kErrorLogonFailure = 1326;       // unknown user name or bad password
inline constexpr int kErrorAccountRestriction = 1327; // the account rules refuse this logon
inline constexpr int kErrorPasswordExpired = 1330;    // the password has expired or must be changed
inline constexpr int kErrorBadTokenType = 1349;       // a null or malformed token
inline constexpr int kErrorInternalError = 1359;      // the PAM stack or a system call failed
inline constexpr int kErrorNoSystemResources = 1450;  // out of memory, descriptors or another resource
inline constexpr int kErrorTimeout = 1460;            // the logon's turn did not come in time
inline constexpr int kErrorAccountExpired = 1793;     // the account's expiry date has passed
inline constexpr int kErrorAccountLockedOut = 1909;   // too many failed attempts

using UserId = std::uint32_t;
using GroupId = std::uint32_t;

// Names longer than the kernel's login-name limit cannot be accounts.
inline constexpr std::size_t kMaxLogonNameLength = 256;
// PAM's own cap on one answer (PAM_MAX_RESP_SIZE); a longer text is never a password.
inline constexpr std::size_t kMaxLogonPasswordLength = 512;
// The most groups setgroups(2) accepts (NGROUPS_MAX).
inline constexpr std::size_t kMaxLogonGroups = 65536;
// (uid_t)-1 means "leave unchanged" to the set*id calls, so it is never an identity.
inline constexpr std::uint32_t kNoId = 0xFFFFFFFFu;

struct LogonToken {
    std::string userName;
    UserId uid = kNoId;
    GroupId gid = kNoId;
    std::vector<GroupId> groups; // every group of the account, the primary one included
};
using LogonTokenPtr = std::shared_ptr<const LogonToken>;

// Authenticates user with password through PAM and checks that the account
// may log on now. On success *token holds the account (the name as PAM and the
// user database spell it) and 0 is returned; otherwise *token is null and the
// result is 1326 for an unknown name or a bad password (a locked password
// fails the same way, so nothing tells which accounts exist), 1327 refused by
// account rules, 1330 password expired, 1793 account expired, 1909 locked out,
// 1311 account data unreachable, 1314 when a process that is not root asks for
// another user than its own, 1359/1450 when PAM itself fails.
// domain is ignored: Linux accounts have no domain part, and whatever the
// system's PAM stack consults (local files, LDAP...) decides alone.
// The PAM stack never waits on a terminal, and a failed attempt returns at
// once: the delay the stack asks for a failure (pam_unix's, pam_faildelay's)
// is not slept here, where it would hold every logon queued behind this one,
// but reported in *failDelayMs (when given; 0 when none was asked), for the
// caller to hold only the client that failed.
// 1450 when the process is out of descriptors (and the server's reserve,
// descriptor_room.h, has none to give), before the check or after a
// failure that the shortage may have caused: no password is called wrong
// because PAM could not open what it needs.
// PAM runs through the service VELMORA_PAM_SERVICE names ("velmora" when
// unset), in a process of its own per check (pam_check.h), forked by a
// checker that runs as the process itself, whatever the calling thread
// impersonates: several logons run at once, and no two share a module's
// state, whether its modules are safe in threads or not. 1359 when the
// checker cannot be run.
int LogonUser(const char* user, const char* domain, const char* password, LogonTokenPtr* token,
              std::uint32_t* failDelayMs = nullptr);

// The calling thread runs as token's account (effective uid, gid and groups)
// until RevertToSelf or the next Impersonate. Impersonating the token the
// thread already runs as costs nothing, so a fiber scheduler may re-apply on
// every resume. A failure restores the identity the thread had before and
// reports 1314 (not root: nothing is changed), 1349 (null token, an id of -1,
// too many groups) or 1359.
int Impersonate(const LogonTokenPtr& token);
// The calling thread runs as itself again (its identity before its first
// Impersonate). Without an impersonation this does nothing and returns 0.
int RevertToSelf();
// The token the calling thread impersonates, null when it runs as itself.
LogonTokenPtr CurrentImpersonation();
// The same without taking a reference, for a scheduler that compares it on
// every switch.
const LogonToken* CurrentImpersonationPointer();

// Gives the calling thread back an identity it held before, token's or its
// own when token is null, for work meant for that identity: 0 when done.
// Otherwise the thread is made itself and the Win32 number returned: the
// work must not go on, under another user's ids nor the process's. A thread
// that cannot be made itself either ends the process, as IdentityScope does.
int RestoreImpersonation(const LogonTokenPtr& token);

// How a test meets a failed switch: while set, a switch of a thread to a
// uid for which fails(uid) is true fails (1359) without changing the thread.
using SwitchFailure = bool (*)(UserId uid);
void SetSwitchFailureForTesting(SwitchFailure fails);

// For its life the calling thread runs as token, or as itself when token is
// null; then as it did before. Result() says whether the switch was made
// (0) or why not (the Win32 number of Impersonate or RevertToSelf: the
// thread is then as it was, and the work meant for the identity must not
// run). A thread that cannot be put back at the end would go on with rights
// that are not its own: the process ends instead.
class IdentityScope {
public:
    explicit IdentityScope(LogonTokenPtr token);
    ~IdentityScope();
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;
    int Result() const { return m_result; }

private:
    LogonTokenPtr m_previous;
    bool m_changed = false;
    int m_result = 0;
};

// The one way the servers start a thread: it runs as the process itself,
// whatever the calling thread impersonates. Begun as the caller's user, a
// thread would take that user for itself, and every RevertToSelf on it would
// go back to the user. Its start record (the arguments, kept until the
// thread ends) comes from the shared heap: begun from a fiber, it would sit
// on the fiber's own heap, gone with the fiber while the thread still runs.
// The arguments are std::thread's; throws std::system_error as it does, and
// when the caller cannot step out of its impersonation for the start.
template <class... Args>
std::thread StartThread(Args&&... args)
{
    IdentityScope self(nullptr);
    if (self.Result() != 0)
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    SharedHeapScope shared;
    return std::thread(std::forward<Args>(args)...);
}

// The errno -> Win32 table of the credential calls, and the PAM result ->
// Win32 table of the logon.
int ImpersonationErrorFromErrno(int error);
int LogonErrorFromPam(int pamResult);

// Everything a child needs to become the token's user between fork and exec,
// prepared before the fork (Apply allocates nothing).
class ChildCredentials {
public:
    explicit ChildCredentials(const LogonToken& token);

    // In the child, after fork: sets the groups, then all three gids, then all
    // three uids to the token's, so the child cannot regain root, and checks
    // the result. Async-signal-safe. Works from an impersonating thread too.
    // A non-zero result (the Win32 number) means the child must _exit without
    // exec: its credentials may be anything.
    int Apply() const noexcept;

    UserId Uid() const { return m_uid; }
    GroupId Gid() const { return m_gid; }

private:
    UserId m_uid;
    GroupId m_gid;
    std::vector<GroupId> m_groups;
    bool m_valid;
};

} // namespace platform
