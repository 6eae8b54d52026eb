/*
 * Restarts or stops a service through its control interface and polls its status until it reports
 * stopped or a time limit passes. The public RestartService runs the work through
 * RunWhileWindowPaints. For a named machine, it first builds a remote registry and runs through
 * CallFarMachine, which reconnects before each attempt.
 */
#include "app/restart_service.h"

#include "app/far_call.h"
#include "app/window_wait.h"
#include "platform/remote_registry.h"

#include <chrono>
#include <memory>
#include <thread>

namespace {

// The deadline is checked before each sleep, so a status that already reads stopped returns true
// without waiting. A 90000 ms limit with 200 ms polls allows about 450 queries. A failed query
// counts as not stopped.
bool WaitUntilStopped(platform::ServiceControl& service, platform::ServiceStatus& status, std::uint32_t stopWaitMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(stopWaitMs);
    while (status.currentState != platform::kServiceStopped) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRestartPollMs));
        if (service.QueryStatus(status) != platform::kServiceOk)
            return false;
    }
    return true;
}

// Returns 0 on any failure and 1 after a stop and start. A service that is neither running nor
// paused returns kRestartDone, which is also 1. A paused one returns kRestartLeftPaused without
// being touched.
int RestartNow(platform::ServiceControl& service, std::uint32_t stopWaitMs)
{
    platform::ServiceStatus status;
    if (service.Interrogate(status) != platform::kServiceOk)
        return 0;
    if (status.currentState == platform::kServicePaused)
        return kRestartLeftPaused;
    if (status.currentState != platform::kServiceRunning)
        return kRestartDone;
    if (service.Stop(status) != platform::kServiceOk || !WaitUntilStopped(service, status, stopWaitMs))
        return 0;
    return service.Start() == platform::kServiceOk ? 1 : 0;
}

} // namespace

QString PausedNotRestartedText(const std::string& machine)
{
    // Resuming starts the servers again, so it is the restart asked for.
    const QString service = machine.empty() ? QStringLiteral("The Velmora service")
                                            : QStringLiteral("The Velmora service of %1")
                                                  .arg(QString::fromStdString(machine));
    return QStringLiteral("%1 is paused, so it was not restarted. Its servers start again with the new settings "
                          "when it is resumed.")
        .arg(service);
}

int StopServiceAndWait(platform::ServiceControl& service, std::uint32_t stopWaitMs)
{
    platform::ServiceStatus status;
    if (service.Stop(status) != platform::kServiceOk)
        return 0;
    return WaitUntilStopped(service, status, stopWaitMs) ? 1 : 0;
}

int RestartService(platform::ServiceControl& service, std::uint32_t stopWaitMs)
{
    return RunWhileWindowPaints([&] { return RestartNow(service, stopWaitMs); });
}

int RestartService(const char* serviceName, const char* machine)
{
    if (!machine) {
        platform::LocalServiceControl service(serviceName);
        return RestartService(service);
    }
    std::unique_ptr<platform::RemoteRegistry> remote;
    // If the remote registry cannot be made, the result is 0 before any wait is shown.
    if (platform::RemoteRegistry::Make(machine, remote) != platform::kErrorSuccess)
        return 0;
    platform::RemoteServiceControl service(*remote, serviceName);
    return CallFarMachine(nullptr, *remote, QStringLiteral("Restarting the Velmora service"), [&] {
        // A failed reconnect gives 0 without touching the service.
        return remote->Reconnect() == platform::kErrorSuccess ? RestartService(service) : 0;
    });
}
