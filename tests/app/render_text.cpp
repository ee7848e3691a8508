// etikon_render_text OUT.png PIXEL-SIZE WIDTH TEXT [FLOOR LINES]
//
// Draws TEXT in the window's label font (TStyleBook::arial at PIXEL-SIZE)
// in white on black, centred in a line WIDTH pixels wide as a label of that
// width centres it (so the glyphs fall on the same fractions of a pixel),
// and writes the picture to OUT.png. With FLOOR and LINES the text is fitted
// to WIDTH as the name and price lines fit it (TFitLabel: smaller down to
// FLOOR, then up to LINES lines, then cut with "…"). real_window.sh and
// real_window_floor.sh compare it with the labels on a screenshot of the
// real window, so it runs on the same display and font settings as the window.
#include "FitLabel.h"
#include "Theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>

#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    bool sizeOk = false;
    bool widthOk = false;
    bool floorOk = args.size() == 5;
    bool linesOk = args.size() == 5;
    const bool fitted = args.size() == 7;
    const int pixelSize = args.size() >= 5 ? args[2].toInt(&sizeOk) : 0;
    const int width = args.size() >= 5 ? args[3].toInt(&widthOk) : 0;
    const int floor = fitted ? args[5].toInt(&floorOk) : 0;
    const int lines = fitted ? args[6].toInt(&linesOk) : 1;
    if (!sizeOk || !widthOk || !floorOk || !linesOk || pixelSize <= 0 || width <= 0 || lines <= 0) {
        std::fprintf(stderr,
                     "usage: etikon_render_text OUT.png PIXEL-SIZE WIDTH TEXT [FLOOR "
                     "LINES]\n");
        return 2;
    }
    const QString text = args[4];
    const QFont font = TStyleBook::arial(pixelSize);
    const QFontMetrics metrics(font);
    QImage image(width, metrics.lineSpacing() * (lines + 1), QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const TFitLabel::Fit fit = fitted ? TFitLabel::fitText(text, font, floor, lines, width)
                                      : TFitLabel::Fit{pixelSize, {text}, true, false};
    if (fit.asIs)
        painter.drawText(QRect(0, metrics.height() / 2, width, metrics.height()),
                         Qt::AlignHCenter | Qt::AlignTop, text);
    else
        TFitLabel::paintFit(painter, QRect(0, metrics.height() / 2, width, image.height()), font,
                            fit, Qt::AlignTop);
    painter.end();
    if (!image.save(args[1])) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[1]));
        return 1;
    }
    return 0;
}
