/*
 * Chooses a size and line breaks for a text, then draws them. fitText tries one line at ever
 * smaller sizes and hands over to wrap at the floor; paintFit draws the Fit that results. The
 * label reaches both through currentFit, whose cached result serves the size hints and the
 * painting, so the height asked of the layout matches what is drawn. While asIs is true, QLabel
 * does the measuring and drawing itself.
 */
#include "FitLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QTextLayout>

namespace {

constexpr int kStep = 2;  // pixels per shrinking step

QFont sized(QFont font, int pixelSize)
{
    font.setPixelSize(pixelSize);
    return font;
}

// The text laid out in lines of width at the font's size; the last allowed
// line takes the rest of the text, cut with "…" when it is too wide.
TFitLabel::Fit wrap(const QString &text, const QFont &font, int maxLines, int width)
{
    TFitLabel::Fit fit;
    fit.pixelSize = font.pixelSize();
    fit.asIs = false;
    QTextLayout layout(text, font);
    QTextOption option;
    // A word wider than a whole line is broken inside rather than left to run over the edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    // Lays out all lines but the last. With maxLines 1 the loop is skipped and the whole text goes
    // to the elided line below; a text that runs out early leaves the loop, and the next
    // createLine is invalid too, so no empty line is added.
    while (fit.lines.size() < maxLines - 1) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        fit.lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
    }
    QTextLine last = layout.createLine();
    layout.endLayout();
    if (last.isValid()) {
        const QString rest = text.mid(last.textStart()).trimmed();
        const QFontMetrics metrics(font);
        const QString shown = metrics.elidedText(rest, Qt::ElideRight, width);
        fit.elided = shown != rest;
        fit.lines.append(shown);
    }
    return fit;
}

}  // namespace

TFitLabel::Fit TFitLabel::fitText(const QString &text,
                                  const QFont &font,
                                  int floorPixelSize,
                                  int maxLines,
                                  int width)
{
    // The font has to be sized in pixels: pixelSize() is -1 for one set in points.
    const int base = font.pixelSize();
    Fit fit;
    fit.pixelSize = base;
    fit.lines = QStringList{text};
    if (width <= 0 || text.contains(u'\n') || QFontMetrics(font).horizontalAdvance(text) <= width)
        return fit;
    fit.asIs = false;
    // From 60 with a floor of 40 this tries 58, 56 and so on down to 42. The floor itself is
    // tested after the loop, so it is tried even when the steps would jump over it.
    for (int size = base - kStep; size > floorPixelSize; size -= kStep)
        if (QFontMetrics(sized(font, size)).horizontalAdvance(text) <= width) {
            fit.pixelSize = size;
            return fit;
        }
    const QFont floorFont = sized(font, floorPixelSize);
    if (QFontMetrics(floorFont).horizontalAdvance(text) <= width || maxLines <= 1) {
        fit.pixelSize = floorPixelSize;
        if (maxLines <= 1)
            fit = wrap(text, floorFont, 1, width);
        return fit;
    }
    return wrap(text, floorFont, maxLines, width);
}

void TFitLabel::paintFit(QPainter &painter,
                         const QRect &rect,
                         const QFont &font,
                         const Fit &fit,
                         Qt::Alignment alignment)
{
    const QFont drawn = sized(font, fit.pixelSize);
    const int lineHeight = QFontMetrics(drawn).lineSpacing();
    const int block = lineHeight * int(fit.lines.size());
    int top = rect.top();
    // Two lines of 40 in a rect 100 high start 10 below its top. A block taller than the rect
    // gives a negative offset and sticks out equally above and below.
    if (alignment & Qt::AlignVCenter)
        top += (rect.height() - block) / 2;
    painter.setFont(drawn);
    for (const QString &line : fit.lines) {
        painter.drawText(QRect(rect.left(), top, rect.width(), lineHeight),
                         Qt::AlignHCenter | Qt::AlignTop, line);
        top += lineHeight;
    }
}

TFitLabel::TFitLabel(const QString &text, int floorPixelSize, int maxLines, QWidget *parent)
    : QLabel(text, parent), m_floor(floorPixelSize), m_maxLines(maxLines)
{
}

TFitLabel::Fit TFitLabel::currentFit() const
{
    const int width = contentsRect().width();
    if (width != m_fitWidth || text() != m_fitText || font().pixelSize() != m_fitFontSize) {
        m_fit = fitText(text(), font(), m_floor, m_maxLines, width);
        m_fitWidth = width;
        m_fitText = text();
        m_fitFontSize = font().pixelSize();
    }
    return m_fit;
}

QSize TFitLabel::sizeHint() const
{
    const Fit fit = currentFit();
    if (fit.asIs)
        return QLabel::sizeHint();
    const QFontMetrics metrics(sized(font(), fit.pixelSize));
    const QMargins m = contentsMargins();
    // The hint repeats the current width, so a shrunken label asks only for height; the text's
    // full width would ask the layout for more room instead.
    return {width(), metrics.lineSpacing() * int(fit.lines.size()) + m.top() + m.bottom()};
}

QSize TFitLabel::minimumSizeHint() const
{
    return currentFit().asIs ? QLabel::minimumSizeHint() : sizeHint();
}

void TFitLabel::paintEvent(QPaintEvent *event)
{
    const Fit fit = currentFit();
    if (fit.asIs) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    paintFit(painter, contentsRect(), font(), fit, alignment());
}

// A change of height alone is ignored, since the fit depends on the width only.
void TFitLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // A new width may need another height (one line or two): ask the layout.
    if (event->oldSize().width() != event->size().width())
        updateGeometry();
}
