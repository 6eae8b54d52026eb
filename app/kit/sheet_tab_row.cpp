#include "app/kit/sheet_tab_row.h"

#include <QStyleOptionTab>
#include <QToolButton>

#include <algorithm>

CSheetTabRow::CSheetTabRow(QWidget* parent)
    : QTabBar(parent), m_left(new QToolButton(this)), m_right(new QToolButton(this))
{
    m_left->setArrowType(Qt::LeftArrow);
    m_left->setAccessibleName(QStringLiteral("Scroll Left"));
    m_right->setArrowType(Qt::RightArrow);
    m_right->setAccessibleName(QStringLiteral("Scroll Right"));
    for (QToolButton* arrow : {m_left, m_right}) {
        arrow->setAutoRepeat(true);
        arrow->setFocusPolicy(Qt::NoFocus);
        arrow->hide();
    }
    connect(m_left, &QToolButton::clicked, this, [this] { Step(-1); });
    connect(m_right, &QToolButton::clicked, this, [this] { Step(1); });
    connect(this, &QTabBar::currentChanged, this, [this] { ShowCurrent(); });
}

void CSheetTabRow::SetScrolls(bool scrolls)
{
    m_scrolls = scrolls;
    m_first = 0;
    // The bar's own arrows never show, as the tabs it is given always fit;
    // switched on they still keep the tab widget sized by its pages rather
    // than by the whole row.
    setUsesScrollButtons(scrolls);
    // Shown tabs keep their width instead of stretching under the arrows.
    setExpanding(!scrolls);
    Relayout();
    ShowCurrent();
}

int CSheetTabRow::FirstShown() const
{
    return std::min(m_first, LastFirst());
}

QSize CSheetTabRow::sizeHint() const
{
    QSize size = QTabBar::sizeHint();
    if (m_scrolls)
        size.setWidth(RowWidth());
    return size;
}

QSize CSheetTabRow::tabSizeHint(int index) const
{
    QSize size = QTabBar::tabSizeHint(index);
    if (!Shown(index))
        size.setWidth(0);
    return size;
}

void CSheetTabRow::initStyleOption(QStyleOptionTab* option, int tabIndex) const
{
    QTabBar::initStyleOption(option, tabIndex);
    if (Shown(tabIndex))
        return;
    // The bar draws the current tab wherever it lies; one scrolled out of the
    // row is drawn whole left of the bar, where none of it shows.
    const int wide = NaturalWidth(tabIndex);
    option->rect = QRect(-wide - width(), option->rect.y(), wide, option->rect.height());
}

void CSheetTabRow::tabLayoutChange()
{
    QTabBar::tabLayoutChange();
    const bool arrows = HasArrows();
    if (arrows) {
        m_left->setGeometry(ArrowRect(false));
        m_right->setGeometry(ArrowRect(true));
        m_left->setEnabled(FirstShown() > 0);
        m_right->setEnabled(FirstShown() < LastFirst());
    }
    m_left->setVisible(arrows);
    m_right->setVisible(arrows);
}

int CSheetTabRow::RowWidth() const
{
    int wide = 0;
    for (int i = 0; i < count(); ++i)
        wide += NaturalWidth(i);
    return wide;
}

bool CSheetTabRow::HasArrows() const
{
    return m_scrolls && RowWidth() > width();
}

// Where the style puts a tab bar's scroll arrows, each as wide as the style
// makes them.
QRect CSheetTabRow::ArrowRect(bool right) const
{
    QStyleOption option;
    option.initFrom(this);
    const int wide = style()->pixelMetric(QStyle::PM_TabBarScrollButtonWidth, &option, this);
    QRect place = style()->subElementRect(right ? QStyle::SE_TabBarScrollRightButton : QStyle::SE_TabBarScrollLeftButton,
                                          &option, this);
    if (right)
        place.setLeft(place.right() + 1 - wide);
    else
        place.setWidth(wide);
    return place;
}

// The width the shown tabs may take.
int CSheetTabRow::Room() const
{
    return HasArrows() ? ArrowRect(false).left() : width();
}

// The first tab of the row that ends with tab last.
int CSheetTabRow::StartFor(int last) const
{
    const int room = Room();
    int first = last;
    for (int end = NaturalWidth(last); first > 0 && end + NaturalWidth(first - 1) <= room;)
        end += NaturalWidth(--first);
    return first;
}

// The row's end: the last tab shows, and no further step right is left.
int CSheetTabRow::LastFirst() const
{
    return count() > 0 ? StartFor(count() - 1) : 0;
}

bool CSheetTabRow::Shown(int index) const
{
    if (!m_scrolls)
        return true;
    const int first = FirstShown();
    if (index < first)
        return false;
    int end = 0;
    for (int i = first; i <= index; ++i)
        end += NaturalWidth(i);
    // A first tab wider than the whole row still shows.
    return index == first || end <= Room();
}

void CSheetTabRow::Step(int tabs)
{
    m_first = std::clamp(FirstShown() + tabs, 0, LastFirst());
    Relayout();
}

// A tab made current outside the row: the row moves the least that shows it.
void CSheetTabRow::ShowCurrent()
{
    const int current = currentIndex();
    if (!m_scrolls || current < 0 || Shown(current))
        return;
    m_first = current < FirstShown() ? current : StartFor(current);
    Relayout();
}

// The bar offers no call that only lays its tabs out again; setting the
// elide mode does that (and titles are never shortened here anyway).
void CSheetTabRow::Relayout()
{
    setElideMode(Qt::ElideNone);
}
