/*
 * Guards an exit with a staff PIN of which only a salted key is kept, as the text
 * scheme$rounds$salt$key. hashPin writes that text and parse takes it apart again, both when
 * Settings::load checks the ini file and each time verifyPin compares a PIN. PinDialog collects
 * the digits and passes them to PinGuard::check, which calls verifyPin and counts wrong tries. The
 * guard holds the count and the lock time, and the dialog only turns its answers into messages.
 */
#include "Kiosk.h"

#include "ConfigError.h"
#include "IniFile.h"
#include "VirtualKeyboard.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPasswordDigestor>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpressionValidator>
#include <QStringList>
#include <QVBoxLayout>

namespace kiosk {

namespace {

// Has to stay a multiple of 4, because hashPin fills the salt in quint32 words: 16 bytes are 4
// words.
constexpr int kSaltBytes = 16;
// parse accepts only keys of this length, so changing it makes every stored pin line invalid.
constexpr int kKeyBytes = 32;
const QString kScheme = QStringLiteral("pbkdf2-sha256");

QByteArray deriveKey(const QString &pin, const QByteArray &salt, int iterations)
{
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, pin.toUtf8(), salt,
                                              iterations, kKeyBytes);
}

struct ParsedHash
{
    int iterations = 0;
    QByteArray salt;
    QByteArray key;
};

// Gives nullopt and writes the reason to *error, which must not be null; on success *error is left
// as it was.
std::optional<ParsedHash> parse(const QString &text, QString *error)
{
    const QStringList parts = text.split(u'$');
    const auto bad = [&](const QString &why) {
        *error = why;
        return std::nullopt;
    };
    // Base64 never contains "$", so a well-formed text splits into exactly four parts.
    if (parts.size() != 4 || parts[0] != kScheme)
        return bad(QCoreApplication::translate(
            "kiosk", "not a PIN key made with etikon --hash-pin (pbkdf2-sha256$...)"));
    bool ok = false;
    ParsedHash h;
    h.iterations = parts[1].toInt(&ok);
    if (!ok || h.iterations < kMinPinIterations)
        return bad(
            QCoreApplication::translate("kiosk", "the rounds must be a number of at least %1")
                .arg(kMinPinIterations));
    // Without the abort option the decoder would skip illegal characters, and a mistyped key would
    // decode to other bytes instead of being reported.
    const auto salt = QByteArray::fromBase64Encoding(parts[2].toLatin1(),
                                                     QByteArray::AbortOnBase64DecodingErrors);
    const auto key = QByteArray::fromBase64Encoding(parts[3].toLatin1(),
                                                    QByteArray::AbortOnBase64DecodingErrors);
    // The exact key length matters beyond the message: verifyPin indexes kKeyBytes bytes of the
    // stored key without checking its size.
    if (!salt || salt.decoded.size() < 8 || !key || key.decoded.size() != kKeyBytes)
        return bad(QCoreApplication::translate("kiosk",
                                               "the salt or the key is not base64 of "
                                               "the right length"));
    h.salt = salt.decoded;
    h.key = key.decoded;
    return h;
}

}  // namespace

bool validPin(const QString &pin)
{
    if (pin.size() < kMinPinDigits || pin.size() > kMaxPinDigits)
        return false;
    // Compared with the plain digits because QChar::isDigit would also accept those of other
    // scripts, which the dialog's validator refuses.
    for (const QChar c : pin)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Does not check the PIN, so callers run validPin first. The salt is drawn anew on each call, so
// the same PIN gives a different text every time.
QString hashPin(const QString &pin, int iterations)
{
    QByteArray salt(kSaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()),
                                          kSaltBytes / sizeof(quint32));
    return QStringList{kScheme, QString::number(iterations), QString::fromLatin1(salt.toBase64()),
                       QString::fromLatin1(deriveKey(pin, salt, iterations).toBase64())}
        .join(u'$');
}

