#pragma once
// CSheetTabRow: the tab row of a property sheet. When its tabs do not all
// fit, two arrows at its right end move the row by one whole tab a click:
// the row always starts with a whole tab at its left edge and shows only the
// tabs that fit whole; the tabs before and after take no room. A tab made
// current (a click, the keyboard, the sheet) is brought into the row the
// same way. The tab bar's own arrows slide the row by pixels instead, and
// leave the tab at the left edge cut.

#include <QTabBar>

class QToolButton;

class CSheetTabRow : public QTabBar {
public:
    explicit CSheetTabRow(QWidget* parent = nullptr);

    // On: the row scrolls with its arrows (a row too long for its sheet);
    // off: every tab shows, as the plain tab bar.
    void SetScrolls(bool scrolls);
    // The width a tab takes when shown, whether it is shown or not.
    int NaturalWidth(int index) const { return QTabBar::tabSizeHint(index).width(); }
    // The first tab the row shows.
    int FirstShown() const;

    QSize sizeHint() const override;

protected:
    QSize tabSizeHint(int index) const override;
    void initStyleOption(QStyleOptionTab* option, int tabIndex) const override;
    void tabLayoutChange() override;

private:
    int RowWidth() const;
    bool HasArrows() const;
    QRect ArrowRect(bool right) const;
    int Room() const;
    int StartFor(int last) const;
    int LastFirst() const;
    bool Shown(int index) const;
    void Step(int tabs);
    void ShowCurrent();
    void Relayout();

    QToolButton* m_left;
    QToolButton* m_right;
    bool m_scrolls = false;
    int m_first = 0;
};
