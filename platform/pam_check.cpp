#include "platform/pam_check.h"

#include "platform/clock.h"
#include "platform/descriptor_room.h"
#include "platform/files.h"
#include "platform/logon_queue.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/security.h"

#include <fcntl.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// A check that has not answered by then is ended by the checker, with the
// helpers it started: a stack that never returns would hold its logon
// thread, and every logon queued behind it, for ever. The server waits a
// little longer, for a checker that cannot end it.
constexpr std::uint64_t kCheckMs = kMaxLogonWaitMs;
constexpr std::uint64_t kCheckGraceMs = 2000;
// A PAM stack that keeps asking is broken; pam_unix asks once.
constexpr int kMaxConversationRounds = 8;
// The longest service name a request may carry.
constexpr std::size_t kMaxServiceLength = 256;
// A request: the service, the user name and the password, each ended by a NUL.
constexpr std::size_t kMaxRequest = kMaxServiceLength + kMaxLogonNameLength + kMaxLogonPasswordLength + 3;
// An answer: "code delay\n", the account's name and a newline.
constexpr std::size_t kMaxAnswer = 64 + kMaxLogonNameLength;

struct Conversation {
    const char* user;
    const char* password;
    int rounds;
    unsigned failDelayUs; // what the stack asked a failure to be delayed by
};

void FreeAnswers(pam_response* answers, int n)
{
    for (int i = 0; i < n; ++i) {
        if (answers[i].resp) {
            explicit_bzero(answers[i].resp, std::strlen(answers[i].resp));
            std::free(answers[i].resp);
        }
    }
    std::free(answers);
}

// Answers the password prompt with the password and a name prompt with the
// user name; informational texts get no answer. Nothing reads a terminal.
extern "C" int AnswerPam(int count, const pam_message** messages, pam_response** out, void* data)
{
    auto* conversation = static_cast<Conversation*>(data);
    *out = nullptr;
    if (count <= 0 || count > PAM_MAX_NUM_MSG || ++conversation->rounds > kMaxConversationRounds)
        return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!answers)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        switch (messages[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            text = conversation->password;
            break;
        case PAM_PROMPT_ECHO_ON:
            text = conversation->user;
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            continue;
        default:
            FreeAnswers(answers, count);
            return PAM_CONV_ERR;
        }
        // PAM frees the answers with free(), so they must come from malloc.
        answers[i].resp = strdup(text);
        if (!answers[i].resp) {
            FreeAnswers(answers, count);
            return PAM_BUF_ERR;
        }
    }
    *out = answers;
    return PAM_SUCCESS;
}

// Stands in for PAM's own failure delay, which would hold the logon thread
// that waits for this check and so every logon queued behind it. The delay
// is handed back, for the server to hold only the client that failed.
extern "C" void NoteFailDelay(int status, unsigned microseconds, void* data)
{
    if (status != PAM_SUCCESS && data)
        static_cast<Conversation*>(data)->failDelayUs = microseconds;
}

// The PAM service of the logons: "velmora", unless VELMORA_PAM_SERVICE
// names another (a test's own stack, or a second server's).
const char* PamService()
{
    static const std::string name = [] {
        const char* given = std::getenv("VELMORA_PAM_SERVICE");
        return std::string(given && *given ? given : "velmora");
    }();
    return name.c_str();
}

// One PAM transaction: authentication, then the account check.
int CheckHere(const char* service, const char* user, const char* password, std::string* accountName,
              std::uint32_t* failDelayMs)
{
    Conversation conversation{user, password, 0, 0};
    const pam_conv conv{AnswerPam, &conversation};
    pam_handle_t* pam = nullptr;
    int status = pam_start(service, user, &conv, &pam);
    if (status != PAM_SUCCESS)
        return LogonErrorFromPam(status);
    const void* delay = reinterpret_cast<const void*>(&NoteFailDelay);
    status = pam_set_item(pam, PAM_FAIL_DELAY, delay);
    if (status == PAM_SUCCESS)
        status = pam_authenticate(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS)
        status = pam_acct_mgmt(pam, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) {
        // A module may have mapped the name to another account.
        const void* item = nullptr;
        if (pam_get_item(pam, PAM_USER, &item) == PAM_SUCCESS && item)
            *accountName = static_cast<const char*>(item);
        else
            *accountName = user;
    }
    pam_end(pam, status);
    *failDelayMs = conversation.failDelayUs / 1000;
    return LogonErrorFromPam(status);
}

