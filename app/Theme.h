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
//
// The focus glow lies outside the field's frame, so it is painted by the
// window under all its controls (paintFocusGlow) rather than by the field:
// a field that fills its panel, as the address field does, would have any
// glow of its own clipped away by the panel's edges.
class TStyleBook
{
public:
    static constexpr QRgb kBandColorEdge = 0x0A3ABEDA;    // at the quarter points
    static constexpr QRgb kBandColorCentre = 0x323ABEDA;  // at the centre
    static constexpr QRgb kEditFrame = 0xFF2E7F99;
    static constexpr QRgb kFocusGlow = 0xFF6BD2EE;
    static constexpr QRgb kSelection = 0x7F6BD2EE;
    static constexpr QRgb kGridDot = 0xFF0B4A57;
    // How far the focus glow reaches out from the field's frame, in pixels.
    static constexpr int kGlowWidth = 6;

    // Whether a field shows the focus highlight: a frame in the glow colour
    // and the glow around it.
    enum class FocusHighlight { Glow, None };

    TStyleBook();

    // The background: the tile repeated over rect, then the band over it.
    void paintBackground(QPainter &painter, const QRect &rect) const;
    // Frame, caret and selection of an edit field; with Glow its frame takes
    // the glow colour while it has the focus.
    void styleEdit(QWidget *edit, FocusHighlight highlight) const;
    // The glow around a focused field whose frame is frame (in the painter's
    // coordinates): rings of the glow colour fading out over kGlowWidth pixels.
    void paintFocusGlow(QPainter &painter, const QRect &frame) const;
    // White text for labels and everything else on the window.
    void styleWindow(QWidget *window) const;

    // "Arial", with the metric twin Liberation Sans on Linux and DejaVu Sans
    // for characters neither has (the lira sign).
    static QFont arial(int pixelSize);

    const QPixmap &tile() const { return m_tile; }

private:
    QPixmap m_tile;
};
