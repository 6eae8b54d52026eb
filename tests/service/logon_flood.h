#pragma once
// Clients of the real velmorad whose requests carry Basic credentials: PAM
// stacks of the test's own, and connections that send
// one logon after another from given loopback addresses.

#include "e2e/e2e_server.h"
#include "e2e/raw_client.h"
#include "service_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// No flood outlives this, whatever the test does.
inline constexpr std::uint64_t kFloodLimitMs = 300000;

// The Threads line of a process's status, 0 when it cannot be read.
inline long ThreadsOf(pid_t process)
{
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0)
            return std::atol(line.c_str() + 8);
    }
    return 0;
}

// A connection to 127.0.0.1:port from the loopback address source; -1 on
// failure. A receive window given (bytes) is set before the connect, so
// that a large reply waits on the server's side. Unwaited, the connect is
// left under way on a non-blocking socket (a crowd opens faster than any
// queue takes it).
inline int ConnectFrom(const std::string& source, std::uint16_t port, int window = 0, bool wait = true)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0)
        return -1;
    if (window > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && (wait || errno != EINPROGRESS))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A PAM module of the tests (pam_slow_module.c, pam_shared_state_module.c),
// by the absolute path PAM needs.
inline std::string TestPamModule(const std::string& name)
{
    return std::filesystem::absolute(BinDir() + "/tests/service/pam_velmora_" + name + ".so").string();
}

// A PAM service of the test's own, with the given module lines; removed
// with the object. The server takes it through VELMORA_PAM_SERVICE.
class TestPamStack {
public:
    TestPamStack(const std::string& module, const std::string& lines)
        : m_name("velmora-test-" + std::to_string(::getpid()))
    {
        std::ofstream file("/etc/pam.d/" + m_name);
        file << lines;
        m_written = ::access(module.c_str(), R_OK) == 0 && static_cast<bool>(file);
        ::setenv("VELMORA_PAM_SERVICE", m_name.c_str(), 1);
    }
    ~TestPamStack()
    {
        ::unsetenv("VELMORA_PAM_SERVICE");
        std::remove(("/etc/pam.d/" + m_name).c_str());
    }
    bool Written() const { return m_written; }

private:
    std::string m_name;
    bool m_written = false;
};

// A stack whose check takes stackMs before pam_unix decides, as a stack
// that asks a slow directory does.
class SlowPamStack : public TestPamStack {
public:
    explicit SlowPamStack(std::uint32_t stackMs)
        : TestPamStack(TestPamModule("slow"), "auth     required " + TestPamModule("slow") + " " +
                                                  std::to_string(stackMs) + "\n" +
                                                  "auth     required pam_unix.so\n"
                                                  "account  required pam_unix.so\n")
    {
    }
};

// Connections from 127.0.0.1 that each send a request with a wrong password,
// wait for the reply and the close, and start again; one thread of the test
// drives them all with poll, noting the server's most threads meanwhile.
class WrongPasswordFlood {
public:
    // Connection i comes from sources[i % sources.size()] (127.0.0.1 when empty).
    WrongPasswordFlood(std::uint16_t port, std::string request, pid_t server,
                       std::size_t connections, std::vector<std::string> sources = {})
        : m_port(port), m_request(std::move(request)), m_server(server), m_connections(connections),
          m_sources(std::move(sources)), m_thread([this] { Run(); })
    {
    }
    ~WrongPasswordFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    std::size_t Replies() const { return m_replies.load(); }
    // The longest any connection open now has waited for its reply.
    std::uint64_t LongestWaitMs() const { return m_longestWaitMs.load(); }
    long MostThreads() const { return m_mostThreads.load(); }

private:
    void Run()
    {
        std::vector<pollfd> entries(m_connections, pollfd{-1, POLLIN, 0});
        std::vector<bool> replied(m_connections, false);
        std::vector<std::uint64_t> sent(m_connections, 0);
        const std::uint64_t deadline = e2e::NowMs() + kFloodLimitMs;
        while (!m_stop && e2e::NowMs() < deadline) {
            for (std::size_t i = 0; i < entries.size(); ++i) {
                pollfd& entry = entries[i];
                if (entry.fd >= 0)
                    continue;
                entry.fd = m_sources.empty() ? e2e::ConnectLoopback(m_port, false)
                                             : ConnectFrom(m_sources[i % m_sources.size()], m_port);
                replied[i] = false;
                sent[i] = e2e::NowMs();
                if (entry.fd >= 0 && !e2e::SendAll(entry.fd, m_request)) {
                    ::close(entry.fd);
                    entry.fd = -1;
                }
            }
            ::poll(entries.data(), entries.size(), 50);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                pollfd& entry = entries[i];
                if (entry.fd < 0 || !(entry.revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char chunk[4096];
                long n = ::recv(entry.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0)
                    replied[i] = true;
                if (n > 0 || (n < 0 && errno == EAGAIN))
                    continue;
                ::close(entry.fd);
                entry.fd = -1;
                ++m_replies;
            }
            std::uint64_t longest = 0;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].fd >= 0 && !replied[i])
                    longest = std::max(longest, e2e::NowMs() - sent[i]);
            }
            m_longestWaitMs = longest;
            m_mostThreads = std::max(m_mostThreads.load(), ThreadsOf(m_server));
        }
        for (pollfd& entry : entries) {
            if (entry.fd >= 0)
                ::close(entry.fd);
        }
    }

    const std::uint16_t m_port;
    const std::string m_request;
    const pid_t m_server;
    const std::size_t m_connections;
    const std::vector<std::string> m_sources;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_replies{0};
    std::atomic<std::uint64_t> m_longestWaitMs{0};
    std::atomic<long> m_mostThreads{0};
    std::thread m_thread;
};
