#pragma once

#include <QLayout>
#include <QList>
#include <QMargins>
#include <QSize>

// Places children the way the window was designed: each child is docked to
// an edge (top, bottom, left, right) or fills what is left (client), with
// outer margins of its own that do not collapse with a neighbour's. Children
// are placed in the order they were added; hidden children take no room.
// A docked child keeps its design size across the dock (height for top and
// bottom, width for left and right), or its size hint when it sizes itself.
class AlignLayout : public QLayout
{
public:
    enum class Align { Top, Bottom, Left, Right, Client };

    explicit AlignLayout(QWidget *parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    ~AlignLayout() override;

    void addAligned(QWidget *widget, Align align, const QMargins &margins, bool autoSize = false);

    void addItem(QLayoutItem *item) override;
    int count() const override { return int(m_items.size()); }
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;

private:
    struct Entry
    {
        QLayoutItem *item;
        Align align;
        QMargins margins;
        QSize designSize;
        bool autoSize;
    };
    QList<Entry> m_items;
};
