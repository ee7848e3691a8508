#pragma once

// The price checker's one window: the barcode field, the three large result
// labels, the status bar and the settings panel, with the start-up steps,
// the server connection and the lookup of a scanned barcode.

#include "ClientConfig.h"
#include "ClientDataSet.h"
#include "DSProviderConnection.h"
#include "DisplaySettings.h"
#include "FitLabel.h"
#include "Kiosk.h"
#include "NumberFormat.h"
#include "SQLConnection.h"
#include "TextFile.h"
#include "Theme.h"

#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class TFlatRectButton;

namespace etikon::runtime {
class VirtualKeyboard;
}

// The last text taken from the barcode field when Enter or Down was pressed.
extern QString barkod;

// A single-line edit field of the window: reports key-downs (as the classic
// virtual-key code) before its own handling of the key, which goes on as
// usual, and reports when it gets the focus. Both run through the exception
// report.
//
// Only keys without a character of their own have a virtual-key code here:
// Enter (Return or the keypad's Enter) is 13, Down is 40, the other editing
// and movement keys have their classic codes. A key that types a character
// reports 0, whatever its Qt key code is: "(" is Qt::Key_ParenLeft, 0x28,
// which as a virtual-key code would read as Down.
class TEdit : public QLineEdit
{
    Q_OBJECT

public:
    TEdit(const TStyleBook &style, TStyleBook::FocusHighlight highlight, QWidget *parent);

    // Whether the window paints the focus glow around this field while it has the focus.
    bool focusGlow() const { return m_highlight == TStyleBook::FocusHighlight::Glow; }

    std::function<void(int key)> onKeyDown;
    std::function<void()> onEnter;

    static constexpr int vkNone = 0;
    static constexpr int vkReturn = 13;
    static constexpr int vkDown = 40;

    // The virtual-key code of a Qt key; vkNone for every key that types a
    // character and for keys the window has no code for. Modifiers do not
    // change the code.
    static int virtualKey(int qtKey);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    // Has the window repaint the glow's area around the field.
    void updateGlow();

    TStyleBook::FocusHighlight m_highlight;
};

// A rectangle container with square corners, no fill and a 1 pixel black outline.
class TRoundRect : public QWidget
{
    Q_OBJECT

public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class TForm1 : public QWidget
{
    Q_OBJECT

public:
    // Builds the window and its components from the configuration in
    // etikon.ini and the regional format captured at start. Runs nothing.
    // With kiosk.on the window is the kiosk's (Kiosk.h): full screen without
    // a frame, on top, deaf to close requests, the exit and save buttons
    // behind the staff PIN when one is set.
    TForm1(const etikon::remote::ClientConfig &config,
           const etikon::runtime::FormatSettings &format,
           const DisplaySettings &display = {},
           const kiosk::Settings &kiosk = {},
           QWidget *parent = nullptr);
    ~TForm1() override;

    // Creates the window as the program starts it: construction, then the
    // create handler. Throws when the create handler fails; the half-made
    // window is destroyed and never shown. kioskMode: etikon --kiosk (the
    // [kiosk] settings are read then).
    static std::unique_ptr<TForm1> create(bool kioskMode = false);

    // Event handlers.
    void FormCreate();
    void FormShow();
    void FlatRectButton2Click();
    void FlatRectButton3Click();
    void FlatRectButton4Click();
    void FlatRectButton5Click();
    void Edit1KeyDown(int key);
    void Edit1Enter();
    void Edit2Enter();
    void SQLConnection1AfterConnect();
    void SQLConnection1AfterDisconnect();
    void cdsAfterOpen();

    void db_ac();
    void urun_bul();

    // Controls, in creation order.
    TRoundRect *RoundRect2;
    // The name and price lines always fit the window's width (FitLabel.h).
    TFitLabel *Label3;
    TFitLabel *Label4;
    QLabel *Label5;
    TRoundRect *RoundRect3;
    TFlatRectButton *FlatRectButton3;
    TFlatRectButton *FlatRectButton4;
    QLabel *Label2;
    TRoundRect *rr4;
    TEdit *Edit2;
    TFlatRectButton *FlatRectButton5;
    TStyleBook StyleBook1;
    TEdit *Edit1;
    TFlatRectButton *FlatRectButton2;
    etikon::remote::SQLConnection *SQLConnection1;
    etikon::remote::ClientDataSet cds;
    etikon::remote::DSProviderConnection DSPc;

    QString satir1;
    etikon::runtime::TextFile txt;

    etikon::runtime::VirtualKeyboard *keyboard() const { return m_keyboard; }
    const etikon::runtime::FormatSettings &formatSettings() const { return m_format; }
    const DisplaySettings &displaySettings() const { return m_display; }
    const kiosk::Settings &kioskSettings() const { return m_kiosk; }
    // Runs while idle_reset_s is set, from each shown result to the reset.
    const QTimer &idleTimer() const { return m_idleTimer; }
    // In kiosk mode the settings panel opened with the wrench closes again
    // after this long without a key typed into it (unsaved text dropped), so
    // a shopper who opened it does not leave the next one a panel and an
    // address field that takes the scans.
    static constexpr int kKioskPanelIdleMs = 60000;
    void setKioskPanelIdleMs(int ms) { m_panelTimer.setInterval(ms); }

    static constexpr const char *kVersionStamp = "202401";
    // The smallest sizes the name and price lines shrink to (FitLabel.h).
    static constexpr int kNameFloorPx = 40;
    static constexpr int kNameLines = 2;
    static constexpr int kPriceFloorPx = 8;

    // Whether the background under the controls is copied from an image
    // painted once (the default) or painted anew on every repaint; the two
    // show the same pixels, which the tests compare.
    void setBackdropCopy(bool on) { m_backdropCopy = on; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // In kiosk mode with a PIN: asks for it on screen; true when the right
    // PIN was given. Without kiosk mode or without a PIN: true at once.
    bool staffPinGiven();

    // The display step: shows the first row the client dataset holds.
    void displayResult();
    // The three result labels back to the texts the window shows at start.
    void resetResultLabels();
    // Kiosk mode: the settings panel opened with the wrench, left alone,
    // closes with the address field's text as it was when it opened.
    void closeIdleSettingsPanel();

    etikon::remote::ClientConfig m_config;
    etikon::runtime::FormatSettings m_format;
    DisplaySettings m_display;
    kiosk::Settings m_kiosk;
    std::unique_ptr<kiosk::PinGuard> m_pinGuard;
    QTimer m_idleTimer;
    QTimer m_panelTimer;  // kiosk mode: kKioskPanelIdleMs
    QString m_panelText;  // the address field's text when the wrench opened the panel
    etikon::runtime::VirtualKeyboard *m_keyboard;

    // What the window paints under its controls (the background and the
    // focus glow of the edit that has the focus) for one size, device pixel
    // ratio, image format and glow, painted once into an image of the
    // backing store's own format and copied from there: the repaint after a
    // scan then costs a copy of the labels' area instead of the tiles, the
    // band and the glow again. The pixels are the same.
    struct Backdrop
    {
        QImage image;
        QList<QRect> glows;
    };
    Backdrop m_backdrop;
    bool m_backdropCopy = true;
    QList<QRect> glowFrames() const;
    void paintBackdrop(QPainter &painter, const QList<QRect> &glows) const;
};
