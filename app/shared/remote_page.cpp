/*
 * Provides the Remote page, which connects to another machine's registry over a remote shell and
 * runs the settings sheet against it, together with the message a failed connection shows.
 * OnConnect makes a RemoteRegistry for the typed host and reconnects it inside CallFarMachine, so
 * the wait can be given up. A failure hands its cause to ShowConnectFailure. On success the sheet
 * runs on the far machine, and if it asks for a restart and the user agrees, the service there is
 * restarted over the same connection. ConnectAdvice picks the advice line by looking for known
 * phrases in the cause text.
 */
#include "app/shared/remote_page.h"

#include "ui_remote_page.h"

#include "app/far_call.h"
#include "app/kit/message_box.h"
#include "app/restart_service.h"
#include "app/settings_sheet.h"
#include "platform/remote_registry.h"


CRemotePage::CRemotePage(const CSettingsPageVariant* variant)
    : CPropertyPage(QStringLiteral("Remote")), m_variant(variant)
{
}

CRemotePage::~CRemotePage() = default;

void CRemotePage::SetupUi()
{
    m_ui = std::make_unique<Ui::RemotePage>();
    m_ui->setupUi(this);
    // Connect is enabled only while the host field holds text, and every edit rechecks it.
    connect(m_ui->hostEdit, &QLineEdit::textChanged, this, [this] { UpdateConnect(); });
    connect(m_ui->connectButton, &QPushButton::clicked, this, [this] { OnConnect(); });
}

bool CRemotePage::OnInitDialog()
{
    bool result = CPropertyPage::OnInitDialog();
    // Sets the button once at start, since textChanged fires only on later edits.
    UpdateConnect();
    return result;
}

void CRemotePage::UpdateConnect() { m_ui->connectButton->setEnabled(!m_ui->hostEdit->text().isEmpty()); }

void CRemotePage::OnConnect()
{
    std::string host = m_ui->hostEdit->text().toStdString();
    std::unique_ptr<platform::RemoteRegistry> remote;
    std::string why;
    // Make fills why on failure; a non-success code skips the reconnect and goes straight to the
    // failure message.
    int connected = platform::RemoteRegistry::Make(host, remote, &why);
    // Stays Answered when Make fails, so the message then uses why unless why is empty.
    FarEnd ended = FarEnd::Answered;
    if (connected == platform::kErrorSuccess)
        connected = CallFarMachine(this, *remote, QStringLiteral("Connecting"),
                                   [&] { return remote->Reconnect(&why); }, &ended);
    if (connected != platform::kErrorSuccess) {
        // The host as the connection names it once made, else the text as typed.
        const std::string named = remote ? remote->Host() : host;
        ShowConnectFailure(this, named,
                           ended == FarEnd::GaveUp || why.empty() ? FarEndCause(ended, named)
                                                                  : QString::fromStdString(why),
                           ended == FarEnd::GaveUp);
        return;
    }
    // The sheet and its keys end before the connection does.
    int restart = RunSettingsSheet(this, remote->LocalMachine(), remote->Host().c_str(), m_variant);
    if (restart && VelmoraMessageBox(this, kRemoteRestartPromptStringId, kMbYesNo) == kIdYes) {
        platform::RemoteServiceControl service(*remote, kRemoteServiceName);
        FarEnd ended = FarEnd::Answered;
        bool unsure = false;
        const int restarted = CallFarMachine(this, *remote, QStringLiteral("Restarting the Velmora service"),
                                             [&] { return RestartService(service); }, &ended, &unsure);
        // A service left paused gets a note of its own.
        if (restarted == kRestartLeftPaused)
            VelmoraMessageBox(this, PausedNotRestartedText(remote->Host()), kMbOk);
        // Zero means the restart failed; when the far end did not answer, the text adds why and
        // that the saved settings wait for the next restart.
        if (!restarted) {
            QString text = LoadQString(kRestartFailedStringId);
            if (ended != FarEnd::Answered)
                text += QStringLiteral("\n\n%1 The settings were saved there and take effect at the next restart.")
                            .arg(FarEndReason(ended, remote->Host()));
            // A stop sent and not answered may have stopped the far service.
            if (ended != FarEnd::Answered && unsure)
                text += QLatin1Char(' ') + FarUnsureNote(*remote);
            VelmoraMessageBox(this, text, kMbOk | kMbIconStop, kRestartFailedStringId);
        }
    }
}

namespace {

// What the user can do about a connection that failed for cause, as far as
// the remote shell's words tell; the designed guesses about access rights
// and remote administration when they do not.
QString ConnectAdvice(const QString& cause)
{
    // Each test is a case-insensitive substring match, and the first group with a match wins; e.g.
    // "ssh: Could not resolve hostname x" gets the host name advice.
    auto has = [&cause](const char* words) { return cause.contains(QLatin1String(words), Qt::CaseInsensitive); };
    if (has("not a host name") || has("could not resolve hostname") || has("name or service not known") ||
        has("name resolution"))
        return QStringLiteral("Check the host name.");
    if (has("connection refused") || has("no route to host") || has("network is unreachable") ||
        has("timed out") || has("did not answer within"))
        return QStringLiteral("Check that the remote machine is running and that it takes remote shell (ssh) "
                              "logins.");
    if (has("no remote shell command is set") || has("is not installed") || has("cannot be run"))
        return QStringLiteral("Check the remote shell command this machine uses.");
    // A lost connection gets no advice: the empty string makes ShowConnectFailure add no
    // paragraph.
    if (has("connection to") && has("was lost"))
        return {};
    // Any cause not matched above falls to the general advice about access rights.
    return QStringLiteral("You may not have access rights to the remote system's registry, or it may not be "
                          "configured to allow remote administration.");
}

} // namespace

void ShowConnectFailure(QWidget* parent, const std::string& host, const QString& cause, bool gaveUp)
{
    // What went wrong comes first, under the sign of a failure; a wait
    // given up refused nothing, so no guess follows it.
    const QString name = QString::fromStdString(host);
    QString text = gaveUp ? QStringLiteral("The connection to %1 was not made: %2.").arg(name, cause)
                          : QStringLiteral("Cannot connect to %1: %2.").arg(name, cause);
    // Given up, the advice is empty and nothing is appended.
    if (const QString advice = gaveUp ? QString() : ConnectAdvice(cause); !advice.isEmpty())
        text += QStringLiteral("\n\n") + advice;
    VelmoraMessageBox(parent, text, kMbOk | kMbIconStop, kRemoteConnectFailedStringId);
}

std::unique_ptr<CPropertyPage> MakeRemotePage(const CSettingsPageVariant* variant)
{
    return std::make_unique<CRemotePage>(variant);
}
