#include "app/shared/far_service_command.h"

#include "app/far_call.h"
#include "app/kit/message_box.h"
#include "app/shared/service_watcher.h"
#include "platform/remote_registry.h"
#include "platform/remote_service.h"

#include <QWidget>

namespace {

struct CommandWords {
    const char* doing;
    const char* done;
    const char* verb;
};

CommandWords Words(ServiceCommand command)
{
    switch (command) {
    case ServiceCommand::Start:
        return {"Starting", "started", "start"};
    case ServiceCommand::Stop:
        return {"Stopping", "stopped", "stop"};
    case ServiceCommand::Pause:
        return {"Pausing", "paused", "pause"};
    case ServiceCommand::Continue:
        break;
    }
    return {"Resuming", "resumed", "resume"};
}

// Sends command to far's Velmora service, waiting over page. True when far
// answered (its answer may be a refusal, which the buttons show); else the
// user was told why, and the focus is back on control.
bool CommandFarService(QWidget* page, platform::RemoteRegistry& far, ServiceCommand command, QWidget* control)
{
    const CommandWords words = Words(command);
    FarEnd ended = FarEnd::Answered;
    bool unsure = false;
    CallFarMachine(
        page, far, QStringLiteral("%1 the Velmora service").arg(QLatin1String(words.doing)),
        [&] {
            // A channel given up on earlier is opened again for this command.
            if (far.Reconnect() != platform::kErrorSuccess)
                return 0;
            platform::RemoteServiceControl service(far, kVelmoraServiceName);
            platform::ServiceStatus status;
            switch (command) {
            case ServiceCommand::Start:
                return service.Start() == platform::kServiceOk ? 1 : 0;
            case ServiceCommand::Stop:
                return service.Stop(status) == platform::kServiceOk ? 1 : 0;
            case ServiceCommand::Pause:
                return service.Pause(status) == platform::kServiceOk ? 1 : 0;
            case ServiceCommand::Continue:
                break;
            }
            return service.Continue(status) == platform::kServiceOk ? 1 : 0;
        },
        &ended, &unsure);
    if (ended == FarEnd::Answered)
        return true;
    const QString host = QString::fromStdString(far.Host());
    // Says only what is known. A far side that waits for a confirmation
    // never carries out one that was not sent; with an earlier one, only a
    // command never sent is known not to have been carried out.
    QString text = (unsure ? QStringLiteral("The Velmora service of %1 may not have been %2.")
                                 .arg(host, QLatin1String(words.done))
                    : far.ConfirmsChanges()
                        ? QStringLiteral("The Velmora service of %1 was not %2.").arg(host, QLatin1String(words.done))
                        : QStringLiteral("The command to %1 the Velmora service was not sent to %2.")
                              .arg(QLatin1String(words.verb), host)) +
                   QStringLiteral("\n\n") + FarEndReason(ended, far.Host());
    if (unsure)
        text += QLatin1Char(' ') + FarUnsureNote(far);
    VelmoraMessageBox(page, text, kMbOk | kMbIconExclamation);
    ReturnFocus(control);
    return false;
}

} // namespace

void SendServiceCommand(QWidget* page, CServiceWatcher& watcher, platform::RemoteRegistry* far,
                        ServiceCommand command, QWidget* control, const std::function<void()>& unknown)
{
    if (!far) {
        unknown();
        watcher.Send(command);
        return;
    }
    if (CommandFarService(page, *far, command, control))
        unknown();
    watcher.Poll();
}
