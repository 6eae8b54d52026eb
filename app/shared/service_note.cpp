#include "app/shared/service_note.h"

#include "app/shared/service_manager.h"
#include "platform/service_database.h"
#include "platform/service_status.h"

#include <QLabel>
#include <QVBoxLayout>

QString ServiceStateText(int state, const std::string& machine)
{
    const char* words = nullptr;
    switch (state) {
    case platform::kServiceStopped:
        words = "is stopped";
        break;
    case platform::kServiceStartPending:
        words = "is starting";
        break;
    case platform::kServiceStopPending:
        words = "is stopping";
        break;
    case platform::kServiceRunning:
        words = "is running";
        break;
    case platform::kServiceContinuePending:
        words = "is resuming";
        break;
    case platform::kServicePausePending:
        words = "is pausing";
        break;
    case platform::kServicePaused:
        words = "is paused";
        break;
    default:
        break;
    }
    const QString service = machine.empty()
                                ? QStringLiteral("Velmora service")
                                : QStringLiteral("Velmora service of %1").arg(QString::fromStdString(machine));
    if (words)
        return QStringLiteral("The %1 %2.").arg(service, QLatin1String(words));
    // Just sent a command: the next answer says.
    if (state == kServiceStateAwaited)
        return QStringLiteral("Waiting for the %1 to report its state.").arg(service);
    // Missing or not answering: the note under the buttons says which, and
    // a line above it saying "not known" only repeated it less exactly.
    return {};
}

CServiceNote::CServiceNote(QWidget* page, QVBoxLayout* layout, int index) : m_label(new QLabel(page)), m_layout(layout)
{
    m_label->setObjectName(QStringLiteral("serviceNote"));
    m_label->setWordWrap(true);
    m_label->hide();
    layout->insertWidget(index, m_label);
}

void CServiceNote::Show(int state, const std::string& machine, int width)
{
    if (state != -1 && state != kServiceNoAnswer) {
        m_label->hide();
        return;
    }
    QString text;
    // A far machine that answered "no such service" and one that did not
    // answer at all call for different things of the user.
    if (!machine.empty() && state == kServiceNoAnswer)
        text = QStringLiteral("The machine %1 does not answer, so the state of its Velmora service is not known.")
                   .arg(QString::fromStdString(machine));
    else if (!machine.empty())
        text = QStringLiteral("The Velmora service of %1 is not installed there, or cannot be controlled from here.")
                   .arg(QString::fromStdString(machine));
    else if (state == kServiceNoAnswer)
        text = QStringLiteral("The Velmora service does not answer.");
    else if (!platform::ServiceDatabase::Exists(kVelmoraServiceName))
        text = QStringLiteral("The Velmora service is not installed on this machine, so it cannot be started here: "
                              "velmorad -install adds it.");
    else
        text = QStringLiteral("The Velmora service does not answer.");
    m_label->setText(text);
    m_label->show();
    // The sheet took its size before the line appeared: the line asks for
    // the height its wrapped lines need, so the sheet grows to show them.
    m_label->setMinimumHeight(width > 0 ? m_label->heightForWidth(width) : 0);
    m_layout->activate();
    // The sheet gave every page one size before the line came; a page held
    // at that size would squeeze its buttons out of sight instead.
    QWidget* page = m_label->parentWidget();
    if (page && page->layout() && page->layout()->minimumSize().height() > page->minimumHeight())
        page->setMinimumHeight(page->layout()->minimumSize().height());
}
