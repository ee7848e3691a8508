/*
 * Draws flat coloured rectangles and buttons and turns Qt's pointer events into fill changes and
 * clicks. The event handlers of the base rectangle pass each event on to virtual hooks, which the
 * button overrides to pick a fill from its settings; setFillColor then schedules the repaint.
 * Painting runs base first, then icon, then caption, and reads the settings afresh each time. The
 * text and icon settings only store their values, so whoever changes them on a visible button must
 * ask for a repaint, as applyWindowButtonLook does at its end.
 */
#include "RectangleButton.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>

// The icons are compiled into this static library. A program links the
// resource's object file only when code refers to it, and every program that
// shows the buttons links this file, so the reference lives here.
static int registerIcons()
{
    // The macro declares a function of the global namespace, so this helper has to stay outside
    // the unnamed namespace below; inside it the declared name would be a different one and the
    // link would fail.
    Q_INIT_RESOURCE(icons);
    return 0;
}
// Initialising this constant is what runs the registration, during static initialisation. Nothing
// reads the value, hence the attribute against the unused warning.
[[maybe_unused]] static const int kIconsRegistered = registerIcons();

namespace {

// Names both classes the way the toolkit's copy error does.
[[noreturn]] void throwCannotAssign(const QObject *source, const QObject *target)
{
    // A null source has no meta object to ask, so it gets a fixed text: "Cannot assign a null
    // object to a TTextSetting".
    const QString sourceName = source ? QString::fromLatin1(source->metaObject()->className())
                                      : QStringLiteral("null object");
    // Both names go in through one arg() call, which fills the two places in a single pass.
    const QString message =
        QStringLiteral("Cannot assign a %1 to a %2")
            .arg(sourceName, QString::fromLatin1(target->metaObject()->className()));
    throw AssignError(message.toStdString());
}

Qt::Alignment horizontalFlag(TTextAlign align)
{
    // Center leaves the switch for the shared return, so a value outside the enum is centred as
    // well. verticalFlag works the same way.
    switch (align) {
        case TTextAlign::Leading:
            return Qt::AlignLeading;
        case TTextAlign::Trailing:
            return Qt::AlignTrailing;
        case TTextAlign::Center:
            break;
    }
    return Qt::AlignHCenter;
}

Qt::Alignment verticalFlag(TTextAlign align)
{
    switch (align) {
        case TTextAlign::Leading:
            return Qt::AlignTop;
        case TTextAlign::Trailing:
            return Qt::AlignBottom;
        case TTextAlign::Center:
            break;
    }
    return Qt::AlignVCenter;
}

// A nested drawing scene: whatever the steps inside change on the painter is
// undone when the scope ends, also when a step throws.
class PainterScene
{
public:
    // Every save needs exactly one restore. The copy operations are deleted because a copy would
    // restore a second time for the same save.
    explicit PainterScene(QPainter &painter) : m_painter(painter) { m_painter.save(); }
    ~PainterScene() { m_painter.restore(); }
    PainterScene(const PainterScene &) = delete;
    PainterScene &operator=(const PainterScene &) = delete;

private:
    QPainter &m_painter;
};

}  // namespace

// ---- TRectangle ----

TRectangle::TRectangle(QWidget *parent) : QWidget(parent) {}

TRectangle::~TRectangle() = default;

void TRectangle::setFillColor(QRgb colour)
{
    // Pointer events often ask for the colour already shown; returning here spares a repaint.
    if (m_fillColor == colour)
        return;
    m_fillColor = colour;
    // update() only schedules a paint, so several changes made before control returns to the event
    // loop end in one repaint.
    update();
}

void TRectangle::setStrokeColor(QRgb colour)
{
    if (m_strokeColor == colour)
        return;
    m_strokeColor = colour;
    update();
}

void TRectangle::setStrokeThickness(qreal thickness)
{
    if (m_strokeThickness == thickness)
        return;
    m_strokeThickness = thickness;
    update();
}

void TRectangle::setSides(Sides sides)
{
    if (m_sides == sides)
        return;
    m_sides = sides;
    update();
}