bool parsePinHash(const QString &text, QString *error)
{
    return parse(text, error).has_value();
}

// A hash that does not parse, the empty one included, matches no PIN.
bool verifyPin(const QString &hash, const QString &pin)
{
    QString error;
    const auto h = parse(hash, &error);
    if (!h)
        return false;
    // Salt and rounds come from the stored text, so keys made with different numbers of rounds
    // keep working side by side.
    const QByteArray key = deriveKey(pin, h->salt, h->iterations);
    // Every byte compared, so the time taken says nothing about where they differ.
    unsigned char diff = 0;
    for (qsizetype i = 0; i < kKeyBytes; ++i)
        diff |= static_cast<unsigned char>(key[i] ^ h->key[i]);
    return diff == 0;
}

Settings Settings::load(const QString &path)
{
    Settings settings;
    if (!QFileInfo::exists(path))
        return settings;
    QString error;
    const auto ini = etikon::config::IniFile::read(path, &error);
    if (!ini)
        throw etikon::config::ConfigError(error);
    if (const auto *e = ini->find(u"kiosk", u"pin")) {
        const QString value = e->value.trimmed();
        // An empty value is let through and stored as empty. Any other has to parse now, so a
        // damaged line shows up at loading and not as a PIN that is always wrong.
        if (!value.isEmpty() && !parsePinHash(value, &error))
            throw etikon::config::ConfigError(ini->where(*e) + QStringLiteral(": ") + error);
        settings.pinHash = value;
    }
    return settings;
}

PinGuard::PinGuard(QString hash, Clock clock) : m_hash(std::move(hash)), m_clock(std::move(clock))
{
}

std::chrono::milliseconds PinGuard::lockedFor() const
{
    const auto now = m_clock();
    if (now >= m_lockedUntil)
        return std::chrono::milliseconds(0);
    // Rounded up, because a remainder of 0.4 ms cut down to 0 would read as unlocked.
    return std::chrono::ceil<std::chrono::milliseconds>(m_lockedUntil - now);
}

PinGuard::Result PinGuard::check(const QString &pin)
{
    // Comes before the comparison, so during a lock even the right PIN is refused and a wrong one
    // is not counted.
    if (lockedFor().count() > 0)
        return Result::Locked;
    if (verifyPin(m_hash, pin)) {
        m_wrong = 0;
        return Result::Accepted;
    }
    ++m_wrong;
    // The first wrong PIN past kFreeTries locks for kFirstLock, the second for twice that, the
    // third for four times. The count is cleared only by a right PIN, so waiting out a lock does
    // not shorten the next one.
    if (m_wrong > kFreeTries) {
        auto lock = std::chrono::duration_cast<std::chrono::seconds>(kFirstLock);
        // Stops doubling once kMaxLock is reached, so a large m_wrong cannot overflow the
        // duration; std::min below trims the last doubling if it went past.
        for (int i = kFreeTries + 1; i < m_wrong && lock < kMaxLock; ++i)
            lock *= 2;
        m_lockedUntil = m_clock() + std::min(lock, std::chrono::seconds(kMaxLock));
    }
    return Result::Wrong;
}

