/*
 * Tests the platform logon, impersonation and child-credential code against a real PAM account, so
 * the process must run as root. `SetUpTestSuite` creates one account per test process with
 * `tools/test-account.sh` and records its uid and gid, or a skip or failure reason that `SetUp`
 * reports before every case. Per-thread identity is read back from `/proc/thread-self/status`
 * through `ParseStatus`, and `RunProgram` starts programs with or without `ChildCredentials` to
 * see what a child really gets. `TearDown` reverts the thread after every case, so each test
 * starts as root.
 */
#include "platform/security.h"
#include "platform/logon.h"

#include "eventually.h"
#include "test_account.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::LogonToken;
using platform::LogonTokenPtr;

// The effective ids the kernel reports for the calling thread alone.
struct ThreadIds {
    // Each vector keeps the numbers in the order the status line lists them, and `gids` uses the
    // same four positions as `uids`.
    std::vector<unsigned> uids; // real, effective, saved, file system
    std::vector<unsigned> gids;
    std::vector<unsigned> groups;
};

// Reads whitespace-separated unsigned numbers until the first token that is not one. For example
// "\t0\t1000\t0\t1000" gives {0, 1000, 0, 1000}, and an empty tail gives an empty vector.
std::vector<unsigned> ParseIds(const std::string& line)
{
    std::istringstream in(line);
    std::vector<unsigned> ids;
    unsigned id;
    while (in >> id)
        ids.push_back(id);
    return ids;
}

// `rfind(prefix, 0) == 0` is a starts-with test, and a later line with the same prefix overwrites
// an earlier one. A missing line leaves its vector empty.
ThreadIds ParseStatus(std::istream& in)
{
    ThreadIds ids;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) == 0)
            ids.uids = ParseIds(line.substr(4));
        else if (line.rfind("Gid:", 0) == 0)
            ids.gids = ParseIds(line.substr(4));
        else if (line.rfind("Groups:", 0) == 0) {
            // Sorting makes the group list comparable with `Sorted(token->groups)` whatever order
            // the kernel or the token uses.
            ids.groups = ParseIds(line.substr(7));
            std::sort(ids.groups.begin(), ids.groups.end());
        }
    }
    return ids;
}

// The thread-self entry shows the calling thread's credentials, which differ from other threads'
// while this one impersonates.
ThreadIds ReadThreadIds()
{
    std::ifstream in("/proc/thread-self/status");
    return ParseStatus(in);
}