void TRectangle::Paint(QPainter &painter)
{
    // As a QRectF the right edge is the full width, whereas QRect::right() is one less. The stroke
    // positions below depend on this.
    const QRectF bounds = rect();
    painter.fillRect(bounds, QColor::fromRgba(m_fillColor));
    // The thickness test matters because a QPen of width 0 still draws a one pixel line.
    if (m_sides == NoSide || m_strokeThickness <= 0)
        return;

    // The stroke lies inside the bounds, so a 1 px line covers the edge pixels exactly.
    PainterScene scene(painter);
    // Flat caps end the lines exactly at the bounds; the default square caps would add half a
    // thickness at each end.
    painter.setPen(
        QPen(QColor::fromRgba(m_strokeColor), m_strokeThickness, Qt::SolidLine, Qt::FlatCap));
    // A pen is centred on its line, so the line moves inwards by half the thickness. In a 120 x 32
    // rectangle with thickness 1 the top line lies at y = 0.5 and covers 0 to 1, and the bottom
    // line lies at 31.5 and covers 31 to 32.
    const qreal inset = m_strokeThickness / 2;
    const qreal left = bounds.left() + inset;
    const qreal top = bounds.top() + inset;
    const qreal right = bounds.right() - inset;
    const qreal bottom = bounds.bottom() - inset;
    if (m_sides & Top)
        painter.drawLine(QPointF(bounds.left(), top), QPointF(bounds.right(), top));
    if (m_sides & Bottom)
        painter.drawLine(QPointF(bounds.left(), bottom), QPointF(bounds.right(), bottom));
    if (m_sides & Left)
        painter.drawLine(QPointF(left, bounds.top()), QPointF(left, bounds.bottom()));
    if (m_sides & Right)
        painter.drawLine(QPointF(right, bounds.top()), QPointF(right, bounds.bottom()));
}

void TRectangle::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers, QPointF)
{
    // Remembers that the press began here; mouseReleaseEvent needs it to tell a click from a stray
    // release. Other buttons leave the flag alone.
    if (button == Qt::LeftButton)
        m_leftPressed = true;
}

void TRectangle::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers, QPointF)
{
    if (button == Qt::LeftButton)
        m_leftPressed = false;
}

// The plain rectangle does not react to the pointer entering or leaving; these empty hooks give
// subclasses a base to call.
void TRectangle::DoMouseEnter() {}

void TRectangle::DoMouseLeave() {}

void TRectangle::paintEvent(QPaintEvent *)
{
    // The painter ends when it goes out of scope, also when Paint throws.
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);
    Paint(painter);
}

// QWidget's default double-click handler calls this one too, so the second press of a quick pair
// also counts towards a click.
void TRectangle::mousePressEvent(QMouseEvent *event)
{
    // The base handler marks the event as ignored, so it has to run before the accept below.
    QWidget::mousePressEvent(event);
    MouseDown(event->button(), event->modifiers(), event->position());
    // Accepted, so that the release comes back here and not to the parent.
    event->accept();
}

void TRectangle::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    // Worked out before MouseUp, which clears m_leftPressed. A press inside that is dragged out
    // and released fails the position test and gives no click.
    const bool click = event->button() == Qt::LeftButton && m_leftPressed &&
                       QRectF(rect()).contains(event->position());
    MouseUp(event->button(), event->modifiers(), event->position());
    event->accept();
    // Last, so that a handler that closes or hides the window finds the
    // button's state already settled.
    if (click)
        emit clicked();
}

void TRectangle::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    DoMouseEnter();
}

void TRectangle::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    DoMouseLeave();
}

void ApplyFillColor(TRectangle *component, QRgb colour)
{
    if (component)
        component->setFillColor(colour);
}

// ---- xTextControlTextSettings ----

xTextControlTextSettings::xTextControlTextSettings(QObject *parent) : QObject(parent) {}

// ---- TTextSetting ----

TTextSetting::TTextSetting() : FTextSettingsInfo(std::make_unique<xTextControlTextSettings>()) {}

TTextSetting::~TTextSetting() = default;

// Stores the value and tells nobody, like the other setters of this class: the button picks it up
// at its next paint.
void TTextSetting::setTextHorizontal(TTextAlign align)
{
    if (FTextH != align)
        FTextH = align;
}

void TTextSetting::setTextVertical(TTextAlign align)
{
    if (FTextV != align)
        FTextV = align;
}

void TTextSetting::setTextColor(QRgb colour)
{
    if (FTextColor != colour)
        FTextColor = colour;
}

// Returns a copy, so changing the result has no effect until it is handed back through setFont.
QFont TTextSetting::Font() const
{
    return FTextSettingsInfo->Font();
}

void TTextSetting::setFont(const QFont &font)
{
    FTextSettingsInfo->setFont(font);
}

