/*
 * Runs the Service page, which either starts and stops the servers in this process or drives
 * another machine's service. With an empty machine name, the buttons call StartServices and
 * StopServices directly and are then reset from ServicesRunning. With a machine name, OnInitDialog
 * starts a watcher that polls the far service. Each state it reports sets the state line, the
 * buttons and the note, and presses go out as commands through SendServiceCommand. Whether
 * m_watcher is set is what picks the far path in OnStart and OnStop.
 */
#include "app/shared/server_control_page.h"

#include "ui_service_control_page.h"

#include "app/shared/far_service_command.h"
#include "app/shared/service_manager.h"
#include "app/shared/service_note.h"
#include "app/shared/service_watcher.h"
#include "platform/service_status.h"
#include "service/engine.h"

#include <QLabel>

CServerControlPage::CServerControlPage(std::string machine, platform::RemoteRegistry* far)
    : CPropertyPage(QStringLiteral("Service")), m_machine(std::move(machine)), m_far(far)
{
}

CServerControlPage::~CServerControlPage()
{
    // The watcher goes before the widgets its answers would touch.
    m_watcher.reset();
}

void CServerControlPage::SetupUi()
{
    m_ui = std::make_unique<Ui::ServiceControlPage>();
    m_ui->setupUi(this);
    connect(m_ui->startButton, &QPushButton::clicked, this, &CServerControlPage::OnStart);
    connect(m_ui->stopButton, &QPushButton::clicked, this, &CServerControlPage::OnStop);
    // The note goes in at index 1, and the label inserted at the same index below pushes it down,
    // so the label sits above the note.
    m_note = std::make_unique<CServiceNote>(this, m_ui->outer, 1);
    // A far service's state in words, above the note (the local servers'
    // state is the buttons' own: they are this program's).
    m_state = new QLabel(this);
    m_state->setObjectName(QStringLiteral("stateLabel"));
    m_state->setWordWrap(true);
    m_state->hide();
    m_ui->outer->insertWidget(1, m_state);
}

bool CServerControlPage::OnInitDialog()
{
    bool result = CPropertyPage::OnInitDialog();
    // Local case: no watcher is made, which keeps OnStart and OnStop on the direct path.
    if (m_machine.empty()) {
        UpdateButtons();
        return result;
    }
    // Greyed until the far machine answers.
    ShowFarState(-1);
    // Each reported state passes through this callback, which updates the line and buttons and
    // wraps the note at the group box's current width.
    m_watcher = std::make_unique<CServiceWatcher>(OpenServiceManager(m_machine), kVelmoraServiceName, this,
                                                  [this](int state) {
                                                      ShowFarState(state);
                                                      m_note->Show(state, m_machine,
                                                                   m_ui->groupServiceControl->width());
                                                  });
    // kServiceRefreshMs sets how often the far state is asked for.
    m_watcher->PollEvery(kServiceRefreshMs);
    return result;
}

void CServerControlPage::OnStart()
{
    if (m_watcher) {
        Command(ServiceCommand::Start, m_ui->startButton);
        return;
    }
    StartServices();
    UpdateButtons();
}

void CServerControlPage::OnStop()
{
    if (m_watcher) {
        Command(ServiceCommand::Stop, m_ui->stopButton);
        return;
    }
    StopServices();
    UpdateButtons();
}

void CServerControlPage::Command(ServiceCommand command, QWidget* control)
{
    // Greyed until the state after the command is known.
    SendServiceCommand(this, *m_watcher, m_far, command, control,
                       [this] { ShowFarState(kServiceStateAwaited); });
}

void CServerControlPage::UpdateButtons()
{
    // Any running server enables Stop and disables Start; none does the reverse.
    const bool canStop = ServicesRunning() != 0;
    m_ui->startButton->setEnabled(!canStop);
    m_ui->stopButton->setEnabled(canStop);
}

void CServerControlPage::ShowFarState(int state)
{
    const QString words = ServiceStateText(state, m_machine);
    m_state->setText(words);
    // Empty words, as for -1 or no answer, hide the line and leave the explaining to the note.
    m_state->setVisible(!words.isEmpty());
    // Only a stopped service enables Start and only a running one enables Stop; -1,
    // kServiceStateAwaited and the pending states leave both disabled.
    m_ui->startButton->setEnabled(state == static_cast<int>(platform::kServiceStopped));
    m_ui->stopButton->setEnabled(state == static_cast<int>(platform::kServiceRunning));
}