// Sorts and drops duplicates, so {1000, 27, 1000} becomes {27, 1000}, the same shape as
// `ParseStatus`'s sorted groups.
std::vector<unsigned> Sorted(const std::vector<platform::GroupId>& groups)
{
    std::vector<unsigned> out(groups.begin(), groups.end());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The open runs under the calling thread's current identity, and any failure, for whatever reason,
// counts as not readable.
bool CanOpen(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// Reads until end of file or an error other than `EINTR`. The 64 KiB cap is checked before each
// read, so the result can exceed it by less than one buffer.
std::string ReadAll(int fd)
{
    constexpr std::size_t kMaxOutput = 1 << 16;
    std::string out;
    char buffer[4096];
    while (out.size() < kMaxOutput) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // An interrupted read is retried instead of being taken as the end of output.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Runs argv (no shell) and returns its exit status and what it printed. With
// credentials it does what a process layer does to start a program as a user:
// prepared before the fork, applied in the child, exec only when that worked.
int RunProgram(const std::vector<std::string>& args, std::string* output,
               const platform::ChildCredentials* credentials = nullptr)
{
    // Both ends are close-on-exec. `dup2` gives descriptor 1 without that flag, so the exec'd
    // program keeps only its stdout on the pipe.
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Only stdout is captured; stderr stays the test's own.
        dup2(pipes[1], 1);
        // 126 marks a failed `Apply` apart from 127 for a failed exec, and
        // `ChildStartedAsTheUserHasOnlyItsIds` relies on 126.
        if (credentials && credentials->Apply() != 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent must drop its write end, or `ReadAll` would never see end of file while the
    // parent itself still holds a writer.
    close(pipes[1]);
    std::string text = ReadAll(pipes[0]);
    close(pipes[0]);
    int status = 0;
    // If the fork failed, the write end is already closed, so `ReadAll` returned at once and the
    // result is -1.
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    if (output)
        *output = text;
    // A program killed by a signal also yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds a token directly rather than through PAM, so tests can hand `Impersonate` and
// `ChildCredentials` ids no logon would give.
LogonTokenPtr MakeToken(platform::UserId uid, platform::GroupId gid, std::vector<platform::GroupId> groups)
{
    return std::make_shared<const LogonToken>(LogonToken{"test", uid, gid, std::move(groups)});
}

class SecurityTest : public ::testing::Test {
protected:
    // Problems are stored in `s_skip` or `s_failure` instead of asserted here. `SetUp` then
    // reports them for each case, and the remaining steps are skipped once one of them is set.
    static void SetUpTestSuite()
    {
        // One account per test process: CTest runs the cases in parallel.
        s_name = "velmora-test-" + std::to_string(getpid());
        if (geteuid() != 0) {
            s_skip = "needs root to create a PAM test account";
            return;
        }
        // Runs before creating this process's account, so leftovers from killed runs are cleared
        // first.
        RemoveStaleAccounts();
        int status = CreateAccount();
        // By the script's convention, statuses 2 and 3 mean the tools are absent, which is a skip,
        // not a failure.
        if (status == 2 || status == 3) {
            s_skip = "useradd, chpasswd or pam_unix is missing (see tools/test-account.sh)";
            return;
        }
        if (status != 0) {
            s_failure = "tools/test-account.sh create failed with status " + std::to_string(status);
            return;
        }
        // Set before the lookup, so `TearDownTestSuite` removes the account even if the lookup
        // below fails.
        s_created = true;
        passwd* entry = getpwnam(s_name.c_str());
        if (!entry) {
            s_failure = "the test account was created but is not in the user database";
            return;
        }
        s_uid = entry->pw_uid;
        s_gid = entry->pw_gid;
    }

    static void TearDownTestSuite()
    {
        if (s_created)
            RunProgram({"/bin/sh", TestAccountScript(), "remove", s_name}, nullptr);
        s_created = false;
    }

    // A test process that was killed left its account behind; its pid is gone.
    static void RemoveStaleAccounts()
    {
        // Only names made of this prefix followed by digits alone are considered. "velmora-test-"
        // and "velmora-test-12a" are skipped.
        const std::string prefix = "velmora-test-";
        std::vector<std::string> stale;
        setpwent();
        while (passwd* entry = getpwent()) {
            std::string name = entry->pw_name;
            if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() ||
                name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
                continue;
            pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
            // `kill` with signal 0 only probes, and `ESRCH` means no such process. An `EPERM`
            // answer means the pid is alive, so that account stays, and this process's own live
            // pid keeps its own name too.
            if (kill(owner, 0) != 0 && errno == ESRCH)
                stale.push_back(name);
        }
        endpwent();
        // Removal runs after `endpwent`, so the user database is not changed while it is being
        // enumerated.
        for (const std::string& name : stale)
            RunProgram({"/bin/sh", TestAccountScript(), "remove", name}, nullptr);
    }

    // Also used to restore the account after a restriction, so the script's create must succeed on
    // an account that already exists.
    static int CreateAccount() { return RunProgram({"/bin/sh", TestAccountScript(), "create", s_name, kPassword}, nullptr); }

    void SetUp() override
    {
        // `GTEST_SKIP` in `SetUp` skips the whole test body.
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
        ASSERT_TRUE(s_failure.empty()) << s_failure;
    }

    // Runs even when an assertion ended the test early, so an impersonation never leaks into the
    // next case. Reverting an unimpersonated thread is expected to return 0 as well.
    void TearDown() override { EXPECT_EQ(platform::RevertToSelf(), 0); }

    // On failure the `EXPECT` records it and a null token is returned, which callers then `ASSERT`
    // against.
    LogonTokenPtr LogOn()
    {
        LogonTokenPtr token;
        EXPECT_EQ(platform::LogonUser(s_name.c_str(), ".", kPassword, &token), 0);
        return token;
    }

    static constexpr const char* kPassword = "Velmora-Test-Pw-1";
    // The loopback address, as a server names the client of a logon.
    static constexpr platform::LogonClient kClient = 0x7F000001;
    // `SecurityTest-velmora-test-` plus this process's pid, fixed in `SetUpTestSuite`.
    static inline std::string s_name;
    // A non-empty value makes every case skip with it as the reason.
    static inline std::string s_skip;
    // A non-empty value makes every case fail with it as the message.
    static inline std::string s_failure;
    // True once the account exists, so teardown knows to remove it.
    static inline bool s_created = false;
    static inline uid_t s_uid = 0;
    static inline gid_t s_gid = 0;
};

// Checks the token's fields against the passwd entry, that its groups include the primary group
// and exclude group 0, and that logging on leaves the thread as root.
TEST_F(SecurityTest, GoodPasswordGivesTheAccountsIds)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->userName, s_name);
    EXPECT_EQ(token->uid, s_uid);
    EXPECT_EQ(token->gid, s_gid);
    EXPECT_NE(std::find(token->groups.begin(), token->groups.end(), s_gid), token->groups.end());
    EXPECT_EQ(std::find(token->groups.begin(), token->groups.end(), 0u), token->groups.end());
    // A logon alone changes nobody's identity.
    EXPECT_FALSE(platform::CurrentImpersonation());
    EXPECT_EQ(syscall(SYS_geteuid), 0);
}

// Out of descriptors, PAM cannot open its stack or the account files: the
// right password must not come back as a wrong one (1326), nor as PAM's
// own failure, but as the shortage it is; once there is room it logs on.
TEST_F(SecurityTest, ALogonWithoutDescriptorsIsAShortageNotAWrongPassword)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    // Caps the soft limit at 1024, so the eventfd loop ends quickly even when the inherited limit
    // is huge; a lower limit is kept as it is.
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> taken;
    // Takes descriptors until `eventfd` fails, which leaves `LogonUser` no free descriptor.
    for (int fd; (fd = eventfd(0, EFD_CLOEXEC)) >= 0;)
        taken.push_back(fd);
    LogonTokenPtr token;
    const int result = platform::LogonUser(s_name.c_str(), ".", kPassword, &token);
    // The descriptors are released and the limit restored before any expectation, so a failing
    // check does not leave the process starved.
    for (int fd : taken)
        close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(result, platform::kErrorNoSystemResources);
    EXPECT_FALSE(token);
    // With room again, the same logon must succeed, which shows the earlier error came from the
    // shortage alone.
    EXPECT_TRUE(LogOn());
}

// The running logon checkers this process started (its children of that
// name; a check's own process is the checker's child), with their uids.
std::vector<std::pair<pid_t, unsigned>> LogonCheckers()
{
    // For each numeric `/proc` entry it reads the command name between the first '(' and the last
    // ')', since a name may itself contain ')'. It then reads the state and parent pid that
    // follow.
    std::vector<std::pair<pid_t, unsigned>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != "velmora-logon")
            continue;
        std::istringstream rest(line.substr(close + 1));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        // Only direct children of this process count, and zombies are skipped, so a killed checker
        // that has not been reaped yet is not listed.
        if (parent != getpid() || state == 'Z')
            continue;
        std::ifstream status(entry.path() / "status");
        // The first number after "Uid:" is the real uid. ~0u remains if the line is missing.
        unsigned uid = ~0u;
        for (std::string field; std::getline(status, field);)
            if (field.rfind("Uid:", 0) == 0)
                uid = static_cast<unsigned>(std::atol(field.c_str() + 4));
        found.emplace_back(std::atoi(name.c_str()), uid);
    }
    return found;
}

