// etikon_render_text OUT.png PIXEL-SIZE WIDTH TEXT
//
// Draws TEXT in the window's label font (TStyleBook::arial at PIXEL-SIZE)
// in white on black, centred in a line WIDTH pixels wide as a label of that
// width centres it (so the glyphs fall on the same fractions of a pixel),
// and writes the picture to OUT.png. real_window.sh compares it with the
// labels on a screenshot of the real window, so it runs on the same display
// and font settings as the window.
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
    const int pixelSize = args.size() == 5 ? args[2].toInt(&sizeOk) : 0;
    const int width = args.size() == 5 ? args[3].toInt(&widthOk) : 0;
    if (!sizeOk || !widthOk || pixelSize <= 0 || width <= 0) {
        std::fprintf(stderr, "usage: etikon_render_text OUT.png PIXEL-SIZE WIDTH TEXT\n");
        return 2;
    }
    const QString text = args[4];
    const QFont font = TStyleBook::arial(pixelSize);
    const QFontMetrics metrics(font);
    QImage image(width, metrics.height() * 2, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(0, metrics.height() / 2, width, metrics.height()),
                     Qt::AlignHCenter | Qt::AlignTop, text);
    painter.end();
    if (!image.save(args[1])) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(args[1]));
        return 1;
    }
    return 0;
}
