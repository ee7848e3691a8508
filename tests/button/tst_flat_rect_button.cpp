// Tests of TFlatRectButton on Qt's offscreen platform, with real widgets in a
// shown window and events that go through QApplication's own dispatch.
// - newButton, windowLook: the state after construction and after the
//   window's look helper.
// - buttonColor (table): ButtonColor set to the same or a new value, at rest
//   and under the pointer; the fill must follow at once or not at all.
// - iconRect (table): the icon rectangle for every alignment and the window's
//   two button sizes, half pixels and oversized icons included.
// - pointer (table): sequences of pointer events sent to the window (moves
//   that make Qt produce enter and leave, presses, releases) with the fill
//   expected after each one, and the number of clicks.
// - setTextDoesNotRepaint: paint events are counted against a sibling that is
//   repainted on purpose; the screen's picture shows the caption only after
//   the next repaint.
// - rendering (table): grab() pictures checked pixel by pixel: the rest colour
//   everywhere outside the icon, the icon where IconRect puts it, no outline
//   unless sides are selected, nothing drawn for an empty caption.
// - caption (table): where the caption lands for each alignment, and that it wraps.
// - resourceIcons (table): the four pictures in the resources.

#include "RectangleButton.h"

#include <QApplication>
#include <QEnterEvent>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWindow>

#include <memory>
#include <optional>

namespace {

// pointer() tells the states apart by the fill alone, so these three have to differ from one
// another.
constexpr QRgb kRest = 0xFFD3D3D3;
constexpr QRgb kHover = 0xFF808080;
constexpr QRgb kPressed = 0xFFA9A9A9;

// Counts the paint events a widget receives.
class PaintCounter : public QObject
{
public:
    // The filter is dropped when either object dies, so a counter may go before the widget it
    // watches.
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // A filter sees the event before the widget does, so the count goes up just ahead of the
        // actual painting.
        if (event->type() == QEvent::Paint)
            ++count;
        // Returning true here would swallow the event, and the watched widget would no longer
        // paint.
        return false;
    }
};

// A top-level window holding one button at (20, 20), shown and exposed.
struct Host
{
    // Owns the button and the sibling as their Qt parent, so neither raw pointer below is ever
    // deleted by hand.
    QWidget window;
    TFlatRectButton *button;
    QWidget *sibling;

    explicit Host(QSize buttonSize = QSize(48, 48))
    {
        window.resize(320, 200);
        button = new TFlatRectButton(&window);
        sibling = new QWidget(&window);
        // Covers x 200 to 239, clear of the button, so a repaint asked of the sibling does not
        // dirty the button's area.
        sibling->setGeometry(200, 20, 40, 40);
        applyWindowButtonLook(button, QImage(QStringLiteral(":/icons/exit.png")), buttonSize,
                              QMargins(2, 2, 2, 2));
        button->move(20, 20);
    }

    bool show()
    {
        window.show();
        // Gives false when the window is not exposed in time; callers wrap show() in QVERIFY, so
        // that the test stops there.
        return QTest::qWaitForWindowExposed(&window);
    }

    // The button is a direct child of the window, so its geometry is already in the window
    // coordinates that the pointer events need. At the default size it spans 20 to 67 both ways,
    // and the centre is (43, 43).
    QPoint inButton() const { return button->geometry().center(); }
    // Left of the button and below it, yet within the 320x200 window, so a move to this point
    // still reaches the window and makes the button see a leave.
    QPoint outside() const { return QPoint(5, 180); }
};