// Logons share one checker, which runs as the process itself; once it has
// ended, the next logon starts another, as the process itself though the
// thread that asks runs as a user.
TEST_F(SecurityTest, OneCheckerServesTheLogonsAndComesBackAsTheProcessWhenItEnds)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    // After one logon exactly one checker must exist, running with real uid 0.
    const auto checkers = LogonCheckers();
    ASSERT_EQ(checkers.size(), 1u) << "no checker is kept between logons";
    EXPECT_EQ(checkers[0].second, 0u);
    EXPECT_TRUE(LogOn());
    // The second logon must find the same pid and uid pair, so it reused the checker.
    EXPECT_EQ(LogonCheckers(), checkers) << "a logon started a checker of its own";

    // Killing the checker then waiting until none is listed, reaped or zombie, makes the next
    // logon start afresh.
    ASSERT_EQ(kill(checkers[0].first, SIGKILL), 0);
    ASSERT_TRUE(Eventually([] { return LogonCheckers().empty(); }));
    // The logon below is asked from an impersonating thread, and the thread must still be the user
    // afterwards.
    ASSERT_EQ(platform::Impersonate(token), 0);
    LogonTokenPtr again;
    EXPECT_EQ(platform::LogonUser(s_name.c_str(), ".", kPassword, &again), 0);
    EXPECT_EQ(::geteuid(), s_uid);
    const auto restarted = LogonCheckers();
    ASSERT_EQ(restarted.size(), 1u);
    EXPECT_NE(restarted[0].first, checkers[0].first);
    EXPECT_EQ(restarted[0].second, 0u) << "the checker took the asking thread's user";
}

