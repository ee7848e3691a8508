#pragma once

// Kiosk mode (etikon --kiosk, as etikon-kiosk starts it): the window fills
// the screen without a frame, stays on top, and ignores close requests from
// the window manager (its close button, Alt+F4). With a staff PIN set in
// etikon.ini, the exit button and the settings panel's save button ask for
// it on screen and do nothing without it:
//
//   [kiosk]
//   ; made with:  etikon --hash-pin   (reads the PIN, prints this line)
//   pin=pbkdf2-sha256$100000$<salt, base64>$<key, base64>
//
// The file holds only a salted PBKDF2-SHA256 key of the PIN, never the PIN.
// A staff exit (the right PIN at the exit button) ends the checker with
// kStaffExitCode; etikon-kiosk starts the checker again after every other
// end. Without a PIN the exit button ends it with 0, which etikon-kiosk
// answers with a new start: then only a log-out or stopping etikon-kiosk
// ends the kiosk.

#include <QDialog>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

namespace etikon::runtime {
class VirtualKeyboard;
}

namespace kiosk {

// The exit status of a staff exit: etikon-kiosk stops after it.
constexpr int kStaffExitCode = 10;

constexpr int kPinIterations = 100000;
constexpr int kMinPinIterations = 1000;
constexpr int kMinPinDigits = 4;
constexpr int kMaxPinDigits = 12;

// Whether pin is kMinPinDigits to kMaxPinDigits decimal digits (a PIN is
// typed or tapped on the on-screen keypad, which has digits alone).
bool validPin(const QString &pin);
// The [kiosk] pin value for pin: a fresh 16-byte salt from the system's
// random source, PBKDF2-SHA256 with iterations rounds, a 32-byte key.
QString hashPin(const QString &pin, int iterations = kPinIterations);
// Whether text is a pin value hashPin() could have made; *error says why not.
bool parsePinHash(const QString &text, QString *error);
// Whether pin matches the value (compared in constant time).
bool verifyPin(const QString &hash, const QString &pin);

struct Settings
{
    bool on = false;  // --kiosk
    QString pinHash;  // [kiosk] pin; empty: no PIN

    // The [kiosk] section of the file (a missing file or key: no PIN).
    // Throws etikon::config::ConfigError naming the line for a pin value
    // that is not one hashPin() makes.
    static Settings load(const QString &path = QStringLiteral("etikon.ini"));
};

// Wrong PINs in a row: the first kFreeTries cost nothing; each further one
// locks the PIN for kFirstLock, doubling up to kMaxLock, during which no PIN
// (the right one neither) is checked. The right PIN starts the count again.
class PinGuard
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr int kFreeTries = 3;
    static constexpr std::chrono::seconds kFirstLock{5};
    static constexpr std::chrono::seconds kMaxLock{300};

    enum class Result { Accepted, Wrong, Locked };

    explicit PinGuard(QString hash, Clock clock = &std::chrono::steady_clock::now);

    Result check(const QString &pin);
    // How long the PIN stays locked from now (zero when it is not).
    std::chrono::milliseconds lockedFor() const;

private:
    QString m_hash;
    Clock m_clock;
    int m_wrong = 0;
    std::chrono::steady_clock::time_point m_lockedUntil{};
};

// The on-screen PIN pad: a field (digits typed or tapped), the digit keys,
// erase, OK and cancel. OK checks the PIN with the guard: the right one
// accepts the dialog, a wrong one or one during a lock leaves it open with a
// line saying so. The field follows the settings panel's on-screen keyboard
// policy: the system's keyboard comes up while it has the focus.
class PinDialog : public QDialog
{
    Q_OBJECT

public:
    PinDialog(PinGuard &guard, etikon::runtime::VirtualKeyboard *keyboard, QWidget *parent);

    QLineEdit *field() const { return m_field; }
    QLabel *message() const { return m_message; }
    // The on-screen keys are buttons named "key0" to "key9", "keyErase",
    // "keyOk" and "keyCancel".
    static constexpr const char *kKeyPrefix = "key";

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void submit();

    PinGuard &m_guard;
    etikon::runtime::VirtualKeyboard *m_keyboard;
    QLineEdit *m_field;
    QLabel *m_message;
};

}  // namespace kiosk
