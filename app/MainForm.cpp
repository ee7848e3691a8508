#include "MainForm.h"

#include "AlignLayout.h"
#include "ExceptionReport.h"
#include "FitLabel.h"
#include "InOutError.h"
#include "LookupCommand.h"
#include "PriceLookup.h"
#include "RectangleButton.h"
#include "VirtualKeyboard.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPaintEngine>
#include <QPainter>

#include <exception>
#include <stdexcept>

using etikon::remote::ClientConfig;
using etikon::remote::SQLConnection;
using etikon::runtime::ExceptionReport;
using etikon::runtime::FormatSettings;
using etikon::runtime::VirtualKeyboard;

QString barkod;

namespace {

const QString kAddressFile = QStringLiteral("ip.snc");
const QString kVersionFile = QStringLiteral("verek.txt");

// Shows the busy cursor while the UI thread waits on the price server.
class BusyCursor
{
public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor &) = delete;
    BusyCursor &operator=(const BusyCursor &) = delete;
};

template <class Label = QLabel, class... Fitting>
Label *makeLabel(QWidget *parent,
                 const QString &text,
                 int pixelSize,
                 QRgb color,
                 Qt::Alignment alignment,
                 Fitting... fitting)
{
    auto *label = new Label(text, fitting..., parent);
    label->setFont(TStyleBook::arial(pixelSize));
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(pal);
    label->setAlignment(alignment);
    return label;
}

TFlatRectButton *makeButton(QWidget *parent, QSize size, QMargins margins, const QString &icon)
{
    auto *button = new TFlatRectButton(parent);
    applyWindowButtonLook(button, QImage(icon), size, margins);
    return button;
}

}  // namespace

TEdit::TEdit(const TStyleBook &style, TStyleBook::FocusHighlight highlight, QWidget *parent)
    : QLineEdit(parent), m_highlight(highlight)
{
    style.styleEdit(this, highlight);
}

int TEdit::virtualKey(int qtKey)
{
    switch (qtKey) {
        case Qt::Key_Backspace:
            return 8;
        case Qt::Key_Tab:
            return 9;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return vkReturn;
        case Qt::Key_Shift:
            return 16;
        case Qt::Key_Control:
            return 17;
        case Qt::Key_Alt:
            return 18;
        case Qt::Key_Escape:
            return 27;
        case Qt::Key_PageUp:
            return 33;
        case Qt::Key_PageDown:
            return 34;
        case Qt::Key_End:
            return 35;
        case Qt::Key_Home:
            return 36;
        case Qt::Key_Left:
            return 37;
        case Qt::Key_Up:
            return 38;
        case Qt::Key_Right:
            return 39;
        case Qt::Key_Down:
            return vkDown;
        case Qt::Key_Insert:
            return 45;
        case Qt::Key_Delete:
            return 46;
        default:
            // Qt's codes for characters are their Latin-1 values, which overlap
            // the virtual-key codes ("(" = 40 = Down, "&" = 38 = Up): never pass them on.
            return vkNone;
    }
}

void TEdit::keyPressEvent(QKeyEvent *event)
{
    const int key = virtualKey(event->key());
    if (onKeyDown)
        ExceptionReport::runHandler([&] { onKeyDown(key); });
    QLineEdit::keyPressEvent(event);
}

void TEdit::focusInEvent(QFocusEvent *event)
{
    QLineEdit::focusInEvent(event);
    updateGlow();
    if (onEnter)
        ExceptionReport::runHandler(onEnter);
}

void TEdit::focusOutEvent(QFocusEvent *event)
{
    QLineEdit::focusOutEvent(event);
    updateGlow();
}

void TEdit::updateGlow()
{
    if (!focusGlow())
        return;
    QWidget *form = window();
    const int reach = TStyleBook::kGlowWidth;
    form->update(QRect(mapTo(form, QPoint(0, 0)), size()).adjusted(-reach, -reach, reach, reach));
}

