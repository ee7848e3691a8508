/*
 * Starts and ends an on-screen keyboard process as the focus moves between widgets. Each focus
 * change of the application schedules consult(), which looks at the mode and at both widgets after
 * the delay and then calls startKeyboard() or stopKeyboard(). An empty m_program means no keyboard
 * is available, and then neither mode nor focus changes have any effect. m_process holds only a
 * keyboard started here.
 */
#include "VirtualKeyboard.h"

#include "ConfigError.h"
#include "ExceptionReport.h"
#include "IniFile.h"
#include "Platform.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <stdexcept>

namespace etikon::runtime {

namespace {

// False for a null widget, so consult() can pass pointers whose widgets are gone. Subclasses of
// QLineEdit count too.
bool isEditField(const QWidget *w)
{
    return qobject_cast<const QLineEdit *>(w) != nullptr;
}

}  // namespace

VirtualKeyboard::VirtualKeyboard(const QString &command, QObject *parent) : QObject(parent)
{
    QStringList parts = QProcess::splitCommand(command);
    if (!parts.isEmpty()) {
        // Resolve now: a keyboard program that is not installed means the
        // facility is not available, not an error at every focus change.
        const QString resolved = QStandardPaths::findExecutable(parts.first());
        if (!resolved.isEmpty()) {
            m_program = resolved;
            m_arguments = parts.mid(1);
        }
    }
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        connect(app, &QApplication::focusChanged, this, &VirtualKeyboard::focusChanged);
}

VirtualKeyboard::~VirtualKeyboard()
{
    stopKeyboard();
}

void VirtualKeyboard::closeKeyboard()
{
    stopKeyboard();
}

QString VirtualKeyboard::configuredCommand(const QString &iniPath)
{
#ifdef Q_OS_WIN
    const QString fallback = QStringLiteral("osk.exe");
#else
    const QString fallback = QStringLiteral("onboard");
#endif
    if (!QFileInfo::exists(iniPath))
        return fallback;
    QString error;
    const auto ini = config::IniFile::read(iniPath, &error);
    if (!ini)
        throw config::ConfigError(error);
    const config::IniEntry *command = ini->find(u"keyboard", u"command");
    // An entry with an empty value is returned as it is, not replaced by the fallback; the
    // constructor then finds no program and the keyboard is unavailable.
    return command ? command->value : fallback;
}

void VirtualKeyboard::setMode(Mode mode)
{
    if (!available())
        return;
    m_mode = mode;
}

bool VirtualKeyboard::keyboardRunning() const
{
    return m_process && m_process->running();
}

void VirtualKeyboard::focusChanged(QWidget *old, QWidget *now)
{
    if (!available())
        return;
    // Either widget may be deleted during the delay, and QPointer then turns null. With this as
    // the context object, the timer does not fire once the keyboard object is destroyed. The
    // handler runs from the event loop, so runHandler() shows a failed start there.
    QTimer::singleShot(kDelayMs, this,
                       [this, o = QPointer<QWidget>(old), n = QPointer<QWidget>(now)] {
                           ExceptionReport::runHandler([&] { consult(o, n); });
                       });
}

void VirtualKeyboard::consult(QPointer<QWidget> old, QPointer<QWidget> now)
{
    if (m_mode != Mode::Always)
        return;
    // The new field is tested first: moving from one edit field to another leaves a running
    // keyboard up instead of closing and restarting it. The focus is checked again because it may
    // have moved on during the delay.
    if (isEditField(now) && now->hasFocus())
        startKeyboard();
    else if (isEditField(old))
        stopKeyboard();
}

void VirtualKeyboard::startKeyboard()
{
    // Asks the process itself, so a keyboard the user has closed is started again at the next edit
    // field.
    if (keyboardRunning())
        return;
    std::vector<std::string> arguments;
    for (const QString &a : m_arguments)
        arguments.push_back(a.toStdString());
    auto process = std::make_unique<platform::ChildProcess>();
    const platform::Status status = platform::ChildProcess::start(
        QDir::toNativeSeparators(m_program).toStdString(), arguments, process.get());
    if (!status.ok())
        throw std::runtime_error(QStringLiteral("cannot start the on-screen keyboard %1: %2")
                                     .arg(m_program, QString::fromStdString(status.reason))
                                     .toStdString());
    // Stored only after a successful start, so a failed one leaves m_process unchanged.
    m_process = std::move(process);
}

void VirtualKeyboard::stopKeyboard()
{
    // Harmless to repeat: after closeKeyboard() the pointer is null, and the destructor's call
    // does nothing.
    if (m_process)
        m_process->end();
    m_process.reset();
}

}  // namespace etikon::runtime