TEST_F(SecurityTest, RefusedLogonsGiveLogonFailureAtOnce)
{
    // One character over the name limit.
    const std::string tooLongName(platform::kMaxLogonNameLength + 1, 'a');
    // The correct password followed by `kMaxLogonPasswordLength` extra characters. A check that
    // cut the input at the limit would accept it, so only refusing the overlong input passes.
    const std::string tooLongPassword(std::string(kPassword) + std::string(platform::kMaxLogonPasswordLength, 'x'));
    struct Case {
        const char* what;
        std::string user;
        const char* password;
    } cases[] = {
        {"wrong password", s_name, "not-the-password"},
        {"password with a tail", s_name, tooLongPassword.c_str()},
        {"empty password", s_name, ""},
        {"null password", s_name, nullptr},
        {"unknown user", "velmora-no-such-user", kPassword},
        {"empty user", "", kPassword},
        {"name too long", tooLongName, kPassword},
    };
    for (const Case& c : cases) {
        // pam_unix would sleep two seconds (give or take a quarter) on a
        // failure unless told not to. A refusal is timed against a good
        // logon just before it, which does the same work without any such
        // sleep, so a busy machine slows both; the least of up to three
        // differences counts, as the sleep would be in every one.
        constexpr auto kLessThanTheDelay = std::chrono::milliseconds(1000);
        auto leastExtra = std::chrono::steady_clock::duration::max();
        // Stops as soon as one attempt shows a difference below the limit. For example, a good
        // logon of 300 ms and a refusal of 2550 ms leave 2250 ms and lead to another try, while
        // 400 ms and 450 ms leave 50 ms and stop.
        for (int attempt = 0; attempt < 3 && leastExtra >= kLessThanTheDelay; ++attempt) {
            auto start = std::chrono::steady_clock::now();
            ASSERT_TRUE(LogOn());
            auto good = std::chrono::steady_clock::now() - start;
            // A non-null token going in proves that a refusal clears it.
            LogonTokenPtr token = MakeToken(1, 1, {});
            start = std::chrono::steady_clock::now();
            EXPECT_EQ(platform::LogonUser(c.user.c_str(), "", c.password, &token), platform::kErrorLogonFailure)
                << c.what;
            EXPECT_FALSE(token) << c.what;
            // Refusal time minus the good logon's time, keeping the smallest over the attempts.
            leastExtra = std::min(leastExtra, std::chrono::steady_clock::now() - start - good);
        }
        EXPECT_LT(leastExtra, kLessThanTheDelay) << c.what << ": the failure delay was slept";
    }
}

TEST_F(SecurityTest, AccountRestrictionsHaveTheirOwnErrors)
{
    struct Case {
        std::vector<std::string> restrict;
        int expected;
    } cases[] = {
        // A locked password must not tell that the account exists.
        {{"/usr/sbin/usermod", "--lock", s_name}, platform::kErrorLogonFailure},
        {{"/usr/sbin/usermod", "--expiredate", "1970-01-02", s_name}, platform::kErrorAccountExpired},
        {{"/usr/bin/chage", "--lastday", "0", s_name}, platform::kErrorPasswordExpired},
    };
    for (const Case& c : cases) {
        // Label for failures is the program's path; the next lines use the option name in
        // `restrict[1]`.
        ASSERT_EQ(RunProgram(c.restrict, nullptr), 0) << c.restrict[0];
        LogonTokenPtr token;
        EXPECT_EQ(platform::LogonUser(s_name.c_str(), "", kPassword, &token), c.expected) << c.restrict[1];
        EXPECT_FALSE(token);
        // Re-creating the account clears the restriction, so the next case and the logon below
        // start from a usable account.
        ASSERT_EQ(CreateAccount(), 0);
        EXPECT_EQ(platform::LogonUser(s_name.c_str(), "", kPassword, &token), 0) << "after " << c.restrict[1];
    }
}