void TTextSetting::Assign(const QObject *source)
{
    // The cast gives null both for a null source and for an object of another class, so one test
    // covers both. throwCannotAssign does not return, which is why other can be used below without
    // a further check.
    const auto *other = qobject_cast<const TTextSetting *>(source);
    if (!other)
        throwCannotAssign(source, this);
    FTextH = other->FTextH;
    FTextColor = other->FTextColor;
}

// ---- TButtonSetting ----

TButtonSetting::TButtonSetting(TRectangle *owner) : TempComp(owner) {}

void TButtonSetting::setButtonColor(QRgb colour)
{
    // Compares with the stored rest colour, not with the fill on screen. A new button stores
    // 0xFF3498DB but is filled with 0xFFE0E0E0; setting 0xFF3498DB on it returns here and the fill
    // stays as it was.
    if (FDefaultColor == colour)
        return;
    FDefaultColor = colour;
    ApplyFillColor(TempComp, colour);
}

void TButtonSetting::setIsHoverColor(QRgb colour)
{
    if (FHoverColor != colour)
        FHoverColor = colour;
}

void TButtonSetting::setIsPressedColor(QRgb colour)
{
    if (FPressColor != colour)
        FPressColor = colour;
}

void TButtonSetting::Assign(const QObject *source)
{
    const auto *other = qobject_cast<const TButtonSetting *>(source);
    if (!other)
        throwCannotAssign(source, this);
    FDefaultColor = other->FDefaultColor;
    FHoverColor = other->FHoverColor;
    FPressColor = other->FPressColor;
}

// ---- TIconSetting ----

TIconSetting::TIconSetting() = default;

TIconSetting::~TIconSetting() = default;

void TIconSetting::setIcon(const QImage &icon)
{
    FBitmap = icon;
    // Called after the picture is stored, so a handler that reads Icon() gets the new one.
    Changed();
}

void TIconSetting::setAlign(TIconAlign align)
{
    if (FIconAlign == align)
        return;
    FIconAlign = align;
    Changed();
}

void TIconSetting::Assign(const QObject *source)
{
    const auto *other = qobject_cast<const TIconSetting *>(source);
    if (!other)
        throwCannotAssign(source, this);
    FBitmap = other->FBitmap;
    Changed();
}

void TIconSetting::Changed()
{
    // Calling an empty std::function throws, so the handler is tested first.
    if (FOnChanged)
        FOnChanged(this);
}

// ---- TSubSetting ----

TSubSetting::TSubSetting(TRectangle *owner)
    : FTextSetting(std::make_unique<TTextSetting>()),
      FButtonSetting(std::make_unique<TButtonSetting>(owner)),
      FIconSetting(std::make_unique<TIconSetting>())
{
    // Stored straight into the fields: a new button keeps the rectangle's own
    // fill until its ButtonColor is set.
    FButtonSetting->FDefaultColor = kDefaultButtonColor;
    FButtonSetting->FHoverColor = kDefaultHoverColor;
    FButtonSetting->FPressColor = kDefaultPressedColor;
    FTextSetting->FTextColor = kDefaultTextColor;
    QFont font = FTextSetting->Font();
    font.setPixelSize(kDefaultFontSize);
    FTextSetting->setFont(font);
}

TSubSetting::~TSubSetting() = default;

// ---- TFlatRectButton ----

TFlatRectButton::TFlatRectButton(QWidget *parent)
    : TRectangle(parent),
      FText(QStringLiteral("Text")),
      FSubSetting(std::make_unique<TSubSetting>(this))
{
    // The base starts with all four sides outlined; clearing them makes the button flat.
    setSides(NoSide);
    resize(200, 150);
    setMargins(QMargins(0, 0, 0, 0));
}

// FSubSetting goes first (it is the last member), then the rectangle.
TFlatRectButton::~TFlatRectButton() = default;

void TFlatRectButton::setText(const QString &text)
{
    if (FText != text)
        FText = text;
}

