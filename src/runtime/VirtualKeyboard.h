#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class QWidget;

namespace etikon::platform {
class ChildProcess;
}

namespace etikon::runtime {

// The process-wide on-screen keyboard mode. With Always, an edit field that
// gains the focus brings up the system's on-screen keyboard program, and an
// edit field that loses the focus while the mode is still Always closes it.
// With Never, focus changes neither start nor close it. The mode is looked at
// 25 ms after the focus change, so a field's own enter handler, which may set
// the mode, has run by then. A keyboard this program started is closed when
// the facility is destroyed. Without a keyboard program on the machine,
// setting the mode has no effect.
class VirtualKeyboard : public QObject
{
    Q_OBJECT

public:
    enum class Mode { Default, Never, Always };

    // command: the program and its arguments, split like a shell would but
    // run without one ("onboard", "/opt/osk --docked").
    explicit VirtualKeyboard(const QString &command, QObject *parent = nullptr);
    ~VirtualKeyboard() override;

    // The program named in the [keyboard] command key of etikon.ini in the
    // current directory, else the platform's: osk.exe on Windows, onboard elsewhere.
    // Throws config::ConfigError (naming the line) for a file the INI reader refuses.
    static QString configuredCommand(const QString &iniPath = QStringLiteral("etikon.ini"));

    static constexpr int kDelayMs = 25;

    void setMode(Mode mode);
    // Closes a keyboard this facility started, whatever the mode; the
    // program's end calls it (Windows ends the process soon after a log-off
    // has been announced, before any destructor runs).
    void closeKeyboard();
    Mode mode() const { return m_mode; }
    bool available() const { return !m_program.isEmpty(); }
    bool keyboardRunning() const;

private:
    void focusChanged(QWidget *old, QWidget *now);
    void consult(QPointer<QWidget> old, QPointer<QWidget> now);
    void startKeyboard();
    void stopKeyboard();

    QString m_program;
    QStringList m_arguments;
    Mode m_mode = Mode::Default;
    std::unique_ptr<platform::ChildProcess> m_process;
};

}  // namespace etikon::runtime
