#pragma once

// The window's own button: a flat rectangle with an icon and a caption whose
// fill follows the pointer (rest, hover, pressed), and the settings objects
// that hold its look. Colours are 32-bit ARGB values (QRgb, #AARRGGBB) all
// through this unit; font sizes are in device-independent pixels.

#include <QFont>
#include <QImage>
#include <QMargins>
#include <QObject>
#include <QRectF>
#include <QRgb>
#include <QWidget>

#include <functional>
#include <memory>
#include <stdexcept>

class QPainter;

namespace etikon::button {
Q_NAMESPACE

// Caption alignment along one axis; Leading is the start (left, top), Trailing the end.
enum class TTextAlign { Center, Leading, Trailing };
Q_ENUM_NS(TTextAlign)

// Where the icon sits inside the button (see TFlatRectButton::IconRect).
enum class TIconAlign { Top, Right, Bottom, Left, Center };
Q_ENUM_NS(TIconAlign)

}  // namespace etikon::button

using etikon::button::TIconAlign;
using etikon::button::TTextAlign;

// Thrown by the settings' Assign() for a source it cannot copy from. The
// message names both classes: "Cannot assign a TIconSetting to a TTextSetting".
class AssignError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A rectangle filled with one colour and outlined on the selected sides. It is
// the base of the flat button and stands for the toolkit's rectangle shape:
// it also turns a press and release of the left button inside it into
// clicked(), and carries outer margins that the parent's own layout code reads
// (they are not Qt's contents margins and change nothing inside the widget).
class TRectangle : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QRgb fillColor READ fillColor WRITE setFillColor)
    Q_PROPERTY(Sides sides READ sides WRITE setSides)
    Q_PROPERTY(QMargins margins READ margins WRITE setMargins)

public:
    enum Side { NoSide = 0x0, Top = 0x1, Left = 0x2, Bottom = 0x4, Right = 0x8 };
    Q_DECLARE_FLAGS(Sides, Side)
    Q_FLAG(Sides)

    static constexpr QRgb kDefaultFillColor = 0xFFE0E0E0;
    static constexpr QRgb kDefaultStrokeColor = 0xFF000000;

    explicit TRectangle(QWidget *parent = nullptr);
    ~TRectangle() override;

    QRgb fillColor() const { return m_fillColor; }
    // Repaints when the colour changes.
    void setFillColor(QRgb colour);

    QRgb strokeColor() const { return m_strokeColor; }
    void setStrokeColor(QRgb colour);
    qreal strokeThickness() const { return m_strokeThickness; }
    void setStrokeThickness(qreal thickness);

    // The sides that get an outline; all four at first.
    Sides sides() const { return m_sides; }
    void setSides(Sides sides);

    QMargins margins() const { return m_margins; }
    void setMargins(const QMargins &margins) { m_margins = margins; }

signals:
    // A left-button press and release, both inside the rectangle.
    void clicked();

protected:
    // Fills the rectangle and strokes the selected sides, inside its bounds.
    virtual void Paint(QPainter &painter);

    // The toolkit-level pointer events. Subclasses extend them and call the
    // base first; the base keeps the press state that makes a click.
    virtual void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos);
    virtual void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos);
    virtual void DoMouseEnter();
    virtual void DoMouseLeave();

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    QRgb m_fillColor = kDefaultFillColor;
    QRgb m_strokeColor = kDefaultStrokeColor;
    qreal m_strokeThickness = 1.0;
    Sides m_sides = Sides(Top | Left | Bottom | Right);
    QMargins m_margins;
    bool m_leftPressed = false;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(TRectangle::Sides)

// Sets the fill colour of a rectangle; a null component is ignored (settings
// that belong to no button). A changed colour repaints the rectangle.
void ApplyFillColor(TRectangle *component, QRgb colour);

// The text settings the caption's font comes from. FontColor is carried for
// completeness; the button draws with TTextSetting::TextColor.
class xTextControlTextSettings : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QFont Font READ Font WRITE setFont)
    Q_PROPERTY(QRgb FontColor READ FontColor WRITE setFontColor)

