#include "platform/security.h"

#include "platform/descriptor_room.h"
#include "platform/pam_check.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

static_assert(std::is_same_v<uid_t, platform::UserId>);
static_assert(std::is_same_v<gid_t, platform::GroupId>);
static_assert(platform::kMaxLogonPasswordLength == PAM_MAX_RESP_SIZE);

namespace platform {

namespace {

// getpwnam_r's buffer grows to this at most; real entries need a few hundred bytes.
constexpr std::size_t kMaxPasswdBuffer = 1 << 20;
// The privileged id the real or saved uid must hold for a thread to switch.
constexpr uid_t kRootId = 0;

// The raw credential calls. glibc's wrappers would change every thread of the
// process; the system calls change only the calling thread.
long RawSetGroups(std::size_t n, const gid_t* groups) { return syscall(SYS_setgroups, n, groups); }
long RawSetResGid(gid_t r, gid_t e, gid_t s) { return syscall(SYS_setresgid, r, e, s); }
long RawSetResUid(uid_t r, uid_t e, uid_t s) { return syscall(SYS_setresuid, r, e, s); }
long RawGetResUid(uid_t* r, uid_t* e, uid_t* s) { return syscall(SYS_getresuid, r, e, s); }
long RawGetResGid(gid_t* r, gid_t* e, gid_t* s) { return syscall(SYS_getresgid, r, e, s); }
long RawGetGroups(int size, gid_t* groups) { return syscall(SYS_getgroups, size, groups); }

// An identity a thread can take: the effective ids and the group list.
struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

thread_local LogonTokenPtr t_current; // null: the thread runs as itself
thread_local Identity t_self{kNoId, kNoId, {}};

// An id of -1 would make the set*id calls keep the old one: a thread would
// "impersonate" while still root. The group count is left to the kernel.
bool TokenIsUsable(const LogonToken& token)
{
    return token.uid != kNoId && token.gid != kNoId;
}

int ReadThreadIdentity(Identity* out)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (RawGetResUid(&ruid, &euid, &suid) != 0 || RawGetResGid(&rgid, &egid, &sgid) != 0)
        return ImpersonationErrorFromErrno(errno);
    long n = RawGetGroups(0, nullptr);
    if (n < 0)
        return ImpersonationErrorFromErrno(errno);
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    n = RawGetGroups(static_cast<int>(groups.size()), groups.data());
    if (n < 0)
        return ImpersonationErrorFromErrno(errno);
    groups.resize(static_cast<std::size_t>(n));
    *out = Identity{euid, egid, std::move(groups)};
    return 0;
}

// Moves the calling thread to the target's effective ids. While the thread is
// someone else, root has to be regained first: setgroups and setresgid need
// the capabilities that only an effective uid of 0 brings back. Then groups
// and gid while still privileged, the uid last. Returns 0 or a Win32 number;
// on failure *changed tells whether the thread may be half switched, in which
// case the caller restores it.
std::atomic<SwitchFailure> g_switchFailure{nullptr};

int SwitchThreadTo(uid_t uid, gid_t gid, const gid_t* groups, std::size_t groupCount, bool* changed)
{
    *changed = false;
    if (SwitchFailure fails = g_switchFailure.load(std::memory_order_relaxed); fails && fails(uid)) [[unlikely]]
        return kErrorInternalError;
    uid_t ruid, euid, suid;
    if (RawGetResUid(&ruid, &euid, &suid) != 0)
        return ImpersonationErrorFromErrno(errno);
    if (euid != kRootId) {
        if (RawSetResUid(kNoId, kRootId, kNoId) != 0)
            return ImpersonationErrorFromErrno(errno);
        *changed = true;
    }
    if (RawSetGroups(groupCount, groups) != 0)
        return ImpersonationErrorFromErrno(errno);
    *changed = true;
    if (RawSetResGid(kNoId, gid, kNoId) != 0 || RawSetResUid(kNoId, uid, kNoId) != 0)
        return ImpersonationErrorFromErrno(errno);
    gid_t rgid, egid, sgid;
    if (RawGetResUid(&ruid, &euid, &suid) != 0 || RawGetResGid(&rgid, &egid, &sgid) != 0)
        return ImpersonationErrorFromErrno(errno);
    return euid == uid && egid == gid ? 0 : kErrorInternalError;
}

int SwitchThreadTo(const Identity& identity, bool* changed)
{
    return SwitchThreadTo(identity.uid, identity.gid, identity.groups.data(), identity.groups.size(), changed);
}

// A thread whose identity cannot be put back would go on serving requests
// with unknown rights; there is no safe way to continue.
[[noreturn]] void CredentialsLost(int code)
{
    std::fprintf(stderr, "velmora: a thread's credentials could not be restored (error %d)\n", code);
    std::abort();
}

// Puts the thread back after a failed switch: to the token it impersonated,
// or to itself when previous is null.
void RestoreThreadIdentity(const LogonTokenPtr& previous)
{
    bool changed = false;
    int code = previous ? SwitchThreadTo(previous->uid, previous->gid, previous->groups.data(),
                                         previous->groups.size(), &changed)
                        : SwitchThreadTo(t_self, &changed);
    if (code != 0)
        CredentialsLost(code);
}

// What a logon opens at once, at most: the check's socket pair and, when
// the checker must be started, its own pair, /dev/null and the pipe that
// reports a failed exec.
constexpr int kLogonDescriptors = 7;

// Whether the process lacks the descriptors a logon needs: without them
// the check cannot start, and that failure is no verdict on the password.
bool ShortOfDescriptors(int needed = kLogonDescriptors)
{
    int probes[kLogonDescriptors];
    int opened = 0;
    bool shortage = false;
    for (; opened < std::min(needed, kLogonDescriptors); ++opened) {
        probes[opened] = ::eventfd(0, EFD_CLOEXEC);
        if (probes[opened] < 0) {
            shortage = errno == EMFILE || errno == ENFILE;
            break;
        }
    }
    for (int i = 0; i < opened; ++i)
        ::close(probes[i]);
    return shortage;
}

// --- The account's ids ----------------------------------------------------

// getpwnam_r into a buffer that grows until the entry fits. Returns 0, or
// 1326 when there is no such account, or another Win32 number.
int LookUpAccount(const char* name, std::string* userName, uid_t* uid, gid_t* gid)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxPasswdBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0)
            return error == ENOMEM ? kErrorNoSystemResources : kErrorNoLogonServers;
        if (!found)
            return kErrorLogonFailure;
        *userName = found->pw_name;
        *uid = found->pw_uid;
        *gid = found->pw_gid;
        return 0;
    }
}