void TRoundRect::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(Qt::black, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

TForm1::TForm1(const ClientConfig &config,
               const FormatSettings &format,
               const DisplaySettings &display,
               const kiosk::Settings &kiosk,
               QWidget *parent)
    : QWidget(parent),
      SQLConnection1(new SQLConnection(config, this)),
      DSPc(SQLConnection1),
      m_config(config),
      m_format(format),
      m_display(display),
      m_kiosk(kiosk),
      m_keyboard(new VirtualKeyboard(VirtualKeyboard::configuredCommand(), this))
{
    setObjectName(QStringLiteral("Form1"));
    if (m_kiosk.on) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        if (!m_kiosk.pinHash.isEmpty())
            m_pinGuard = std::make_unique<kiosk::PinGuard>(m_kiosk.pinHash);
    }
    setWindowTitle(QStringLiteral("Kalvio - Etikon"));
    resize(767, 576);
    StyleBook1.styleWindow(this);
    auto *layout = new AlignLayout(this);

    RoundRect2 = new TRoundRect(this);
    RoundRect2->setObjectName(QStringLiteral("RoundRect2"));
    RoundRect2->resize(751, 327);
    {
        auto *inner = new AlignLayout(RoundRect2);
        Label3 =
            makeLabel<TFitLabel>(RoundRect2, QStringLiteral("Ürün Adı"), 60, 0xFFFFFFFF,
                                 Qt::AlignHCenter | Qt::AlignVCenter, kNameFloorPx, kNameLines);
        Label4 = makeLabel<TFitLabel>(RoundRect2, QStringLiteral("Fiyat"), 150, 0xFF00FF00,
                                      Qt::AlignHCenter | Qt::AlignTop, kPriceFloorPx, 1);
        Label5 = makeLabel(RoundRect2, QStringLiteral("Barkodu"), 40, 0xFFFFFF00,
                           Qt::AlignHCenter | Qt::AlignVCenter);
        Label3->setObjectName(QStringLiteral("Label3"));
        Label4->setObjectName(QStringLiteral("Label4"));
        Label5->setObjectName(QStringLiteral("Label5"));
        // On screen the barcode line sits above the name line; the price takes the rest.
        inner->addAligned(Label5, AlignLayout::Align::Top, {8, 8, 8, 8}, true);
        inner->addAligned(Label3, AlignLayout::Align::Top, {}, true);
        inner->addAligned(Label4, AlignLayout::Align::Client, {});
    }

    RoundRect3 = new TRoundRect(this);
    RoundRect3->setObjectName(QStringLiteral("RoundRect3"));
    RoundRect3->resize(751, 52);
    {
        auto *inner = new AlignLayout(RoundRect3);
        FlatRectButton3 =
            makeButton(RoundRect3, {48, 48}, {2, 2, 2, 2}, QStringLiteral(":/icons/exit.png"));
        FlatRectButton4 =
            makeButton(RoundRect3, {48, 48}, {2, 2, 2, 2}, QStringLiteral(":/icons/settings.png"));
        FlatRectButton3->setObjectName(QStringLiteral("FlatRectButton3"));
        FlatRectButton4->setObjectName(QStringLiteral("FlatRectButton4"));
        Label2 = makeLabel(RoundRect3, QStringLiteral("IP"), 18, 0xFFFFFFFF,
                           Qt::AlignLeft | Qt::AlignVCenter);
        Label2->setObjectName(QStringLiteral("Label2"));
        inner->addAligned(FlatRectButton3, AlignLayout::Align::Right, {2, 2, 2, 2});
        inner->addAligned(FlatRectButton4, AlignLayout::Align::Right, {2, 2, 2, 2});
        inner->addAligned(Label2, AlignLayout::Align::Left, {8, 0, 0, 0}, true);
    }

    rr4 = new TRoundRect(this);
    rr4->setObjectName(QStringLiteral("rr4"));
    rr4->resize(751, 52);
    {
        auto *inner = new AlignLayout(rr4);
        Edit2 = new TEdit(StyleBook1, TStyleBook::FocusHighlight::Glow, rr4);
        Edit2->setObjectName(QStringLiteral("Edit2"));
        Edit2->resize(313, 52);
        Edit2->setFont(TStyleBook::arial(20));
        auto *editLayout = new AlignLayout(Edit2);
        FlatRectButton5 =
            makeButton(Edit2, {48, 48}, {2, 2, 2, 2}, QStringLiteral(":/icons/save.png"));
        FlatRectButton5->setObjectName(QStringLiteral("FlatRectButton5"));
        editLayout->addAligned(FlatRectButton5, AlignLayout::Align::Right, {2, 2, 2, 2});
        Edit2->setTextMargins(0, 0, 48 + 4, 0);
        inner->addAligned(Edit2, AlignLayout::Align::Left, {});
    }

    // The barcode field has no focus highlight: it always has the focus.
    Edit1 = new TEdit(StyleBook1, TStyleBook::FocusHighlight::None, this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->resize(703, 57);
    Edit1->setFont(TStyleBook::arial(24));
    // A scanner types here; the on-screen keyboard for it would offer digits.
    Edit1->setInputMethodHints(Qt::ImhPreferNumbers);
    {
        auto *editLayout = new AlignLayout(Edit1);
        FlatRectButton2 =
            makeButton(Edit1, {59, 53}, {2, 2, 12, 2}, QStringLiteral(":/icons/scanner.png"));
        FlatRectButton2->setObjectName(QStringLiteral("FlatRectButton2"));
        editLayout->addAligned(FlatRectButton2, AlignLayout::Align::Right, {2, 2, 12, 2});
        Edit1->setTextMargins(0, 0, 59 + 14, 0);
    }

    // Docking order: the barcode field at the top, the settings panel as the
    // lowest strip with the status bar above it, the result area in between.
    layout->addAligned(Edit1, AlignLayout::Align::Top, {32, 32, 32, 8});
    layout->addAligned(rr4, AlignLayout::Align::Bottom, {8, 8, 8, 8});
    layout->addAligned(RoundRect3, AlignLayout::Align::Bottom, {8, 8, 8, 8});
    layout->addAligned(RoundRect2, AlignLayout::Align::Client, {8, 8, 8, 8});

    // Buttons are pressed with the finger or the mouse; the focus stays in the field.
    for (TFlatRectButton *b : {FlatRectButton2, FlatRectButton3, FlatRectButton4, FlatRectButton5})
        b->setFocusPolicy(Qt::NoFocus);

    auto handler = [](auto fn) { return [fn] { ExceptionReport::runHandler(fn); }; };
    connect(FlatRectButton2, &TFlatRectButton::clicked, this,
            handler([this] { FlatRectButton2Click(); }));
    connect(FlatRectButton3, &TFlatRectButton::clicked, this,
            handler([this] { FlatRectButton3Click(); }));
    connect(FlatRectButton4, &TFlatRectButton::clicked, this,
            handler([this] { FlatRectButton4Click(); }));
    connect(FlatRectButton5, &TFlatRectButton::clicked, this,
            handler([this] { FlatRectButton5Click(); }));
    Edit1->onKeyDown = [this](int key) { Edit1KeyDown(key); };
    Edit1->onEnter = [this] { Edit1Enter(); };
    Edit2->onEnter = [this] { Edit2Enter(); };

    SQLConnection1->setAfterConnect([this] { SQLConnection1AfterConnect(); });
    SQLConnection1->setAfterDisconnect([this] { SQLConnection1AfterDisconnect(); });
    cds.setRemoteServer(&DSPc);
    cds.setProviderName(QStringLiteral("DataSetProvider1"));
    cds.setCommandText(QStringLiteral("select * from urunler where uid=1"));
    cds.setAfterOpen([this] { cdsAfterOpen(); });

    // With idle_reset_s the result goes back to the placeholders after that
    // long without a scan; the timer restarts with every result shown.
    m_idleTimer.setSingleShot(true);
    m_idleTimer.setInterval(m_display.idleResetS * 1000);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] { resetResultLabels(); });
    m_panelTimer.setSingleShot(true);
    m_panelTimer.setInterval(kKioskPanelIdleMs);
    connect(&m_panelTimer, &QTimer::timeout, this, [this] { closeIdleSettingsPanel(); });
    connect(Edit2, &QLineEdit::textEdited, this, [this] {
        if (m_panelTimer.isActive())
            m_panelTimer.start();
    });

    // A keyboard this window started goes when the program ends, also when
    // the system ends the session and the process with it.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { m_keyboard->closeKeyboard(); });
}

