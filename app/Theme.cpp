/*
 * Paints the window's background and the glow around a focused field, and gives widgets their
 * colours through a palette or a style sheet. The background tile is drawn once in the constructor
 * and reused by each background paint; it is a QPixmap, so the application object must exist
 * first. styleEdit changes only the field's own frame on focus, and the surrounding glow appears
 * only when the caller also runs paintFocusGlow.
 */
#include "Theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace {

// Even, so that the dots, two pixels apart, keep their rhythm across tile seams: 0, 2, 4, 6, then
// 8 in the next tile.
constexpr int kTileSize = 8;

// Keeps the alpha byte, which QColor's constructor from a QRgb would drop, making the faint band
// opaque.
QColor argb(QRgb value)
{
    return QColor::fromRgba(value);
}

}  // namespace

TStyleBook::TStyleBook() : m_tile(kTileSize, kTileSize)
{
    // Black with a dotted grid: every other pixel along the tile's top and left edge.
    m_tile.fill(Qt::black);
    QPainter p(&m_tile);
    p.setPen(argb(kGridDot));
    for (int i = 0; i < kTileSize; i += 2) {
        p.drawPoint(i, 0);
        p.drawPoint(0, i);
    }
}

void TStyleBook::paintBackground(QPainter &painter, const QRect &rect) const
{
    // Tiling starts at the corner of rect and the band spans its width, so passing only part of
    // the window would shift both.
    painter.drawTiledPixmap(rect, m_tile);
    // QRect::right() is the last pixel inside, hence the + 1: for left 0 and width 400 the band
    // runs from 0 to 400 with its centre at 200.
    QLinearGradient band(rect.left(), 0, rect.right() + 1, 0);
    band.setColorAt(0.0, Qt::transparent);
    band.setColorAt(0.25, argb(kBandColorEdge));
    band.setColorAt(0.5, argb(kBandColorCentre));
    band.setColorAt(0.75, argb(kBandColorEdge));
    band.setColorAt(1.0, Qt::transparent);
    painter.fillRect(rect, band);
}

void TStyleBook::styleWindow(QWidget *window) const
{
    // Starts from the window's present palette, so roles not set here keep their colours.
    QPalette pal = window->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Text, Qt::white);
    pal.setColor(QPalette::Window, Qt::black);
    window->setPalette(pal);
}

void TStyleBook::styleEdit(QWidget *edit, FocusHighlight highlight) const
{
    // Writes a colour in style sheet form with alpha from 0 to 255: 0x7F6BD2EE becomes rgba(107,
    // 210, 238, 127).
    auto rgba = [](QRgb value) {
        return QStringLiteral("rgba(%1, %2, %3, %4)")
            .arg(qRed(value))
            .arg(qGreen(value))
            .arg(qBlue(value))
            .arg(qAlpha(value));
    };
    // The caret takes the text colour, so white text gives a white caret.
    QString sheet = QStringLiteral(
                        "QLineEdit { background-color: rgba(0, 0, 0, 160); color: #FFFFFF;"
                        " border: 1px solid %1; border-radius: 3px; padding: 0 6px;"
                        " selection-background-color: %2; selection-color: #FFFFFF; }")
                        .arg(rgba(kEditFrame), rgba(kSelection));
    // Replaces only the border, at the same 1px width, so the text does not move when the focus
    // comes.
    if (highlight == FocusHighlight::Glow)
        sheet += QStringLiteral("QLineEdit:focus { border: 1px solid %1; }").arg(rgba(kFocusGlow));
    edit->setStyleSheet(sheet);
}

void TStyleBook::paintFocusGlow(QPainter &painter, const QRect &frame) const
{
    painter.save();
    // Without antialiasing each ring covers exactly one pixel all round.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    for (int i = 1; i <= kGlowWidth; ++i) {
        QColor ring = argb(kFocusGlow);
        // Strong next to the frame, gone at the outer edge.
        const double strength = double(kGlowWidth + 1 - i) / (kGlowWidth + 1);
        // Squaring makes the fade steeper: with six rings the alpha is about 0.66 at i = 1 (6/7
        // squared times 0.9) and about 0.02 at i = 6.
        ring.setAlphaF(float(0.9 * strength * strength));
        painter.setPen(QPen(ring, 1));
        // A one pixel pen draws one pixel beyond a QRect's right and bottom, so those sides grow
        // by i - 1 while left and top move by i.
        painter.drawRect(frame.adjusted(-i, -i, i - 1, i - 1));
    }
    painter.restore();
}

QFont TStyleBook::arial(int pixelSize)
{
    QFont font;
    font.setFamilies({QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixelSize);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}