int LookUpGroups(const char* name, gid_t gid, std::vector<GroupId>* groups)
{
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        groups->assign(static_cast<std::size_t>(count), 0);
        int n = count;
        if (getgrouplist(name, gid, groups->data(), &n) >= 0) {
            groups->resize(static_cast<std::size_t>(n));
            return 0;
        }
        // n now says how many there are (glibc); a list that keeps growing is refused.
        if (n <= count || static_cast<std::size_t>(n) > kMaxLogonGroups)
            return kErrorInternalError;
        count = n;
    }
    return kErrorInternalError;
}

// Only root may check another account's password (pam_unix's helper enforces
// the same); a server that runs as a user may still verify that user.
bool MayLogOn(const char* user)
{
    uid_t ruid, euid, suid;
    if (RawGetResUid(&ruid, &euid, &suid) != 0)
        return false;
    if (ruid == kRootId || suid == kRootId)
        return true;
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int error = getpwuid_r(ruid, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxPasswdBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 && found && std::strcmp(found->pw_name, user) == 0;
    }
}

} // namespace

int ImpersonationErrorFromErrno(int error)
{
    switch (error) {
    case 0:
        return 0;
    case EPERM:
        return kErrorPrivilegeNotHeld;
    case EINVAL:
        return kErrorBadTokenType;
    case ENOMEM:
    case EAGAIN:
        return kErrorNoSystemResources;
    default:
        return kErrorInternalError;
    }
}

int LogonErrorFromPam(int pamResult)
{
    switch (pamResult) {
    case PAM_SUCCESS:
        return 0;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
        return kErrorLogonFailure;
    case PAM_CRED_INSUFFICIENT:
        return kErrorPrivilegeNotHeld;
    case PAM_AUTHINFO_UNAVAIL:
        return kErrorNoLogonServers;
    case PAM_MAXTRIES:
        return kErrorAccountLockedOut;
    case PAM_PERM_DENIED:
        return kErrorAccountRestriction;
    case PAM_ACCT_EXPIRED:
        return kErrorAccountExpired;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
        return kErrorPasswordExpired;
    case PAM_BUF_ERR:
        return kErrorNoSystemResources;
    default:
        return kErrorInternalError;
    }
}

