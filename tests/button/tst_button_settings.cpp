// Tests of the button's settings objects (TSubSetting and its three parts),
// mostly without showing any widget.
// - newSubSetting: the defaults of a fresh TSubSetting.
// - assign (table): each row copies one kind of settings object into another
//   (or from nothing); a row either names the error text or expects a copy.
//   Every row then checks every value of the target, so a copy that takes too
//   much or too little, or a refused copy that changed something, fails.
// - align (table): Align set to its current or to a new value, counting
//   Changed() calls through OnChanged.
// - setIconReportsEveryChange: a new picture is always reported, the same one too.

#include "RectangleButton.h"

#include <QTest>

namespace {

// Every value of a button's settings and its fill, to compare in one go.
struct Look
{
    TTextAlign textH;
    TTextAlign textV;
    QRgb textColor;
    QFont font;
    QRgb buttonColor;
    QRgb hoverColor;
    QRgb pressedColor;
    QImage icon;
    TIconAlign iconAlign;
};

QImage solidImage(QSize size, QRgb colour)
{
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

QFont fontOf(const char *family, int pixelSize)
{
    QFont font(QString::fromLatin1(family));
    font.setPixelSize(pixelSize);
    return font;
}

void applyLook(TSubSetting *settings, const Look &look)
{
    settings->TextSettings()->setTextHorizontal(look.textH);
    settings->TextSettings()->setTextVertical(look.textV);
    settings->TextSettings()->setTextColor(look.textColor);
    settings->TextSettings()->setFont(look.font);
    settings->ButtonSettings()->setButtonColor(look.buttonColor);
    settings->ButtonSettings()->setIsHoverColor(look.hoverColor);
    settings->ButtonSettings()->setIsPressedColor(look.pressedColor);
    settings->IconSettings()->setIcon(look.icon);
    settings->IconSettings()->setAlign(look.iconAlign);
}

void compareLook(const TSubSetting *settings, const Look &expected)
{
    QCOMPARE(settings->TextSettings()->TextHorizontal(), expected.textH);
    QCOMPARE(settings->TextSettings()->TextVertical(), expected.textV);
    QCOMPARE(settings->TextSettings()->TextColor(), expected.textColor);
    QCOMPARE(settings->TextSettings()->Font(), expected.font);
    QCOMPARE(settings->ButtonSettings()->ButtonColor(), expected.buttonColor);
    QCOMPARE(settings->ButtonSettings()->IsHoverColor(), expected.hoverColor);
    QCOMPARE(settings->ButtonSettings()->IsPressedColor(), expected.pressedColor);
    QCOMPARE(settings->IconSettings()->Icon(), expected.icon);
    QCOMPARE(settings->IconSettings()->Align(), expected.iconAlign);
}

// The part of a TSubSetting that a row names; "none" is no object at all.
QObject *part(TSubSetting *settings, const QString &kind)
{
    if (kind == QLatin1String("text"))
        return settings->TextSettings();
    if (kind == QLatin1String("button"))
        return settings->ButtonSettings();
    if (kind == QLatin1String("icon"))
        return settings->IconSettings();
    if (kind == QLatin1String("sub"))
        return settings;
    return nullptr;
}

}  // namespace

class TestButtonSettings : public QObject
{
    Q_OBJECT

private slots:
    void newSubSetting();
    void assign_data();
    void assign();
    void align_data();
    void align();
    void setIconReportsEveryChange();
};

void TestButtonSettings::newSubSetting()
{
    const TSubSetting settings(nullptr);
    QCOMPARE(settings.ButtonSettings()->ButtonColor(), QRgb(0xFF3498DB));
    QCOMPARE(settings.ButtonSettings()->IsHoverColor(), QRgb(0xFF5B9FCC));
    QCOMPARE(settings.ButtonSettings()->IsPressedColor(), QRgb(0xFF2980B9));
    QCOMPARE(settings.TextSettings()->TextColor(), QRgb(0xFF050505));
    QCOMPARE(settings.TextSettings()->Font().pixelSize(), 16);
    QCOMPARE(settings.TextSettings()->TextHorizontal(), TTextAlign::Center);
    QCOMPARE(settings.TextSettings()->TextVertical(), TTextAlign::Center);
    QCOMPARE(settings.IconSettings()->Align(), TIconAlign::Top);
    QVERIFY(settings.IconSettings()->Icon().isNull());
    QVERIFY(!settings.IconSettings()->OnChanged());

    // The published properties are reachable by name, as a designer or a
    // settings file would use them.
    QCOMPARE(settings.ButtonSettings()->property("ButtonColor").value<QRgb>(), QRgb(0xFF3498DB));
    QCOMPARE(settings.IconSettings()->property("Align").value<TIconAlign>(), TIconAlign::Top);
    QCOMPARE(settings.property("TextSettings").value<TTextSetting *>(), settings.TextSettings());
}

void TestButtonSettings::assign_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("error");