TEST_F(SecurityTest, ImpersonationChangesOnlyTheCallingThread)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    // The root baseline that the other thread and the reverted thread must match.
    const ThreadIds before = ReadThreadIds();

    // The other thread exists before the switch: a new thread would inherit it.
    std::promise<void> switched;
    std::promise<std::pair<long, ThreadIds>> seen;
    // The thread is created now but reads its ids only after `switched` is set, which is after
    // this thread has impersonated.
    std::thread other([&] {
        switched.get_future().wait();
        seen.set_value({syscall(SYS_geteuid), ReadThreadIds()});
    });

    ASSERT_EQ(platform::Impersonate(token), 0);
    switched.set_value();
    auto [otherEuid, otherIds] = seen.get_future().get();
    other.join();

    EXPECT_EQ(otherEuid, 0);
    // All four uids of the other thread stay root.
    EXPECT_EQ(otherIds.uids, (std::vector<unsigned>{0, 0, 0, 0}));
    EXPECT_EQ(otherIds.groups, before.groups);

    const ThreadIds during = ReadThreadIds();
    EXPECT_EQ(syscall(SYS_geteuid), static_cast<long>(s_uid));
    // Only the effective and file system uids become the user. The real and saved uids stay 0,
    // which is what lets `RevertToSelf` switch back.
    EXPECT_EQ(during.uids, (std::vector<unsigned>{0, s_uid, 0, s_uid}));
    // Real and saved gids keep their earlier values, while effective and file system gids become
    // the user's primary group.
    EXPECT_EQ(during.gids, (std::vector<unsigned>{before.gids[0], s_gid, before.gids[2], s_gid}));
    // Supplementary groups are replaced by exactly the token's groups.
    EXPECT_EQ(during.groups, Sorted(token->groups));
    EXPECT_EQ(platform::CurrentImpersonation(), token);

    ASSERT_EQ(platform::RevertToSelf(), 0);
    const ThreadIds after = ReadThreadIds();
    EXPECT_EQ(after.uids, before.uids);
    EXPECT_EQ(after.gids, before.gids);
    EXPECT_EQ(after.groups, before.groups);
    EXPECT_FALSE(platform::CurrentImpersonation());
    // Reverting twice is harmless.
    EXPECT_EQ(platform::RevertToSelf(), 0);
    // The second revert left the uids unchanged.
    EXPECT_EQ(ReadThreadIds().uids, before.uids);
}

TEST_F(SecurityTest, FileAccessFollowsTheImpersonatedUser)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    char pattern[] = "/tmp/velmora-security-XXXXXX";
    // `mkdtemp` replaces the XXXXXX in place, so `pattern` now holds the directory name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0); // the user may pass through, not list

    struct Case {
        const char* name;
        uid_t owner;
        gid_t group;
        mode_t mode;
        bool userMayRead;
    } cases[] = {
        {"root-only", 0, 0, 0600, false},
        {"root-group", 0, 0, 0640, false}, // root's groups are gone too
        {"user-owned", s_uid, 0, 0600, true},
        {"user-group", 0, s_gid, 0640, true},
    };
    for (const Case& c : cases) {
        const std::string path = dir + "/" + c.name;
        // The temporary stream writes "x" and closes at the end of the statement, before `chown`
        // and `chmod`.
        std::ofstream(path) << "x";
        ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    }

    // With the token the thread has only the user's ids and groups. Group 0's file is unreadable
    // because the token's groups lack 0, as the first test checks.
    ASSERT_EQ(platform::Impersonate(token), 0);
    for (const Case& c : cases)
        EXPECT_EQ(CanOpen(dir + "/" + c.name), c.userMayRead) << c.name << " while impersonating";
    ASSERT_EQ(platform::RevertToSelf(), 0);

    // A thread that exists before the switch keeps root's rights meanwhile.
    std::promise<void> go;
    // `launch::async` starts the thread immediately, so it exists before the impersonation below
    // and only waits for `go`.
    std::future<bool> rootReads = std::async(std::launch::async, [&] {
        go.get_future().wait();
        return CanOpen(dir + "/root-only");
    });
    ASSERT_EQ(platform::Impersonate(token), 0);
    go.set_value();
    // The other thread still reads the root-only file while this thread impersonates.
    EXPECT_TRUE(rootReads.get()) << "a thread started before the impersonation keeps root's rights";
    ASSERT_EQ(platform::RevertToSelf(), 0);

    for (const Case& c : cases)
        EXPECT_TRUE(CanOpen(dir + "/" + c.name)) << c.name << " after reverting";
    for (const Case& c : cases)
        unlink((dir + "/" + c.name).c_str());
    rmdir(dir.c_str());
}