TForm1::~TForm1()
{
    // The connection goes with the window; its after-disconnect handler does
    // not run for a close that comes from destruction.
    SQLConnection1->setAfterDisconnect({});
}

std::unique_ptr<TForm1> TForm1::create(bool kioskMode)
{
    kiosk::Settings kiosk;
    if (kioskMode) {
        kiosk = kiosk::Settings::load();
        kiosk.on = true;
    }
    auto form = std::make_unique<TForm1>(ClientConfig::load(), FormatSettings::capture(),
                                         DisplaySettings::load(), kiosk);
    form->FormCreate();
    return form;
}

QList<QRect> TForm1::glowFrames() const
{
    QList<QRect> frames;
    for (TEdit *edit : {Edit1, Edit2})
        if (edit->focusGlow() && edit->hasFocus() && edit->isVisibleTo(this))
            frames.append(QRect(edit->mapTo(this, QPoint(0, 0)), edit->size()));
    return frames;
}

void TForm1::paintBackdrop(QPainter &p, const QList<QRect> &glows) const
{
    p.setRenderHint(QPainter::Antialiasing);
    StyleBook1.paintBackground(p, rect());
    for (const QRect &frame : glows)
        StyleBook1.paintFocusGlow(p, frame);
}

void TForm1::paintEvent(QPaintEvent *event)
{
    QPainter p(this);
    const QList<QRect> glows = glowFrames();
    // Only the backing store (an image) is painted from the copy; grabbing
    // and printing paint anew.
    if (!m_backdropCopy || p.device()->devType() != QInternal::Image ||
        p.paintEngine()->type() != QPaintEngine::Raster) {
        paintBackdrop(p, glows);
        return;
    }
    const auto *target = static_cast<const QImage *>(p.device());
    const qreal dpr = target->devicePixelRatio();
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    QImage &image = m_backdrop.image;
    if (image.size() != pixels || image.format() != target->format() ||
        image.devicePixelRatio() != dpr || m_backdrop.glows != glows) {
        image = QImage(pixels, target->format());
        image.setDevicePixelRatio(dpr);
        // Under the window's painting lies its palette's background, which
        // Qt fills in before paintEvent.
        image.fill(palette().color(QPalette::Window));
        QPainter cache(&image);
        paintBackdrop(cache, glows);
        m_backdrop.glows = glows;
    }
    // The painter may be shared with the controls painted after this.
    p.save();
    p.setCompositionMode(QPainter::CompositionMode_Source);
    for (const QRect &r : event->region())
        p.drawImage(r, image, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr));
    p.restore();
}