// Works in the widget's own coordinates. In a 200 x 150 button a 32 x 32 icon aligned Top gets
// left 84, top 5, right 116, bottom 37; aligned Right it gets left 163, top 59, right 195, bottom
// 91. A width of 45 would put the Top icon at left 6.5, and a width of 20 at -6.
QRectF TFlatRectButton::IconRect(TIconAlign align, float w, float h) const
{
    const float W = float(width());
    const float H = float(height());
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    switch (align) {
        case TIconAlign::Top:
            left = W / 2 - w / 2;
            top = kIconMargin;
            right = left + w;
            bottom = h + kIconMargin;
            break;
        case TIconAlign::Right:
            left = W - w - kIconMargin;
            top = H / 2 - h / 2;
            right = W - kIconMargin;
            bottom = top + h;
            break;
        case TIconAlign::Bottom:
            left = W / 2 - w / 2;
            top = H - h - kIconMargin;
            right = left + w;
            bottom = H - kIconMargin;
            break;
        case TIconAlign::Left:
            left = kIconMargin;
            top = H / 2 - h / 2;
            right = w + kIconMargin;
            bottom = top + h;
            break;
        case TIconAlign::Center:
            left = W / 2 - w / 2;
            top = H / 2 - h / 2;
            right = left + w;
            bottom = top + h;
            break;
    }
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

void TFlatRectButton::Paint(QPainter &painter)
{
    // The base fills the whole area, so it must run before the icon and caption are drawn.
    TRectangle::Paint(painter);
    // Nothing below can work on a painter that is not active, so stop before its state is saved.
    if (!painter.isActive())
        return;
    PainterScene scene(painter);

    const QImage icon = FSubSetting->IconSettings()->Icon();
    const QRectF iconRect =
        IconRect(FSubSetting->IconSettings()->Align(), float(icon.width()), float(icon.height()));
    // The target has the picture's own size, so the picture is never scaled;
    // at a half-pixel position it is placed on whole pixels rather than
    // filtered, which keeps the thin lines of the drawings crisp.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    if (!icon.isNull())
        painter.drawImage(iconRect, icon);

    // An empty caption ends the painting after the icon; the scene object still restores the
    // painter on this path.
    if (FText.isEmpty())
        return;
    const TTextSetting *text = FSubSetting->TextSettings();
    painter.setPen(QColor::fromRgba(text->TextColor()));
    painter.setFont(text->Font());
    const Qt::Alignment alignment =
        horizontalFlag(text->TextHorizontal()) | verticalFlag(text->TextVertical());
    // The caption is laid out in the whole button, not in the space the icon leaves, so the two
    // can overlap. It is drawn last and lies on top.
    painter.drawText(QRectF(0, 0, width(), height()), int(alignment) | Qt::TextWordWrap, FText);
}

void TFlatRectButton::MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos)
{
    TRectangle::MouseDown(button, shift, pos);
    // There is no test of which button was pressed: a right press shows the pressed colour too,
    // although only the left one can lead to clicked().
    setFillColor(FSubSetting->ButtonSettings()->IsPressedColor());
}

void TFlatRectButton::MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos)
{
    TRectangle::MouseUp(button, shift, pos);
    // Set wherever the release happens, even outside the button; the rest colour returns with
    // DoMouseLeave. As mouseReleaseEvent calls this before it emits clicked(), a handler finds the
    // hover colour already set.
    setFillColor(FSubSetting->ButtonSettings()->IsHoverColor());
}

void TFlatRectButton::DoMouseEnter()
{
    TRectangle::DoMouseEnter();
    setFillColor(FSubSetting->ButtonSettings()->IsHoverColor());
}

void TFlatRectButton::DoMouseLeave()
{
    TRectangle::DoMouseLeave();
    setFillColor(FSubSetting->ButtonSettings()->ButtonColor());
}

void applyWindowButtonLook(TFlatRectButton *button,
                           const QImage &icon,
                           QSize size,
                           const QMargins &margins)
{
    // The button is used without a check, so it must not be null.
    button->resize(size);
    button->setMargins(margins);
    button->setSides(TRectangle::NoSide);
    button->setText(QStringLiteral("."));

    TSubSetting *settings = button->Settings();
    TButtonSetting *colours = settings->ButtonSettings();
    // On a new button this differs from the stored default, so the fill changes at once. On a
    // second call the value is equal and the current fill stays, for example the hover colour
    // under the pointer.
    colours->setButtonColor(0xFFD3D3D3);
    colours->setIsHoverColor(0xFF808080);
    colours->setIsPressedColor(0xFFA9A9A9);

    TTextSetting *text = settings->TextSettings();
    text->setTextHorizontal(TTextAlign::Center);
    text->setTextVertical(TTextAlign::Center);
    text->setTextColor(0xFF050505);
    QFont font = text->Font();
    font.setPixelSize(16);
    text->setFont(font);

    settings->IconSettings()->setIcon(icon);
    settings->IconSettings()->setAlign(TIconAlign::Top);
    // The setters above do not repaint (only a changed fill does), and the
    // icon and caption must show even when the fill was already this gray.
    button->update();
}