    QTest::newRow("text from text") << "text"
                                    << "text" << QString();
    QTest::newRow("button from button") << "button"
                                        << "button" << QString();
    QTest::newRow("icon from icon") << "icon"
                                    << "icon" << QString();
    QTest::newRow("text from icon") << "text"
                                    << "icon"
                                    << "Cannot assign a TIconSetting to a TTextSetting";
    QTest::newRow("text from button") << "text"
                                      << "button"
                                      << "Cannot assign a TButtonSetting to a TTextSetting";
    QTest::newRow("button from text") << "button"
                                      << "text"
                                      << "Cannot assign a TTextSetting to a TButtonSetting";
    QTest::newRow("button from icon") << "button"
                                      << "icon"
                                      << "Cannot assign a TIconSetting to a TButtonSetting";
    QTest::newRow("icon from button") << "icon"
                                      << "button"
                                      << "Cannot assign a TButtonSetting to a TIconSetting";
    QTest::newRow("icon from the whole settings")
        << "icon"
        << "sub"
        << "Cannot assign a TSubSetting to a TIconSetting";
    QTest::newRow("text from nothing") << "text"
                                       << "none"
                                       << "Cannot assign a null object to a TTextSetting";
    QTest::newRow("button from nothing") << "button"
                                         << "none"
                                         << "Cannot assign a null object to a TButtonSetting";
}

void TestButtonSettings::assign()
{
    QFETCH(QString, target);
    QFETCH(QString, source);
    QFETCH(QString, error);

    // Every value of the source differs from the target's, so each copied or
    // kept value shows in the comparison below.
    const Look before{
        TTextAlign::Leading, TTextAlign::Leading, 0xFF111111, fontOf("DejaVu Sans", 11),
        0xFF222222,          0xFF333333,          0xFF444444, solidImage({8, 8}, 0xFFFF0000),
        TIconAlign::Left};
    const Look other{
        TTextAlign::Trailing, TTextAlign::Trailing, 0xFFAAAAAA, fontOf("Liberation Serif", 22),
        0xFFBBBBBB,           0xFFCCCCCC,           0xFFDDDDDD, solidImage({4, 6}, 0xFF0000FF),
        TIconAlign::Bottom};

    TFlatRectButton button;
    applyLook(button.Settings(), before);
    QCOMPARE(button.fillColor(), before.buttonColor);
    TSubSetting sourceSettings(nullptr);
    applyLook(&sourceSettings, other);

    int changedCalls = 0;
    QObject *changedSender = nullptr;
    button.Settings()->IconSettings()->setOnChanged([&](QObject *sender) {
        ++changedCalls;
        changedSender = sender;
    });

    QObject *to = part(button.Settings(), target);
    const QObject *from = part(&sourceSettings, source);
    QString thrown;
    try {
        if (auto *text = qobject_cast<TTextSetting *>(to))
            text->Assign(from);
        else if (auto *colours = qobject_cast<TButtonSetting *>(to))
            colours->Assign(from);
        else
            qobject_cast<TIconSetting *>(to)->Assign(from);
    } catch (const AssignError &e) {
        thrown = QString::fromUtf8(e.what());
    }
    QCOMPARE(thrown, error);

    Look expected = before;
    int expectedChangedCalls = 0;
    if (error.isEmpty() && target == QLatin1String("text")) {
        // Vertical alignment and font stay.
        expected.textH = other.textH;
        expected.textColor = other.textColor;
    } else if (error.isEmpty() && target == QLatin1String("button")) {
        expected.buttonColor = other.buttonColor;
        expected.hoverColor = other.hoverColor;
        expected.pressedColor = other.pressedColor;
    } else if (error.isEmpty() && target == QLatin1String("icon")) {
        // The alignment stays.
        expected.icon = other.icon;
        expectedChangedCalls = 1;
    }
    compareLook(button.Settings(), expected);
    // Copied colours wait for the next pointer event; only ButtonColor's setter paints.
    QCOMPARE(button.fillColor(), before.buttonColor);
    QCOMPARE(changedCalls, expectedChangedCalls);
    if (expectedChangedCalls > 0)
        QCOMPARE(changedSender, to);
    // The source is never touched.
    compareLook(&sourceSettings, other);
}

void TestButtonSettings::align_data()
{
    QTest::addColumn<TIconAlign>("start");
    QTest::addColumn<TIconAlign>("value");
    QTest::addColumn<int>("changedCalls");

    QTest::newRow("Top to Top") << TIconAlign::Top << TIconAlign::Top << 0;
    QTest::newRow("Top to Center") << TIconAlign::Top << TIconAlign::Center << 1;
    QTest::newRow("Center to Center") << TIconAlign::Center << TIconAlign::Center << 0;
    QTest::newRow("Center to Left") << TIconAlign::Center << TIconAlign::Left << 1;
    QTest::newRow("Right to Bottom") << TIconAlign::Right << TIconAlign::Bottom << 1;
}

void TestButtonSettings::align()
{
    QFETCH(TIconAlign, start);
    QFETCH(TIconAlign, value);
    QFETCH(int, changedCalls);

    TIconSetting icon;
    icon.setAlign(start);
    QList<QObject *> senders;
    icon.setOnChanged([&](QObject *sender) { senders.append(sender); });

    icon.setAlign(value);
    QCOMPARE(icon.Align(), value);
    QCOMPARE(senders.size(), changedCalls);
    for (QObject *sender : senders)
        QCOMPARE(sender, &icon);
}

void TestButtonSettings::setIconReportsEveryChange()
{
    TIconSetting icon;
    int calls = 0;
    icon.setOnChanged([&](QObject *) { ++calls; });
    const QImage picture = solidImage({3, 3}, 0xFF000000);
    icon.setIcon(picture);
    icon.setIcon(picture);
    QCOMPARE(calls, 2);
    QCOMPARE(icon.Icon(), picture);

    // Without a handler a change is simply not reported.
    icon.setOnChanged(nullptr);
    icon.setIcon(QImage());
    QVERIFY(icon.Icon().isNull());
    QCOMPARE(calls, 2);
}

QTEST_MAIN(TestButtonSettings)
#include "tst_button_settings.moc"