void TForm1::FormCreate()
{
    SQLConnection1->close();
    m_keyboard->setMode(VirtualKeyboard::Mode::Never);

    // The version stamp. The close runs whatever happened before it; when the
    // file could not be created, the close's own "not open" error (code 103)
    // is the one that ends start-up.
    txt.assign(kVersionFile);
    std::exception_ptr failure;
    try {
        txt.rewrite();
        txt.write(QString::fromLatin1(kVersionStamp));
    } catch (...) {
        failure = std::current_exception();
    }
    txt.close();
    if (failure)
        std::rethrow_exception(failure);

    if (QFileInfo::exists(kAddressFile)) {
        txt.assign(kAddressFile);
        txt.reset();
        satir1 = txt.readLine();
        txt.close();
    } else {
        rr4->setVisible(true);
    }
    db_ac();
}

void TForm1::db_ac()
{
    if (satir1.isEmpty()) {
        rr4->setVisible(true);
        Edit2->setFocus();
        return;
    }
    QStringList &params = SQLConnection1->params();
    params.clear();
    params << QStringLiteral("DriverUnit=") + SQLConnection::driverUnit()
           << QStringLiteral("CommunicationProtocol=") + SQLConnection::communicationProtocol()
           << QStringLiteral("DatasnapContext=") + SQLConnection::datasnapContext()
           << QStringLiteral("DriverAssemblyLoader=") + SQLConnection::driverAssemblyLoader()
           << QStringLiteral("DriverName=DataSnap") << QStringLiteral("HostName=") + satir1
           << QStringLiteral("port=") + QString::number(m_config.port)
           << QStringLiteral("User_Name=") + m_config.user
           << QStringLiteral("Password=") + m_config.password
           << QStringLiteral("DBHostName=") + satir1 << QStringLiteral("Filters=");
    Label2->setText(QStringLiteral("SNC IP: ") + satir1);
    rr4->setVisible(false);
}

void TForm1::FormShow()
{
    for (TFlatRectButton *b : {FlatRectButton2, FlatRectButton3, FlatRectButton4, FlatRectButton5})
        b->setText(QString());
    Label3->setText(QStringLiteral("Ürün Adı.."));
    Label4->setText(QStringLiteral("0 .TL"));
    // The kiosk's window takes the whole screen, the bars of the desktop too.
    if (m_kiosk.on)
        showFullScreen();
    else
        showMaximized();
    Edit1->setFocus();
}