// Reads fd to its end; false when it holds more than limit bytes, fails or
// has not ended by deadline (monotonic ms), *late then set.
bool ReadAll(int fd, std::vector<char>* out, std::size_t limit, std::uint64_t deadline, bool* late)
{
    char chunk[512];
    for (;;) {
        const std::uint64_t now = MonotonicMs();
        if (now >= deadline) {
            *late = true;
            return false;
        }
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(std::min<std::uint64_t>(deadline - now, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out->size() + static_cast<std::size_t>(n) > limit)
            return false;
        out->insert(out->end(), chunk, chunk + n);
    }
}

// Where the checker is: beside the running program (the build tree, or an
// install that keeps them together), else in the install's own folder of
// helper programs.
std::vector<std::string> CheckerCandidates()
{
    std::vector<std::string> places;
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        places.push_back((self.parent_path() / kLogonCheckerName).string());
    if (std::string folder = InstalledHelperFolder(); !folder.empty())
        places.push_back(JoinPath(folder, kLogonCheckerName));
    return places;
}

std::string CheckerPath()
{
    static const std::vector<std::string> candidates = CheckerCandidates();
    for (const std::string& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return {};
}

// Whether the checker's failure was said since a check last had its answer.
std::atomic<bool> g_failureSaid{false};

// A checker that cannot be run refuses every logon; the reason is said
// once an outage, not per client.
int CheckerFailed(const char* why)
{
    if (!g_failureSaid.exchange(true))
        std::fprintf(stderr, "velmora: no logon can be checked: %s\n", why);
    return kErrorInternalError;
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int SocketPair(int type, int ends[2])
{
    if (OpenWithReserve("a logon's check", [&] { return ::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends); }) == 0)
        return 0;
    return errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS ? kErrorNoSystemResources
                                                                                      : kErrorInternalError;
}

// --- The server's side ----------------------------------------------------
//
// One checker runs for the whole server, started at the first logon and
// again after it has ended. A check sends it the request with one end of a
// socket pair of its own; the process the checker forks for the check
// answers on that end and ends, so the checks in flight never share a
// channel and a lost check reads the end of its own pair, not a timeout.

// The running checker. Its socket closes when the last check that sends on
// it is done, so a restart never hands a sender a reused descriptor.
struct Checker {
    int control = -1;
    int pid = 0;
    int parent = 0; // the process that started it: a forked copy of the server must not stop it
    ~Checker() { CloseIfOpen(control); }
};

struct CheckerKeeper {
    std::mutex lock;
    std::shared_ptr<Checker> running;
    bool stopped = false;
};

// Never destroyed: a logon thread may still check while the process exits.
CheckerKeeper& Keeper()
{
    static CheckerKeeper* keeper = new CheckerKeeper;
    return *keeper;
}

// At exit the checker is told to end (its socket may still be held by a
// check in flight, so it is shut, not closed) and reaped.
void StopChecker()
{
    CheckerKeeper& keeper = Keeper();
    std::lock_guard guard(keeper.lock);
    keeper.stopped = true;
    if (std::shared_ptr<Checker> checker = std::move(keeper.running); checker && checker->parent == ::getpid()) {
        ::shutdown(checker->control, SHUT_RDWR);
        int exitCode = 0;
        ReapChild(checker->pid, &exitCode);
    }
}

// The checker, started now if none runs. It runs as the service itself,
// whoever the calling thread impersonates: a user's checker could read no
// one else's password. 0, or a Win32 number.
int RunningChecker(std::shared_ptr<Checker>* out)
{
    CheckerKeeper& keeper = Keeper();
    std::lock_guard guard(keeper.lock);
    if (keeper.stopped)
        return kErrorInternalError;
    if (keeper.running) {
        int exitCode = 0;
        if (TryReapChild(keeper.running->pid, &exitCode) == 0) {
            *out = keeper.running;
            return 0;
        }
        keeper.running.reset();
    }
    const std::string program = CheckerPath();
    if (program.empty())
        return CheckerFailed((std::string("the program ") + kLogonCheckerName +
                              " is neither beside the server nor in the install's libexec/velmora")
                                 .c_str());
    int ends[2];
    if (int code = SocketPair(SOCK_SEQPACKET, ends); code != 0)
        return code;
    auto checker = std::make_shared<Checker>();
    checker->control = ends[0];
    checker->parent = ::getpid();
    int code = 0;
    {
        IdentityScope self(nullptr);
        code = self.Result();
        if (code == 0) {
            ChildStart start;
            start.arguments = {program};
            start.input = ends[1];
            code = StartChild(start, &checker->pid);
        }
    }
    ::close(ends[1]);
    if (code != 0)
        return code == kErrorNoSystemResources ? code : CheckerFailed(("cannot start " + program).c_str());
    static const bool stopsAtExit = std::atexit(StopChecker) == 0;
    (void)stopsAtExit;
    keeper.running = checker;
    *out = std::move(checker);
    return 0;
}

// Sends the request and the answer's end in one message; false when the
// checker is gone.
bool SendRequest(int control, const std::string& request, int answerEnd)
{
    iovec part{const_cast<char*>(request.data()), request.size()};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &answerEnd, sizeof(int));
    for (;;) {
        ssize_t sent = ::sendmsg(control, &message, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<std::size_t>(sent) == request.size();
        if (errno != EINTR)
            return false;
    }
}

// --- The checker's side ---------------------------------------------------

// Splits a request into its three NUL-ended fields; false when it is not one.
bool SplitRequest(const char* bytes, std::size_t size, const char* (&fields)[3])
{
    std::size_t start = 0;
    for (const char*& field : fields) {
        const void* end = start < size ? std::memchr(bytes + start, '\0', size - start) : nullptr;
        if (!end)
            return false;
        field = bytes + start;
        start = static_cast<std::size_t>(static_cast<const char*>(end) - bytes) + 1;
    }
    return start == size;
}

// The check's own process: runs the stack once, answers on answerTo, ends.
[[noreturn]] void CheckAndAnswer(const char* const (&fields)[3], int answerTo)
{
    // A group of its own: a check ended at its deadline takes the helpers
    // its modules started along. A module that starts a helper waits for
    // it itself. Standard input was the server's socket.
    ::setpgid(0, 0);
    ::signal(SIGCHLD, SIG_DFL);
    const int nothing = ::open("/dev/null", O_RDWR);
    if (nothing < 0 || ::dup2(nothing, STDIN_FILENO) < 0)
        ::_exit(1);
    ::close(nothing);
    std::string accountName;
    std::uint32_t delayMs = 0;
    int verdict = CheckHere(fields[0], fields[1], fields[2], &accountName, &delayMs);
    char head[64];
    int length = std::snprintf(head, sizeof head, "%d %u\n", verdict, static_cast<unsigned>(delayMs));
    std::string answer(head, static_cast<std::size_t>(length));
    if (verdict == 0)
        answer += accountName;
    // The last newline tells a whole answer from one cut short.
    answer += '\n';
    const bool answered = WriteAll(answerTo, answer.data(), answer.size());
    // Closed before the process ends, so the server reads the end of the
    // answer without waiting for this process's memory to be torn down.
    ::close(answerTo);
    ::_exit(answered ? 0 : 1);
}

// Keeps the service's modules, and the libraries they load, in the checker:
// a handle that never runs holds them, so each check's process is forked
// with them in place instead of loading them afresh. The stack's file is
// still read by every check, so a changed stack is honoured at once.
class WarmStack {
public:
    void For(const char* service)
    {
        if (m_handle && m_service == service)
            return;
        if (m_handle)
            pam_end(m_handle, PAM_SUCCESS);
        m_handle = nullptr;
        static const pam_conv silent{AnswerPam, nullptr};
        if (pam_start(service, nullptr, &silent, &m_handle) != PAM_SUCCESS)
            m_handle = nullptr;
        m_service = service;
    }

private:
    pam_handle_t* m_handle = nullptr;
    std::string m_service;
};

} // namespace

int CheckPasswordApart(const char* user, const char* password, std::string* accountName, std::uint32_t* failDelayMs)
{
    *failDelayMs = 0;
    std::string request = PamService();
    if (request.size() > kMaxServiceLength)
        return kErrorInternalError;
    request.append(1, '\0').append(user).append(1, '\0').append(password).append(1, '\0');
    if (request.size() > kMaxRequest) {
        explicit_bzero(request.data(), request.size());
        return kErrorInternalError;
    }
    std::shared_ptr<Checker> checker;
    int code = RunningChecker(&checker);
    int ends[2] = {-1, -1};
    if (code == 0)
        code = SocketPair(SOCK_STREAM, ends);
    // The password goes on the socket only: argv and the environment are
    // visible to every local user.
    if (code == 0 && !SendRequest(checker->control, request, ends[1]))
        code = CheckerFailed("the checker ended");
    explicit_bzero(request.data(), request.size());
    CloseIfOpen(ends[1]);
    checker.reset();
    if (code != 0) {
        CloseIfOpen(ends[0]);
        return code;
    }
    std::vector<char> answer;
    // The checker ends a check's process at its deadline; a checker that
    // cannot (stopped, say) does not hold this thread either.
    bool late = false;
    const bool read = ReadAll(ends[0], &answer, kMaxAnswer, MonotonicMs() + kCheckMs + kCheckGraceMs, &late);
    CloseIfOpen(ends[0]);
    if (late) {
        CheckerFailed("a check did not answer in time");
        return kErrorTimeout;
    }
    if (!read || answer.empty() || answer.back() != '\n')
        return CheckerFailed("the checker or a check's process ended without an answer");
    g_failureSaid.store(false);
    answer.back() = '\0';
    int verdict = 0;
    unsigned delay = 0;
    int consumed = 0;
    if (std::sscanf(answer.data(), "%d %u\n%n", &verdict, &delay, &consumed) != 2 || consumed <= 0 || verdict < 0)
        return kErrorInternalError;
    *accountName = answer.data() + consumed;
    if (verdict == 0 && accountName->empty())
        return kErrorInternalError;
    *failDelayMs = delay;
    return verdict;
}

int RunLogonChecker()
{
    // Standard input is the server's socket; each check is a process of the
    // checker's own, reaped here, so that its number stays its own until
    // then and a check past its deadline can be ended by it.
    ::signal(SIGCHLD, SIG_DFL);
    struct Check {
        pid_t pid;
        std::uint64_t deadline;
    };
    std::vector<Check> checks;
    WarmStack warm;
    std::vector<char> request(kMaxRequest + 1);
    for (;;) {
        for (pid_t done; (done = ::waitpid(-1, nullptr, WNOHANG)) > 0;)
            std::erase_if(checks, [done](const Check& check) { return check.pid == done; });
        const std::uint64_t now = MonotonicMs();
        std::uint64_t next = UINT64_MAX;
        for (const Check& check : checks) {
            if (check.deadline <= now) {
                ::kill(-check.pid, SIGKILL);
                ::kill(check.pid, SIGKILL);
            } else {
                next = std::min(next, check.deadline);
            }
        }
        // Woken by the next request, or at the next deadline, which also
        // reaps the checks that ended meanwhile.
        pollfd wait{STDIN_FILENO, POLLIN, 0};
        const int timeout =
            next == UINT64_MAX ? (checks.empty() ? -1 : static_cast<int>(kCheckGraceMs))
                               : static_cast<int>(std::min<std::uint64_t>(next - now, INT_MAX));
        const int ready = ::poll(&wait, 1, timeout);
        if (ready < 0 && errno != EINTR)
            return 2;
        if (ready <= 0)
            continue;
        iovec part{request.data(), request.size()};
        alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        ssize_t n = ::recvmsg(STDIN_FILENO, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0 ? 0 : 2; // the server has gone, or this is no socket
        std::vector<int> received;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
                continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                received.push_back(fd);
            }
        }
        const char* fields[3];
        // A request that is not whole gets no answer: its sender reads the
        // end of its socket and refuses the logon.
        if (received.size() == 1 && !(message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) &&
            SplitRequest(request.data(), static_cast<std::size_t>(n), fields)) {
            warm.For(fields[0]);
            const pid_t check = ::fork();
            if (check == 0)
                CheckAndAnswer(fields, received[0]);
            if (check > 0) {
                ::setpgid(check, check);
                checks.push_back({check, MonotonicMs() + kCheckMs});
            }
        }
        explicit_bzero(request.data(), static_cast<std::size_t>(n));
        for (int fd : received)
            ::close(fd);
    }
}

} // namespace platform