public:
    explicit xTextControlTextSettings(QObject *parent = nullptr);

    QFont Font() const { return m_font; }
    void setFont(const QFont &font) { m_font = font; }
    QRgb FontColor() const { return m_fontColor; }
    void setFontColor(QRgb colour) { m_fontColor = colour; }

private:
    QFont m_font;
    QRgb m_fontColor = 0xFF000000;
};

// How the caption is drawn: colour, alignments and font.
class TTextSetting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(
        etikon::button::TTextAlign TextHorizontal READ TextHorizontal WRITE setTextHorizontal)
    Q_PROPERTY(etikon::button::TTextAlign TextVertical READ TextVertical WRITE setTextVertical)
    Q_PROPERTY(QRgb TextColor READ TextColor WRITE setTextColor)
    Q_PROPERTY(QFont Font READ Font WRITE setFont)

public:
    TTextSetting();
    ~TTextSetting() override;

    TTextAlign TextHorizontal() const { return FTextH; }
    void setTextHorizontal(TTextAlign align);
    TTextAlign TextVertical() const { return FTextV; }
    void setTextVertical(TTextAlign align);
    QRgb TextColor() const { return FTextColor; }
    void setTextColor(QRgb colour);
    QFont Font() const;
    // Copies family, size, style and the rest of the font.
    void setFont(const QFont &font);

    // From another TTextSetting: copies TextHorizontal and TextColor only;
    // the vertical alignment and the font stay. Any other source, null
    // included, throws AssignError.
    virtual void Assign(const QObject *source);

private:
    friend class TSubSetting;

    std::unique_ptr<xTextControlTextSettings> FTextSettingsInfo;
    QRgb FTextColor = 0;
    TTextAlign FTextH = TTextAlign::Center;
    TTextAlign FTextV = TTextAlign::Center;
};

// The three fill colours of the button's states. TempComp is the button
// whose fill ButtonColor sets; it outlives these settings (the button owns them).
class TButtonSetting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QRgb ButtonColor READ ButtonColor WRITE setButtonColor)
    Q_PROPERTY(QRgb IsHoverColor READ IsHoverColor WRITE setIsHoverColor)
    Q_PROPERTY(QRgb IsPressedColor READ IsPressedColor WRITE setIsPressedColor)

public:
    explicit TButtonSetting(TRectangle *owner);

    QRgb ButtonColor() const { return FDefaultColor; }
    // A new value also becomes the owner's fill at once, whatever state the
    // button is in; the same value changes nothing.
    void setButtonColor(QRgb colour);
    QRgb IsHoverColor() const { return FHoverColor; }
    void setIsHoverColor(QRgb colour);
    QRgb IsPressedColor() const { return FPressColor; }
    void setIsPressedColor(QRgb colour);

    // From another TButtonSetting: stores its three colours without touching
    // the owner's fill, which catches up at the next pointer event. Any other
    // source throws AssignError.
    virtual void Assign(const QObject *source);

private:
    friend class TSubSetting;

    TRectangle *TempComp;
    QRgb FDefaultColor = 0;
    QRgb FHoverColor = 0;
    QRgb FPressColor = 0;
};

using TNotifyEvent = std::function<void(QObject *sender)>;

// The icon picture and where it sits. Changed() reports a new picture or
// alignment to OnChanged, when one is set; the button itself sets none.
class TIconSetting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QImage Icon READ Icon WRITE setIcon)
    Q_PROPERTY(etikon::button::TIconAlign Align READ Align WRITE setAlign)

public:
    TIconSetting();
    ~TIconSetting() override;

    QImage Icon() const { return FBitmap; }
    // Always calls Changed(), even for the same picture.
    void setIcon(const QImage &icon);
    TIconAlign Align() const { return FIconAlign; }
    // Calls Changed() only when the alignment differs.
    void setAlign(TIconAlign align);

    const TNotifyEvent &OnChanged() const { return FOnChanged; }
    void setOnChanged(TNotifyEvent handler) { FOnChanged = std::move(handler); }

    // From another TIconSetting: copies the picture, keeps the alignment and
    // calls Changed(). Any other source throws AssignError.
    virtual void Assign(const QObject *source);