// How far apart two colours are in their worst channel.
int distance(QRgb a, QRgb b)
{
    // Taking the maximum keeps a large error in one channel from being averaged away: #FF050505
    // against #FF050530 is 43, although two of the colour channels agree. Alpha counts like the
    // others.
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

// A picture's pixel laid over an opaque background, as the painter blends it.
QRgb over(QRgb pixel, QRgb background)
{
    // Adding 127 before the division by 255 rounds to the nearest value instead of down. Black
    // with alpha 128 over a channel of 211 gives (0 * 128 + 211 * 127 + 127) / 255 = 105. The
    // pixel must not be premultiplied, hence the conversions to Format_ARGB32.
    const int a = qAlpha(pixel);
    auto blend = [a](int top, int bottom) { return (top * a + bottom * (255 - a) + 127) / 255; };
    return qRgb(blend(qRed(pixel), qRed(background)), blend(qGreen(pixel), qGreen(background)),
                blend(qBlue(pixel), qBlue(background)));
}

// The bounding box of the pixels that are not `colour`.
QRect boundsOfOthers(const QImage &image, QRgb colour)
{
    // Starts as a null rectangle, and uniting with one yields the other operand, so the first
    // differing pixel sets the box. A picture of one colour leaves it null, which caption() takes
    // as nothing drawn.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != colour)
                box |= QRect(x, y, 1, 1);
    return box;
}

QImage grabbed(QWidget *widget)
{
    // grab() also paints a widget that was never shown, so rendering() and caption() work without
    // a window.
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

QString hex(QRgb colour)
{
    // Padded to eight digits, so that a zero alpha stays visible. Comparing these strings instead
    // of the numbers makes a failed QCOMPARE print readable colours.
    return QStringLiteral("#%1").arg(colour, 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

// QTest runs the private slots in the order of their declaration. Where a slot has a partner
// ending in _data, that one fills the table first and the test then runs once per row. Each run
// builds its own button, so no row depends on what an earlier one left behind.
class TestFlatRectButton : public QObject
{
    Q_OBJECT

private slots:
    void newButton();
    void windowLook();
    void buttonColor_data();
    void buttonColor();
    void iconRect_data();
    void iconRect();
    void pointer_data();
    void pointer();
    void setTextDoesNotRepaint();
    void rendering_data();
    void rendering();
    void caption_data();
    void caption();
    void resourceIcons_data();
    void resourceIcons();
};

void TestFlatRectButton::newButton()
{
    const TFlatRectButton button;
    QCOMPARE(button.width(), 200);
    QCOMPARE(button.height(), 150);
    QCOMPARE(button.margins(), QMargins(0, 0, 0, 0));
    QCOMPARE(button.sides(), TRectangle::Sides(TRectangle::NoSide));
    QCOMPARE(button.Text(), QStringLiteral("Text"));
    QCOMPARE(hex(button.fillColor()), hex(0xFFE0E0E0));
    // The settings' own rest colour is not applied by construction.
    QVERIFY(button.Settings() != nullptr);
    QCOMPARE(hex(button.Settings()->ButtonSettings()->ButtonColor()), hex(0xFF3498DB));
    // The property has to hand out the very same object as the getter. A property of another type
    // would make value() return nullptr and fail here too.
    QCOMPARE(button.property("Settings").value<TSubSetting *>(), button.Settings());
    QCOMPARE(button.focusPolicy(), Qt::NoFocus);

    // The plain rectangle outlines every side; the button selects none.
    const TRectangle rectangle;
    QCOMPARE(rectangle.sides(),
             TRectangle::Top | TRectangle::Left | TRectangle::Bottom | TRectangle::Right);
}

void TestFlatRectButton::windowLook()
{
    TFlatRectButton button;
    const QImage icon(QStringLiteral(":/icons/scanner.png"));
    // Only the right margin differs from the rest, so a helper that mixed it up with another side
    // would be noticed.
    applyWindowButtonLook(&button, icon, QSize(59, 53), QMargins(2, 2, 12, 2));

    QCOMPARE(button.size(), QSize(59, 53));
    QCOMPARE(button.margins(), QMargins(2, 2, 12, 2));
    QCOMPARE(button.sides(), TRectangle::Sides(TRectangle::NoSide));
    // The helper leaves this caption behind. Tests that need a bare button, such as
    // setTextDoesNotRepaint(), have to call setText() after the helper.
    QCOMPARE(button.Text(), QStringLiteral("."));
    QCOMPARE(hex(button.fillColor()), hex(kRest));
    const TSubSetting *s = button.Settings();
    QCOMPARE(hex(s->ButtonSettings()->ButtonColor()), hex(kRest));
    QCOMPARE(hex(s->ButtonSettings()->IsHoverColor()), hex(kHover));
    QCOMPARE(hex(s->ButtonSettings()->IsPressedColor()), hex(kPressed));
    QCOMPARE(s->TextSettings()->TextHorizontal(), TTextAlign::Center);
    QCOMPARE(s->TextSettings()->TextVertical(), TTextAlign::Center);
    QCOMPARE(hex(s->TextSettings()->TextColor()), hex(0xFF050505));
    QCOMPARE(s->TextSettings()->Font().pixelSize(), 16);
    QCOMPARE(s->IconSettings()->Icon(), icon);
    QCOMPARE(s->IconSettings()->Align(), TIconAlign::Top);
}

void TestFlatRectButton::buttonColor_data()
{
    QTest::addColumn<bool>("underPointer");
    QTest::addColumn<QRgb>("value");
    QTest::addColumn<QRgb>("fill");

    // A new button's ButtonColor is #FF3498DB while its fill is still #FFE0E0E0.
    QTest::newRow("same value at rest") << false << QRgb(0xFF3498DB) << QRgb(0xFFE0E0E0);
    QTest::newRow("new value at rest") << false << QRgb(0xFF123456) << QRgb(0xFF123456);
    // #FF5B9FCC is the fill a new button takes when the pointer enters. Setting the value it
    // already has must leave that fill alone.
    QTest::newRow("same value under the pointer") << true << QRgb(0xFF3498DB) << QRgb(0xFF5B9FCC);
    // A changed value replaces even the hover fill, although the pointer is still over the button.
    QTest::newRow("new value under the pointer") << true << QRgb(0xFF123456) << QRgb(0xFF123456);
}

void TestFlatRectButton::buttonColor()
{
    QFETCH(bool, underPointer);
    QFETCH(QRgb, value);
    QFETCH(QRgb, fill);

    TFlatRectButton button;
    if (underPointer) {
        // The button is not shown here, so the enter event is made by hand. sendEvent() delivers
        // it before returning, and the hover fill can be compared on the next line.
        QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
        QApplication::sendEvent(&button, &enter);
        QCOMPARE(hex(button.fillColor()), hex(0xFF5B9FCC));
    }
    button.Settings()->ButtonSettings()->setButtonColor(value);
    QCOMPARE(hex(button.Settings()->ButtonSettings()->ButtonColor()), hex(value));
    // At once: no event has been processed in between.
    QCOMPARE(hex(button.fillColor()), hex(fill));
}

void TestFlatRectButton::iconRect_data()
{
    QTest::addColumn<QSize>("button");
    QTest::addColumn<TIconAlign>("align");
    QTest::addColumn<QSizeF>("icon");
    QTest::addColumn<QRectF>("expected");

    // QRectF's four-number constructor takes a width and a height. Going through two corners lets
    // the rows state left, top, right and bottom directly.
    auto ltrb = [](qreal l, qreal t, qreal r, qreal b) {
        return QRectF(QPointF(l, t), QPointF(r, b));
    };
    const QSize small(48, 48);
    const QSize scanner(59, 53);
    const QSizeF icon32(32, 32);
    const QSizeF icon31(32, 31);

    // Across the alignment the icon is centred, (48 - 32) / 2 = 8; along it, the icon keeps 5
    // pixels from the edge, so it spans 5 to 37 downwards.
    QTest::newRow("48x48 Top") << small << TIconAlign::Top << icon32 << ltrb(8, 5, 40, 37);
    // Counted back from the far edge: 48 - 5 = 43 is the right side, and 43 - 32 = 11 the left.
    QTest::newRow("48x48 Right") << small << TIconAlign::Right << icon32 << ltrb(11, 8, 43, 40);
    QTest::newRow("48x48 Bottom") << small << TIconAlign::Bottom << icon32 << ltrb(8, 11, 40, 43);
    QTest::newRow("48x48 Left") << small << TIconAlign::Left << icon32 << ltrb(5, 8, 37, 40);
    QTest::newRow("48x48 Center") << small << TIconAlign::Center << icon32 << ltrb(8, 8, 40, 40);
    // An odd width with an even icon gives a half pixel, (59 - 32) / 2 = 13.5, which must be kept
    // and not rounded.
    QTest::newRow("59x53 Top") << scanner << TIconAlign::Top << icon31 << ltrb(13.5, 5, 45.5, 36);
    QTest::newRow("59x53 Right") << scanner << TIconAlign::Right << icon31 << ltrb(22, 11, 54, 42);
    // The bottom is 53 - 5 = 48 and the top 48 - 31 = 17.
    QTest::newRow("59x53 Bottom") << scanner << TIconAlign::Bottom << icon31
                                  << ltrb(13.5, 17, 45.5, 48);
    QTest::newRow("59x53 Left") << scanner << TIconAlign::Left << icon31 << ltrb(5, 11, 37, 42);
    QTest::newRow("59x53 Center") << scanner << TIconAlign::Center << icon31
                                  << ltrb(13.5, 11, 45.5, 42);
    // Width and height are treated separately: (47 - 32) / 2 = 7.5, but (47 - 31) / 2 = 8.
    QTest::newRow("odd icon in odd button")
        << QSize(47, 47) << TIconAlign::Center << QSizeF(32, 31) << ltrb(7.5, 8, 39.5, 39);
    // The rectangle is neither clipped nor scaled. Centring gives (48 - 64) / 2 = -8, and the
    // bottom at 5 + 64 = 69 lies outside the button.
    QTest::newRow("icon larger than the button")
        << small << TIconAlign::Top << QSizeF(64, 64) << ltrb(-8, 5, 56, 69);
    // A zero size collapses to a point on the line where the icon's right edge would be, 48 - 5 =
    // 43, halfway down at 24.
    QTest::newRow("no icon") << small << TIconAlign::Right << QSizeF(0, 0) << ltrb(43, 24, 43, 24);
}

void TestFlatRectButton::iconRect()
{
    QFETCH(QSize, button);
    QFETCH(TIconAlign, align);
    QFETCH(QSizeF, icon);
    QFETCH(QRectF, expected);

    TFlatRectButton b;
    // No icon is set on the button: IconRect works from the size passed in and the button's own
    // size.
    b.resize(button);
    const QRectF r = b.IconRect(align, float(icon.width()), float(icon.height()));
    // Exact: the values are small binary fractions, so nothing may be rounded.
    QCOMPARE(r.left(), expected.left());
    QCOMPARE(r.top(), expected.top());
    QCOMPARE(r.right(), expected.right());
    QCOMPARE(r.bottom(), expected.bottom());
}

namespace {

// The two moves change the pointer's position; presses and releases happen wherever the last move
// left it.
enum class Action { MoveIn, MoveOut, PressLeft, ReleaseLeft, PressRight, ReleaseRight };

// One pointer event and the fill the button must have directly after it.
struct Step
{
    Action action;
    QRgb fill;
};

}  // namespace

// Needed for QList<Step> as a table column. It has to stand at global scope, after Step and ahead
// of the first addColumn or QFETCH that uses the list.
Q_DECLARE_METATYPE(QList<Step>)

void TestFlatRectButton::pointer_data()
{
    QTest::addColumn<QList<Step>>("steps");
    QTest::addColumn<int>("clicks");

    QTest::newRow("left click") << QList<Step>{{Action::MoveIn, kHover},
                                               {Action::PressLeft, kPressed},
                                               {Action::ReleaseLeft, kHover},
                                               {Action::MoveOut, kRest}}
                                << 1;
    // Another button gives the same pressed look but must not emit clicked.
    QTest::newRow("right click") << QList<Step>{{Action::MoveIn, kHover},
                                                {Action::PressRight, kPressed},
                                                {Action::ReleaseRight, kHover},
                                                {Action::MoveOut, kRest}}
                                 << 0;
    // The pointer stays inside after the first release, so the second press starts from the hover
    // fill and not from the rest colour.
    QTest::newRow("two clicks") << QList<Step>{{Action::MoveIn, kHover},
                                               {Action::PressLeft, kPressed},
                                               {Action::ReleaseLeft, kHover},
                                               {Action::PressLeft, kPressed},
                                               {Action::ReleaseLeft, kHover},
                                               {Action::MoveOut, kRest}}
                                << 2;
    QTest::newRow("hover only") << QList<Step>{{Action::MoveIn, kHover}, {Action::MoveOut, kRest}}
                                << 0;
    // While the button holds the pointer, leaving waits for the release,
    // which is not a click outside the button.
    QTest::newRow("press, then release outside") << QList<Step>{{Action::MoveIn, kHover},
                                                                {Action::PressLeft, kPressed},
                                                                {Action::MoveOut, kPressed},
                                                                {Action::ReleaseLeft, kRest}}
                                                 << 0;
}

void TestFlatRectButton::pointer()
{
    QFETCH(QList<Step>, steps);
    QFETCH(int, clicks);

    Host host;
    QVERIFY(host.show());
    QWindow *window = host.window.windowHandle();
    QVERIFY(window);
    // Puts the pointer at a known place first, so that the first MoveIn really crosses the
    // button's edge and produces an enter event.
    QTest::mouseMove(window, host.outside());
    QCOMPARE(hex(host.button->fillColor()), hex(kRest));

    int clicked = 0;
    // host, and the button with it, is destroyed at the end of each row. The connection goes too,
    // and clicks of one row cannot be counted in the next.
    connect(host.button, &TFlatRectButton::clicked, this, [&] { ++clicked; });
    // Carries the position from step to step. After a MoveOut the release is therefore sent at (5,
    // 180), outside the button that took the press.
    QPoint at = host.outside();
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const Step &step = steps[i];
        switch (step.action) {
            case Action::MoveIn:
                at = host.inButton();
                QTest::mouseMove(window, at);
                break;
            case Action::MoveOut:
                at = host.outside();
                QTest::mouseMove(window, at);
                break;
            case Action::PressLeft:
                QTest::mousePress(window, Qt::LeftButton, {}, at);
                break;
            case Action::ReleaseLeft:
                QTest::mouseRelease(window, Qt::LeftButton, {}, at);
                break;
            case Action::PressRight:
                QTest::mousePress(window, Qt::RightButton, {}, at);
                break;
            case Action::ReleaseRight:
                QTest::mouseRelease(window, Qt::RightButton, {}, at);
                break;
        }
        // A mismatch returns from the test at once, so the step number in the message is the first
        // one that went wrong.
        QVERIFY2(host.button->fillColor() == step.fill,
                 qPrintable(QStringLiteral("step %1: fill %2, expected %3")
                                .arg(i)
                                .arg(hex(host.button->fillColor()), hex(step.fill))));
    }
    // Checked once at the end, since the table gives the total for the sequence and not a number
    // per step.
    QCOMPARE(clicked, clicks);
}

void TestFlatRectButton::setTextDoesNotRepaint()
{
    Host host;
    // Replaces the helper's caption before the first paint, so that the picture taken as the
    // starting point shows no text.
    host.button->setText(QString());
    // Both counters must be in place before show(), or the first paint would go uncounted and the
    // wait below would time out.
    PaintCounter buttonPaints(host.button);
    PaintCounter siblingPaints(host.sibling);
    QVERIFY(host.show());
    // Lets the first paints finish. One arriving later would be blamed on setText().
    QTRY_VERIFY_WITH_TIMEOUT(buttonPaints.count > 0 && siblingPaints.count > 0, 5000);

    // Reads what the screen shows. QWidget::grab() would not do here, because it paints the button
    // itself and would bring out the new caption.
    auto onScreen = [&] {
        const QImage screen = host.window.screen()
                                  ->grabWindow(host.window.winId())
                                  .toImage()
                                  .convertToFormat(QImage::Format_ARGB32);
        return screen.copy(host.button->geometry());
    };
    const QImage before = onScreen();
    // Copying from a null image gives a null image, so this catches a screen grab that returned
    // nothing. Without it, two empty pictures would compare as equal below.
    QCOMPARE(before.size(), host.button->size());
    const int paintsBefore = buttonPaints.count;
    const int siblingBefore = siblingPaints.count;

    host.button->setText(QStringLiteral("WWWW"));
    // The sibling's repaint flushes every pending repaint of the window, the
    // button's included, had setText asked for one.
    host.sibling->update();
    QTRY_VERIFY_WITH_TIMEOUT(siblingPaints.count > siblingBefore, 5000);
    QCOMPARE(buttonPaints.count, paintsBefore);
    // Goes further than the count: the pixels on the screen are still those from before the new
    // text.
    QCOMPARE(onScreen(), before);

    // Only schedules a paint event; the macro on the next line runs the event loop that delivers
    // it.
    host.button->update();
    QTRY_VERIFY_WITH_TIMEOUT(buttonPaints.count > paintsBefore, 5000);
    const QImage after = onScreen();
    QVERIFY2(after != before, "the caption did not show with the next repaint");
    // The caption's dark pixels are there now, in the text colour.
    bool dark = false;
    // The icon is drawn in black too, so a dark pixel alone proves nothing. It has to be near the
    // text colour now and not have been so before. The limit of 40 allows for smoothed glyph
    // edges.
    for (int y = 0; y < after.height() && !dark; ++y)
        for (int x = 0; x < after.width() && !dark; ++x)
            dark = distance(after.pixel(x, y), 0xFF050505) < 40 &&
                   distance(before.pixel(x, y), 0xFF050505) >= 40;
    QVERIFY(dark);
}

void TestFlatRectButton::rendering_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<TIconAlign>("align");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("outline");

    const QString exit = QStringLiteral(":/icons/exit.png");
    const QString scanner = QStringLiteral(":/icons/scanner.png");
    QTest::newRow("48x48 Top") << QSize(48, 48) << exit << TIconAlign::Top << QString() << false;
    QTest::newRow("48x48 Right") << QSize(48, 48) << exit << TIconAlign::Right << QString()
                                 << false;
    QTest::newRow("48x48 Bottom") << QSize(48, 48) << exit << TIconAlign::Bottom << QString()
                                  << false;
    QTest::newRow("48x48 Left") << QSize(48, 48) << exit << TIconAlign::Left << QString() << false;
    QTest::newRow("48x48 Center") << QSize(48, 48) << exit << TIconAlign::Center << QString()
                                  << false;
    // (59 - 32) / 2 = 13.5, so the picture may be drawn from x = 13 or from x = 14.
    QTest::newRow("59x53 Top, half a pixel")
        << QSize(59, 53) << scanner << TIconAlign::Top << QString() << false;
    // With neither picture nor text, every pixel has to be the rest colour.
    QTest::newRow("no icon, no caption")
        << QSize(48, 48) << QString() << TIconAlign::Top << QString() << false;
    // The two rows below show that the checks see a caption and an outline.
    QTest::newRow("caption") << QSize(48, 48) << exit << TIconAlign::Top << QStringLiteral("W")
                             << false;
    QTest::newRow("outline on all sides")
        << QSize(48, 48) << exit << TIconAlign::Top << QString() << true;
}

void TestFlatRectButton::rendering()
{
    QFETCH(QSize, size);
    QFETCH(QString, icon);
    QFETCH(TIconAlign, align);
    QFETCH(QString, text);
    QFETCH(bool, outline);

    TFlatRectButton button;
    const QImage picture =
        icon.isEmpty() ? QImage() : QImage(icon).convertToFormat(QImage::Format_ARGB32);
    // A resource that failed to load would otherwise pass unnoticed, since a null picture is
    // handled below like a row without an icon.
    QVERIFY2(icon.isEmpty() || !picture.isNull(), qPrintable(icon));
    // Must come before the row's own settings: the helper sets the alignment to Top, the caption
    // to "." and the sides to none, and would overwrite them.
    applyWindowButtonLook(&button, picture, size, QMargins());
    button.Settings()->IconSettings()->setAlign(align);
    button.setText(text);
    if (outline)
        button.setSides(TRectangle::Top | TRectangle::Left | TRectangle::Bottom |
                        TRectangle::Right);

    const QImage image = grabbed(&button);
    // Also makes sure that one picture pixel stands for one widget pixel, which the coordinates
    // below rely on.
    QCOMPARE(image.size(), size);

    // The icon must sit where IconRect says; a half-pixel position may land
    // on either neighbouring pixel, but then the whole picture must match there.
    const QRectF place = button.IconRect(align, picture.width(), picture.height());
    // Set only when the whole picture matched. While empty it contains no point, so the search for
    // stray pixels covers the full button.
    QRect iconArea;
    if (!picture.isNull()) {
        QString mismatch;
        // Tries the pixel at or left of the icon's edge, then the one after it: for 13.5 that is
        // 13 and then 14.
        for (int dx : {0, 1}) {
            const QPoint origin(int(std::floor(place.left())) + dx, int(std::floor(place.top())));
            if (dx == 1 && origin.x() == place.left())
                break;
            // Each position is judged afresh. A message left over from the first would end both
            // loops before the second was looked at.
            mismatch.clear();
            for (int y = 0; y < picture.height() && mismatch.isEmpty(); ++y) {
                for (int x = 0; x < picture.width() && mismatch.isEmpty(); ++x) {
                    const QPoint at = origin + QPoint(x, y);
                    const QRgb want = over(picture.pixel(x, y), kRest);
                    // A difference of 2 per channel is allowed, since the painter's blending may
                    // round differently from over().
                    if (distance(image.pixel(at), want) > 2)
                        mismatch =
                            QStringLiteral("icon pixel (%1,%2) at (%3,%4) is %5, expected %6")
                                .arg(x)
                                .arg(y)
                                .arg(at.x())
                                .arg(at.y())
                                .arg(hex(image.pixel(at)), hex(want));
                }
            }
            if (mismatch.isEmpty()) {
                iconArea = QRect(origin, picture.size());
                break;
            }
        }
        // A caption or an outline may be painted over icon pixels, so only rows without either
        // insist on the match.
        if (!outline && text.isEmpty())
            QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // Everywhere else the rest colour, edges included.
    std::optional<QPoint> stray;
    for (int y = 0; y < image.height() && !stray; ++y)
        for (int x = 0; x < image.width() && !stray; ++x)
            if (!iconArea.contains(x, y) && image.pixel(x, y) != kRest)
                stray = QPoint(x, y);

    // Rows with a caption or an outline turn the check round: they must have a stray pixel, which
    // shows that the search can find one.
    const bool expectClean = !outline && text.isEmpty();
    if (expectClean) {
        // The condition in the message keeps *stray from being read when there is none.
        QVERIFY2(!stray,
                 qPrintable(stray ? QStringLiteral("pixel (%1,%2) is %3, not the rest colour")
                                        .arg(stray->x())
                                        .arg(stray->y())
                                        .arg(hex(image.pixel(*stray)))
                                  : QString()));
    } else {
        QVERIFY2(stray, "the caption or the outline drew nothing outside the icon");
    }
    if (outline) {
        // Both loops include the corners, so a gap where two sides meet would be found.
        for (int x = 0; x < image.width(); ++x) {
            QCOMPARE(hex(image.pixel(x, 0)), hex(0xFF000000));
            QCOMPARE(hex(image.pixel(x, image.height() - 1)), hex(0xFF000000));
        }
        for (int y = 0; y < image.height(); ++y) {
            QCOMPARE(hex(image.pixel(0, y)), hex(0xFF000000));
            QCOMPARE(hex(image.pixel(image.width() - 1, y)), hex(0xFF000000));
        }
        // One pixel wide, inside the bounds.
        QCOMPARE(hex(image.pixel(1, 1)), hex(kRest));
    }
}

void TestFlatRectButton::caption_data()
{
    QTest::addColumn<TTextAlign>("horizontal");
    QTest::addColumn<TTextAlign>("vertical");
    QTest::addColumn<QString>("text");
    // Selects the check in caption(). Any text that is not one of the four positions ends up in
    // the last branch, the one for wrapped captions.
    QTest::addColumn<QString>("where");

    const QString word = QStringLiteral("WWW");
    QTest::newRow("Center, Center") << TTextAlign::Center << TTextAlign::Center << word << "middle";
    QTest::newRow("Leading, Leading")
        << TTextAlign::Leading << TTextAlign::Leading << word << "top left";
    QTest::newRow("Trailing, Trailing")
        << TTextAlign::Trailing << TTextAlign::Trailing << word << "bottom right";
    QTest::newRow("Leading, Trailing")
        << TTextAlign::Leading << TTextAlign::Trailing << word << "bottom left";
    // Twelve words are too wide for one line of the 200 pixel button.
    QTest::newRow("long caption wraps")
        << TTextAlign::Center << TTextAlign::Center
        << QStringLiteral("WWW WWW WWW WWW WWW WWW WWW WWW WWW WWW WWW WWW") << "several lines";
}

void TestFlatRectButton::caption()
{
    QFETCH(TTextAlign, horizontal);
    QFETCH(TTextAlign, vertical);
    QFETCH(QString, text);
    QFETCH(QString, where);

    TFlatRectButton button;
    // Without an icon, whatever differs from the rest colour belongs to the caption, so its
    // bounding box can be taken from the pixels.
    applyWindowButtonLook(&button, QImage(), QSize(200, 150), QMargins());
    button.Settings()->TextSettings()->setTextHorizontal(horizontal);
    button.Settings()->TextSettings()->setTextVertical(vertical);
    // Blue is far from both the rest colour and the helper's near-black, so finding it proves that
    // the setter took effect.
    button.Settings()->TextSettings()->setTextColor(0xFF0000FF);
    button.setText(text);

    const QImage image = grabbed(&button);
    const QRect box = boundsOfOthers(image, kRest);
    QVERIFY2(!box.isEmpty(), "no caption drawn");
    // The caption is drawn in the text colour.
    bool textColour = false;
    // One pixel is enough: strokes have smoothed edges that mix with the background, and only
    // fully covered pixels come close to pure blue.
    for (int y = box.top(); y <= box.bottom() && !textColour; ++y)
        for (int x = box.left(); x <= box.right() && !textColour; ++x)
            textColour = distance(image.pixel(x, y), 0xFF0000FF) < 16;
    QVERIFY(textColour);

    const QString found = QStringLiteral("caption at %1,%2 %3x%4")
                              .arg(box.x())
                              .arg(box.y())
                              .arg(box.width())
                              .arg(box.height());
    // Measured from the font in use, so the limits below do not depend on which font the platform
    // supplies.
    const int lineHeight = QFontMetrics(button.Settings()->TextSettings()->Font()).height();
    if (where == QLatin1String("middle")) {
        // The button is 200x150, so its middle is (100, 75). The box encloses the inked pixels and
        // not the line, and capitals do not fill a line evenly, hence the tolerance.
        QVERIFY2(std::abs(box.center().x() - 100) <= 3 && std::abs(box.center().y() - 75) <= 4,
                 qPrintable(found));
    } else if (where == QLatin1String("top left")) {
        QVERIFY2(box.left() < 5 && box.top() < lineHeight, qPrintable(found));
    } else if (where == QLatin1String("bottom right")) {
        // The last column is 199, so at most four columns may stay free on the right. With a line
        // height of 19, say, the bottom must lie below 131, within the last line.
        QVERIFY2(box.right() > 194 && box.bottom() > 150 - lineHeight, qPrintable(found));
    } else if (where == QLatin1String("bottom left")) {
        QVERIFY2(box.left() < 5 && box.bottom() > 150 - lineHeight, qPrintable(found));
    } else {
        // Two lines cannot be taller than two line heights, so this asks for at least three.
        QVERIFY2(box.height() > 2 * lineHeight && box.width() <= 200, qPrintable(found));
    }
}

void TestFlatRectButton::resourceIcons_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");

    QTest::newRow("exit") << ":/icons/exit.png" << QSize(32, 32);
    QTest::newRow("settings") << ":/icons/settings.png" << QSize(32, 32);
    QTest::newRow("save") << ":/icons/save.png" << QSize(32, 32);
    // One pixel less high than the others, which is why iconRect_data() uses a 32x31 icon for the
    // 59x53 button.
    QTest::newRow("scanner") << ":/icons/scanner.png" << QSize(32, 31);
}

void TestFlatRectButton::resourceIcons()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);

    const QImage image = QImage(path).convertToFormat(QImage::Format_ARGB32);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
    // Black line drawings on a transparent background.
    int opaque = 0;
    // Partly transparent pixels go into neither count, but they must still be dark.
    int transparent = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            // The colour of a fully transparent pixel is never seen, so it is left out of the
            // check for black.
            if (qAlpha(p) == 0) {
                ++transparent;
                continue;
            }
            QVERIFY2(qRed(p) < 32 && qGreen(p) < 32 && qBlue(p) < 32,
                     qPrintable(QStringLiteral("(%1,%2) is %3").arg(x).arg(y).arg(hex(p))));
            if (qAlpha(p) == 255)
                ++opaque;
        }
    }
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QVERIFY2(opaque >= 60, qPrintable(QString::number(opaque)));
    // At least half of the area: 512 pixels for a 32x32 picture and 496 for 32x31.
    QVERIFY2(transparent >= image.width() * image.height() / 2,
             qPrintable(QString::number(transparent)));
}

// Creates the QApplication that widgets need before running the slots. The include after it brings
// in the moc output, required because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(TestFlatRectButton)
#include "tst_flat_rect_button.moc"
