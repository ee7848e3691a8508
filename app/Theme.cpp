#include "Theme.h"

#include <QGraphicsDropShadowEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace {

constexpr int kTileSize = 8;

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
    painter.drawTiledPixmap(rect, m_tile);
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
    QPalette pal = window->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    pal.setColor(QPalette::Text, Qt::white);
    pal.setColor(QPalette::Window, Qt::black);
    window->setPalette(pal);
}

void TStyleBook::styleEdit(QWidget *edit) const
{
    // The caret takes the text colour, so white text gives a white caret.
    edit->setStyleSheet(QStringLiteral(
        "QLineEdit { background-color: rgba(0, 0, 0, 160); color: #FFFFFF;"
        " border: 1px solid #2E7F99; border-radius: 3px; padding: 0 6px;"
        " selection-background-color: rgba(107, 210, 238, 127); selection-color: #FFFFFF; }"
        "QLineEdit:focus { border: 1px solid #6BD2EE; }"));
    auto *glow = new QGraphicsDropShadowEffect(edit);
    glow->setColor(argb(kFocusGlow));
    glow->setOffset(0, 0);
    glow->setBlurRadius(14);
    glow->setEnabled(false);
    edit->setGraphicsEffect(glow);
}

void TStyleBook::setEditFocused(QWidget *edit, bool focused) const
{
    if (auto *effect = edit->graphicsEffect())
        effect->setEnabled(focused);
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
