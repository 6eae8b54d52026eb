#pragma once
// The real velmorad installed and started under a limit on open descriptors
// of the test's choosing, and curl clients of it from loopback addresses.

#include "e2e/e2e_server.h"
#include "eventually.h"
#include "platform/service.h"
#include "service_process.h"
#include "service_site_test.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "Velmora";
// The soft limit a login shell gives.
constexpr int kShellLimit = 1024;

std::size_t OpenDescriptorsOf(pid_t process)
{
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

std::size_t Occurrences(const std::string& text, const std::string& part)
{
    std::size_t times = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++times;
    return times;
}

class ClientLimitsTest : public ServiceSiteTest {
protected:
    ClientLimitsTest() : ServiceSiteTest("vlim") {}

    // Installs the service and starts it with the limit on open descriptors
    // given to prlimit ("soft:" or "soft:hard"); its process id, or 0.
    pid_t StartUnder(const std::string& nofile)
    {
        e2e::RunResult installed = e2e::RunProgram({BinDir() + "/service/velmorad", "-install"}, m_dir / "install.out");
        EXPECT_EQ(installed.output, "Service successfully installed!\n");
        e2e::RunResult started = e2e::RunProgram(
            {"prlimit", "--nofile=" + nofile, "timeout", "90", BinDir() + "/tools/velmora-sc", "start", kName},
            m_dir / "sc.out", true);
        // velmora-sc says why on its standard error; the service's log says
        // what it met.
        EXPECT_EQ(started.exitCode, 0) << started.output << Log();
        platform::ServiceStatus status;
        platform::ServiceController(kName).QueryStatus(status);
        return status.currentState == platform::kServiceRunning ? static_cast<pid_t>(status.processId) : 0;
    }
    // The chat room Club on 127.0.0.1 at port, its waits far beyond a test.
    platform::RegistryKey Room(std::uint16_t port)
    {
        platform::RegistryKey room = Key("ChatRoom\\Rooms\\Club");
        room.SetDword("Port", port);
        room.SetDword("Address", htonl(INADDR_LOOPBACK));
        room.SetDword("ConnTimeout", 300);
        room.SetDword("Timeout", 300);
        room.SetString("Name", "Club");
        return room;
    }
    // A GET from 127.0.0.2, another client address than the crowd's.
    struct Got {
        std::string status; // "" when no reply came within 30 s
        std::string body;
        double seconds = 0;
        int curlExit = 0;
    };
    // Through the proxy at proxyPort when it is not 0.
    Got GetFromElsewhere(std::uint16_t port, const std::string& path, const std::string& from = "127.0.0.2",
                         std::uint16_t proxyPort = 0)
    {
        std::vector<std::string> args = {"curl", "-s", "--max-time", "30", "--interface", from, "-w",
                                         "|%{http_code}|%{time_total}"};
        if (proxyPort)
            args.insert(args.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxyPort)});
        args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
        e2e::RunResult run = e2e::RunProgram(args, m_dir / ("curl" + from + ".out"));
        Got got;
        got.curlExit = run.exitCode;
        std::size_t second = run.output.rfind('|');
        std::size_t first = second == std::string::npos || second == 0 ? std::string::npos
                                                                       : run.output.rfind('|', second - 1);
        if (run.exitCode != 0 || first == std::string::npos)
            return got;
        got.body = run.output.substr(0, first);
        got.status = run.output.substr(first + 1, second - first - 1);
        got.seconds = std::stod(run.output.substr(second + 1));
        return got;
    }
    std::string Log() { return e2e::ReadFile(m_dir / "home/log/Velmora.log"); }
    // Started with the login shell's limit as its hard limit too, once the
    // site answers; its process id, or 0.
    pid_t StartAtTheLimit()
    {
        const std::string limit = std::to_string(kShellLimit);
        const pid_t service = StartUnder(limit + ":" + limit);
        if (service > 0 && !Eventually([&] { return GetFromElsewhere(m_port, "/").status == "200"; }, 30000))
            return 0;
        return service;
    }
    // The server came to hold all it can (beside the descriptors it keeps
    // for the work of requests).
    static bool Filled(pid_t service)
    {
        return Eventually([&] { return OpenDescriptorsOf(service) + 96 >= kShellLimit; }, 30000);
    }
    // Stops the service and removes it.
    void Remove()
    {
        StopLeftoverService(kName);
        e2e::RunProgram({BinDir() + "/service/velmorad", "-remove"}, m_dir / "remove.out");
    }

};

} // namespace