PinDialog::PinDialog(PinGuard &guard, etikon::runtime::VirtualKeyboard *keyboard, QWidget *parent)
    : QDialog(parent), m_guard(guard), m_keyboard(keyboard)
{
    setObjectName(QStringLiteral("PinDialog"));
    setWindowTitle(tr("Staff PIN"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setModal(true);
    QFont font = this->font();
    font.setPixelSize(28);
    setFont(font);

    auto *layout = new QVBoxLayout(this);
    auto *prompt = new QLabel(tr("Staff PIN"), this);
    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("pinField"));
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setMaxLength(kMaxPinDigits);
    // Holds for the on-screen keys as well, since QLineEdit::insert validates its result and
    // respects the maximum length.
    m_field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), m_field));
    m_field->setInputMethodHints(Qt::ImhDigitsOnly);
    // Installed before setFocus at the end, so that the first FocusIn already reaches eventFilter.
    m_field->installEventFilter(this);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("pinMessage"));
    m_message->setWordWrap(true);
    layout->addWidget(prompt);
    layout->addWidget(m_field);
    layout->addWidget(m_message);

    auto *keys = new QGridLayout;
    const auto key = [&](const QString &name, const QString &text, int row, int column,
                         int columns = 1) {
        auto *button = new QPushButton(text, this);
        button->setObjectName(QLatin1String(kKeyPrefix) + name);
        button->setMinimumSize(72, 64);
        // Keeps the focus in the field while the keys are tapped.
        button->setFocusPolicy(Qt::NoFocus);
        // Buttons in a QDialog are auto-default unless told otherwise, and Enter in the field
        // would then click one of the keys besides calling submit.
        button->setAutoDefault(false);
        keys->addWidget(button, row, column, 1, columns);
        return button;
    };
    for (int d = 1; d <= 9; ++d) {
        // Three keys to a row, counted from 0: 6 goes to row 5 / 3 = 1 and column 5 % 3 = 2.
        auto *b = key(QString::number(d), QString::number(d), (d - 1) / 3, (d - 1) % 3);
        connect(b, &QPushButton::clicked, this, [this, d] { m_field->insert(QString::number(d)); });
    }
    auto *erase = key(QStringLiteral("Erase"), QStringLiteral("⌫"), 3, 0);
    connect(erase, &QPushButton::clicked, this, [this] { m_field->backspace(); });
    auto *zero = key(QStringLiteral("0"), QStringLiteral("0"), 3, 1);
    connect(zero, &QPushButton::clicked, this, [this] { m_field->insert(QStringLiteral("0")); });
    auto *ok = key(QStringLiteral("Ok"), tr("OK"), 3, 2);
    connect(ok, &QPushButton::clicked, this, &PinDialog::submit);
    auto *cancel = key(QStringLiteral("Cancel"), tr("Cancel"), 4, 0, 3);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    layout->addLayout(keys);
    connect(m_field, &QLineEdit::returnPressed, this, &PinDialog::submit);
    // The system's keyboard goes with the dialog.
    connect(this, &QDialog::finished, this, [this] {
        // finished comes after accept and reject alike, so the keyboard is put away on both ways
        // out. m_keyboard may be null.
        if (m_keyboard)
            m_keyboard->setMode(etikon::runtime::VirtualKeyboard::Mode::Never);
    });
    m_field->setFocus();
}

bool PinDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_field && event->type() == QEvent::FocusIn && m_keyboard)
        m_keyboard->setMode(etikon::runtime::VirtualKeyboard::Mode::Always);
    // The event is passed on, so the field still handles its own focus.
    return QDialog::eventFilter(watched, event);
}

void PinDialog::submit()
{
    const QString pin = m_field->text();
    // Emptied before the check, so the next try starts from nothing whatever the answer.
    m_field->clear();
    switch (m_guard.check(pin)) {
        case PinGuard::Result::Accepted:
            accept();
            return;
        case PinGuard::Result::Wrong:
            // check answers Wrong also for the try that starts a lock, so the guard is asked again
            // to pick the message. Milliseconds are rounded up to seconds: 29,400 shows as 30, and
            // 1 as 1 rather than 0.
            m_message->setText(m_guard.lockedFor().count() > 0
                                   ? tr("Wrong PIN. Too many wrong PINs: wait %1 s.")
                                         .arg((m_guard.lockedFor().count() + 999) / 1000)
                                   : tr("Wrong PIN."));
            return;
        case PinGuard::Result::Locked:
            m_message->setText(tr("Too many wrong PINs: wait %1 s.")
                                   .arg((m_guard.lockedFor().count() + 999) / 1000));
            return;
    }
}

}  // namespace kiosk
