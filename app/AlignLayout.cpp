/*
 * Docks children by cutting strips off a rectangle: setGeometry starts with all of rect, and each
 * docked entry of m_items takes its strip from what the earlier ones left, so list order decides
 * the layout. A Client entry takes nothing off, so it belongs after the docked ones. minimumSize
 * picks a child's size by the same rule but only adds up the docked thicknesses, so a change to
 * that rule has to be made in both.
 */
#include "AlignLayout.h"

#include <QWidget>
#include <QWidgetItem>

AlignLayout::~AlignLayout()
{
    // takeAt gives null once the list is empty, which ends the loop. Deleting a QWidgetItem leaves
    // its widget alone.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void AlignLayout::addAligned(QWidget *widget, Align align, const QMargins &margins, bool autoSize)
{
    addChildWidget(widget);
    // The widget's size at this moment becomes its design size, so it has to be set before the
    // call.
    m_items.append({new QWidgetItem(widget), align, margins, widget->size(), autoSize});
    invalidate();
}

void AlignLayout::addItem(QLayoutItem *item)
{
    m_items.append({item, Align::Client, {}, item->sizeHint(), false});
}

QLayoutItem *AlignLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index).item : nullptr;
}

QLayoutItem *AlignLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index).item;
}

QSize AlignLayout::sizeHint() const
{
    return minimumSize();
}

QSize AlignLayout::minimumSize() const
{
    // Docked children need their thickness; the client area may shrink to nothing.
    int width = 0;
    int height = 0;
    for (const Entry &e : m_items) {
        if (e.item->isEmpty())
            continue;
        // A Top child 40 high with margins of 5 above and below adds 50 to the height and nothing
        // to the width.
        const QSize size = e.autoSize ? e.item->sizeHint() : e.designSize;
        if (e.align == Align::Top || e.align == Align::Bottom)
            height += size.height() + e.margins.top() + e.margins.bottom();
        else if (e.align == Align::Left || e.align == Align::Right)
            width += size.width() + e.margins.left() + e.margins.right();
    }
    return {width, height};
}

void AlignLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    QRect free = rect;
    for (const Entry &e : m_items) {
        if (e.item->isEmpty())
            continue;
        const QMargins &m = e.margins;
        const QSize size = e.autoSize ? e.item->sizeHint() : e.designSize;
        QRect r;
        switch (e.align) {
            case Align::Top: {
                const int h = size.height();
                r = QRect(free.left() + m.left(), free.top() + m.top(),
                          free.width() - m.left() - m.right(), h);
                free.setTop(free.top() + m.top() + h + m.bottom());
                break;
            }
            case Align::Bottom: {
                const int h = size.height();
                // QRect::bottom() is top + height - 1, hence the + 1. With free.bottom() at 99,
                // margins of 5 and a height of 20, the child starts at 75 and the free area then
                // ends at 69.
                r = QRect(free.left() + m.left(), free.bottom() + 1 - m.bottom() - h,
                          free.width() - m.left() - m.right(), h);
                free.setBottom(free.bottom() - m.bottom() - h - m.top());
                break;
            }
            case Align::Left: {
                const int w = size.width();
                r = QRect(free.left() + m.left(), free.top() + m.top(), w,
                          free.height() - m.top() - m.bottom());
                free.setLeft(free.left() + m.left() + w + m.right());
                break;
            }
            case Align::Right: {
                const int w = size.width();
                r = QRect(free.right() + 1 - m.right() - w, free.top() + m.top(), w,
                          free.height() - m.top() - m.bottom());
                free.setRight(free.right() - m.right() - w - m.left());
                break;
            }
            case Align::Client:
                r = free.marginsRemoved(m);
                break;
        }
        // Straight to the widget: a QWidgetItem would clamp to the widget's own
        // size policy (an edit field's fixed height), and the design size wins here.
        const QRect geometry(r.topLeft(), r.size().expandedTo(QSize(0, 0)));
        // Items that came through addItem may have no widget, such as a spacer or a nested layout.
        if (QWidget *w = e.item->widget())
            w->setGeometry(geometry);
        else
            e.item->setGeometry(geometry);
    }
}