void TForm1::closeEvent(QCloseEvent *event)
{
    // The window manager's close (its button, Alt+F4) ends a kiosk no more.
    if (m_kiosk.on) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

bool TForm1::staffPinGiven()
{
    if (!m_pinGuard)
        return true;
    kiosk::PinDialog dialog(*m_pinGuard, m_keyboard, this);
    return dialog.exec() == QDialog::Accepted;
}

void TForm1::FlatRectButton3Click()
{
    // A kiosk ends by exit(): quit() would first ask the window to close,
    // which a kiosk's window refuses. Without a PIN it ends with 0 as
    // before, and etikon-kiosk starts it again.
    if (m_pinGuard) {
        if (staffPinGiven())
            QCoreApplication::exit(kiosk::kStaffExitCode);
        return;
    }
    if (m_kiosk.on)
        QCoreApplication::exit(0);
    else
        QCoreApplication::quit();
}

void TForm1::FlatRectButton4Click()
{
    Label2->setVisible(false);
    const bool wasOpen = rr4->isVisible();
    rr4->setVisible(true);
    // Without a saved address the panel is how the checker asks for one: it stays.
    if (m_kiosk.on && !satir1.isEmpty()) {
        if (!wasOpen)
            m_panelText = Edit2->text();
        m_panelTimer.start();
    }
}

void TForm1::closeIdleSettingsPanel()
{
    if (!rr4->isVisible())
        return;
    Edit2->setText(m_panelText);
    m_keyboard->setMode(VirtualKeyboard::Mode::Never);
    Label2->setVisible(true);
    rr4->setVisible(false);
    Edit1->setFocus();
}

void TForm1::FlatRectButton5Click()
{
    // The PIN pad is modal: the panel must not close under it.
    const bool panelTimed = m_panelTimer.isActive();
    m_panelTimer.stop();
    if (!staffPinGiven()) {
        if (panelTimed)
            m_panelTimer.start();
        return;
    }
    m_keyboard->setMode(VirtualKeyboard::Mode::Never);
    // Written to a temporary file and renamed over the old one, so a failed
    // save keeps the address saved before.
    etikon::runtime::replaceFileAtomically(
        kAddressFile, etikon::runtime::toSystemCodePage(Edit2->text() + QStringLiteral("\r\n")));
    Label2->setVisible(true);
    rr4->setVisible(false);
    FormShow();
}

void TForm1::FlatRectButton2Click()
{
    Edit1->setText(QString());
}

void TForm1::Edit1Enter()
{
    m_keyboard->setMode(VirtualKeyboard::Mode::Never);
}

void TForm1::Edit2Enter()
{
    m_keyboard->setMode(VirtualKeyboard::Mode::Always);
}

void TForm1::Edit1KeyDown(int key)
{
    if (key == TEdit::vkReturn || key == TEdit::vkDown) {
        barkod = Edit1->text();
        urun_bul();
    }
}

void TForm1::urun_bul()
{
    if (barkod.size() <= 6)
        return;
    BusyCursor busy;
    cds.close();
    cds.setCommandText(etikon::remote::lookupCommandText(barkod));
    cds.open();
}

void TForm1::cdsAfterOpen()
{
    // The result is shown from the event loop, after the key handler has returned.
    QMetaObject::invokeMethod(
        this, [this] { ExceptionReport::runHandler([this] { displayResult(); }); },
        Qt::QueuedConnection);
}

void TForm1::displayResult()
{
    // A later Enter may have closed the dataset before this step ran (and its
    // own lookup failed and was reported): there is no result to show, and a
    // closed dataset's empty record count would show the not-found texts for
    // a product that was found. The step ends quietly, as any error inside
    // it would: the labels keep their texts and the field is not cleared. A
    // dataset reopened by a later lookup is open and holds that lookup's
    // rows; this step shows them, as the later step will.
    if (!cds.active())
        return;
    cds.first();
    // No row is "not found" only in a reply with the lookup's own columns.
    etikon::remote::checkLookupResult(cds);
    QString barcodeText;
    QString nameText;
    QString priceText;
    // All three texts are worked out before any label changes, so a row that
    // cannot be read never leaves one product's barcode beside another's price.
    if (cds.recordCount() != 0) {
        barcodeText = cds.asString(0);
        nameText = cds.asString(1);
        const etikon::protocol::Currency price = cds.asCurrency(2);
        priceText = etikon::runtime::formatPrice(price.units(), m_display.priceDecimals, m_format);
    } else {
        barcodeText = QStringLiteral("Ürün Bulunamadı");
        nameText = QStringLiteral("Ürün Bulunamadı");
        priceText = QStringLiteral("0.-TL");
    }
    Label5->setText(barcodeText);
    Label3->setText(nameText);
    Label4->setText(priceText);
    Edit1->setText(QString());
    Edit1->setFocus();
    if (m_display.idleResetS > 0)
        m_idleTimer.start();
}

void TForm1::resetResultLabels()
{
    // The texts the window shows at start: Label5's design text, and the
    // name and price placeholders of the show handler.
    Label5->setText(QStringLiteral("Barkodu"));
    Label3->setText(QStringLiteral("Ürün Adı.."));
    Label4->setText(QStringLiteral("0 .TL"));
}

void TForm1::SQLConnection1AfterConnect()
{
    Label2->setText(QStringLiteral("Bağlantı Açıldı"));
}

void TForm1::SQLConnection1AfterDisconnect()
{
    Label2->setText(QStringLiteral("Bağlantı Kapatıldı"));
}
