#include "app/far_call.h"

#include "platform/remote_protocol.h"
#include "platform/remote_registry.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QWidget>

#include <atomic>
#include <thread>

namespace {

std::function<void()>& ReturnedSeam()
{
    static std::function<void()> seam;
    return seam;
}

} // namespace

void SetFarCallReturnedSeam(std::function<void()> seam)
{
    ReturnedSeam() = std::move(seam);
}

int CallFarMachine(QWidget* parent, platform::RemoteRegistry& far, const QString& what,
                   const std::function<int()>& work, FarEnd* ended, bool* mayHaveActed)
{
    std::atomic<bool> gaveUp{false};
    std::atomic<bool> settling{false};
    const std::uint32_t unanswered = far.Unanswered();
    const std::uint32_t failures = far.Failures();
    const QString host = QString::fromStdString(far.Host());
    CWaitBox box;
    box.parent = parent;
    // What is waited for, and when the wait ends by itself, so the user can
    // judge whether to give up. A call may be many requests (a save is some
    // thousands): the time-out is for a silence, not for the whole.
    box.text = QStringLiteral("Waiting for %1 to answer...\n%2.  The wait ends by itself if %1 stays silent "
                              "for %3 seconds.")
                   .arg(host, what)
                   .arg(platform::kRemoteReplyTimeoutMs / 1000);
    box.giveUp = [&far, &gaveUp] {
        gaveUp = true;
        far.Abandon();
    };
    box.givenUpText = [&settling, &host] {
        // In lines as short as the wait's own, so the box keeps its width.
        return settling ? QStringLiteral("You gave up waiting.\nThe request already sent may still be carried out "
                                         "on %1\nfor a few seconds. This box closes once it no longer can be.")
                              .arg(host)
                        : QString();
    };
    bool answered = true;
    QElapsedTimer waited;
    waited.start();
    const int result = RunWhileWindowPaints(
        [&] {
            const int done = work();
            if (ReturnedSeam())
                ReturnedSeam()();
            // Every request answered: what the work did stands, even when
            // Give Up came after its last answer. How it ended is decided by
            // what was sent and answered, not by when the box was pressed.
            answered = far.Failures() == failures;
            // A change confirmed but not answered may still be carried out
            // for a moment: the message that follows says it will not be
            // carried out later, so that moment passes first.
            if (!answered && far.Unanswered() != unanswered && far.ConfirmsChanges()) {
                settling = true;
                std::this_thread::sleep_until(far.SettledBy());
            }
            return done;
        },
        &box);
    if (mayHaveActed)
        *mayHaveActed = !answered && far.Unanswered() != unanswered;
    if (ended) {
        if (answered)
            *ended = FarEnd::Answered;
        else if (gaveUp)
            *ended = FarEnd::GaveUp;
        else
            *ended = waited.elapsed() >= platform::kRemoteReplyTimeoutMs ? FarEnd::NoAnswer : FarEnd::Lost;
    }
    return result;
}

QString FarEndCause(FarEnd ended, const std::string& host)
{
    const QString name = QString::fromStdString(host);
    switch (ended) {
    case FarEnd::Answered:
        break;
    case FarEnd::GaveUp:
        return QStringLiteral("you gave up waiting for %1 to answer").arg(name);
    case FarEnd::NoAnswer:
        return QStringLiteral("%1 did not answer within %2 seconds")
            .arg(name)
            .arg(platform::kRemoteReplyTimeoutMs / 1000);
    case FarEnd::Lost:
        return QStringLiteral("the connection to %1 was lost").arg(name);
    }
    return {};
}

QString FarEndReason(FarEnd ended, const std::string& host)
{
    const QString cause = FarEndCause(ended, host);
    return cause.isEmpty() ? cause : QStringLiteral("Reason: %1.").arg(cause);
}

QString FarUnsureNote(const platform::RemoteRegistry& far)
{
    const QString host = QString::fromStdString(far.Host());
    // Sentences begin with words, not with a host name typed in lower case.
    if (!far.ConfirmsChanges())
        return QStringLiteral("It may have been carried out on %1, and may still be carried out there later: the "
                              "velmora-reg there is of an earlier release, which cannot tell a request whose sender "
                              "gave up.")
            .arg(host);
    return QStringLiteral("It may have been carried out on %1 before the wait ended; it will not be carried out "
                          "there later.")
        .arg(host);
}

namespace {

// Gives the focus back to its control whenever the control is enabled
// again (a far page greys its buttons while the far machine is silent, and
// greying moves the focus on), until the user presses a key or a mouse
// button: from then on the focus is the user's.
class CFocusOnEnable : public QObject {
public:
    explicit CFocusOnEnable(QWidget* control) : QObject(control)
    {
        control->installEventFilter(this);
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::KeyPress:
            deleteLater();
            break;
        case QEvent::EnabledChange:
            if (watched == parent() && static_cast<QWidget*>(watched)->isEnabled())
                static_cast<QWidget*>(watched)->setFocus(Qt::OtherFocusReason);
            break;
        default:
            break;
        }
        return false;
    }
};

} // namespace

void ReturnFocus(QWidget* control)
{
    if (!control)
        return;
    if (control->isEnabled())
        control->setFocus(Qt::OtherFocusReason);
    // A page that shows a far state may grey the control (now or soon)
    // while the far machine is silent: the focus comes back with the answer.
    new CFocusOnEnable(control);
}
