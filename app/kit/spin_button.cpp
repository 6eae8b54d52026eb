/*
 * Builds two auto-repeating arrow buttons, stacked with no margins or spacing and kept out of the
 * focus chain, that call Step with +1 or -1. SetBuddy records the edit Step reads and writes, and
 * can move the edit and the arrows together into one new widget in the parent's grid. SetRange
 * sets the bounds Step clamps to.
 */
#include "app/kit/spin_button.h"

#include "app/kit/data_exchange.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

CSpinButton::CSpinButton(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_up = new QToolButton(this);
    m_up->setObjectName(QStringLiteral("up"));
    m_up->setArrowType(Qt::UpArrow);
    m_up->setAutoRepeat(true);
    m_down = new QToolButton(this);
    m_down->setObjectName(QStringLiteral("down"));
    m_down->setArrowType(Qt::DownArrow);
    m_down->setAutoRepeat(true);
    for (QToolButton* button : {m_up, m_down}) {
        // Each arrow is 16 by 11 pixels, so the stacked pair is 16 by 22.
        button->setFixedSize(16, 11);
        button->setFocusPolicy(Qt::NoFocus);
        layout->addWidget(button);
    }
    connect(m_up, &QToolButton::clicked, this, [this] { Step(1); });
    connect(m_down, &QToolButton::clicked, this, [this] { Step(-1); });
}

void CSpinButton::SetBuddy(QLineEdit* buddy)
{
    m_buddy = buddy;
    QWidget* parent = parentWidget();
    // m_buddy is stored before any check, so Step works even when the pair is not built. The
    // regrouping runs once, and only when the edit shares this widget's parent and both sit in its
    // grid layout.
    if (!buddy || m_attached || !parent || buddy->parentWidget() != parent)
        return;
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    if (!grid || grid->indexOf(this) < 0 || grid->indexOf(buddy) < 0)
        return;
    // Moving the edit into the pair would put it last in the tab order.
    QWidget* before = buddy->previousInFocusChain();
    auto* pair = new QWidget(parent);
    pair->setObjectName(buddy->objectName() + QStringLiteral("WithArrows"));
    // replaceWidget hands back the edit's old layout item, which is deleted. A null result means
    // nothing moved, so the new widget is discarded.
    QLayoutItem* replaced = grid->replaceWidget(buddy, pair);
    if (!replaced) {
        delete pair;
        return;
    }
    delete replaced;
    // The arrows leave their own grid cell, which stays empty.
    grid->removeWidget(this);
    auto* row = new QHBoxLayout(pair);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // An edit of a set width keeps it, the arrows at its side; one that
    // grows takes the room there is.
    const bool fixedWidth = buddy->maximumWidth() < QWIDGETSIZE_MAX;
    row->addWidget(buddy, fixedWidth ? 0 : 1);
    row->addWidget(this);
    if (fixedWidth)
        row->addStretch();
    pair->show();
    if (before && before != buddy)
        QWidget::setTabOrder(before, buddy);
    m_attached = true;
}

void CSpinButton::SetRange(int lower, int upper)
{
    // Swapped bounds are accepted: SetRange(10, 0) stores 0..10.
    m_lower = std::min(lower, upper);
    m_upper = std::max(lower, upper);
}

void CSpinButton::Step(int delta)
{
    if (!m_buddy)
        return;
    std::optional<std::int32_t> typed = ParseDialogInt(m_buddy->text().toStdString());
    // The sum is taken in long long so that a typed 2147483647 plus 1 cannot overflow before
    // clamping. Text that is not a number becomes m_lower itself, not m_lower plus delta.
    long long value = typed ? static_cast<long long>(*typed) + delta : m_lower;
    value = std::clamp<long long>(value, m_lower, m_upper);
    m_buddy->setText(QString::number(value));
}