int LogonUser(const char* user, const char* /*domain*/, const char* password, LogonTokenPtr* token,
              std::uint32_t* failDelayMs)
{
    if (failDelayMs)
        *failDelayMs = 0;
    if (!token)
        return kErrorBadTokenType;
    token->reset();
    if (!password)
        password = "";
    if (!user || !*user || std::strlen(user) > kMaxLogonNameLength ||
        std::strlen(password) > kMaxLogonPasswordLength)
        return kErrorLogonFailure;
    if (!MayLogOn(user))
        return kErrorPrivilegeNotHeld;

    // What the check opens in this process comes from the server's reserve
    // when clients hold every other descriptor (descriptor_room.h). A
    // refusal, or a failure to reach what the check needs, while the process
    // is out of descriptors all the same may be the shortage's doing.
    auto unchecked = [](int code) {
        return (code == kErrorLogonFailure || code == kErrorNoLogonServers || code == kErrorInternalError) &&
               ShortOfDescriptors();
    };
    std::string pamName;
    std::uint32_t delay = 0;
    int code = CheckPasswordApart(user, password, &pamName, &delay);
    if (failDelayMs)
        *failDelayMs = delay;
    if (code != 0) {
        if (unchecked(code)) {
            if (failDelayMs)
                *failDelayMs = 0;
            return kErrorNoSystemResources;
        }
        return code;
    }
    auto result = std::make_shared<LogonToken>();
    OpenWithReserve("a logon's account data", [&] {
        code = LookUpAccount(pamName.c_str(), &result->userName, &result->uid, &result->gid);
        if (code == 0)
            code = LookUpGroups(result->userName.c_str(), result->gid, &result->groups);
        if (code == 0 || !ShortOfDescriptors(1))
            return 0;
        errno = EMFILE;
        return -1;
    });
    if (code != 0)
        return unchecked(code) ? kErrorNoSystemResources : code;
    if (!TokenIsUsable(*result))
        return kErrorBadTokenType;
    *token = std::move(result);
    return 0;
}

int Impersonate(const LogonTokenPtr& token)
{
    if (!token || !TokenIsUsable(*token))
        return kErrorBadTokenType;
    if (token == t_current)
        return 0;
    if (!t_current) {
        // Taken afresh each time, so a process that changed its own identity
        // since the last impersonation is reverted to what it is now.
        int code = ReadThreadIdentity(&t_self);
        if (code != 0)
            return code;
    }
    bool changed = false;
    int code = SwitchThreadTo(token->uid, token->gid, token->groups.data(), token->groups.size(), &changed);
    if (code != 0) {
        if (changed)
            RestoreThreadIdentity(t_current);
        return code;
    }
    t_current = token;
    return 0;
}

int RevertToSelf()
{
    if (!t_current)
        return 0;
    bool changed = false;
    int code = SwitchThreadTo(t_self, &changed);
    if (code != 0) {
        // Staying the impersonated user is the safe side of a failed revert.
        if (changed)
            RestoreThreadIdentity(t_current);
        return code;
    }
    t_current.reset();
    return 0;
}

int RestoreImpersonation(const LogonTokenPtr& token)
{
    if (token == t_current)
        return 0;
    int code = token ? Impersonate(token) : RevertToSelf();
    if (code == 0)
        return 0;
    if (int self = RevertToSelf(); self != 0)
        CredentialsLost(self);
    return code;
}

void SetSwitchFailureForTesting(SwitchFailure fails) { g_switchFailure.store(fails); }

LogonTokenPtr CurrentImpersonation()
{
    return t_current;
}

const LogonToken* CurrentImpersonationPointer() { return t_current.get(); }

IdentityScope::IdentityScope(LogonTokenPtr token) : m_previous(t_current)
{
    if (token == t_current)
        return;
    m_result = token ? Impersonate(token) : RevertToSelf();
    m_changed = m_result == 0;
}

IdentityScope::~IdentityScope()
{
    if (!m_changed || m_previous == t_current)
        return;
    if (int code = m_previous ? Impersonate(m_previous) : RevertToSelf(); code != 0)
        CredentialsLost(code);
}

ChildCredentials::ChildCredentials(const LogonToken& token)
    : m_uid(token.uid), m_gid(token.gid), m_groups(token.groups), m_valid(TokenIsUsable(token))
{
}

int ChildCredentials::Apply() const noexcept
{
    if (!m_valid)
        return kErrorBadTokenType;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (RawGetResUid(&ruid, &euid, &suid) != 0)
        return ImpersonationErrorFromErrno(errno);
    // A child forked by an impersonating thread must be root again to drop
    // the groups and gids; the saved uid allows it.
    if (euid != kRootId && RawSetResUid(kNoId, kRootId, kNoId) != 0)
        return ImpersonationErrorFromErrno(errno);
    if (RawSetGroups(m_groups.size(), m_groups.data()) != 0 || RawSetResGid(m_gid, m_gid, m_gid) != 0 ||
        RawSetResUid(m_uid, m_uid, m_uid) != 0)
        return ImpersonationErrorFromErrno(errno);
    if (RawGetResUid(&ruid, &euid, &suid) != 0 || RawGetResGid(&rgid, &egid, &sgid) != 0)
        return ImpersonationErrorFromErrno(errno);
    if (ruid != m_uid || euid != m_uid || suid != m_uid || rgid != m_gid || egid != m_gid || sgid != m_gid)
        return kErrorInternalError;
    return 0;
}

} // namespace platform
