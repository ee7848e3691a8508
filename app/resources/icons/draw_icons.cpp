// Draws the window's four button icons as black line drawings on a
// transparent background and writes them as PNG files into the folder given
// on the command line. Run through scripts/render-icons.sh; the PNGs it writes
// are committed, so the build does not run this.
//
// Each icon is built from QPainterPath shapes in its own 32-unit square and
// stroked 2 px wide with round joins; shapes made of several parts are merged
// (united, subtracted) first, so only their outline is drawn.

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <cstdio>
#include <functional>

namespace {

constexpr qreal kLine = 2.0;

QPen linePen()
{
    return QPen(Qt::black, kLine, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

QImage drawIcon(QSize size, const std::function<void(QPainter &)> &draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(linePen());
    painter.setBrush(Qt::NoBrush);
    draw(painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// An arrow entering a door: the frame's near post is open where the arrow passes.
void drawExit(QPainter &p)
{
    QPainterPath frame;
    frame.moveTo(15, 11);
    frame.lineTo(15, 3);
    frame.lineTo(28, 3);
    frame.lineTo(28, 29);
    frame.lineTo(15, 29);
    frame.lineTo(15, 21);
    p.drawPath(frame);

    QPainterPath arrow;
    arrow.moveTo(3, 16);
    arrow.lineTo(22, 16);
    arrow.moveTo(16.5, 10.5);
    arrow.lineTo(22, 16);
    arrow.lineTo(16.5, 21.5);
    p.drawPath(arrow);
}

// An open-ended wrench lying diagonally, jaw at the top right.
void drawSettings(QPainter &p)
{
    QPainterPath head;
    head.addEllipse(QPointF(0, -10), 8, 8);
    QPainterPath handle;
    handle.addRoundedRect(QRectF(-3, -6, 6, 22), 3, 3);
    QPainterPath jaw;
    jaw.addRect(QRectF(-3, -19, 6, 10));

    const QPainterPath wrench = head.united(handle).subtracted(jaw).simplified();
    QTransform t;
    t.translate(16, 16);
    t.rotate(45);
    p.drawPath(t.map(wrench));
}

// A floppy disk: the case with a cut corner, the metal shutter with its
// window, and the label.
void drawSave(QPainter &p)
{
    QPainterPath body;
    body.moveTo(4, 4);
    body.lineTo(23, 4);
    body.lineTo(28, 9);
    body.lineTo(28, 28);
    body.lineTo(4, 28);
    body.closeSubpath();
    p.drawPath(body);

    p.drawRect(QRectF(9, 4, 12, 8));
    p.fillRect(QRectF(16, 6, 3, 4), Qt::black);

    p.drawRect(QRectF(8, 17, 16, 11));
    p.drawLine(QPointF(11, 21), QPointF(21, 21));
    p.drawLine(QPointF(11, 24.5), QPointF(21, 24.5));
}

// A hand-held barcode scanner pointing right, its handle slanting back, and
// three waves leaving its window.
void drawScanner(QPainter &p)
{
    QPainterPath head;
    head.addRoundedRect(QRectF(2, 7, 19, 8), 3, 3);
    QPainterPath handle;
    handle.moveTo(6, 13);
    handle.lineTo(13, 13);
    handle.lineTo(11, 28);
    handle.quadTo(10.5, 29.5, 9, 29.5);
    handle.lineTo(5.5, 29.5);
    handle.quadTo(3.5, 29.5, 3.8, 27.5);
    handle.closeSubpath();
    p.drawPath(head.united(handle).simplified());

    // Trigger, and the scan window at the nose.
    QPainterPath trigger;
    trigger.moveTo(13.5, 15);
    trigger.quadTo(16.5, 16, 15, 19.5);
    p.drawPath(trigger);
    p.drawLine(QPointF(18, 9.5), QPointF(18, 12.5));

    const QPointF origin(21, 11);
    for (qreal radius : {3.5, 6.5, 9.5}) {
        const QRectF box(origin.x() - radius, origin.y() - radius, 2 * radius, 2 * radius);
        p.drawArc(box, -40 * 16, 80 * 16);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icons OUTPUT_FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    struct Icon
    {
        const char *name;
        QSize size;
        void (*draw)(QPainter &);
    };
    const Icon icons[] = {
        {"exit.png", {32, 32}, drawExit},
        {"settings.png", {32, 32}, drawSettings},
        {"save.png", {32, 32}, drawSave},
        {"scanner.png", {32, 31}, drawScanner},
    };
    for (const Icon &icon : icons) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(icon.name);
        if (!drawIcon(icon.size, icon.draw).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
