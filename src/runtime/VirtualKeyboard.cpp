#include "VirtualKeyboard.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

namespace etikon::runtime {

namespace {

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

QString VirtualKeyboard::configuredCommand(const QString &iniPath)
{
#ifdef Q_OS_WIN
    const QString fallback = QStringLiteral("osk.exe");
#else
    const QString fallback = QStringLiteral("onboard");
#endif
    QSettings ini(iniPath, QSettings::IniFormat);
    return ini.value(QStringLiteral("keyboard/command"), fallback).toString();
}

void VirtualKeyboard::setMode(Mode mode)
{
    if (!available())
        return;
    m_mode = mode;
}

bool VirtualKeyboard::keyboardRunning() const
{
    return m_process && m_process->state() != QProcess::NotRunning;
}

void VirtualKeyboard::focusChanged(QWidget *old, QWidget *now)
{
    if (!available())
        return;
    QTimer::singleShot(kDelayMs, this,
                       [this, o = QPointer<QWidget>(old), n = QPointer<QWidget>(now)] {
                           consult(o, n);
                       });
}

void VirtualKeyboard::consult(QPointer<QWidget> old, QPointer<QWidget> now)
{
    if (m_mode != Mode::Always)
        return;
    if (isEditField(now) && now->hasFocus())
        startKeyboard();
    else if (isEditField(old))
        stopKeyboard();
}

void VirtualKeyboard::startKeyboard()
{
    if (keyboardRunning())
        return;
    if (!m_process) {
        m_process = new QProcess(this);
        m_process->setProcessChannelMode(QProcess::ForwardedChannels);
    }
    m_process->start(m_program, m_arguments);
}

void VirtualKeyboard::stopKeyboard()
{
    if (!keyboardRunning())
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(2000)) {
        m_process->kill();
        m_process->waitForFinished(2000);
    }
}

}  // namespace etikon::runtime
