#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>

class QPainter;
class QRect;
class QWidget;

// The window's dark theme, drawn in code: a black tile with a dotted
// dark-cyan grid repeated over the window under a faint cyan band, light-blue
// framed edit fields that glow while focused, white text.
class TStyleBook
{
public:
    static constexpr QRgb kBandColorEdge = 0x0A3ABEDA;    // at the quarter points
    static constexpr QRgb kBandColorCentre = 0x323ABEDA;  // at the centre
    static constexpr QRgb kEditFrame = 0xFF2E7F99;
    static constexpr QRgb kFocusGlow = 0xFF6BD2EE;
    static constexpr QRgb kSelection = 0x7F6BD2EE;
    static constexpr QRgb kGridDot = 0xFF0B4A57;

    TStyleBook();

    // The background: the tile repeated over rect, then the band over it.
    void paintBackground(QPainter &painter, const QRect &rect) const;
    // Frames, caret, selection and glow of an edit field.
    void styleEdit(QWidget *edit) const;
    void setEditFocused(QWidget *edit, bool focused) const;
    // White text for labels and everything else on the window.
    void styleWindow(QWidget *window) const;

    // "Arial", with the metric twin Liberation Sans on Linux and DejaVu Sans
    // for characters neither has (the lira sign).
    static QFont arial(int pixelSize);

    const QPixmap &tile() const { return m_tile; }

private:
    QPixmap m_tile;
};
