#pragma once

#include <QLabel>
#include <QStringList>

class QPainter;

// A label whose text always fits its width: a text that fits in the label's
// own font is drawn by QLabel exactly as ever; a wider one is drawn in a
// smaller size of the same font, step by step down to a floor, then (where
// more lines are allowed) wrapped at word boundaries onto further lines,
// and what still does not fit is cut at the end with "…". The start of the
// text is never cut. text() is always the whole text.
//
// The window's name line (Label3, 60 px) has a floor of 40 px and two lines:
// 40 px is the barcode line's size, small enough for about 45 characters a
// line at 1024 pixels and still read from a few steps away. The price line
// (Label4, 150 px) has one line and a floor of 8 px: every amount a price
// can hold fits at that size in a window a few hundred pixels wide, so a
// price is cut only in a window narrower than any screen.
class TFitLabel : public QLabel
{
    Q_OBJECT

public:
    // How a text is drawn in a given width.
    struct Fit
    {
        int pixelSize = 0;  // of the label's font
        QStringList lines;  // one or more; the last may end with "…"
        bool asIs = true;   // fits in one line at the label's own size
        bool elided = false;
    };

    // font: the label's font at its own size (its pixel size is the start).
    static Fit fitText(const QString &text,
                       const QFont &font,
                       int floorPixelSize,
                       int maxLines,
                       int width);
    // Draws fit's lines in rect: each centred horizontally, the block at the
    // top (Qt::AlignTop) or centred vertically; lines a line spacing apart.
    static void paintFit(QPainter &painter,
                         const QRect &rect,
                         const QFont &font,
                         const Fit &fit,
                         Qt::Alignment alignment);

    TFitLabel(const QString &text, int floorPixelSize, int maxLines, QWidget *parent);

    // The fit for the label's current width and text.
    Fit currentFit() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    int m_floor;
    int m_maxLines;
    // The last fit worked out, for the text, font and width it was made for.
    mutable QString m_fitText;
    mutable int m_fitWidth = -1;
    mutable int m_fitFontSize = -1;
    mutable Fit m_fit;
};