TEST_F(SecurityTest, FailedImpersonationKeepsThePreviousIdentity)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    // setgroups refuses more than NGROUPS_MAX groups, after the switch has begun.
    std::vector<platform::GroupId> tooMany(platform::kMaxLogonGroups + 1, s_gid);
    // Each bad token must be refused with `kErrorBadTokenType`. The null token, the `kNoId` ids
    // and the group list one over `kMaxLogonGroups` are refused both from root and while
    // impersonating.
    struct Case {
        const char* what;
        LogonTokenPtr bad;
    } cases[] = {
        {"null token", nullptr},
        {"uid -1", MakeToken(platform::kNoId, s_gid, {s_gid})},
        {"gid -1", MakeToken(s_uid, platform::kNoId, {s_gid})},
        {"too many groups", MakeToken(s_uid, s_gid, tooMany)},
    };
    const ThreadIds self = ReadThreadIds();
    for (const Case& c : cases) {
        // A refusal must leave every id and group exactly as before and record no impersonation.
        EXPECT_EQ(platform::Impersonate(c.bad), platform::kErrorBadTokenType) << c.what;
        const ThreadIds now = ReadThreadIds();
        EXPECT_EQ(now.uids, self.uids) << c.what;
        EXPECT_EQ(now.gids, self.gids) << c.what;
        EXPECT_EQ(now.groups, self.groups) << c.what;
        EXPECT_FALSE(platform::CurrentImpersonation()) << c.what;
    }

    // From here the previous identity is the user's, and a refusal must keep both it and the
    // current token.
    ASSERT_EQ(platform::Impersonate(token), 0);
    const ThreadIds asUser = ReadThreadIds();
    for (const Case& c : cases) {
        EXPECT_EQ(platform::Impersonate(c.bad), platform::kErrorBadTokenType) << c.what;
        const ThreadIds now = ReadThreadIds();
        EXPECT_EQ(now.uids, asUser.uids) << c.what << " while impersonating";
        EXPECT_EQ(now.gids, asUser.gids) << c.what << " while impersonating";
        EXPECT_EQ(now.groups, asUser.groups) << c.what << " while impersonating";
        EXPECT_EQ(platform::CurrentImpersonation(), token) << c.what;
    }
    ASSERT_EQ(platform::RevertToSelf(), 0);
    EXPECT_EQ(ReadThreadIds().groups, self.groups);
}