protected:
    virtual void Changed();

private:
    QImage FBitmap;
    TNotifyEvent FOnChanged;
    TIconAlign FIconAlign = TIconAlign::Top;
};

// The whole look of one button. It owns its three settings objects for its
// whole life; the properties hand out pointers that stay owned here.
class TSubSetting : public QObject
{
    Q_OBJECT
    Q_PROPERTY(TTextSetting *TextSettings READ TextSettings CONSTANT)
    Q_PROPERTY(TButtonSetting *ButtonSettings READ ButtonSettings CONSTANT)
    Q_PROPERTY(TIconSetting *IconSettings READ IconSettings CONSTANT)

public:
    static constexpr QRgb kDefaultButtonColor = 0xFF3498DB;
    static constexpr QRgb kDefaultHoverColor = 0xFF5B9FCC;
    static constexpr QRgb kDefaultPressedColor = 0xFF2980B9;
    static constexpr QRgb kDefaultTextColor = 0xFF050505;
    static constexpr int kDefaultFontSize = 16;

    // owner: the button whose fill ButtonColor sets, or null for settings of
    // no button. The defaults are stored, not applied to the owner's fill.
    explicit TSubSetting(TRectangle *owner);
    ~TSubSetting() override;

    TTextSetting *TextSettings() const { return FTextSetting.get(); }
    TButtonSetting *ButtonSettings() const { return FButtonSetting.get(); }
    TIconSetting *IconSettings() const { return FIconSetting.get(); }

private:
    std::unique_ptr<TTextSetting> FTextSetting;
    std::unique_ptr<TButtonSetting> FButtonSetting;
    std::unique_ptr<TIconSetting> FIconSetting;
};

// A flat, borderless button: its fill follows the pointer (IsHoverColor when
// it enters or a button is released, IsPressedColor while pressed,
// ButtonColor when it leaves), and it draws its icon and caption on top.
class TFlatRectButton : public TRectangle
{
    Q_OBJECT
    Q_PROPERTY(QString Text READ Text WRITE setText)
    Q_PROPERTY(TSubSetting *Settings READ Settings CONSTANT)

public:
    static constexpr float kIconMargin = 5.0f;

    // 200 x 150, no margins, no outline, caption "Text". The fill stays the
    // rectangle's default until ButtonColor is set or the pointer arrives.
    explicit TFlatRectButton(QWidget *parent = nullptr);
    ~TFlatRectButton() override;

    QString Text() const { return FText; }
    // Does not repaint: the caption shows with the next repaint.
    void setText(const QString &text);

    TSubSetting *Settings() const { return FSubSetting.get(); }

    // Where an icon of w x h sits for the given alignment in the button's
    // current size, 5 from the edge it is aligned to and centred across. The
    // rectangle always has the icon's own size and is not clamped, so a larger
    // icon reaches past the edges. Computed in single precision: half pixels stay.
    QRectF IconRect(TIconAlign align, float w, float h) const;

protected:
    void Paint(QPainter &painter) override;
    void MouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos) override;
    void MouseUp(Qt::MouseButton button, Qt::KeyboardModifiers shift, QPointF pos) override;
    void DoMouseEnter() override;
    void DoMouseLeave() override;

private:
    QString FText;
    std::unique_ptr<TSubSetting> FSubSetting;
};

// Gives one of the main window's four buttons its look: the given size and
// margins, no outline, light gray at rest (#FFD3D3D3, applied to the fill at
// once), gray under the pointer (#FF808080), a lighter gray while pressed
// (#FFA9A9A9), caption "." centred in #FF050505 at size 16, and the icon
// centred 5 below the top edge.
void applyWindowButtonLook(TFlatRectButton *button,
                           const QImage &icon,
                           QSize size,
                           const QMargins &margins);
