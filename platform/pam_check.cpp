#include "platform/pam_check.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/security.h"

#include <fcntl.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace platform {

namespace {

// A PAM stack that keeps asking is broken; pam_unix asks once.
constexpr int kMaxConversationRounds = 8;
// The longest service name a request may carry.
constexpr std::size_t kMaxServiceLength = 256;
// A request: the service, the user name and the password, each ended by a NUL.
constexpr std::size_t kMaxRequest = kMaxServiceLength + kMaxLogonNameLength + kMaxLogonPasswordLength + 3;
// An answer: "code delay\n" and the account's name.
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

// Reads fd to its end; false when it holds more than limit bytes or fails.
bool ReadAll(int fd, std::vector<char>* out, std::size_t limit)
{
    char chunk[512];
    for (;;) {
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

// A checker that cannot be run refuses every logon; the reason is said
// once, not per client.
int CheckerFailed(const char* why)
{
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "velmora: no logon can be checked: %s\n", why);
    return kErrorInternalError;
}

void CloseIfOpen(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

int CheckPasswordApart(const char* user, const char* password, std::string* accountName, std::uint32_t* failDelayMs)
{
    *failDelayMs = 0;
    const std::string program = CheckerPath();
    if (program.empty())
        return CheckerFailed((std::string("the program ") + kLogonCheckerName +
                              " is neither beside the server nor in the install's libexec/velmora")
                                 .c_str());
    std::string request = PamService();
    if (request.size() > kMaxServiceLength)
        return kErrorInternalError;
    request.append(1, '\0').append(user).append(1, '\0').append(password).append(1, '\0');

    // The request goes into the pipe before the checker starts (a pipe holds
    // far more), so a checker that ends early cannot leave the server
    // writing to a pipe nobody reads.
    int inputRead = -1, inputWrite = -1, outputRead = -1, outputWrite = -1;
    int code = CreatePipe(&inputRead, &inputWrite);
    if (code == 0)
        code = CreatePipe(&outputRead, &outputWrite);
    if (code == 0 && !WriteAll(inputWrite, request.data(), request.size()))
        code = kErrorInternalError;
    explicit_bzero(request.data(), request.size());
    CloseIfOpen(inputWrite);
    int pid = 0;
    if (code == 0) {
        // The password goes on the pipe only: argv and the environment are
        // visible to every local user.
        ChildStart start;
        start.arguments = {program};
        start.input = inputRead;
        start.output = outputWrite;
        code = StartChild(start, &pid);
    }
    CloseIfOpen(inputRead);
    CloseIfOpen(outputWrite);
    if (code != 0) {
        CloseIfOpen(outputRead);
        return code == kErrorNoSystemResources ? code : CheckerFailed(("cannot start " + program).c_str());
    }
    std::vector<char> answer;
    const bool read = ReadAll(outputRead, &answer, kMaxAnswer);
    CloseIfOpen(outputRead);
    int exitCode = -1;
    ReapChild(pid, &exitCode);
    answer.push_back('\0');
    int verdict = 0;
    unsigned delay = 0;
    int consumed = 0;
    if (!read || exitCode != 0 || std::sscanf(answer.data(), "%d %u\n%n", &verdict, &delay, &consumed) != 2 ||
        consumed <= 0 || verdict < 0)
        return kErrorInternalError;
    *accountName = answer.data() + consumed;
    if (verdict == 0 && accountName->empty())
        return kErrorInternalError;
    *failDelayMs = delay;
    return verdict;
}

int RunLogonChecker()
{
    std::vector<char> request;
    if (!ReadAll(STDIN_FILENO, &request, kMaxRequest))
        return 2;
    // Three fields, each ended by its NUL.
    const char* fields[3];
    std::size_t start = 0;
    for (const char*& field : fields) {
        const void* end = start < request.size() ? std::memchr(request.data() + start, '\0', request.size() - start)
                                                 : nullptr;
        if (!end)
            return 2;
        field = request.data() + start;
        start = static_cast<std::size_t>(static_cast<const char*>(end) - request.data()) + 1;
    }
    if (start != request.size())
        return 2;
    // A module that prints must not write into the answer: the answer keeps
    // a copy of standard output, which becomes /dev/null for the stack.
    const int answerTo = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (answerTo < 0 || nothing < 0 || ::dup2(nothing, STDOUT_FILENO) < 0)
        return 1;
    std::string accountName;
    std::uint32_t delayMs = 0;
    int verdict = CheckHere(fields[0], fields[1], fields[2], &accountName, &delayMs);
    explicit_bzero(request.data(), request.size());
    char head[64];
    int length = std::snprintf(head, sizeof head, "%d %u\n", verdict, static_cast<unsigned>(delayMs));
    std::string answer(head, static_cast<std::size_t>(length));
    if (verdict == 0)
        answer += accountName;
    return WriteAll(answerTo, answer.data(), answer.size()) ? 0 : 1;
}

} // namespace platform