TEST_F(SecurityTest, ChildStartedAsTheUserHasOnlyItsIds)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    // Built from the token before any fork, so the child only has to apply it.
    const platform::ChildCredentials credentials(*token);
    std::string output;

    // The child's output is `id -u` plus a newline.
    EXPECT_EQ(RunProgram({"/usr/bin/id", "-u"}, &output, &credentials), 0);
    EXPECT_EQ(output, std::to_string(s_uid) + "\n");

    // The child prints its own status, which `ParseStatus` reads like the thread's.
    ASSERT_EQ(RunProgram({"/bin/cat", "/proc/self/status"}, &output, &credentials), 0);
    std::istringstream status(output);
    ThreadIds ids = ParseStatus(status);
    // Unlike impersonation, all four uids and gids become the user's, leaving no way back to root.
    EXPECT_EQ(ids.uids, (std::vector<unsigned>{s_uid, s_uid, s_uid, s_uid}));
    EXPECT_EQ(ids.gids, (std::vector<unsigned>{s_gid, s_gid, s_gid, s_gid}));
    EXPECT_EQ(ids.groups, Sorted(token->groups));

    // Forked by an impersonating thread, the child still drops everything.
    ASSERT_EQ(platform::Impersonate(token), 0);
    // Forking from an impersonating thread, the child still ends with the user's ids.
    EXPECT_EQ(RunProgram({"/usr/bin/id", "-u"}, &output, &credentials), 0);
    EXPECT_EQ(output, std::to_string(s_uid) + "\n");
    EXPECT_EQ(syscall(SYS_geteuid), static_cast<long>(s_uid)); // the parent thread is untouched
    ASSERT_EQ(platform::RevertToSelf(), 0);

    // A token that cannot be applied never reaches exec.
    const platform::ChildCredentials broken(LogonToken{"x", platform::kNoId, s_gid, {s_gid}});
    // `Apply` fails on the `kNoId` uid, so the child exits 126 before exec and prints nothing.
    EXPECT_EQ(RunProgram({"/usr/bin/id", "-u"}, &output, &broken), 126);
    EXPECT_EQ(output, "");
}

// The logon path the servers use (platform/logon.h).
TEST_F(SecurityTest, AFailedLogonKeepsTheIdentityTheThreadHad)
{
    // As the server's own account, a failure must not leave anything behind.
    EXPECT_EQ(platform::LogonAndImpersonate(s_name.c_str(), ".", "wrong password", kClient), platform::kErrorLogonFailure);
    // The failed logon left no token and root's euid.
    EXPECT_EQ(platform::CurrentImpersonation(), nullptr);
    EXPECT_EQ(::geteuid(), 0u);

    // As the anonymous account: bad credentials of a request must not leave
    // the thread running with the server's rights.
    ASSERT_EQ(platform::LogonAndImpersonate(s_name.c_str(), ".", kPassword, kClient), 0);
    // The token from the successful logon, which later failures must leave in place.
    platform::LogonTokenPtr anonymous = platform::CurrentImpersonation();
    ASSERT_NE(anonymous, nullptr);
    // Three refusals: a wrong password, an unknown user, and an empty name with an empty password.
    const char* failures[][2] = {{s_name.c_str(), "wrong password"}, {"no-such-user-velmora", "x"}, {"", ""}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure[0]);
        EXPECT_EQ(platform::LogonAndImpersonate(failure[0], ".", failure[1], kClient), platform::kErrorLogonFailure);
        EXPECT_EQ(platform::CurrentImpersonation(), anonymous);
        EXPECT_EQ(::geteuid(), s_uid);
    }

    // Its result is not checked here; `TearDown` checks a revert again.
    platform::RevertToSelf();
    EXPECT_EQ(platform::CurrentImpersonation(), nullptr);
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(SecurityTest, LogonOnlyGivesATokenAndKeepsTheThreadAsItWas)
{
    // The thread first impersonates, so the checks below show `LogonUserOnly` neither replaces nor
    // drops that token.
    ASSERT_EQ(platform::LogonAndImpersonate(s_name.c_str(), ".", kPassword, kClient), 0);
    platform::LogonTokenPtr own = platform::CurrentImpersonation();

    platform::LogonTokenPtr token;
    // Only a token comes back. The thread's impersonation and euid are those it had before.
    EXPECT_EQ(platform::LogonUserOnly(s_name.c_str(), ".", kPassword, &token), 0);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->uid, s_uid);
    EXPECT_EQ(platform::CurrentImpersonation(), own);
    EXPECT_EQ(::geteuid(), s_uid);

    EXPECT_EQ(platform::LogonUserOnly(s_name.c_str(), ".", "bad", &token), platform::kErrorLogonFailure);
    // A refused logon sets the output token to null, even though it held one before.
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(platform::CurrentImpersonation(), own);

    platform::RevertToSelf();
    // A token stays usable after its thread reverted, and impersonating it again gives the user's
    // euid.
    EXPECT_EQ(platform::Impersonate(own), 0);
    EXPECT_EQ(::geteuid(), s_uid);
}

