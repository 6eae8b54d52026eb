#pragma once
// Hostile slow senders: connections to 127.0.0.1 that send the start of a
// request head at once and then one more byte (or the drip given) at every
// interval, for as long as the server keeps them. A background thread drips
// and watches each connection for the server's close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class DripClients {
public:
    DripClients(std::uint16_t port, const std::vector<std::string>& starts, int intervalMs = 100,
                std::string drip = "a")
        : DripClients(port, starts, intervalMs, std::vector<std::string>{std::move(drip)})
    {
    }
    // Drips the pieces in turn, one an interval, starting again after the
    // last (requests sent in pieces, back to back).
    // From the loopback addresses of sources in turn, when given.
    DripClients(std::uint16_t port, const std::vector<std::string>& starts, int intervalMs,
                std::vector<std::string> pieces, const std::vector<std::string>& sources = {})
        : m_intervalMs(intervalMs), m_pieces(std::move(pieces))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (const std::string& start : starts) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (fd >= 0 && !sources.empty() &&
                (::inet_pton(AF_INET, sources[m_fds.size() % sources.size()].c_str(), &from.sin_addr) != 1 ||
                 ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)) {
                ::close(fd);
                continue;
            }
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
                if (fd >= 0)
                    ::close(fd);
                continue;
            }
            m_fds.push_back(fd);
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~DripClients()
    {
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
    }
    DripClients(const DripClients&) = delete;
    DripClients& operator=(const DripClients&) = delete;

    int Connected() const { return static_cast<int>(m_fds.size()); }
    // Connections the server ended (closed or reset).
    int Closed() const { return m_closed.load(); }
    // Bytes the server sent back on any of them.
    long Replied() const { return m_replied.load(); }
    // Rounds of drips so far.
    int Rounds() const { return m_rounds.load(); }

private:
    void Run()
    {
        std::vector<bool> closed(m_fds.size(), false);
        for (std::size_t piece = 0; !m_stop; piece = (piece + 1) % m_pieces.size()) {
            const std::string& drip = m_pieces[piece];
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                if (!closed[i] && ::send(m_fds[i], drip.data(), drip.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN)
                    Close(closed, i);
            }
            // The interval is the pace of the drip, not a wait for a
            // result: replies are read meanwhile without hastening it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_intervalMs);
            for (;;) {
                std::vector<pollfd> watched;
                std::vector<std::size_t> which;
                for (std::size_t i = 0; i < m_fds.size(); ++i) {
                    if (!closed[i]) {
                        watched.push_back({m_fds[i], POLLIN, 0});
                        which.push_back(i);
                    }
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0 || ::poll(watched.data(), watched.size(), static_cast<int>(left)) <= 0)
                    break;
                for (std::size_t k = 0; k < watched.size(); ++k) {
                    if (watched[k].revents == 0)
                        continue;
                    char buffer[4096];
                    ssize_t got = ::recv(watched[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
                    if (got > 0)
                        m_replied += got;
                    else if (got == 0 || errno != EAGAIN)
                        Close(closed, which[k]);
                }
            }
            ++m_rounds;
        }
    }
    void Close(std::vector<bool>& closed, std::size_t i)
    {
        closed[i] = true;
        ++m_closed;
    }

    int m_intervalMs;
    std::vector<std::string> m_pieces;
    std::vector<int> m_fds;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_closed{0};
    std::atomic<long> m_replied{0};
    std::atomic<int> m_rounds{0};
    std::thread m_thread;
};