TEST_F(SecurityTest, WithoutRootNothingChanges)
{
    LogonTokenPtr token = LogOn();
    ASSERT_TRUE(token);
    const platform::ChildCredentials credentials(*token);
    // A root token that a fully unprivileged process must not be able to take.
    LogonTokenPtr root = MakeToken(0, 0, {0});
    const std::string name = s_name;
    int pipes[2];
    ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
    // The checks run in a child that gives up root entirely. Its results come back as six ints
    // over the pipe, and -1 remains in each slot after a failed `Apply`.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A process that is the test user through and through.
        int results[6] = {credentials.Apply(), -1, -1, -1, -1, -1};
        // The refused root impersonation must leave the euid at the user's and record no
        // impersonation. Logging on as root is refused for lack of privilege, while the user's own
        // password still checks.
        if (results[0] == 0) {
            results[1] = platform::Impersonate(root);
            results[2] = static_cast<int>(syscall(SYS_geteuid));
            results[3] = platform::CurrentImpersonation() ? 1 : 0;
            LogonTokenPtr other;
            results[4] = platform::LogonUser("root", "", "whatever", &other);
            LogonTokenPtr own;
            results[5] = platform::LogonUser(name.c_str(), "", kPassword, &own);
        }
        (void)!write(pipes[1], results, sizeof results);
        // `_exit` leaves without running the test framework's exit handlers in the child.
        _exit(0);
    }
    close(pipes[1]);
    int results[6] = {};
    std::string bytes = ReadAll(pipes[0]);
    close(pipes[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Exactly 24 bytes, six ints, must arrive before they are copied into `results`.
    ASSERT_EQ(bytes.size(), sizeof results);
    std::memcpy(results, bytes.data(), sizeof results);
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], platform::kErrorPrivilegeNotHeld);
    EXPECT_EQ(results[2], static_cast<int>(s_uid));
    EXPECT_EQ(results[3], 0);
    EXPECT_EQ(results[4], platform::kErrorPrivilegeNotHeld);
    EXPECT_EQ(results[5], 0) << "a user may still check its own password";
}

// Each PAM result code must map to the platform error listed, with `pam_strerror` naming the case
// on failure.
TEST(SecurityErrors, PamResultsMapToWin32Numbers)
{
    struct Case {
        int pam;
        int win32;
    } cases[] = {
        {PAM_SUCCESS, 0},
        {PAM_AUTH_ERR, platform::kErrorLogonFailure},
        {PAM_USER_UNKNOWN, platform::kErrorLogonFailure},
        {PAM_CRED_INSUFFICIENT, platform::kErrorPrivilegeNotHeld},
        {PAM_AUTHINFO_UNAVAIL, platform::kErrorNoLogonServers},
        {PAM_MAXTRIES, platform::kErrorAccountLockedOut},
        {PAM_PERM_DENIED, platform::kErrorAccountRestriction},
        {PAM_ACCT_EXPIRED, platform::kErrorAccountExpired},
        {PAM_NEW_AUTHTOK_REQD, platform::kErrorPasswordExpired},
        {PAM_AUTHTOK_EXPIRED, platform::kErrorPasswordExpired},
        {PAM_BUF_ERR, platform::kErrorNoSystemResources},
        {PAM_SYSTEM_ERR, platform::kErrorInternalError},
        {PAM_CONV_ERR, platform::kErrorInternalError},
        {PAM_ABORT, platform::kErrorInternalError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::LogonErrorFromPam(c.pam), c.win32) << pam_strerror(nullptr, c.pam);
}

// Each errno from a credential call must map to the platform error listed, and 0 maps to 0.
TEST(SecurityErrors, CredentialCallErrnosMapToWin32Numbers)
{
    struct Case {
        int error;
        int win32;
    } cases[] = {
        {0, 0},
        {EPERM, platform::kErrorPrivilegeNotHeld},
        {EINVAL, platform::kErrorBadTokenType},
        {ENOMEM, platform::kErrorNoSystemResources},
        {EAGAIN, platform::kErrorNoSystemResources},
        {EFAULT, platform::kErrorInternalError},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::ImpersonationErrorFromErrno(c.error), c.win32) << c.error;
}

} // namespace
